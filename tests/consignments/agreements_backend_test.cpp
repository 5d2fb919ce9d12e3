// Consignment agreements on the backend program itself, on both engines: numbers taken by
// concurrent creators, one active consignment per instrument, faults that write nothing, who
// may create, change and delete, the server's signing stamps and the owner's portal account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "corvanta/uuid.h"
#include "documents/document_settings.h"
#include "support.h"

using namespace corvanta;
using namespace corvanta::backend::test;

namespace {

// The contact made in SetUp belongs to alpha's workspace and is the owner in every agreement that
// agreement() builds.
class Consignments : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        world.binary = CORVANTA_BACKEND_BIN;
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
        contactId = addContact("adminA", world.tenantA, "Olga Owner", "olga@owner.test");
    }
    void TearDown() override { world.tearDown(); }

    Reply rpc(const std::string& name, const std::string& as, const Json& args) {
        return world.call("POST", "/rest/v1/rpc/" + name, as, args.dump());
    }
    // The UUID is chosen here, so the id is known without reading the reply; the check is
    // non-fatal, so the id is returned even when the insert failed.
    std::string addInstrument(const std::string& stockNo, const std::string& status = "Showroom") {
        std::string id = newUuid();
        auto r = world.call("POST", "/rest/v1/instruments", "adminA",
                            Json{{"id", id},
                                 {"tenant_id", world.tenantA},
                                 {"stock_no", stockNo},
                                 {"maker", "Testore"},
                                 {"status", status}}
                                .dump());
        EXPECT_EQ(r.status, 201) << r.body;
        return id;
    }
    // Takes the caller and workspace as arguments so that another workspace's contact can be made
    // as well.
    std::string addContact(const std::string& as, const std::string& tenant,
                           const std::string& name, const std::string& email) {
        std::string id = newUuid();
        auto r = world.call(
            "POST", "/rest/v1/contacts", as,
            Json{{"id", id}, {"tenant_id", tenant}, {"name", name}, {"email", email}}.dump());
        EXPECT_EQ(r.status, 201) << r.body;
        return id;
    }
    // Each item is priced with the string "12500" in GBP; no endDate is sent, so the server's
    // default applies, six months from the start date.
    Json agreement(const std::vector<std::string>& instruments) {
        Json items = Json::array();
        for (const auto& i : instruments)
            items.push_back({{"instrumentId", i}, {"price", "12500"}, {"currency", "GBP"}});
        return {{"contactId", contactId}, {"startDate", "2026-03-01"}, {"items", items}};
    }
    Reply create(const std::string& as, const Json& a) {
        return rpc("consignment_create", as, {{"p_agreement", a}});
    }
    // Counts the agreements adminA can see, and returns 0 when the reply is not an array.
    std::size_t agreementRows() {
        auto r = world.call("GET", "/rest/v1/consignment_agreements?select=id", "adminA");
        return r.json().is_array() ? r.json().size() : 0;
    }
    // Asks the server which number it would suggest next and takes its trailing number, or -1 when
    // there is none; after 18 agreements it should be 19.
    long long nextNumber() {
        auto r = rpc("suggest_doc_no", "adminA", {{"p_kind", "consignment"}, {"p_prefix", "C"}});
        return web::documents::trailingNumber(r.json().get<std::string>()).value_or(-1);
    }

    World world;
    std::string contactId;
};

