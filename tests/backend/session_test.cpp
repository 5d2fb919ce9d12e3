// Ended sessions are refused everywhere: after sign-out, a reused refresh token, a member set
// inactive or an account removed, the old access token gets 401 on tables, procedures,
// storage, functions and the change feed, and its open stream is closed; a stream also ends
// when its token expires. On PostgreSQL the session ends through a second backend process.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvanta/backend/admin.h"
#include "corvanta/backend/db.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

using namespace std::chrono_literals;

const char* kPassword = "session test password";

enum class Ending { SignOut, RefreshReuse, MemberInactive, AccountRemoved };

class Sessions : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.setUp(GetParam()));
        actor = world.server.baseUrl();
        if (GetParam()) {
            ASSERT_TRUE(other.start(
                testServerBinary(),
                {"--data", world.dataDir, "--db", world.postgresUrl, "--listen", "127.0.0.1:0"}));
            actor = other.baseUrl();
        }
    }
    void TearDown() override {
        other.stop();
        world.tearDown();
    }

    AdminOptions admin() const { return {world.dataDir, world.postgresUrl}; }

    // `as` is a bearer token; `base` a server address (the world's server by default).
    Reply call(const std::string& method, const std::string& path, const std::string& token,
               const Json& body = nullptr, const std::string& base = "") {
        http::ClientRequest req;
        req.method = method;
        req.url = (base.empty() ? world.server.baseUrl() : base) + path;
        req.headers.set("apikey", world.apikey);
        if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
        if (!body.is_null()) {
            req.headers.set("Content-Type", "application/json");
            req.body = body.dump();
        }
        Reply r;
        auto res = world.client.send(req);
        if (!res) return Reply{-1, res.error().message, {}};
        r.status = res->status;
        r.body = res->body;
        return r;
    }

    // A member of alpha with a password, signed in: the session's answer.
    Json signedInMember(const std::string& email) {
        auto id = createUser(admin(), "alpha", email, "Staff", kPassword, "Member");
        EXPECT_TRUE(id) << id.error().describe();
        return call("POST", "/auth/v1/token?grant_type=password", "",
                    {{"email", email}, {"password", kPassword}})
            .json();
    }

    void end(Ending ending, const Json& session) {
        const std::string access = session.value("access_token", "");
        const std::string userId = session["user"].value("id", "");
        switch (ending) {
            case Ending::SignOut:
                ASSERT_EQ(
                    call("POST", "/auth/v1/logout?scope=local", access, nullptr, actor).status,
                    204);
                break;
            case Ending::RefreshReuse: {
                Json refresh = {{"refresh_token", session["refresh_token"]}};
                ASSERT_EQ(
                    call("POST", "/auth/v1/token?grant_type=refresh_token", "", refresh, actor)
                        .status,
                    200);
                ASSERT_EQ(
                    call("POST", "/auth/v1/token?grant_type=refresh_token", "", refresh, actor)
                        .status,
                    400);
                break;
            }
            case Ending::MemberInactive: {
                auto r = call("PATCH", "/rest/v1/zelto_users?auth_user_id=eq." + userId,
                              world.tokens.at("adminA"), {{"active", false}}, actor);
                ASSERT_EQ(r.status, 204) << r.body;
                break;
            }
            case Ending::AccountRemoved: {
                // As an operator would, straight in the database: no request tells the service.
                auto db = openAdminDatabase(admin());
                ASSERT_TRUE(db);
                auto lease = (*db)->acquire();
                ASSERT_TRUE(lease);
                auto r = lease->get().query((*db)->dialect() == Dialect::Postgres
                                                ? "DELETE FROM auth_users WHERE id = $1::uuid"
                                                : "DELETE FROM auth_users WHERE id = $1",
                                            {SqlValue::text(userId)});
                ASSERT_TRUE(r) << r.error().describe();
                ASSERT_EQ(r->changes, 1);
                break;
            }
        }
    }

    World world;
    ServerProcess other;  // PostgreSQL: the process through which sessions end
    std::string actor;
};

