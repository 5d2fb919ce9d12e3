// The backend's rules for sales on both engines, over loopback HTTP: figures recomputed on
// every write, the lock of an issued invoice whatever the client sends, the states' order,
// and one winner when several sales are issued with the same number at once.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvanta/uuid.h"
#include "support.h"

using namespace corvanta;

namespace {

// The parameter picks the engine: true runs against Postgres and false against Sqlite, as the
// instance names below show.
class SalesBackend : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        world.binary = CORVANTA_BACKEND_BIN;
        ASSERT_TRUE(world.setUp(GetParam()));
        tenantId = world.tenantA;
    }
    void TearDown() override { world.tearDown(); }

    backend::test::Reply call(const std::string& method, const std::string& path,
                              const Json& body = nullptr, const std::string& prefer = "") {
        // A null body sends no body at all. The default Prefer of return=representation makes
        // writes answer with the rows, which newSale reads.
        return world.call(method, path, "adminA", body.is_null() ? "" : body.dump(),
                          {"Prefer: " + (prefer.empty() ? "return=representation" : prefer),
                           "Content-Type: application/json"});
    }

    // A sale as the contract sheet records it.
    std::string newSale() {
        // A random sale number keeps the sales of one test from colliding.
        auto r = call("POST", "/rest/v1/sales",
                      {{"tenant_id", tenantId},
                       {"sale_no", "KV-" + randomToken(6)},
                       {"buyer_name", "Ada"},
                       {"price_amount", 42.5},
                       {"price_currency", "EUR"},
                       {"status", "Contracted"}});
        EXPECT_EQ(r.status, 201) << r.body;
        auto rows = Json::parse(r.body, nullptr, false);
        // This yields the first row's id, or an empty string when the reply is not a non-empty
        // array.
        return rows.is_array() && !rows.empty() ? rows[0].value("id", "") : "";
    }

    // The invoice fields of 42.50 net at 19 %: VAT 8.08, gross 50.58.
    static Json issued(const std::string& number) {
        // 42.5 × 19 % is 8.075 exactly, which rounds half up to 8.08, and 42.5 + 8.08 is 50.58.
        return {{"invoice_no", number},
                {"invoice_date", "2026-03-01"},
                {"invoice_items", Json::array({{{"description", "Violin"}, {"amount", 42.5}}})},
                {"invoice_tax_case", "standard"},
                {"invoice_vat_rate", 19},
                {"invoice_amounts_are_net", true},
                {"invoice_net", 42.5},
                {"invoice_vat_amount", 8.08},
                {"invoice_gross", 50.58},
                {"status", "Invoiced"}};
    }

    backend::test::Reply patch(const std::string& id, const Json& body) {
        return call("PATCH", "/rest/v1/sales?id=eq." + id, body);
    }

    backend::test::World world;
    std::string tenantId;
};

TEST_P(SalesBackend, RecomputesTheFiguresAndRefusesOthers) {
    std::string id = newSale();
    Json wrong = issued("RE-1");
    wrong["invoice_vat_amount"] = 8.07;  // the binary floating-point answer
    wrong["invoice_gross"] = 50.57;
    // The backend refuses totals that differ from its own calculation and names
    // invoice_totals_mismatch; only the exact decimal result passes.
    auto r = patch(id, wrong);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("invoice_totals_mismatch"), std::string::npos) << r.body;
    r = patch(id, issued("RE-1"));
    EXPECT_EQ(r.status, 200) << r.body;

    // An insert is checked the same way.
    Json direct = issued("RE-2");
    direct.update({{"tenant_id", tenantId}, {"buyer_name", "Bo"}});
    // A gross of 60 contradicts the net and VAT, so the insert is refused like the patch.
    direct["invoice_gross"] = 60;
    r = call("POST", "/rest/v1/sales", direct);
    EXPECT_EQ(r.status, 400) << r.body;
}