TEST_P(Consignments, ConcurrentCreatorsGetDistinctNumbers) {
    constexpr int kThreads = 6, kEach = 3;
    // On PostgreSQL a second backend process shares the database; half the threads call it.
    ServerProcess second;
    // Only on the second engine does a second server process share the database, so the numbering
    // is raced across processes as well as threads.
    if (GetParam()) {
        ASSERT_TRUE(second.start(world.binary, {"serve", "--data", world.dataDir, "--listen",
                                                "127.0.0.1:0", "--db", world.postgresUrl}));
    }
    std::vector<std::string> instruments;
    // Eighteen instruments, one for each create, so that the one-active-agreement rule never
    // rejects a call in this test.
    for (int i = 0; i < kThreads * kEach; ++i)
        instruments.push_back(addInstrument("N-" + std::to_string(i)));
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Odd threads act as staffA and, when the second server runs, send their requests to
            // it; even threads act as adminA on the main server.
            const char* as = t % 2 ? "staffA" : "adminA";
            std::string base =
                second.running() && t % 2 ? second.baseUrl() : world.server.baseUrl();
            for (int n = 0; n < kEach; ++n) {
                // The request is built by hand because world.call only targets the main server;
                // the 60-second timeout covers calls held up by contention.
                http::ClientRequest req;
                req.method = "POST";
                req.url = base + "/rest/v1/rpc/consignment_create";
                req.body = Json{{"p_agreement", agreement({instruments[t * kEach + n]})}}.dump();
                req.timeout = std::chrono::milliseconds(60000);
                req.headers.set("apikey", world.apikey);
                req.headers.set("Authorization", "Bearer " + world.tokens.at(as));
                req.headers.set("Content-Type", "application/json");
                auto res = world.client.send(req);
                if (!res || res->status != 200) {
                    // A failure is recorded as a "failed: " string, which breaks the "C-" prefix
                    // check below and shrinks the count of distinct numbers.
                    got[t].push_back("failed: " + (res ? res->body : res.error().describe()));
                    continue;
                }
                got[t].push_back(Json::parse(res->body)["agreement_no"].get<std::string>());
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::string> numbers;
    for (const auto& g : got)
        for (const auto& n : g) {
            EXPECT_EQ(n.rfind("C-", 0), 0u) << n;
            numbers.insert(n);
        }
    // Eighteen distinct numbers means none was handed out twice, and a next number of 19 means
    // none was skipped.
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach)) << "a number twice";
    EXPECT_EQ(nextNumber(), kThreads * kEach + 1) << "a number skipped";
}

TEST_P(Consignments, AnInstrumentIsUnderOneActiveAgreementAtATime) {
    std::string viola = addInstrument("V-1");
    // Two creators race for one instrument: one agreement is made, the other is a field error.
    std::vector<Reply> replies(2);
    // The two creators differ in role but name the same instrument.
    std::thread a([&] { replies[0] = create("adminA", agreement({viola})); });
    std::thread b([&] { replies[1] = create("staffA", agreement({viola})); });
    a.join();
    b.join();
    int made = 0;
    for (const auto& r : replies) {
        if (r.status == 200) {
            ++made;
            continue;
        }
        EXPECT_EQ(r.status, 400) << r.body;
        // The loser gets a field error: hint is the message key, and details is the path of the
        // offending field.
        EXPECT_EQ(r.json()["hint"], "consign_err_instrument_taken") << r.body;
        EXPECT_EQ(r.json()["details"], "items.0.instrumentId") << r.body;
    }
    ASSERT_EQ(made, 1);
    EXPECT_EQ(agreementRows(), 1u);

    // Once the instruments went back, the instrument may be consigned again.
    std::string id = (replies[0].status == 200 ? replies[0] : replies[1]).json()["id"];
    // Closing it as returned sets the status to Returned and marks the item inactive, which frees
    // the instrument for the new agreement that follows.
    auto closed = rpc("consignment_close", "staffA", {{"p_id", id}, {"p_outcome", "returned"}});
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.json()["status"], "Returned");
    EXPECT_EQ(closed.json()["items"][0]["active"], false);
    EXPECT_EQ(create("adminA", agreement({viola})).status, 200);
}

