// Problem reports against a real service on loopback: the screenshot upload, the row and its
// rules, and the report-problem function that mails the operators once. Also the assistant's
// function, which answers plainly while no provider is configured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "corvanta/backend/admin.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/service.h"
#include "corvanta/http_client.h"
#include "corvanta/http_server.h"
#include "corvanta/uuid.h"
#include "postgres_db.h"

using namespace corvanta;
using namespace corvanta::backend;

namespace {

// Runs a real Service over a temporary data directory and serves it on loopback. Each test gets
// two tenants: alpha with the Staff user anna, and beta with the Admin user bert, plus a token for
// each user.
class ProblemReports : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // A random suffix gives each test its own directory, which TearDown removes.
        dir = std::filesystem::temp_directory_path() / ("corvanta-reports-" + randomToken(6));
        std::filesystem::create_directories(dir);
        admin.dataDir = dir.string();
        if (GetParam()) {
            auto url = corvanta::test::freshPostgresDatabase();
            // Without a reachable PostgreSQL, the PostgreSQL run is skipped rather than failed.
            if (!url) GTEST_SKIP() << url.error().message;
            admin.postgresUrl = *url;
        }
        // Tenants and users are created through the admin functions before the service opens. The
        // service uses the same data directory and database URL, so it sees them.
        auto alpha = createTenant(admin, "alpha", "Alpha Strings");
        ASSERT_TRUE(alpha);
        tenantA = *alpha;
        auto beta = createTenant(admin, "beta", "Beta Bows");
        ASSERT_TRUE(beta);
        tenantB = *beta;
        auto a = createUser(admin, "alpha", "anna@alpha.example", "Staff", "", "Anna");
        ASSERT_TRUE(a) << a.error().describe();
        annaId = *a;
        ASSERT_TRUE(createUser(admin, "beta", "bert@beta.example", "Admin", "", "Bert"));
        // Issues tokens for the two users just created, with 600 as the lifetime argument.
        anna = *issueToken(admin, "anna@alpha.example", 600);
        bert = *issueToken(admin, "bert@beta.example", 600);
        ServiceOptions o;
        o.dataDir = dir.string();
        o.postgresUrl = admin.postgresUrl;
        auto s = Service::open(o);
        ASSERT_TRUE(s) << s.error().describe();
        service = std::move(*s);
        // The server takes the service's own options, so size and header refusals follow what the
        // service declares.
        http::ServerOptions so = serverOptions();  // the service's own limits and refusals
        so.host = "127.0.0.1";
        // The handler holds a raw pointer, so the server must be destroyed before the service, and
        // TearDown keeps that order.
        Service* raw = service.get();
        server = std::make_unique<http::Server>(
            so, [raw](const http::Request& r) { return raw->handle(r); });
        auto port = server->start();
        ASSERT_TRUE(port);
        base = "http://127.0.0.1:" + std::to_string(*port);
        // Sets the operators' address for report mail and clears the SMTP URL. The tests read mail
        // from the mail_log table.
        setenv("CORVANTA_REPORT_MAIL_TO", "ops@corvanta.example", 1);
        unsetenv("CORVANTA_SMTP_URL");
    }
    void TearDown() override {
        unsetenv("CORVANTA_REPORT_MAIL_TO");
        // The server goes first so no request can reach the service while it shuts down.
        server.reset();
        if (service) service->shutdown();
        service.reset();
        std::filesystem::remove_all(dir);
    }

    http::ClientResponse call(const std::string& method, const std::string& path,
                              const std::string& token, const std::string& body = {},
                              const std::string& type = "application/json") {
        http::ClientRequest r;
        r.method = method;
        r.url = base + path;
        r.headers.set("apikey", service->keys().publishableKey);
        if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
        if (!body.empty()) r.headers.set("Content-Type", type);
        r.headers.set("Prefer", "return=representation");
        r.body = body;
        auto res = client.send(r);
        EXPECT_TRUE(res) << path;
        // On a transport failure the expectation fails, and a default response is returned so the
        // caller's own checks still run.
        return res ? *res : http::ClientResponse{};
    }
    http::ClientResponse insert(const std::string& token, const Json& row) {
        return call("POST", "/rest/v1/problem_reports", token, row.dump());
    }
    // A valid report from anna in tenant A, with `extra` replacing or adding fields.
    Json report(Json extra = Json::object()) {
        Json row = {{"kind", "problem"},        {"message", "The price field loses its value"},
                    {"route", "/stock/7"},      {"app_version", "1.3.0.4"},
                    {"user_agent", "Chromium"}, {"reporter_email", "anna@alpha.example"},
                    {"reporter_name", "Anna"},  {"tenant_id", tenantA}};
        row.update(extra);
        return row;
    }
    std::vector<std::vector<std::string>> mails() {
        // Reads mail_log directly through a leased connection. NULL columns come back as empty
        // strings, and a failed query gives an empty list.
        auto lease = service->database().acquire();
        auto r = lease->get().query(
            "SELECT to_address, subject, body_text FROM mail_log WHERE kind = $1",
            {SqlValue::text("problem-report")});
        std::vector<std::vector<std::string>> out;
        if (r)
            for (const auto& row : r->rows)
                out.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or("")});
        return out;
    }

    std::filesystem::path dir;
    AdminOptions admin;
    std::string tenantA, tenantB, annaId, anna, bert, base;
    std::unique_ptr<Service> service;
    std::unique_ptr<http::Server> server;
    http::Client client;
};