TEST_P(Sessions, AnEndedSessionIsRefusedEverywhereAndItsStreamCloses) {
    struct Case {
        const char* name;
        Ending ending;
        // The session ended through this very process with a request it serves: refused at
        // once. Otherwise (another process, or a change in the database alone) the service
        // learns of it shortly after.
        bool atOnce;
    };
    const bool pg = GetParam();
    const Case cases[] = {{"sign-out", Ending::SignOut, !pg},
                          {"refresh token reused", Ending::RefreshReuse, !pg},
                          {"member set inactive", Ending::MemberInactive, !pg},
                          {"account removed", Ending::AccountRemoved, false}};
    struct Surface {
        const char* name;
        std::string method, path;
        Json body;
    };
    const std::vector<Surface> surfaces = {
        {"table read", "GET", "/rest/v1/test_items?select=id", nullptr},
        {"table write",
         "POST",
         "/rest/v1/test_items",
         {{"tenant_id", world.tenantA}, {"code", "after-end"}}},
        {"procedure", "POST", "/rest/v1/rpc/test_count_items", {{"p_tenant", world.tenantA}}},
        {"storage", "GET", "/storage/v1/object/authenticated/documents/certificates/a.pdf",
         nullptr},
        {"function", "POST", "/functions/v1/test-echo", Json::object()},
        {"change feed", "GET", "/realtime/v1/changes?table=test_items", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json session = signedInMember("member" + std::to_string(++n) + "@alpha.test");
        ASSERT_TRUE(session.contains("access_token")) << session.dump();
        const std::string access = session["access_token"];
        ASSERT_EQ(call("GET", "/rest/v1/test_items?select=id", access).status, 200);
        Subscriber feed(world, world.server.baseUrl(), access, "table=test_items");
        ASSERT_TRUE(feed.waitFor(": subscribed")) << feed.text();

        end(c.ending, session);
        if (HasFatalFailure()) return;
        if (!c.atOnce) {
            auto until = std::chrono::steady_clock::now() + 30s;
            while (call("GET", "/rest/v1/test_items?select=id", access).status != 401 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(50ms);
        }
        for (const auto& s : surfaces) {
            auto r = call(s.method, s.path, access, s.body);
            EXPECT_EQ(r.status, 401) << s.name << ": " << r.body;
            EXPECT_EQ(r.json().value("code", ""), "PGRST303") << s.name << ": " << r.body;
        }
        EXPECT_TRUE(feed.waitClosed()) << feed.text();
    }
    // Nobody else's session ended with them.
    EXPECT_EQ(call("GET", "/rest/v1/test_items?select=id", world.tokens.at("adminA")).status, 200);
    EXPECT_EQ(
        call("GET", "/rest/v1/test_items?select=id", world.tokens.at("staffA"), nullptr, actor)
            .status,
        200);
}

TEST_P(Sessions, AStreamEndsWhenItsTokenExpires) {
    auto token = issueToken(admin(), "staff@alpha.test", 2);
    ASSERT_TRUE(token);
    Subscriber feed(world, world.server.baseUrl(), *token, "table=test_items");
    ASSERT_TRUE(feed.waitFor(": subscribed")) << feed.text();
    ASSERT_TRUE(feed.waitClosed()) << feed.text();
    EXPECT_NE(feed.text().find("PGRST303"), std::string::npos) << feed.text();
    EXPECT_EQ(call("GET", "/rest/v1/test_items?select=id", *token).status, 401);
}

TEST_P(Sessions, ARoleChangeReachesOpenStreamsAndTheNextRequest) {
    // adminA becomes Staff: the stream opened as Admin ends, and a write only Admins may make
    // is refused at once (through another process on PostgreSQL: shortly after).
    Subscriber feed(world, world.server.baseUrl(), world.tokens.at("adminA"), "table=test_items");
    ASSERT_TRUE(feed.waitFor(": subscribed")) << feed.text();
    auto demote = call("PATCH", "/rest/v1/zelto_users?auth_user_id=eq." + world.userIds["adminA"],
                       world.tokens.at("adminA"), {{"role", "Staff"}}, actor);
    ASSERT_EQ(demote.status, 204) << demote.body;
    EXPECT_TRUE(feed.waitClosed()) << feed.text();
    auto tenantRename = [&] {
        return call("PATCH", "/rest/v1/tenants?id=eq." + world.tenantA, world.tokens.at("adminA"),
                    {{"name", "Renamed"}});
    };
    auto until = std::chrono::steady_clock::now() + 30s;
    while (GetParam() && tenantRename().status != 403 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tenantRename().status, 403);
    // The account's session itself still stands.
    EXPECT_EQ(call("GET", "/rest/v1/test_items?select=id", world.tokens.at("adminA")).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, Sessions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgres" : "sqlite"; });

}  // namespace
}  // namespace corvanta::backend::test
