// Document numbers and the workspace's document settings, on the backend program itself, on
// both engines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "documents/document_settings.h"
#include "support.h"

using namespace corvanta;
using namespace corvanta::backend::test;
using corvanta::web::documents::trailingNumber;

namespace {

// Each instance starts a backend process through World on one engine; param true picks PostgreSQL.
class DocNumbers : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        world.binary = CORVANTA_BACKEND_BIN;
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
    }
    void TearDown() override { world.tearDown(); }

    // Posts the JSON args to the named RPC with the token of the user `as`.
    Reply rpc(const std::string& name, const std::string& as, const Json& args) {
        return world.call("POST", "/rest/v1/rpc/" + name, as, args.dump());
    }
    // The running number a call answered (-1 when it failed).
    long long number(const Reply& r) {
        // A non-200 or non-string answer gives -1. That value can never match a real number of 1
        // or more, so a failed call shows up in the set checks below.
        Json j = r.json();
        if (r.status != 200 || !j.is_string()) return -1;
        return trailingNumber(j.get<std::string>()).value_or(-1);
    }

    World world;
};

TEST_P(DocNumbers, ConcurrentCallersGetDistinctConsecutiveNumbers) {
    // 8 threads × 20 calls must give exactly the numbers 1 to 160.
    constexpr int kThreads = 8, kCalls = 20;
    // On PostgreSQL a second backend process shares the database; half the threads call it.
    ServerProcess second;
    if (GetParam()) {
        // Port 0 lets the second process pick a free port. It serves the same data directory and
        // the same database.
        ASSERT_TRUE(second.start(world.binary, {"serve", "--data", world.dataDir, "--listen",
                                                "127.0.0.1:0", "--db", world.postgresUrl}));
    }
    // Builds the request by hand so it can go to either server's base URL. The 60 s timeout keeps
    // a slow call under contention from counting as a failure.
    auto nextFrom = [&](const std::string& baseUrl, const char* as, const Json& args) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = baseUrl + "/rest/v1/rpc/next_doc_no";
        req.body = args.dump();
        req.timeout = std::chrono::milliseconds(60000);
        req.headers.set("apikey", world.apikey);
        req.headers.set("Authorization", "Bearer " + world.tokens.at(as));
        req.headers.set("Content-Type", "application/json");
        auto res = world.client.send(req);
        Reply r;
        if (res) r.status = res->status, r.body = res->body;
        return number(r);
    };
    // Each thread appends only to its own vector, so no locking is needed.
    std::vector<std::vector<long long>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Admin and staff alike; every other call gives the tenant it may name.
            const char* as = i % 2 ? "staffA" : "adminA";
            // On SQLite no second process runs, so every thread calls the main server.
            const std::string& url =
                second.running() && i % 2 ? second.baseUrl() : world.server.baseUrl();
            for (int n = 0; n < kCalls; ++n) {
                Json args{{"p_kind", "sale"}, {"p_prefix", "KV"}};
                // Odd-numbered calls name the tenant outright; even ones leave it to the caller's
                // token.
                if (n % 2) args["p_tenant_id"] = world.tenantA;
                got[i].push_back(nextFrom(url, as, args));
            }
        });
    for (auto& t : threads) t.join();
    std::set<long long> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    // A duplicate, or more than one -1 from failed calls, shrinks the set below 160.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kCalls)) << "a number twice";
    // 160 distinct values with a minimum of 1 and a maximum of 160 can only be 1 to 160, with no
    // gaps.
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kCalls) << "a number skipped";

    // A proposal consumes nothing; another workspace's series is its own.
    Json sale{{"p_kind", "sale"}, {"p_prefix", "KV"}};
    // A suggestion gives 161 both times, since nothing is consumed.
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminA", sale)), kThreads * kCalls + 1);
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminA", sale)), kThreads * kCalls + 1);
    // Tenant B's sale series starts on its own at 1.
    EXPECT_EQ(number(rpc("next_doc_no", "adminB", sale)), 1);
}

