// The sign-in endpoints and member rules of the backend, driven over loopback HTTP, and the
// interface's session check and sign-in page against them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "auth/auth_api.h"
#include "auth/session_check.h"
#include "corvanta/backend/accounts.h"
#include "corvanta/backend/admin.h"
#include "corvanta/backend/auth.h"
#include "corvanta/backend/service.h"
#include "corvanta/http_client.h"
#include "corvanta/http_server.h"
#include "corvanta/uuid.h"
#include "postgres_db.h"

using namespace corvanta;
using namespace corvanta::backend;
namespace wa = corvanta::web::auth;

namespace {

// The password given to both accounts created in SetUp; sign-ins that omit a password use it.
const char* kPassword = "correct horse 1";

// Every test runs twice: the parameter is false for SQLite and true for PostgreSQL, as the
// instantiation below names the runs.
class BackendAuth : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // The random token gives each run its own data directory, which TearDown deletes.
        dir = std::filesystem::temp_directory_path() / ("corvanta-auth-" + randomToken(6));
        std::filesystem::create_directories(dir);
        admin.dataDir = dir.string();
        // PostgreSQL runs are skipped when no fresh database can be made.
        if (GetParam()) {
            auto url = corvanta::test::freshPostgresDatabase();
            if (!url) GTEST_SKIP() << url.error().message;
            admin.postgresUrl = *url;
        }
        // Two tenants with one member each, alpha with a Staff account and beta with an Admin
        // account; the cross-workspace tests depend on this split.
        ASSERT_TRUE(createTenant(admin, "alpha", "Alpha Strings"));
        ASSERT_TRUE(createTenant(admin, "beta", "Beta Bows"));
        ASSERT_TRUE(createUser(admin, "alpha", "anna@alpha.example", "Staff", kPassword, "Anna"));
        ASSERT_TRUE(createUser(admin, "beta", "bert@beta.example", "Admin", kPassword, "Bert"));
        ServiceOptions o;
        o.dataDir = dir.string();
        o.postgresUrl = admin.postgresUrl;
        auto s = Service::open(o);
        ASSERT_TRUE(s) << s.error().describe();
        service = std::move(*s);
        http::ServerOptions so = serverOptions();  // the service's own limits and refusals
        so.host = "127.0.0.1";
        // The handler keeps a raw pointer to the service, so the server must stop before the
        // service goes.
        Service* raw = service.get();
        server = std::make_unique<http::Server>(
            so, [raw](const http::Request& r) { return raw->handle(r); });
        auto port = server->start();
        ASSERT_TRUE(port);
        base = "http://127.0.0.1:" + std::to_string(*port);
        // signInLimits() is process-wide, so the previous limits are saved here and restored in
        // TearDown. The first value of each pair is raised to 100 so that ordinary tests never
        // reach a 429; tests that probe a limit lower it themselves.
        saved = signInLimits();
        signInLimits().linkPerEmail = {100, 10};
        signInLimits().passwordPerAccount = {100, 10};
        signInLimits().passwordPerAddress = {100, 10};
        signInLimits().codePerAddress = {100, 10};
    }
    void TearDown() override {
        signInLimits() = saved;
        // The server is stopped first, so no request can reach a service that is shutting down.
        server.reset();
        if (service) service->shutdown();
        service.reset();
        std::filesystem::remove_all(dir);
    }

    // Sends the service's publishable key as apikey, plus an optional bearer token, Prefer header
    // and JSON body; a null body sends no body. A transport failure records a test failure naming
    // the path and returns an empty ClientResponse, so callers still get a value.
    http::ClientResponse call(const std::string& method, const std::string& path,
                              const Json& body = nullptr, const std::string& token = "",
                              const std::string& prefer = "") {
        http::ClientRequest r;
        r.method = method;
        r.url = base + path;
        r.headers.set("apikey", service->keys().publishableKey);
        if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
        if (!prefer.empty()) r.headers.set("Prefer", prefer);
        if (!body.is_null()) {
            r.headers.set("Content-Type", "application/json");
            r.body = body.dump();
        }
        auto res = client.send(r);
        EXPECT_TRUE(res) << path;
        return res ? *res : http::ClientResponse{};
    }
    // Parses with exceptions turned off, so a body that is not JSON gives a discarded value
    // instead of throwing.
    static Json json(const http::ClientResponse& r) { return Json::parse(r.body, nullptr, false); }

    Json signIn(const std::string& email, const std::string& password = kPassword) {
        return json(call("POST", "/auth/v1/token?grant_type=password",
                         {{"email", email}, {"password", password}}));
    }
    // Reads the newest logged mail to the address straight from the database and returns its first
    // standalone eight-digit run, or an empty string when there is none.
    std::string latestCode(const std::string& to) {
        auto lease = service->database().acquire();
        auto r = lease->get().query(
            "SELECT body_text FROM mail_log WHERE to_address = $1 ORDER BY created_ms DESC LIMIT 1",
            {SqlValue::text(to)});
        if (!r || r->rows.empty()) return {};
        std::smatch m;
        std::string body = r->rows[0][0].value_or("");
        if (!std::regex_search(body, m, std::regex("\\b([0-9]{8})\\b"))) return {};
        return m[1];
    }
    // Returns -1 when the query itself fails.
    int mailCount(const std::string& to) {
        auto lease = service->database().acquire();
        auto r = lease->get().query("SELECT COUNT(*) FROM mail_log WHERE to_address = $1",
                                    {SqlValue::text(to)});
        return r ? std::stoi(r->rows[0][0].value_or("0")) : -1;
    }
    http::ClientResponse requestCode(const std::string& email, const std::string& slug,
                                     const std::string& purpose = "login") {
        return call("POST", "/functions/v1/request-login-link",
                    {{"email", email}, {"slug", slug}, {"purpose", purpose}, {"next", "/"}});
    }
    http::ClientResponse verify(const std::string& email, const std::string& code) {
        return call("POST", "/auth/v1/verify",
                    {{"type", "email"}, {"email", email}, {"token", code}});
    }

    std::filesystem::path dir;
    AdminOptions admin;
    std::unique_ptr<Service> service;
    std::unique_ptr<http::Server> server;
    std::string base;
    http::Client client;
    SignInLimits saved;
};

}  // namespace