TEST_P(SalesBackend, AnIssuedInvoiceIsLockedWhateverTheClientSends) {
    std::string id = newSale();
    ASSERT_EQ(patch(id, issued("RE-10")).status, 200);
    struct Change {
        const char* name;
        Json body;
    };
    Json consistent = issued("RE-10");  // other figures that add up: still refused
    consistent["invoice_items"] = Json::array({{{"description", "Violin"}, {"amount", 100}}});
    consistent["invoice_net"] = 100;
    consistent["invoice_vat_amount"] = 19;
    consistent["invoice_gross"] = 119;
    // Each change touches one part of the issued invoice: the number, clearing it, the figures,
    // the tax case, the currency. Each must fail with 403 and invoice_issued_locked.
    for (const auto& c : std::vector<Change>{{"number", {{"invoice_no", "RE-11"}}},
                                             {"cleared number", {{"invoice_no", nullptr}}},
                                             {"figures", consistent},
                                             {"tax case", {{"invoice_tax_case", "margin"}}},
                                             {"currency", {{"price_currency", "CHF"}}}}) {
        auto r = patch(id, c.body);
        EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
        EXPECT_NE(r.body.find("invoice_issued_locked"), std::string::npos) << c.name;
    }
    // What is not part of the invoice may still change.
    EXPECT_EQ(patch(id, {{"notes", "collected on Friday"}}).status, 200);
    // The notes patch left the invoice as issued.
    auto row = Json::parse(call("GET", "/rest/v1/sales?id=eq." + id).body)[0];
    EXPECT_EQ(row["invoice_no"], "RE-10");
    EXPECT_DOUBLE_EQ(row["invoice_gross"].get<double>(), 50.58);

    // A merging upsert cannot pass the lock by.
    Json upsert = row;
    upsert["invoice_no"] = "RE-99";
    auto r =
        call("POST", "/rest/v1/sales", upsert, "return=representation,resolution=merge-duplicates");
    EXPECT_EQ(r.status, 403) << r.body;
}

TEST_P(SalesBackend, StatesMoveForwardOnly) {
    std::string id = newSale();
    // The order checked here is: Contracted, then Invoiced, then either Paid or Cancelled. Paid
    // cannot come before Invoiced.
    auto r = patch(id, {{"status", "Paid"}});
    EXPECT_EQ(r.status, 400) << r.body;  // not invoiced yet
    EXPECT_NE(r.body.find("sale_status_transition"), std::string::npos);
    ASSERT_EQ(patch(id, issued("RE-20")).status, 200);
    r = patch(id, {{"status", "Contracted"}});
    EXPECT_EQ(r.status, 400) << r.body;
    // Paid is accepted together with its payment date. Afterwards, moving to Cancelled fails and
    // the date itself is locked (403).
    ASSERT_EQ(patch(id, {{"status", "Paid"}, {"invoice_paid_at", "2026-03-05"}}).status, 200);
    r = patch(id, {{"status", "Cancelled"}});
    EXPECT_EQ(r.status, 400) << r.body;
    r = patch(id, {{"invoice_paid_at", "2026-04-01"}});
    EXPECT_EQ(r.status, 403) << r.body;

    std::string other = newSale();
    ASSERT_EQ(patch(other, issued("RE-21")).status, 200);
    // A cancelled sale cannot become Paid, and its cancel reason is locked like the paid date.
    ASSERT_EQ(patch(other, {{"status", "Cancelled"}, {"invoice_cancel_reason", "typo"}}).status,
              200);
    r = patch(other, {{"status", "Paid"}});
    EXPECT_EQ(r.status, 400) << r.body;
    r = patch(other, {{"invoice_cancel_reason", "other"}});
    EXPECT_EQ(r.status, 403) << r.body;
}

TEST_P(SalesBackend, OfManyIssuingOneNumberAtOnceExactlyOneWins) {
    constexpr int kWriters = 8;
    std::vector<std::string> ids;
    for (int i = 0; i < kWriters; ++i) ids.push_back(newSale());
    // Eight sales are created, then all are issued with one number at once.
    std::atomic<int> won{0}, taken{0};
    std::vector<std::thread> writers;
    for (const auto& id : ids)
        writers.emplace_back([&, id] {
            auto r = patch(id, issued("RE-2026-001"));
            if (r.status == 200) ++won;
            if (r.status == 409 && r.body.find("sales_invoice_no_unique") != std::string::npos)
                ++taken;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(won.load(), 1);
    // With one winner, the count of seven conflicts shows that no writer got any other reply.
    EXPECT_EQ(taken.load(), kWriters - 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, SalesBackend, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
