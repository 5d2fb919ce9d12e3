// Crash safety (SQLite) and the change feed (both engines; across processes on PostgreSQL).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support.h"

namespace corvanta::backend::test {
namespace {

using namespace std::chrono_literals;

// SQLite only: setUp(false).
TEST(Durability, AcknowledgedWritesSurviveKill9) {
    World world;
    ASSERT_TRUE(world.setUp(false));
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        // Twenty inserts, each acknowledged with 201 before the server is stopped.
        auto r = world.call(
            "POST", "/rest/v1/test_items?select=id", "adminA",
            Json({{"tenant_id", world.tenantA}, {"code", "k" + std::to_string(i)}}).dump(),
            {"Prefer: return=representation"});
        ASSERT_EQ(r.status, 201) << r.body;
        ids.push_back(r.json()[0]["id"]);
    }
    // The server is stopped abruptly, without a clean shutdown.
    world.server.kill9();
    // Restarts on the same data directory.
    ASSERT_TRUE(world.restart());
    auto r =
        world.call("GET", "/rest/v1/test_items?select=id", "adminA", {}, {"Prefer: count=exact"});
    // With count=exact, "0-19/20" means rows 0 to 19 of 20 in all, so every acknowledged insert
    // survived.
    EXPECT_EQ(r.header("content-range"), "0-19/20");
    world.tearDown();
}

// Param true picks PostgreSQL; each test gets a fresh World.
class Feed : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_TRUE(world.setUp(GetParam())); }
    void TearDown() override { world.tearDown(); }
    World world;
};

TEST_P(Feed, InsertsAndUpdatesReachTheTenantsSubscribersOnly) {
    // On PostgreSQL the write goes through a second backend process.
    ServerProcess other;
    // The writes normally go to the subscribers' own server. On PostgreSQL they go to a second
    // process, so events must reach the subscribers through the database.
    std::string writer = world.server.baseUrl();
    if (GetParam()) {
        ASSERT_TRUE(other.start(
            testServerBinary(),
            {"--data", world.dataDir, "--db", world.postgresUrl, "--listen", "127.0.0.1:0"}));
        writer = other.baseUrl();
    }
    // `a` is filtered to tenant A's rows. `any` has no row filter but takes INSERT events only.
    Subscriber a(world, world.server.baseUrl(), world.tokens.at("adminA"),
                 "table=test_items&filter=tenant_id=eq." + world.tenantA);
    Subscriber any(world, world.server.baseUrl(), world.tokens.at("adminA"),
                   "table=test_items&events=INSERT");
    // Waits until both subscriptions are confirmed before writing, so no event comes before the
    // feed is open.
    ASSERT_TRUE(a.waitFor(": subscribed"));
    ASSERT_TRUE(any.waitFor(": subscribed"));
    // An ASSERT inside the lambda only returns from the lambda, not from the test.
    auto post = [&](const std::string& as, const std::string& tenant, const std::string& code) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = writer + "/rest/v1/test_items";
        req.headers.set("apikey", world.apikey);
        req.headers.set("Authorization", "Bearer " + world.tokens.at(as));
        req.body = Json({{"tenant_id", tenant}, {"code", code}}).dump();
        auto r = world.client.send(req);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 201) << r->body;
    };
    post("adminB", world.tenantB, "from-beta");
    post("adminA", world.tenantA, "from-alpha");
    ASSERT_TRUE(a.waitFor("from-alpha")) << a.text();
    ASSERT_TRUE(any.waitFor("from-alpha")) << any.text();
    // Neither subscriber sees tenant B's row, not even `any`, which has no tenant filter.
    EXPECT_EQ(a.text().find("from-beta"), std::string::npos);
    EXPECT_EQ(any.text().find("from-beta"), std::string::npos);
    EXPECT_NE(a.text().find("event: INSERT"), std::string::npos);

    http::ClientRequest patch;
    patch.method = "PATCH";
    patch.url = writer + "/rest/v1/test_items?code=eq.from-alpha";
    patch.headers.set("apikey", world.apikey);
    patch.headers.set("Authorization", "Bearer " + world.tokens.at("adminA"));
    patch.body = R"({"title":"renamed"})";
    ASSERT_TRUE(world.client.send(patch));
    // The update reaches the tenant-filtered subscriber.
    EXPECT_TRUE(a.waitFor("renamed")) << a.text();
    // The open stream also carries heartbeat comment lines.
    EXPECT_TRUE(a.waitFor(": heartbeat"));
    EXPECT_EQ(any.text().find("renamed"), std::string::npos);  // inserts only
}

TEST_P(Feed, SubscriptionsNeedAccess) {
    http::ClientRequest req;
    // Without an Authorization header the request is anonymous and gets 401.
    req.url = world.server.baseUrl() + "/realtime/v1/changes?table=test_items";
    req.headers.set("apikey", world.apikey);
    auto anon = world.client.send(req);
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 401);
    // auth_users is not offered to the feed and answers 404 even with a valid token.
    req.url = world.server.baseUrl() + "/realtime/v1/changes?table=auth_users";
    req.headers.set("Authorization", "Bearer " + world.tokens.at("adminA"));
    auto hidden = world.client.send(req);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->status, 404);
    // The Authorization header from before is still set. The unknown column in the filter gives
    // 400.
    req.url = world.server.baseUrl() + "/realtime/v1/changes?table=test_items&filter=nope=eq.1";
    auto badFilter = world.client.send(req);
    ASSERT_TRUE(badFilter);
    EXPECT_EQ(badFilter->status, 400);
}

INSTANTIATE_TEST_SUITE_P(Engines, Feed, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