TEST_P(DocNumbers, ClaimsMoveASeriesForwardOnly) {
    auto next = rpc("next_doc_no", "adminA", {{"p_kind", "sale"}, {"p_prefix", "K/V"}});
    ASSERT_EQ(next.status, 200) << next.body;
    // The prefix was given as K/V, yet the answer starts with KV-, so the slash is not kept in the
    // number.
    EXPECT_EQ(next.json().get<std::string>().rfind("KV-", 0), 0u) << next.body;

    Json invoice{{"p_kind", "invoice"}, {"p_prefix", "RE"}};
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminA", invoice)), 1);
    // The number the user actually used: its own prefix names the series.
    auto claimed =
        rpc("claim_doc_no", "staffA", {{"p_kind", "invoice"}, {"p_value", "RE-2026-041"}});
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminA", invoice)), 42);
    // A lower claim (7) leaves the series at 42.
    rpc("claim_doc_no", "adminA", {{"p_kind", "invoice"}, {"p_value", "RE-2026-007"}});
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminA", invoice)), 42) << "moved backwards";
    // Here p_prefix RE names the series, even though the value starts with INV. 50 is taken, so
    // next_doc_no hands out and uses 51.
    rpc("claim_doc_no", "adminA",
        {{"p_kind", "invoice"}, {"p_value", "INV-0050"}, {"p_prefix", "RE"}});
    EXPECT_EQ(number(rpc("next_doc_no", "adminA", invoice)), 51);

    // A value without a number is refused with 400. The suggestion of 52 afterwards shows it
    // changed nothing.
    EXPECT_EQ(rpc("claim_doc_no", "adminA", {{"p_kind", "invoice"}, {"p_value", "draft"}}).status,
              400);
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminA", invoice)), 52);
}

TEST_P(DocNumbers, TheWorkspaceIsTheCallers) {
    struct Case {
        const char* name;
        const char* as;
        std::string tenant;  // "" leaves p_tenant_id out
        int status;
    };
    // An upper-case copy of tenant A's id shows that the id is matched without regard to case.
    std::string upper = world.tenantA;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const Case cases[] = {
        {"own workspace named", "adminA", world.tenantA, 200},
        {"own workspace, upper case", "adminA", upper, 200},
        {"another workspace named", "adminA", world.tenantB, 403},
        {"client", "clientA", "", 403},
        {"anonymous", "anon", "", 401},
    };
    for (const auto& c : cases) {
        Json args{{"p_kind", "sale"}, {"p_prefix", "KV"}};
        if (!c.tenant.empty()) args["p_tenant_id"] = c.tenant;
        auto r = rpc("next_doc_no", c.as, args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
    // The refused calls took no number of either workspace.
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminA", {{"p_kind", "sale"}, {"p_prefix", "KV"}})), 3);
    EXPECT_EQ(number(rpc("suggest_doc_no", "adminB", {{"p_kind", "sale"}, {"p_prefix", "KV"}})), 1);
}

TEST_P(DocNumbers, DocumentSettingsAreCheckedWhenWritten) {
    // Tenant A's row; the document settings are columns of it.
    const std::string row = "/rest/v1/tenants?id=eq." + world.tenantA;
    auto write = [&](const char* as, const std::string& body) {
        return world.call("PATCH", row, as, body, {"Prefer: return=representation"});
    };
    // One valid value for each of the three settings columns, used as the baseline.
    const Json good = Json::parse(R"({
        "invoice_defaults": {"invoicePrefix": "INV", "digits": 4, "year": false},
        "contract_defaults": {"consign": {"noticeMonths": 2},
                              "ack": {"at": "2026-03-01T09:00:00Z", "by": "admin@alpha.test"}},
        "contract_texts": {"contract_consign_c4": {"source": "de", "hash": "00000000",
            "langs": {"de": {"body": "Kündbar mit einer Frist von {notice}.", "by": "authored",
                             "approved": true, "from": "00000000", "at": "2026-03-01"}}}}})");
    // Staff may not write the settings.
    EXPECT_EQ(write("staffA", good.dump()).status, 403);
    auto ok = write("adminA", good.dump());
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()[0]["invoice_defaults"], good["invoice_defaults"]);

    // Each body is a single invalid change. Each must be refused as a whole, with 400 and code
    // 22023.
    const char* refused[] = {
        // the German notice clause without its {notice}
        R"({"contract_texts": {"contract_consign_c4": {"langs": {"de": {"body": "Jederzeit."}}}}})",
        R"({"contract_texts": {"contract_consign_c9": {"langs": {"en": {"body": "x"}}}}})",
        R"({"invoice_defaults": {"invoicePrefix": "TOOLONGPREFIX"}})",
        R"({"invoice_defaults": {"colour": "red"}})",
        R"({"contract_defaults": {"consign": {"certificateBy": 7}}})",
    };
    for (const char* body : refused) {
        auto r = write("adminA", body);
        EXPECT_EQ(r.status, 400) << body << " → " << r.body;
        EXPECT_EQ(r.json().value("code", ""), "22023") << r.body;
    }
    // Reads contract_texts back to prove that none of the refused bodies was partly applied.
    auto after = world.call("GET", row + "&select=contract_texts", "adminA").json();
    EXPECT_EQ(after[0]["contract_texts"], good["contract_texts"]) << "a refused write landed";
}

// engineName from the support code names the instances.
INSTANTIATE_TEST_SUITE_P(Engines, DocNumbers, ::testing::Values(false, true), engineName);

}  // namespace