TEST_P(ProblemReports, ReportWithScreenshotArrivesAndOperatorsAreToldOnce) {
    // A small body that begins with the PNG signature. The .jpg name and the image/png type
    // differ, and the upload accepts that.
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
    // The first path segment is anna's user id. The row rules below refuse paths under another
    // user's id.
    std::string path = annaId + "/" + newUuid() + ".jpg";
    auto up = call("POST", "/storage/v1/object/report-screenshots/" + path, anna, png, "image/png");
    ASSERT_EQ(up.status, 200) << up.body;

    auto made = insert(anna, report({{"screenshot_path", path}}));
    ASSERT_EQ(made.status, 201) << made.body;
    std::string id = Json::parse(made.body)[0]["id"].get<std::string>();
    ASSERT_TRUE(isUuid(id));

    // tenant_name is what the mail shows after "Workspace:".
    Json notify = {{"report_id", id}, {"kind", "problem"}, {"tenant_name", "alpha"}};
    auto told = call("POST", "/functions/v1/report-problem", anna, notify.dump());
    EXPECT_EQ(told.status, 200) << told.body;
    EXPECT_EQ(Json::parse(told.body)["ok"], true);
    auto sent = mails();
    // There must be exactly one mail, sent to the configured address. It quotes the message, the
    // screenshot's bucket path and the workspace.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], "ops@corvanta.example");
    EXPECT_NE(sent[0][2].find("The price field loses its value"), std::string::npos);
    EXPECT_NE(sent[0][2].find("report-screenshots/" + path), std::string::npos);
    EXPECT_NE(sent[0][2].find("Workspace: alpha"), std::string::npos);

    // Once only; and nobody else may ask about it.
    EXPECT_EQ(call("POST", "/functions/v1/report-problem", anna, notify.dump()).status, 409);
    auto other = insert(anna, report());
    std::string otherId = Json::parse(other.body)[0]["id"].get<std::string>();
    EXPECT_EQ(
        call("POST", "/functions/v1/report-problem", bert, Json{{"report_id", otherId}}.dump())
            .status,
        404);
    EXPECT_EQ(call("POST", "/functions/v1/report-problem", "", Json{{"report_id", otherId}}.dump())
                  .status,
              401);
    EXPECT_EQ(mails().size(), 1u);

    // The screenshot stays the reporter's: no overwrite, nobody else reads it.
    EXPECT_NE(call("POST", "/storage/v1/object/report-screenshots/" + path, anna, "x", "image/png")
                  .status,
              200);
    // Re-uploading to the same path is refused. Bert gets 404 as if the file were absent, and anna
    // reads back exactly the bytes she sent.
    EXPECT_EQ(call("GET", "/storage/v1/object/report-screenshots/" + path, bert).status, 404);
    EXPECT_EQ(call("GET", "/storage/v1/object/report-screenshots/" + path, anna).body, png);
}