TEST_P(Consignments, FaultsAreFieldErrorsAndWriteNothing) {
    std::string cello = addInstrument("C-9");
    std::string sold = addInstrument("S-1", "Sold");
    // A contact in beta's workspace must be as unknown to alpha as an id that does not exist.
    std::string elsewhere = addContact("adminB", world.tenantB, "Bea's client", "b@b.test");
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* field;
        const char* key;
    };
    // Each case changes one field of a fresh valid agreement and names the field path and message
    // key the refusal must carry.
    const Case cases[] = {
        {"no owner", [](Json& a) { a.erase("contactId"); }, "contactId", "toast_select_owner"},
        {"unknown owner", [](Json& a) { a["contactId"] = newUuid(); }, "contactId",
         "consign_err_owner_unknown"},
        {"another workspace's contact", [&](Json& a) { a["contactId"] = elsewhere; }, "contactId",
         "consign_err_owner_unknown"},
        {"unknown instrument", [](Json& a) { a["items"][0]["instrumentId"] = newUuid(); },
         "items.0.instrumentId", "consign_err_instrument_unknown"},
        {"sold instrument", [&](Json& a) { a["items"][0]["instrumentId"] = sold; },
         "items.0.instrumentId", "consign_err_instrument_unavailable"},
        {"one instrument twice", [](Json& a) { a["items"].push_back(a["items"][0]); },
         "items.1.instrumentId", "consign_err_item_twice"},
        {"no items", [](Json& a) { a["items"] = Json::array(); }, "items",
         "toast_add_one_instrument"},
        {"commission over 100", [](Json& a) { a["commission"] = 100.5; }, "commission",
         "ct_range_number"},
        {"negative commission", [](Json& a) { a["commission"] = "-1"; }, "commission",
         "ct_range_number"},
        {"item commission over 100", [](Json& a) { a["items"][0]["commission"] = "101"; },
         "items.0.commission", "ct_range_number"},
        {"minimum term not whole", [](Json& a) { a["minTermMonths"] = 2.5; }, "minTermMonths",
         "ct_range_integer"},
        {"negative price", [](Json& a) { a["items"][0]["price"] = -5; }, "items.0.price",
         "consign_err_amount"},
        {"over-long price", [](Json& a) { a["items"][0]["price"] = "12345678901234567"; },
         "items.0.price", "consign_err_amount"},
        {"price over the limit", [](Json& a) { a["items"][0]["price"] = 1e12; }, "items.0.price",
         "consign_err_amount"},
        {"three decimals", [](Json& a) { a["items"][0]["price"] = 10.005; }, "items.0.price",
         "consign_err_amount"},
        {"unknown currency", [](Json& a) { a["items"][0]["currency"] = "XBT"; }, "items.0.currency",
         "consign_err_currency"},
        {"end before start", [](Json& a) { a["endDate"] = "2026-02-28"; }, "endDate",
         "consign_err_end_before_start"},
        {"return before start", [](Json& a) { a["items"][0]["returnDate"] = "2025-12-31"; },
         "items.0.returnDate", "consign_err_end_before_start"},
    };
    long long before = nextNumber();
    for (const auto& c : cases) {
        Json a = agreement({cello});
        c.change(a);
        auto r = create("staffA", a);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        // Every refusal uses code 22023, with details and hint naming the field and the message
        // key.
        EXPECT_EQ(r.json()["code"], "22023") << c.name;
        EXPECT_EQ(r.json()["details"], c.field) << c.name << ": " << r.body;
        EXPECT_EQ(r.json()["hint"], c.key) << c.name << ": " << r.body;
    }
    // No agreement or item rows were written, and the suggested number did not move, so a refused
    // call consumed no number.
    EXPECT_EQ(agreementRows(), 0u);
    EXPECT_EQ(nextNumber(), before) << "a refused agreement took a number";
    auto items = world.call("GET", "/rest/v1/consignment_items?select=id", "adminA");
    EXPECT_EQ(items.json().size(), 0u);
}

TEST_P(Consignments, OnlyContractMembersWriteAndOnlyAdminsDelete) {
    std::string violin = addInstrument("VL-1");
    // Tables are never written directly, whoever asks.
    auto direct = world.call("POST", "/rest/v1/consignment_agreements", "adminA",
                             Json{{"tenant_id", world.tenantA}, {"agreement_no", "C-1"}}.dump());
    EXPECT_GE(direct.status, 400) << direct.body;

    // A client is refused with 403, while a call with no user token fails authentication with 401.
    EXPECT_EQ(create("clientA", agreement({violin})).status, 403);
    EXPECT_EQ(create("anon", agreement({violin})).status, 401);
    // Another workspace's admin cannot name this one.
    auto other = rpc("consignment_create", "adminB",
                     {{"p_tenant_id", world.tenantA}, {"p_agreement", agreement({violin})}});
    EXPECT_EQ(other.status, 403) << other.body;

    auto made = create("staffA", agreement({violin}));
    ASSERT_EQ(made.status, 200) << made.body;
    std::string id = made.json()["id"];
    // Staff may create, but only an admin may delete.
    EXPECT_EQ(rpc("consignment_delete", "staffA", {{"p_id", id}}).status, 403);
    // For another workspace's admin, the agreement is not found rather than forbidden.
    EXPECT_EQ(
        rpc("consignment_extend", "adminB", {{"p_id", id}, {"p_end_date", "2030-01-01"}}).status,
        404);

    // Staff whose contract permission is switched off may read but not change.
    auto staff =
        world.call("PATCH", "/rest/v1/zelto_users?auth_user_id=eq." + world.userIds.at("staffA"),
                   "adminA", Json{{"permissions", {{"contracts_create", false}}}}.dump());
    ASSERT_LT(staff.status, 300) << staff.body;
    EXPECT_EQ(
        rpc("consignment_extend", "staffA", {{"p_id", id}, {"p_end_date", "2030-01-01"}}).status,
        403);
    EXPECT_EQ(create("staffA", agreement({addInstrument("VL-2")})).status, 403);
    EXPECT_EQ(
        world.call("GET", "/rest/v1/consignment_agreements?id=eq." + id, "staffA").json().size(),
        1u);

    // The admin's delete frees the instrument, so a new agreement for it succeeds.
    EXPECT_EQ(rpc("consignment_delete", "adminA", {{"p_id", id}}).status, 200);
    // A deleted agreement frees its instrument.
    EXPECT_EQ(create("adminA", agreement({violin})).status, 200);
}

