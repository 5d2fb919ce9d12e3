// Creating and editing contacts through the entity client, and the backend's send-email
// function, against the real backend on loopback (SQLite in a temporary folder).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "contacts/contact_records.h"
#include "contacts/enquiry_contact.h"
#include "corvanta/http_client.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "workspace_backend.h"

namespace corvanta::web::contacts {
namespace {

using nlohmann::json;

// One backend serves the whole suite, so contacts made by one test remain for the next. The first
// test's numbers assume no contact exists yet.
class ContactRecords : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        backend_ = new test::WorkspaceBackend(CORVANTA_BACKEND_BIN);
        // A backend that did not start is stopped and dropped, so SetUp fails every test with a
        // message instead of crashing.
        if (!backend_->start()) {
            backend_->stop();
            delete backend_;
            backend_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (backend_) backend_->stop();
        delete backend_;
        backend_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(backend_, nullptr) << "the backend did not start"; }

    static json liveRows() {
        // Rows come ordered by created_date. A failed list is reported as a test failure and
        // yields an empty array.
        auto rows = backend_->client("Contact").list("created_date");
        EXPECT_TRUE(rows.ok()) << (rows ? "" : rows.error().describe());
        return rows ? *rows : json::array();
    }
    static json make(const json& form) {
        json row;
        // createContact returns a Result whose value carries field errors, and fills row with the
        // stored contact. make treats both a failed call and a field error as test failures.
        auto made = createContact(backend_->client("Contact"), form, row);
        EXPECT_TRUE(made.ok()) << (made ? "" : made.error().describe());
        EXPECT_TRUE(!made || made->errors.empty());
        return row;
    }