// The bool parameter becomes the test-name suffix "sqlite" or "postgres".
INSTANTIATE_TEST_SUITE_P(Engines, BackendAuth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgres" : "sqlite"; });

// Reusing a rotated refresh token ends the whole session: besides the 400 for the reuse, the newer
// refresh token and its access token stop working too.
TEST_P(BackendAuth, RefreshTokenUsedTwiceEndsTheSession) {
    Json s = signIn("anna@alpha.example");
    ASSERT_TRUE(s.contains("refresh_token")) << s.dump();
    auto first = call("POST", "/auth/v1/token?grant_type=refresh_token",
                      {{"refresh_token", s["refresh_token"]}});
    ASSERT_EQ(first.status, 200);
    Json next = json(first);
    EXPECT_NE(next["refresh_token"], s["refresh_token"]);
    auto again = call("POST", "/auth/v1/token?grant_type=refresh_token",
                      {{"refresh_token", s["refresh_token"]}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(json(again)["code"], "refresh_token_already_used");
    // The whole family is gone: the newest token and the session itself.
    auto newest = call("POST", "/auth/v1/token?grant_type=refresh_token",
                       {{"refresh_token", next["refresh_token"]}});
    EXPECT_EQ(newest.status, 400);
    EXPECT_EQ(call("GET", "/auth/v1/user", nullptr, next["access_token"]).status, 403);
}

// With five attempts allowed per account, five wrong passwords use them up. The sixth call uses
// the address in another case and the right password and still gets 429, so the limit applies to
// the account regardless of case and is checked before the password.
TEST_P(BackendAuth, PasswordGuessingIsCutOffByTheRateLimit) {
    signInLimits().passwordPerAccount = {5, 0.001};
    for (int i = 0; i < 5; ++i) {
        auto r = call("POST", "/auth/v1/token?grant_type=password",
                      {{"email", "anna@alpha.example"}, {"password", "guess" + std::to_string(i)}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json(r)["code"], "invalid_credentials");
    }
    auto r = call("POST", "/auth/v1/token?grant_type=password",
                  {{"email", "ANNA@alpha.example"}, {"password", kPassword}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(json(r)["code"], "over_request_rate_limit");
}

TEST_P(BackendAuth, EmailCodesAreSingleUseLimitedAndExpire) {
    // The request uses a mixed-case address, but the mail is logged under the lowercase one, which
    // is where latestCode looks.
    ASSERT_EQ(requestCode("Anna@Alpha.example", "alpha").status, 200);
    std::string code = latestCode("anna@alpha.example");
    ASSERT_EQ(code.size(), 8u);
    // Guessing spends the code after five wrong tries; the right one is then refused too.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(verify("anna@alpha.example", code == "00000000" ? "11111111" : "00000000").status,
                  403);
    // Each guess in the loop above is whichever of two fixed strings differs from the real code,
    // so all five tries are wrong; afterwards the real code gets the same answer as an expired
    // one.
    EXPECT_EQ(json(verify("anna@alpha.example", code))["code"], "otp_expired");
    // A fresh code works once.
    ASSERT_EQ(requestCode("anna@alpha.example", "alpha").status, 200);
    code = latestCode("anna@alpha.example");
    auto ok = verify("anna@alpha.example", code);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(json(ok).contains("access_token"));
    EXPECT_EQ(json(verify("anna@alpha.example", code))["code"], "otp_expired");
    // An expired code is refused.
    signInLimits().codeLifetimeMs = 1;
    ASSERT_EQ(requestCode("anna@alpha.example", "alpha").status, 200);
    code = latestCode("anna@alpha.example");
    // With a 1 ms lifetime, the 20 ms wait makes sure the code has expired before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(json(verify("anna@alpha.example", code))["code"], "otp_expired");
}

// A member, an unknown address and a member of another workspace all get identical responses; only
// the real member is sent mail.
TEST_P(BackendAuth, LinkRequestsTellNothingAboutAddresses) {
    auto member = requestCode("anna@alpha.example", "alpha");
    auto stranger = requestCode("nobody@alpha.example", "alpha");
    auto otherWorkspace = requestCode("anna@alpha.example", "beta");
    EXPECT_EQ(member.status, 200);
    EXPECT_EQ(stranger.status, member.status);
    EXPECT_EQ(stranger.body, member.body);
    EXPECT_EQ(otherWorkspace.body, member.body);
    EXPECT_EQ(mailCount("nobody@alpha.example"), 0);
    EXPECT_EQ(mailCount("anna@alpha.example"), 1);
    // A malformed address is the one case answered differently, with a 400.
    EXPECT_EQ(requestCode("not an address", "alpha").status, 400);
    // With only one request allowed per address, a fresh address gets through once and then gets
    // 429.
    signInLimits().linkPerEmail = {1, 0.001};
    EXPECT_EQ(requestCode("zed@alpha.example", "alpha").status, 200);
    EXPECT_EQ(requestCode("zed@alpha.example", "alpha").status, 429);
}

// Sign-in succeeds, but the session check against beta, where the account has no membership row,
// yields no user and an access_pending error.
TEST_P(BackendAuth, MemberOfOneWorkspaceIsPendingInAnother) {
    auto api = wa::makeHttpAuthApi(base, service->keys().publishableKey);
    auto s = api->signInWithPassword("anna@alpha.example", kPassword);
    ASSERT_TRUE(s) << s.error().describe();
    wa::SessionChecker alpha(*api, "alpha");
    alpha.submit(*s);
    ASSERT_TRUE(alpha.state().user);
    EXPECT_EQ(alpha.state().user->role, "Staff");
    wa::SessionChecker beta(*api, "beta");
    beta.submit(*s);
    EXPECT_FALSE(beta.state().user);
    ASSERT_TRUE(beta.state().authError);
    EXPECT_EQ(beta.state().authError->type, "access_pending");
}

// The steps build on each other: beta's Admin invites two addresses, the alpha account is shown to
// be unable to see, claim or promote rows, and then one invitee links her row by signing in with a
// code.
TEST_P(BackendAuth, SelfLinkOnlyForTheOwnUnlinkedAddress) {
    // Beta invites carla (no account yet) and dora.
    std::string token =
        json(call("POST", "/auth/v1/token?grant_type=password",
                  {{"email", "bert@beta.example"}, {"password", kPassword}}))["access_token"];
    // Called with only the apikey, to read beta's tenant id.
    Json tenant = json(call("POST", "/rest/v1/rpc/get_tenant_public", {{"p_slug", "beta"}}))[0];
    for (const char* email : {"Carla@Beta.example", "dora@beta.example"}) {
        auto r = call("POST", "/rest/v1/zelto_users",
                      {{"tenant_id", tenant["id"]}, {"email", email}, {"role", "Staff"}}, token,
                      "return=representation");
        ASSERT_EQ(r.status, 201) << r.body;
    }
    // Anna (of alpha) may neither see nor claim dora's row.
    std::string anna = signIn("anna@alpha.example")["access_token"];
    // The alpha account's query for a beta row comes back as an empty array, not as an error.
    Json rows = json(call("GET", "/rest/v1/zelto_users?email=eq.dora@beta.example", nullptr, anna));
    EXPECT_TRUE(rows.is_array() && rows.empty()) << rows.dump();
    Json dora =
        json(call("GET", "/rest/v1/zelto_users?email=eq.dora@beta.example", nullptr, token))[0];
    Json annaId = json(call("GET", "/auth/v1/user", nullptr, anna))["id"];
    // Trying to set another tenant's row's auth_user_id is refused, and the row read back with the
    // Admin token is still unlinked.
    auto claim = call("PATCH", "/rest/v1/zelto_users?id=eq." + dora["id"].get<std::string>(),
                      {{"auth_user_id", annaId}}, anna);
    EXPECT_EQ(claim.status, 403) << claim.body;
    EXPECT_TRUE(json(call("GET", "/rest/v1/zelto_users?id=eq." + dora["id"].get<std::string>(),
                          nullptr, token))[0]["auth_user_id"]
                    .is_null());
    // A member cannot promote its own row.
    Json own = json(call("GET", "/rest/v1/zelto_users?select=id,role", nullptr, anna))[0];
    auto promote = call("PATCH", "/rest/v1/zelto_users?id=eq." + own["id"].get<std::string>(),
                        {{"role", "Admin"}}, anna, "return=representation");
    // Either a 403 or an empty representation, meaning no row was updated, counts as refused;
    // reading the role back confirms it.
    EXPECT_TRUE(promote.status == 403 || json(promote).empty()) << promote.body;
    EXPECT_EQ(json(call("GET", "/rest/v1/zelto_users?select=role", nullptr, anna))[0]["role"],
              "Staff");
    // Carla signs in with a code: the session check links her row (case-insensitive address).
    ASSERT_EQ(requestCode("carla@beta.example", "beta").status, 200);
    // The address was invited in mixed case and verified in lowercase; the checker links the row
    // to the new auth user, so the address match ignores case.
    auto api = wa::makeHttpAuthApi(base, service->keys().publishableKey);
    auto s = api->verifyEmailCode("carla@beta.example", latestCode("carla@beta.example"));
    ASSERT_TRUE(s) << s.error().describe();
    wa::SessionChecker checker(*api, "beta");
    checker.submit(*s);
    ASSERT_TRUE(checker.state().user)
        << (checker.state().authError ? checker.state().authError->type : "");
    EXPECT_EQ(checker.state().user->authUserId, s->userId);
}

// a, b and c are three sessions of one account. scope=others keeps a and revokes b and c,
// scope=local then revokes a, and c's refresh token is refused because its session is gone.
TEST_P(BackendAuth, SignOutScopes) {
    Json a = signIn("anna@alpha.example"), b = signIn("anna@alpha.example"),
         c = signIn("anna@alpha.example");
    EXPECT_EQ(call("POST", "/auth/v1/logout?scope=others", nullptr, a["access_token"]).status, 204);
    EXPECT_EQ(call("GET", "/auth/v1/user", nullptr, a["access_token"]).status, 200);
    EXPECT_EQ(call("GET", "/auth/v1/user", nullptr, b["access_token"]).status, 403);
    EXPECT_EQ(call("POST", "/auth/v1/logout?scope=local", nullptr, a["access_token"]).status, 204);
    EXPECT_EQ(call("GET", "/auth/v1/user", nullptr, a["access_token"]).status, 403);
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=refresh_token",
                   {{"refresh_token", c["refresh_token"]}})
                  .status,
              400);
}

// A short password gets 422 with the reason "length", and reusing the current password gets
// same_password. A metadata update is echoed back, and the new password works for a fresh sign-in.
TEST_P(BackendAuth, PasswordAndMetadataUpdates) {
    std::string at = signIn("anna@alpha.example")["access_token"];
    auto weak = call("PUT", "/auth/v1/user", {{"password", "short"}}, at);
    EXPECT_EQ(weak.status, 422);
    EXPECT_EQ(json(weak)["weak_password"]["reasons"][0], "length");
    EXPECT_EQ(json(call("PUT", "/auth/v1/user", {{"password", kPassword}}, at))["code"],
              "same_password");
    auto md = call("PUT", "/auth/v1/user", {{"data", {{"language", "de"}}}}, at);
    ASSERT_EQ(md.status, 200);
    EXPECT_EQ(json(md)["user_metadata"]["language"], "de");
    ASSERT_EQ(call("PUT", "/auth/v1/user", {{"password", "a new password 2"}}, at).status, 200);
    EXPECT_TRUE(signIn("anna@alpha.example", "a new password 2").contains("access_token"));
}

// Drives the web app in-process. The sign-in form posts the same password form-encoded, and a
// successful sign-in answers with a 303 redirect.
TEST_P(BackendAuth, TokensNeverReachThePageOrDeviceStorage) {
    auto webDir = dir / "web";
    web::AppSettings settings;
    settings.backendUrl = base;
    settings.apikey = service->keys().publishableKey;
    settings.dataDir = webDir.string();
    settings.workspace = "alpha";
    auto app = web::App::create(settings);
    ASSERT_TRUE(app);
    auto request = [&](const std::string& method, const std::string& target,
                       const std::string& body = "") {
        http::Request r;
        r.method = method;
        r.target = target;
        EXPECT_TRUE(http::splitTarget(r));
        r.body = body;
        r.headers.set("Host", "127.0.0.1");
        if (method == "POST") r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        return (*app)->handle(r, "window-1");
    };
    auto signin = request("POST", "/_app/auth/password",
                          "email=anna%40alpha.example&password=correct+horse+1");
    EXPECT_EQ(signin.status, 303);
    // The text checked is the home page, the stock page and the sign-in response.
    std::string html = request("GET", "/").body + request("GET", "/stock").body + signin.body;
    // Device storage is read as raw bytes; if the file is missing, its text is empty.
    std::ifstream f(webDir / "device-storage.sqlite3", std::ios::binary);
    std::stringstream storage;
    storage << f.rdbuf();
    for (const std::string& text : {html, storage.str()}) {
        EXPECT_EQ(text.find("eyJhbGci"), std::string::npos);  // no access token (JWT)
        // No refresh token: no 43-character run whose hash the backend knows.
        std::regex tok("[A-Za-z0-9_-]{43}");
        // Every 43-character run of token characters is hashed and looked up in
        // auth_refresh_tokens; any hit would mean a live refresh token reached the page or
        // storage.
        auto lease = service->database().acquire();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), tok);
             it != std::sregex_iterator(); ++it) {
            auto r = lease->get().query("SELECT 1 FROM auth_refresh_tokens WHERE token_hash = $1",
                                        {SqlValue::text(sha256Hex(it->str()))});
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->rows.empty());
        }
    }
}