TEST_P(ProblemReports, RowsSpeakOnlyForTheirSender) {
    struct Case {
        const char* what;
        std::string token;
        Json row;
        int status;
    };
    std::string someoneElse = newUuid() + "/" + newUuid() + ".jpg";
    // A row may name only its sender's email, its sender's workspace and a path under the sender's
    // own id. A bad kind, a blank message or a 5001-character message answers 400. An anonymous
    // caller is accepted only when the row claims no member identity.
    const Case cases[] = {
        {"another address", anna, report({{"reporter_email", "bert@beta.example"}}), 403},
        {"another workspace", anna, report({{"tenant_id", tenantB}}), 403},
        {"another user's screenshot", anna, report({{"screenshot_path", someoneElse}}), 403},
        {"a path that is no upload name", anna, report({{"screenshot_path", "../x.jpg"}}), 403},
        {"no such kind", anna, report({{"kind", "rant"}}), 400},
        {"blank message", anna, report({{"message", "  \n"}}), 400},
        {"message too long", anna, report({{"message", std::string(5001, 'a')}}), 400},
        {"anonymous as a member", "", report(), 403},
        {"anonymous without identity", "",
         Json{{"kind", "question"}, {"message", "How do I sign in?"}, {"route", "/"}}, 201},
    };
    for (const auto& c : cases) {
        auto r = insert(c.token, c.row);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    // Nobody reads or changes reports through the REST interface.
    ASSERT_EQ(insert(anna, report()).status, 201);
    auto read = call("GET", "/rest/v1/problem_reports?select=id", anna);
    // The read passes if it is refused or returns nothing.
    EXPECT_TRUE(read.status >= 400 || Json::parse(read.body).empty()) << read.body;
    auto change = call("PATCH", "/rest/v1/problem_reports?kind=eq.problem", anna,
                       Json{{"message", "changed"}}.dump());
    EXPECT_GE(change.status, 400) << change.body;
}

// With no operator address, the function answers 503 with ok false and logs no mail, even though
// the row itself was stored.
TEST_P(ProblemReports, WithoutAnOperatorAddressTheMailIsNotOk) {
    unsetenv("CORVANTA_REPORT_MAIL_TO");
    auto made = insert(anna, report());
    ASSERT_EQ(made.status, 201) << made.body;
    std::string id = Json::parse(made.body)[0]["id"].get<std::string>();
    auto told = call("POST", "/functions/v1/report-problem", anna, Json{{"report_id", id}}.dump());
    EXPECT_EQ(told.status, 503);
    EXPECT_EQ(Json::parse(told.body)["ok"], false);
    EXPECT_TRUE(mails().empty());
}

// The assistant's function shares the set-up: a member of a workspace calling a function.
using AssistFunction = ProblemReports;

// The provider is cleared, so the first call gets the not-configured answer. The bad requests then
// get 400 or 401 rather than 503, which shows that validation and the session check run before the
// provider check.
TEST_P(AssistFunction, WithoutAProviderItSaysSoAndBadRequestsAreRefusedFirst) {
    unsetenv("CORVANTA_ASSIST_PROVIDER");
    Json ask = {{"action", "search_instruments"},
                {"query", "French violins under 50,000"},
                {"makers", {"Vuillaume"}}};
    auto answer = call("POST", "/functions/v1/ai-assist", anna, ask.dump());
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["code"], "assistant_not_configured");

    struct Case {
        const char* what;
        std::string token;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"not JSON", anna, "{", 400},
        {"unknown action", anna, Json{{"action", "write_poem"}, {"query", "x"}}.dump(), 400},
        {"empty query", anna, Json{{"action", "search_instruments"}, {"query", ""}}.dump(), 400},
        {"query too long", anna,
         Json{{"action", "search_instruments"}, {"query", std::string(2001, 'q')}}.dump(), 400},
        {"makers not texts", anna,
         Json{{"action", "search_instruments"}, {"query", "x"}, {"makers", {1, 2}}}.dump(), 400},
        {"no session", "", ask.dump(), 401},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("POST", "/functions/v1/ai-assist", c.token, c.body).status, c.status)
            << c.what;
}