    static test::WorkspaceBackend* backend_;
};
test::WorkspaceBackend* ContactRecords::backend_ = nullptr;

TEST_F(ContactRecords, NumbersFollowTheHighestAndSkipOneTakenMeanwhile) {
    // The name is trimmed, the category defaults to Client, and labels that differ only in case
    // keep their first form.
    json first = make({{"name", "  Anna Berg "}, {"tags", json::array({"Cello", "cello"})}});
    EXPECT_EQ(first["contactNo"], "01");
    EXPECT_EQ(first["name"], "Anna Berg");
    EXPECT_EQ(first["category"], "Client");
    EXPECT_EQ(first["tags"], json::array({"Cello"}));

    // Someone else creates no. 02 between our read of the numbers and our insert.
    std::atomic<bool> raced{false};
    auto other = backend_->client("Contact");
    http::Client http;
    // Every request passes through this hook. The first POST to the contacts table first inserts
    // no. 02 through the separate client `other`, then sends the original request. exchange makes
    // only that first POST trigger the insert.
    auto racing = backend_->client("Contact", [&](const http::ClientRequest& r) {
        if (r.method == "POST" && r.url.find("/rest/v1/contacts") != std::string::npos &&
            !raced.exchange(true)) {
            auto taken = other.create({{"name", "Fast"}, {"contactNo", "02"}});
            EXPECT_TRUE(taken.ok()) << (taken ? "" : taken.error().describe());
        }
        return http.send(r);
    });
    json second;
    // Slow read 01 as the highest and tried 02, collided with Fast's row, and was stored as 03.
    // firstContactNo reports the 02 it first tried.
    auto made = createContact(racing, {{"name", "Slow"}}, second);
    ASSERT_TRUE(made.ok()) << made.error().describe();
    EXPECT_TRUE(raced);
    EXPECT_EQ(second["contactNo"], "03");
    EXPECT_EQ(made->firstContactNo, "02");

    // A trashed contact keeps its number: the next one does not reuse it.
    auto contacts = backend_->client("Contact");
    // The removed 03 still counts as taken, so the next contact gets 04.
    ASSERT_TRUE(contacts.remove(second["id"].get<std::string>()).ok());
    EXPECT_EQ(make({{"name", "After"}})["contactNo"], "04");
}

TEST_F(ContactRecords, TwoCreatesRacingEndWithDifferentNumbersAndNothingLost) {
    auto before = tenantContactNumbers(backend_->client("Contact"));
    ASSERT_TRUE(before.ok());
    constexpr int kEach = 6;
    std::vector<std::string> numbers[2];
    std::vector<std::string> failures;
    std::mutex m;
    // Each thread uses its own client and creates six contacts at the same time as the other
    // thread.
    auto worker = [&](int who) {
        auto c = backend_->client("Contact");
        for (int i = 0; i < kEach; ++i) {
            json row;
            auto made = createContact(c, {{"name", "Racer " + std::to_string(who)}}, row);
            // Only the bookkeeping is locked; the creates themselves overlap between the threads.
            std::lock_guard lock(m);
            if (!made || !made->errors.empty())
                failures.push_back(made ? made->errors[0].code : made.error().describe());
            else
                numbers[who].push_back(row["contactNo"].get<std::string>());
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::set<std::string> all(numbers[0].begin(), numbers[0].end());
    all.insert(numbers[1].begin(), numbers[1].end());
    // If any number had been given twice, the set would be smaller than the two lists together.
    EXPECT_EQ(all.size(), numbers[0].size() + numbers[1].size()) << "a number was given twice";

    std::set<std::string> stored;
    for (const auto& r : liveRows())
        if (r.value("name", "").rfind("Racer ", 0) == 0) stored.insert(r["contactNo"]);
    EXPECT_EQ(stored, all) << "every create is stored";
}

TEST_F(ContactRecords, BadInputIsAFieldErrorAndWritesNothing) {
    make({{"name", "Owner Of Mail"}, {"email", "taken@shop.example"}});
    auto count = liveRows().size();
    // Thirteen labels go over the limit of twelve. Twelve labels plus a pending tagEntry go over
    // it as well.
    json thirteen = json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back("label " + std::to_string(i));
    json twelve = json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back("label " + std::to_string(i));
    struct Case {
        json form;
        FieldError first;
    } cases[] = {
        {{{"name", "   "}}, {"name", "toast_name_required"}},
        {{{"name", "A"}, {"email", "not an address"}}, {"email", "bad_email"}},
        {{{"name", "A"}, {"email", "a@b"}}, {"email", "bad_email"}},
        {{{"name", std::string(201, 'x')}}, {"name", "too_long"}},
        {{{"name", "A"}, {"notes", std::string(10001, 'n')}}, {"notes", "too_long"}},
        {{{"name", "A"}, {"tags", thirteen}}, {"tags", "ctags_limit"}},
        {{{"name", "A"}, {"tags", twelve}, {"tagEntry", "one more"}}, {"tags", "ctags_limit"}},
    };
    auto contacts = backend_->client("Contact");
    for (const auto& c : cases) {
        json row;
        auto made = createContact(contacts, c.form, row);
        ASSERT_TRUE(made.ok()) << made.error().describe();
        ASSERT_FALSE(made->errors.empty()) << c.form.dump().substr(0, 80);
        // Only the first field error is compared, with its field and code.
        EXPECT_EQ(made->errors[0], c.first) << c.form.dump().substr(0, 80);
    }

    // The same e-mail in another case is refused by the database's unique key.
    json row;
    // This address passes the field checks and is refused only by the database. That makes the
    // result an error, not a field error.
    auto dup = createContact(contacts, {{"name", "Copy"}, {"email", " TAKEN@Shop.example"}}, row);
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(isEmailTaken(dup.error())) << dup.error().describe();
    EXPECT_EQ(liveRows().size(), count) << "nothing was written";

    // Contacts without an e-mail never collide.
    make({{"name", "No Mail 1"}, {"email", ""}});
    make({{"name", "No Mail 2"}});
}

TEST_F(ContactRecords, EditPatchCarriesEveryTextAndLabelsOnlyWhenThereAreAny) {
    json row = make({{"name", "Edit Me"}, {"phone", "123"}, {"notes", "old"}});
    json fields = {{"name", "Edited"}, {"tags", json::array()}};
    // With no tags in the row and an empty tags list in the fields, the patch leaves tags out.
    // Every text field missing from the fields is sent as an empty string.
    json patch = editPatch(fields, json{{"id", "x"}});
    EXPECT_EQ(patch, json({{"name", "Edited"},
                           {"category", ""},
                           {"phone", ""},
                           {"email", ""},
                           {"address", ""},
                           {"wish", ""},
                           {"notes", ""}}));
    // When the row already has a tags key, even an empty one, the patch includes tags.
    EXPECT_TRUE(editPatch(fields, json{{"tags", json::array()}}).contains("tags"));

    json saved;
    auto edited =
        editContact(backend_->client("Contact"), row,
                    {{"name", " Edited "}, {"category", "Dealer"}, {"tags", "a, b"}}, saved);
    ASSERT_TRUE(edited.ok()) << edited.error().describe();
    ASSERT_TRUE(edited->errors.empty());
    EXPECT_EQ(saved["name"], "Edited");
    EXPECT_EQ(saved["category"], "Dealer");
    EXPECT_EQ(saved["phone"], "");
    EXPECT_EQ(saved["notes"], "");
    EXPECT_EQ(saved["tags"], json::array({"a", "b"}));
    EXPECT_EQ(saved["contactNo"], row["contactNo"]);
}

// send-email refuses header values with line breaks itself, whatever the page checked.
TEST_F(ContactRecords, SendEmailRefusesLineBreaksInHeaderValues) {
    http::Client http;
    // Calls the backend function directly with the apikey and bearer token, bypassing the page's
    // own checks. It returns the HTTP status, or 0 when no answer came.
    auto post = [&](const json& body) {
        http::ClientRequest r;
        r.method = "POST";
        r.url = backend_->url + "/functions/v1/send-email";
        r.headers.set("apikey", backend_->apikey);
        r.headers.set("Authorization", "Bearer " + backend_->token);
        r.headers.set("Content-Type", "application/json");
        r.body = body.dump();
        auto a = http.send(r);
        EXPECT_TRUE(a.ok());
        return a ? a->status : 0;
    };
    struct Case {
        json body;
        int status;
    } cases[] = {
        {{{"to", "anna@berg.example"},
          {"subject", "Hi"},
          {"html", "<p>x</p>"},
          {"from_name", "Berg"}},
         200},
        {{{"to", "anna@berg.example"}, {"subject", "Hi\r\nBcc: all@x.example"}, {"text", "x"}},
         400},
        {{{"to", "anna@berg.example"}, {"subject", "Hi\nX: y"}, {"text", "x"}}, 400},
        {{{"to", "anna@berg.example\r\nBcc: all@x.example"}, {"subject", "Hi"}, {"text", "x"}},
         400},
        {{{"to", "anna@berg.example\r\n"}, {"subject", "Hi"}, {"text", "x"}}, 400},
        {{{"to", "anna@berg.example"}, {"subject", "Hi"}, {"text", "x"}, {"from_name", "A\nB"}},
         400},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.body), c.status) << c.body.dump();
}

TEST_F(ContactRecords, AnEnquiryMakesOneProspectAndFindsItAgain) {
    // An address with pattern characters must not match a look-alike.
    make({{"name", "Look-alike"}, {"email", "tomXlee@enquiry.example"}});
    // The underscore in Tom_Lee would match any single character in an unescaped LIKE pattern,
    // which would find the tomXlee look-alike. The address also has blanks and mixed case, and the
    // name contains a newline.
    const Enquiry enquiry{.email = " Tom_Lee@Enquiry.example ",
                          .name = "  Tom \n Lee ",
                          .houseEmails = {"owner@shop.example"},
                          .emailIndex = ""};

    // Two windows answer the same enquiry at once.
    std::vector<Result<EnquiryOutcome>> outcomes(2, Error{"unset", ""});
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back(
            [&, i] { outcomes[i] = ensureEnquiryContact(backend_->client("Contact"), enquiry); });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    int created = 0;
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.ok()) << o.error().describe();
        created += o->plan == EnquiryPlan::Create;
        ids.insert(o->contact.value("id", ""));
    }
    // Of the two concurrent calls, exactly one creates the contact, and both end up with the same
    // id.
    EXPECT_EQ(created, 1);
    ASSERT_EQ(ids.size(), 1u);