#include "auth/sign_in_logic.h"

// Empty and wrong passwords give "wrong" and the right one gives "ok". Afterwards no unrevoked
// session exists, and since SetUp signs nobody in, any live session would come from the check
// itself.
TEST_P(BackendAuth, PasswordCheckUsesAThrowAwaySession) {
    auto api = wa::makeHttpAuthApi(base, service->keys().publishableKey);
    EXPECT_EQ(*wa::checkPassword(*api, "anna@alpha.example", ""), "wrong");
    EXPECT_EQ(*wa::checkPassword(*api, "anna@alpha.example", "nope nope"), "wrong");
    EXPECT_EQ(*wa::checkPassword(*api, "anna@alpha.example", kPassword), "ok");
    auto lease = service->database().acquire();
    auto live =
        lease->get().query("SELECT COUNT(*) FROM auth_sessions WHERE revoked_ms IS NULL", {});
    ASSERT_TRUE(live);
    EXPECT_EQ(live->rows[0][0].value_or(""), "0");
}

// With desktop set, the sign-in page carries the shell-specific texts and the tenant's display
// name given in SetUp.
TEST_P(BackendAuth, DesktopSignInPageOffersTheShellTexts) {
    web::AppSettings settings;
    settings.backendUrl = base;
    settings.apikey = service->keys().publishableKey;
    settings.dataDir = (dir / "desk").string();
    settings.workspace = "alpha";
    settings.desktop = true;
    auto app = web::App::create(settings);
    ASSERT_TRUE(app);
    http::Request r;
    r.target = "/";
    ASSERT_TRUE(http::splitTarget(r));
    std::string html = (*app)->handle(r, "w").body;
    EXPECT_NE(html.find("Links from our emails open in your browser"), std::string::npos);
    EXPECT_NE(html.find("choose “First time? Set up a password”, set"), std::string::npos);
    EXPECT_NE(html.find("Not alpha? Switch workspace"), std::string::npos);
    EXPECT_NE(html.find("Sign in with a code by email"), std::string::npos);
    EXPECT_NE(html.find("Alpha Strings"), std::string::npos);
}