TEST_P(Consignments, SigningAndTheLifeCycleAreStampedByTheServer) {
    auto made = create("staffA", agreement({addInstrument("G-1"), addInstrument("G-2")}));
    ASSERT_EQ(made.status, 200) << made.body;
    Json a = made.json();
    std::string id = a["id"];
    EXPECT_EQ(a["status"], "Active");
    EXPECT_EQ(a["owner_name"], "Olga Owner");
    // The start date is 2026-03-01 and no end was sent, so the server uses six months later.
    EXPECT_EQ(a["end_date"], "2026-09-01") << "six months by default";
    ASSERT_EQ(a["items"].size(), 2u);
    // The price "12500" becomes 1250000 cents, and the net of 1000000 is the price less a fifth,
    // so a commission of 20 per cent is applied when none is sent.
    EXPECT_EQ(a["items"][0]["price_cents"], 1250000);
    EXPECT_EQ(a["items"][0]["net_cents"], 1000000);
    EXPECT_TRUE(a["signed_at"].is_null());

    // A path outside the workspace's folder is refused; the client's time and way are ignored.
    auto outside = rpc("consignment_sign", "staffA",
                       {{"p_id", id}, {"p_signature_path", world.tenantB + "/sig.png"}});
    // The signature path lies in beta's folder and not under alpha's, so the call is refused.
    EXPECT_EQ(outside.status, 400);
    // No time and no way of signing are sent; the server stamps signed_at and sets signed_via to
    // "device", and it keeps only the contract language.
    auto signedRow =
        rpc("consignment_sign", "staffA",
            {{"p_id", id},
             {"p_party", "owner"},
             {"p_signer_name", "Olga Owner"},
             {"p_signature_path", world.tenantA + "/consignments/" + id + "/owner.png"},
             {"p_contract_language", "de"}});
    ASSERT_EQ(signedRow.status, 200) << signedRow.body;
    EXPECT_TRUE(signedRow.json()["signed_at"].is_string());
    EXPECT_EQ(signedRow.json()["signed_via"], "device");
    EXPECT_EQ(signedRow.json()["contract_language"], "de");
    // Stamps cannot be set through the update procedure either, and a direct PATCH of the table is
    // refused.
    auto forged = rpc("consignment_update", "adminA",
                      {{"p_id", id}, {"p_patch", {{"signed_at", "2020-01-01T00:00:00Z"}}}});
    EXPECT_EQ(forged.status, 403) << forged.body;
    auto patched = world.call("PATCH", "/rest/v1/consignment_agreements?id=eq." + id, "adminA",
                              Json{{"signed_via", "link"}}.dump());
    EXPECT_GE(patched.status, 400) << patched.body;

    // Extension: later than the current end only; active items follow.
    EXPECT_EQ(rpc("consignment_extend", "staffA", {{"p_id", id}, {"p_end_date", "2026-08-01"}})
                  .json()["hint"],
              "consign_err_extend_later");
    // The new end is later than the current end, so it is accepted, and the active items' return
    // dates move with it.
    auto extended =
        rpc("consignment_extend", "staffA", {{"p_id", id}, {"p_end_date", "2027-03-01"}});
    ASSERT_EQ(extended.status, 200) << extended.body;
    EXPECT_EQ(extended.json()["end_date"], "2027-03-01");
    EXPECT_EQ(extended.json()["items"][1]["return_date"], "2027-03-01");
    EXPECT_TRUE(extended.json()["extended_at"].is_string());

    auto ended = rpc("consignment_close", "staffA", {{"p_id", id}, {"p_outcome", "ended"}});
    ASSERT_EQ(ended.status, 200) << ended.body;
    EXPECT_EQ(ended.json()["status"], "Ended");
    // Once the agreement has ended, a further extension is a conflict (409) rather than a field
    // error.
    EXPECT_EQ(
        rpc("consignment_extend", "staffA", {{"p_id", id}, {"p_end_date", "2028-01-01"}}).status,
        409);
}

