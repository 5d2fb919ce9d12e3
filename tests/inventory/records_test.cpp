// Creating, editing and deleting instruments through the entity client against the real
// backend on loopback (SQLite in a temporary folder).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "workspace_backend.h"
#include "corvanta/http_client.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "inventory/instrument_records.h"

namespace corvanta::web::inventory {
namespace {

using nlohmann::json;

// One backend process with a workspace "shop" and its admin.
class Backend : public test::WorkspaceBackend {
  public:
    Backend() : WorkspaceBackend(CORVANTA_BACKEND_BIN) {}
};

class Records : public ::testing::Test {
  protected:
    // One backend serves the whole suite. A failed start is cleaned up and the pointer is left
    // null, so every test then fails in SetUp with a message instead of dereferencing null.
    static void SetUpTestSuite() {
        backend_ = new Backend();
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

    // Lists live rows newest first. On failure it records a test failure and returns an empty
    // array, so callers can still count and iterate.
    static json liveRows(const data::EntityClient& c) {
        auto rows = c.list("-created_date");
        EXPECT_TRUE(rows.ok()) << (rows ? "" : rows.error().describe());
        return rows ? *rows : json::array();
    }

    static Backend* backend_;
};
Backend* Records::backend_ = nullptr;

TEST_F(Records, CreateGeneratesNumbersAndTakesTheNextWhenSomeoneWasFaster) {
    auto plain = backend_->client("Instrument");
    InstrumentDefaults defaults;

    json row;
    auto made = createInstrument(plain, defaults,
                                 {{"type", "Cello Bow"},
                                  {"maker", "Anon Workshop"},
                                  {"year", "1850"},
                                  {"priceAmount", "4.200,50"},
                                  {"bowSpecs", {{"weight_g", "81,5"}, {"length_mm", "9999"}}}},
                                 row);
    ASSERT_TRUE(made.ok()) << made.error().describe();
    ASSERT_TRUE(made->errors.empty());
    // The number is generated from this type, maker and year. The defaults supply status Showroom
    // and currency EUR, and "4.200,50" parses to 4200.5.
    EXPECT_EQ(row["stockNo"], "VLCB-WORK50");
    EXPECT_EQ(row["status"], "Showroom");
    EXPECT_EQ(row["priceCurrency"], "EUR");
    EXPECT_EQ(row["priceAmount"].get<double>(), 4200.5);
    // An out-of-bounds bow number is dropped, the rest kept.
    EXPECT_EQ(row["bowSpecs"], json({{"weight_g", 81.5}}));
    EXPECT_EQ(row["history"], json::array());

    // Another device takes VLCB-WORK50-2 between our read of the numbers and our insert.
    std::atomic<bool> raced{false};
    auto other = backend_->client("Instrument");
    http::Client http;
    // The hook fires before the first instrument POST only, because exchange returns false just
    // once. It inserts the next free number through a separate client, so the insert cannot
    // re-enter the hook.
    auto racing = backend_->client("Instrument", [&](const http::ClientRequest& r) {
        if (r.method == "POST" && r.url.find("/rest/v1/instruments") != std::string::npos &&
            !raced.exchange(true)) {
            auto taken = other.create({{"stockNo", "VLCB-WORK50-2"}, {"maker", "Someone"}});
            EXPECT_TRUE(taken.ok());
        }
        return http.send(r);
    });
    json second;
    made = createInstrument(racing, defaults,
                            {{"type", "Cello Bow"}, {"maker", "anon workshop"}, {"year", "1850"}},
                            second);
    ASSERT_TRUE(made.ok()) << made.error().describe();
    EXPECT_TRUE(raced);
    // The maker differs only in case and gives the same base number. The first candidate, -2, was
    // taken by the racing insert, so the create moves on to -3 and reports -2 as its first
    // attempt.
    EXPECT_EQ(second["stockNo"], "VLCB-WORK50-3");
    EXPECT_EQ(made->firstStockNo, "VLCB-WORK50-2");

    // A typed number is never changed: a taken one is a field error.
    json third;
    // A stock number typed by the user is trimmed but never advanced. When it is taken, the create
    // returns a field error instead of picking another number.
    made = createInstrument(plain, defaults, {{"maker", "X"}, {"stockNo", " VLCB-WORK50 "}}, third);
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made->errors.size(), 1u);
    EXPECT_EQ(made->errors[0], (FieldError{"stockNo", "stock_no_taken"}));
}

TEST_F(Records, TwoCreatesRacingEndWithDifferentNumbersAndNothingLost) {
    InstrumentDefaults sequence;
    sequence.numbering = "sequence";
    sequence.prefix = "R-";
    sequence.digits = 3;
    constexpr int kEach = 6;
    std::vector<std::string> numbers[2];
    std::vector<std::string> failures;
    std::mutex m;
    // Both threads create through their own clients, six each, under sequence numbering with three
    // digits. The results are collected under the mutex.
    auto worker = [&](int who) {
        auto c = backend_->client("Instrument");
        for (int i = 0; i < kEach; ++i) {
            json row;
            auto made = createInstrument(
                c, sequence, {{"maker", "Racer " + std::to_string(who)}, {"type", "Viola"}}, row);
            std::lock_guard lock(m);
            if (!made || !made->errors.empty())
                failures.push_back(made ? made->errors[0].code : made.error().describe());
            else
                numbers[who].push_back(row["stockNo"].get<std::string>());
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    // The streamed message is only evaluated when the expectation fails, so front() is never
    // called on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::set<std::string> all(numbers[0].begin(), numbers[0].end());
    all.insert(numbers[1].begin(), numbers[1].end());
    EXPECT_EQ(all.size(), numbers[0].size() + numbers[1].size()) << "a number was given twice";
    std::set<std::string> expected;
    // Twelve creates must fill R-001 to R-012 with no gaps and no duplicates.
    for (int n = 1; n <= 2 * kEach; ++n)
        expected.insert((n < 10 ? "R-00" : "R-0") + std::to_string(n));
    EXPECT_EQ(all, expected);

    std::set<std::string> stored;
    // Only rows with the R- prefix are counted, since rows from other tests share this backend.
    for (const auto& r : liveRows(backend_->client("Instrument")))
        if (r.value("stockNo", "").rfind("R-", 0) == 0) stored.insert(r["stockNo"]);
    EXPECT_EQ(stored, all) << "every create is stored";
}

TEST_F(Records, BadInputIsAFieldErrorAndWritesNothing) {
    auto c = backend_->client("Instrument");
    auto before = liveRows(c).size();
    InstrumentDefaults defaults;
    defaults.required = {"year"};
    struct Case {
        json form;
        FieldError first;
    } cases[] = {
        {{{"maker", ""}, {"year", "1900"}}, {"maker", "instr_maker_required"}},
        {{{"maker", "A"}}, {"year", "required"}},
        {{{"maker", std::string(201, 'x')}, {"year", "1900"}}, {"maker", "too_long"}},
        {{{"maker", "A"}, {"year", "1900"}, {"priceAmount", "twelve"}},
         {"priceAmount", "not_a_number"}},
        {{{"maker", "A"}, {"year", "1900"}, {"priceAmountGross", "1e400"}},
         {"priceAmountGross", "not_a_number"}},
        {{{"maker", "A"}, {"year", "1900"}, {"type", "Harp"}}, {"type", "unknown_type"}},
        {{{"maker", "A"}, {"year", "1900"}, {"status", "Lost"}}, {"status", "unknown_status"}},
        {{{"maker", "A"}, {"year", "1900"}, {"status", "External"}}, {"status", "unknown_status"}},
        {{{"maker", "A"}, {"year", "1900"}, {"priceCurrency", "XAU"}},
         {"priceCurrency", "unknown_currency"}},
        {{{"maker", "A"}, {"year", json::array({1})}}, {"year", "bad_value"}},
    };
    for (const auto& k : cases) {
        json row;
        auto made = createInstrument(c, defaults, k.form, row);
        ASSERT_TRUE(made.ok()) << k.form.dump() << ": " << made.error().describe();
        ASSERT_FALSE(made->errors.empty()) << k.form.dump();
        EXPECT_EQ(made->errors.front(), k.first) << k.form.dump();
        // A refused form leaves the output row null, and the row count afterwards shows nothing
        // was written.
        EXPECT_TRUE(row.is_null()) << k.form.dump();
    }
    EXPECT_EQ(liveRows(c).size(), before) << "a refused form wrote a record";
}

TEST_F(Records, EditWritesOnlyChangesAndRecordsAStatusChange) {
    auto c = backend_->client("Instrument");
    json row;
    auto made = createInstrument(c, {}, {{"maker", "Vuillaume"}, {"year", "1860"}}, row);
    ASSERT_TRUE(made.ok() && made->errors.empty());

    json form = {{"stockNo", row["stockNo"]},
                 {"maker", "Vuillaume"},
                 {"year", "1860"},
                 {"status", "Workshop"},
                 {"statusContact", "Atelier"},
                 {"priceAmount", ""},
                 {"type", "Violin"},
                 {"bowSpecs", {{"weight_g", "60"}}}};
    json saved;
    // The editor name and date are passed in explicitly, so the history entry can be compared
    // exactly. statusContact becomes the entry's contact.
    auto edit = editInstrument(c, row, form, saved, LengthUnit::Millimetre, "Ann", "2026-03-04");
    ASSERT_TRUE(edit.ok()) << edit.error().describe();
    ASSERT_TRUE(edit->errors.empty());
    EXPECT_TRUE(edit->changed);
    EXPECT_TRUE(edit->statusChanged);
    EXPECT_EQ(saved["status"], "Workshop");
    EXPECT_TRUE(saved["bowSpecs"].is_null()) << "a violin keeps no bow specifications";
    ASSERT_EQ(saved["history"].size(), 1u);
    EXPECT_EQ(saved["history"][0], json({{"date", "2026-03-04"},
                                         {"event", "Status → Workshop"},
                                         {"contact", "Atelier"},
                                         {"notes", ""},
                                         {"by", "Ann"}}));

    // Saving the same form again writes nothing.
    json again;
    // The base is now the saved row, so an identical form yields no change and no second history
    // entry.
    edit = editInstrument(c, saved, form, again);
    ASSERT_TRUE(edit.ok());
    EXPECT_FALSE(edit->changed);

    // A blank stock number is refused, nothing written.
    form["stockNo"] = "  ";
    edit = editInstrument(c, saved, form, again);
    ASSERT_TRUE(edit.ok());
    ASSERT_FALSE(edit->errors.empty());
    EXPECT_EQ(edit->errors[0], (FieldError{"stockNo", "toast_stock_required"}));
}

TEST_F(Records, DeleteRefusalsTrashAndUndo) {
    auto c = backend_->client("Instrument");
    auto make = [&](const char* status) {
        json row;
        auto made = createInstrument(c, {}, {{"maker", "Del"}, {"status", status}}, row);
        EXPECT_TRUE(made.ok() && made->errors.empty());
        return row;
    };
    struct Case {
        const char* status;
        bool refused;
    } cases[] = {{"On Approval", true},
                 {"In Transit", true},
                 {"Showroom", false},
                 {"Sold", false},
                 {"Workshop", false}};
    for (const auto& k : cases) {
        json row = make(k.status);
        // On Approval and In Transit are refused with kDeleteBlockedKey. The record must then
        // still exist with a null deletedAt, so a refusal writes nothing.
        auto s = trashInstrument(c, row);
        if (k.refused) {
            ASSERT_FALSE(s.ok()) << k.status;
            EXPECT_EQ(s.error().code, kDeleteBlockedKey) << k.status;
            auto still = c.get(row["id"].get<std::string>());
            ASSERT_TRUE(still.ok() && *still);
            EXPECT_TRUE((**still)["deletedAt"].is_null()) << k.status;
        } else {
            ASSERT_TRUE(s.ok()) << k.status << ": " << s.error().describe();
        }
    }

    json row = make("Showroom");
    std::string id = row["id"];
    ASSERT_TRUE(trashInstrument(c, row).ok());
    // Trashing is a soft delete. The row appears among deleted rows and vanishes from the live
    // list, and restoring clears deletedAt.
    auto trashed = c.listDeleted("-deleted_at");
    ASSERT_TRUE(trashed.ok());
    bool inTrash = false;
    for (const auto& r : *trashed) inTrash = inTrash || r["id"] == id;
    EXPECT_TRUE(inTrash);
    for (const auto& r : liveRows(c)) EXPECT_NE(r["id"], id) << "a trashed record is listed";

    ASSERT_TRUE(restoreInstrument(c, id).ok());
    auto back = c.get(id);
    ASSERT_TRUE(back.ok() && *back);
    EXPECT_TRUE((**back)["deletedAt"].is_null());
}

// The backend refuses value and provenance entries the forms would refuse, whoever writes.
TEST_F(Records, ValueAndProvenanceEntriesRefuseBadValues) {
    auto instruments = backend_->client("Instrument");
    auto made = instruments.create({{"stockNo", "VAL-1"}, {"maker", "Values"}});
    ASSERT_TRUE(made.ok()) << made.error().describe();
    std::string id = (*made)["id"];

    auto values = backend_->client("InstrumentValuation");
    json good = {{"instrumentId", id},
                 {"kind", "insurance"},
                 {"amount", 1234.5},
                 {"currency", "EUR"},
                 {"valuedAt", "2026-01-10"}};
    ASSERT_TRUE(values.create(good).ok());
    // A sealed entry has a null amount, a placeholder currency and an encrypted amount, and the
    // backend still accepts it.
    json sealed = good;
    sealed["amount"] = nullptr;
    sealed["currency"] = "XXX";
    sealed["amountEnc"] = "c2VhbGVk";
    EXPECT_TRUE(values.create(sealed).ok()) << "a sealed entry keeps its placeholders";
    const std::pair<const char*, json> badValues[] = {
        {"kind", "gift"},
        {"amount", 0},
        {"amount", 1e12},
        {"amount", -5},
        {"currency", "SEK"},
        {"source", std::string(201, 'a')},
        {"note", std::string(2001, 'n')},
    };
    for (const auto& [field, value] : badValues) {
        json row = good;
        row[field] = value;
        auto r = values.create(row);
        ASSERT_FALSE(r.ok()) << field << " " << value.dump().substr(0, 20);
        // Every refused value is expected to fail with this same error code.
        EXPECT_EQ(r.error().code, "23514");
    }

    auto provenance = backend_->client("InstrumentProvenance");
    json entry = {{"instrumentId", id},
                  {"kind", "exhibition"},
                  {"eventDate", "1890-02"},
                  {"title", "Paris"},
                  {"isPublic", true}};
    ASSERT_TRUE(provenance.create(entry).ok());
    const std::pair<const char*, json> badEntries[] = {
        {"kind", "sale"},
        {"eventDate", "1890-02-30"},
        {"eventDate", "1890-2"},
        {"eventDate", "0000-01"},
    };
    for (const auto& [field, value] : badEntries) {
        json row = entry;
        row[field] = value;
        EXPECT_FALSE(provenance.create(row).ok()) << field << " " << value.dump();
    }
    json owner = entry;
    owner["kind"] = "owner";
    EXPECT_FALSE(provenance.create(owner).ok()) << "owners are never public";
    owner["isPublic"] = false;
    // An owner entry must be private. The bare "0000" date is accepted for it.
    owner["eventDate"] = "0000";  // sealed
    EXPECT_TRUE(provenance.create(owner).ok());

    auto stored = values.filter({{"instrumentId", id}});
    ASSERT_TRUE(stored.ok());
    // Only the good and sealed valuations exist, which shows that none of the refused rows was
    // stored.
    EXPECT_EQ(stored->size(), 2u) << "nothing refused was written";
}

TEST(DeleteRules, OpenLoansAndActiveConsignments) {
    EXPECT_TRUE(loanIsOpen({{"status", "Active"}}));
    // A loan is open while Active or Overdue, has no returnedAt time and is not deleted. A null
    // returnedAt counts as not returned.
    EXPECT_TRUE(loanIsOpen({{"status", "Overdue"}, {"returnedAt", nullptr}}));
    EXPECT_FALSE(loanIsOpen({{"status", "Active"}, {"returnedAt", "2026-01-02T10:00:00Z"}}));
    EXPECT_FALSE(loanIsOpen({{"status", "Returned"}}));
    EXPECT_FALSE(loanIsOpen({{"status", "Transferred"}}));
    EXPECT_FALSE(loanIsOpen({{"status", "Active"}, {"deleted_at", "2026-01-02T10:00:00Z"}}));

    std::vector<json> sold = {{{"status", "Sold"}}},
                      mixed = {{{"status", "Sold"}}, {{"status", "Workshop"}}};
    // An Active consignment with no linked instruments is active, but becomes inactive once every
    // linked instrument is Sold. An empty status is active while any linked instrument is unsold,
    // and Released never is.
    EXPECT_TRUE(consignmentIsActive({{"status", "Active"}}, {}));
    EXPECT_TRUE(consignmentIsActive({{"status", ""}}, mixed));
    EXPECT_FALSE(consignmentIsActive({{"status", "Active"}}, sold));
    EXPECT_FALSE(consignmentIsActive({{"status", "Released"}}, mixed));
}

}  // namespace
}  // namespace corvanta::web::inventory