// The "rules" provider turns questions into filters: "before 1900" gives yearMax 1899, "1700s"
// gives 1700 to 1799, and "5k" and "12.500" give 5000 and 12500. Years and prices come back as
// strings, favoritesOnly comes back as a boolean, and words it cannot map land in unsupported.
TEST_P(AssistFunction, TheBuiltInReaderTurnsPlainQuestionsIntoFilters) {
    setenv("CORVANTA_ASSIST_PROVIDER", "rules", 1);
    struct Case {
        const char* query;
        Json expected;  // fields that must be in the reply, with these values
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"violins by Vuillaume before 1900",
         {{"instrumentType", "Violin"}, {"maker", "Vuillaume"}, {"yearMax", "1899"}},
         {"unsupported"}},
        {"cellos in the showroom under 50,000",
         {{"instrumentType", "Cello"}, {"status", "Showroom"}, {"priceMax", "50000"}},
         {"unsupported"}},
        {"bows on approval", {{"status", "On Approval"}, {"unsupported", "bows"}}, {}},
        {"cello bows between 5k and 12.500 EUR",
         {{"instrumentType", "Cello Bow"}, {"priceMin", "5000"}, {"priceMax", "12500"}},
         {}},
        {"my favourites from the 1700s in Cremona",
         {{"favoritesOnly", true}, {"yearMin", "1700"}, {"yearMax", "1799"}, {"text", "Cremona"}},
         {}},
        {"Jean-Baptiste Vuillaume 1850-1870",
         {{"maker", "Jean-Baptiste Vuillaume"}, {"yearMin", "1850"}, {"yearMax", "1870"}},
         {}},
        {"violas of the 1880s",
         {{"instrumentType", "Viola"}, {"yearMin", "1880"}, {"yearMax", "1889"}},
         {"unsupported"}},
        {"everything added this month", {{"unsupported", "added this month"}}, {"status"}},
    };
    for (const auto& c : cases) {
        Json ask = {{"action", "search_instruments"},
                    {"query", c.query},
                    {"lang", "en"},
                    {"makers", {"Jean-Baptiste Vuillaume", "Giuseppe Guarneri"}},
                    {"cities", {"Cremona", "Paris"}}};
        auto answer = call("POST", "/functions/v1/ai-assist", anna, ask.dump());
        ASSERT_EQ(answer.status, 200) << c.query << ": " << answer.body;
        Json reply = Json::parse(answer.body);
        for (const auto& [field, value] : c.expected.items())
            EXPECT_EQ(reply.value(field, Json()), value) << c.query << " → " << field;
        for (const char* field : c.absent)
            EXPECT_FALSE(reply.contains(field)) << c.query << " → " << field;
        EXPECT_TRUE(reply["summary"].is_string()) << c.query;
    }
    // Cleared because the setting lives in the process environment and would otherwise reach later
    // tests.
    unsetenv("CORVANTA_ASSIST_PROVIDER");
}

// The assistant tests run on SQLite only.
INSTANTIATE_TEST_SUITE_P(Engines, AssistFunction, ::testing::Values(false),
                         [](const auto&) { return std::string("Sqlite"); });

// The report tests run on both engines, named Sqlite and Postgres.
INSTANTIATE_TEST_SUITE_P(Engines, ProblemReports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