TEST_P(Consignments, TheOwnerOfARunningConsignmentStaysInTheAddressBook) {
    std::string other = addContact("adminA", world.tenantA, "Otto Other", "otto@other.test");
    auto made = create("staffA", agreement({addInstrument("K-1")}));
    ASSERT_EQ(made.status, 200) << made.body;
    std::string id = made.json()["id"];
    // Moving a contact to the trash is a PATCH that sets deleted_at, and deletedAt reads that
    // field back, giving null Json when there is no row.
    auto trash = [&](const std::string& contact) {
        return world.call("PATCH", "/rest/v1/contacts?id=eq." + contact, "adminA",
                          Json{{"deleted_at", "2026-03-02T10:00:00Z"}}.dump());
    };
    auto deletedAt = [&](const std::string& contact) {
        auto r =
            world.call("GET", "/rest/v1/contacts?select=deleted_at&id=eq." + contact, "adminA");
        return r.json().is_array() && !r.json().empty() ? r.json()[0]["deleted_at"] : Json();
    };
    // Neither the trash nor a removal passes while the agreement runs; other writes do.
    auto refused = trash(contactId);
    // While the agreement runs, trashing its owner is refused with 409 and
    // consignment_owner_active, and a hard DELETE is refused in the same way.
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(refused.body.find("consignment_owner_active"), std::string::npos) << refused.body;
    EXPECT_EQ(world.call("DELETE", "/rest/v1/contacts?id=eq." + contactId, "adminA").status, 409);
    EXPECT_TRUE(deletedAt(contactId).is_null());
    // Other writes to the owner still pass while the agreement runs.
    EXPECT_EQ(world
                  .call("PATCH", "/rest/v1/contacts?id=eq." + contactId, "adminA",
                        Json{{"phone", "+44 20 7946 0000"}}.dump())
                  .status,
              204);
    // A contact without a running agreement goes to the trash as before.
    EXPECT_EQ(trash(other).status, 204);
    EXPECT_FALSE(deletedAt(other).is_null());
    // Once the agreement has ended, the owner may go too.
    ASSERT_EQ(rpc("consignment_close", "staffA", {{"p_id", id}, {"p_outcome", "ended"}}).status,
              200);
    // After the agreement has ended, the same trash write succeeds.
    EXPECT_EQ(trash(contactId).status, 204);
    EXPECT_FALSE(deletedAt(contactId).is_null());
}

TEST_P(Consignments, TheOwnersPortalAccountIsAlwaysAnOwnerOfThisWorkspace) {
    std::string one = addInstrument("P-1"), two = addInstrument("P-2");
    auto first = create("staffA", agreement({one}));
    ASSERT_EQ(first.status, 200) << first.body;
    // Whatever else the caller sends, the account is an Owner of the agreement's workspace.
    auto made = rpc("consignment_owner_account", "staffA", {{"p_id", first.json()["id"]}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["role"], "Owner");
    EXPECT_EQ(made.json()["tenant_id"], world.tenantA);
    EXPECT_EQ(made.json()["email"], "olga@owner.test");
    EXPECT_EQ(made.json()["linked_contact_id"], contactId);

    auto second = create("staffA", agreement({two}));
    ASSERT_EQ(second.status, 200) << second.body;
    // The same owner's second agreement returns the same account, whose owned instruments now list
    // both, in creation order.
    auto again = rpc("consignment_owner_account", "staffA", {{"p_id", second.json()["id"]}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["id"], made.json()["id"]) << "a second account";
    EXPECT_EQ(again.json()["owned_instrument_ids"], (Json{one, two}));

    // An owner without e-mail gets no account.
    std::string quiet = addContact("adminA", world.tenantA, "No Mail", "");
    Json a = agreement({addInstrument("P-3")});
    a["contactId"] = quiet;
    auto third = create("staffA", a);
    ASSERT_EQ(third.status, 200) << third.body;
    // The owner's contact has an empty e-mail, so no account is made and the call is refused with
    // 400.
    EXPECT_EQ(rpc("consignment_owner_account", "staffA", {{"p_id", third.json()["id"]}}).status,
              400);
}

// Runs every test on both engines, with the parameter named by engineName.
INSTANTIATE_TEST_SUITE_P(Engines, Consignments, ::testing::Values(false, true), engineName);

}  // namespace