    auto again = ensureEnquiryContact(backend_->client("Contact"), enquiry);
    ASSERT_TRUE(again.ok()) << again.error().describe();
    // A third call finds the stored contact. Its name has the whitespace collapsed, and its
    // address is trimmed but keeps its case.
    EXPECT_EQ(again->plan, EnquiryPlan::Contact);
    EXPECT_EQ(again->contact["id"], *ids.begin());
    EXPECT_EQ(again->contact["name"], "Tom Lee");
    EXPECT_EQ(again->contact["email"], "Tom_Lee@Enquiry.example");
    EXPECT_EQ(again->contact["category"], "Prospect");
    EXPECT_EQ(again->contact["notes"], "Added when you first replied to an enquiry.");

    auto house =
        ensureEnquiryContact(backend_->client("Contact"), {.email = "OWNER@shop.example",
                                                           .name = "Me",
                                                           .houseEmails = {"owner@shop.example"},
                                                           .emailIndex = ""});
    ASSERT_TRUE(house.ok()) << house.error().describe();
    EXPECT_EQ(house->plan, EnquiryPlan::House);
    size_t withTom = 0;
    // Contacts of the other cases may have no address (null).
    for (const auto& row : liveRows()) {
        json email = row.value("email", json());
        // The search for "Lee@" is case-sensitive, so the look-alike's "lee@" is not counted;
        // exactly one Tom Lee row must exist.
        withTom += email.is_string() && email.get<std::string>().find("Lee@") != std::string::npos;
    }
    EXPECT_EQ(withTom, 1u);
}

}  // namespace
}  // namespace corvanta::web::contacts
