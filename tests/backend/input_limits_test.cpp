// Input limits through the real server, on SQLite and on PostgreSQL: outside JSON and the
// query grammar are bounded and refused with 4xx errors in the error shape, the server's own
// size refusals are JSON, bodies must be JSON, Range headers are read strictly, tenant ids are
// one case everywhere, values fit their column (a structure is not text), and server functions keep
// their gates and body limits. The server keeps serving after each case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "corvanta/backend/json_input.h"
#include "corvanta/backend/query.h"
#include "grammar_pieces.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// Builds `depth` opening brackets followed by as many closing ones. For example, 3 gives "[[[]]]",
// a valid JSON array nested three deep.
std::string nestedArrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// "or=(and(or(…code.eq.x…)))" nested `depth` levels (the top tree counts as one).
std::string nestedTree(int depth, const std::string& top = "or") {
    // The inner levels alternate "and(" and "not.or(". Depth 3 gives
    // "or=(and(not.or(code.eq.x)))", and depth 1 gives "or=(code.eq.x)".
    std::string open, close;
    for (int i = 1; i < depth; ++i) {
        open += i % 2 ? "and(" : "not.or(";
        close += ")";
    }
    return top + "=(" + open + "code.eq.x" + close + ")";
}

// Sends `request` as is on a fresh connection and answers everything the server wrote back.
std::string rawExchange(const std::string& baseUrl, const std::string& request) {
    // Takes the port from after the last colon, so `baseUrl` must end in ":port" with no path
    // after it.
    int port = std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // MSG_NOSIGNAL keeps a send to a socket the server already closed from raising SIGPIPE. A
    // short send counts as a failure, and nothing is read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[4096];
        // Reads until recv returns zero or an error, so the call returns only once the server
        // closes the connection.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    }
    ::close(fd);
    // Empty when the socket, the connect or the send failed.
    return out;
}

// Each test gets a fresh world on SQLite (false) or PostgreSQL (true).
class InputLimits : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start"; }
    void TearDown() override { world.tearDown(); }

    // Builds a test_items row in tenant A with this code. Keys in `extra` are merged over it and
    // can replace either field.
    std::string item(const std::string& code, const Json& extra = Json::object()) {
        Json row = {{"tenant_id", world.tenantA}, {"code", code}};
        row.update(extra);
        return row.dump();
    }
    // A plain read that must still answer 200. It runs after hostile requests to show the server
    // survived them.
    void expectServing() {
        auto r = world.call("GET", "/rest/v1/tenants?select=slug", "adminA");
        EXPECT_EQ(r.status, 200) << "the server stopped serving: " << r.body;
    }
    // An error answer in the error shape with this code.
    static void expectError(const Reply& r, int status, const std::string& code) {
        EXPECT_EQ(r.status, status) << r.body;
        Json j = r.json();
        ASSERT_TRUE(j.is_object()) << r.body;
        EXPECT_EQ(j.value("code", ""), code) << r.body;
        // Only the presence of message, details and hint is checked, not their values.
        for (const char* key : {"message", "details", "hint"})
            EXPECT_TRUE(j.contains(key)) << key << " missing: " << r.body;
    }

    World world;
};

TEST_P(InputLimits, DeepJsonIsRefusedAtEveryEntry) {
    // Arrays nested 100000 levels deep. Each case carries this value into a different entry point.
    const std::string deep = nestedArrays(100000);
    struct Case {
        const char* name;
        std::string method, path, as, body;
        std::vector<std::string> headers;
    };
    const std::vector<Case> cases = {
        {"table insert",
         "POST",
         "/rest/v1/test_items",
         "adminA",
         R"({"tenant_id":")" + world.tenantA + R"(","code":"deep","meta":)" + deep + "}",
         {}},
        {"table insert, rows", "POST", "/rest/v1/test_items", "adminA", "[" + deep + "]", {}},
        {"table update",
         "PATCH",
         "/rest/v1/test_items?code=eq.x",
         "adminA",
         R"({"meta":)" + deep + "}",
         {}},
        {"procedure",
         "POST",
         "/rest/v1/rpc/get_tenant_public",
         "anon",
         R"({"p_slug":)" + deep + "}",
         {}},
        {"function", "POST", "/functions/v1/test-echo", "staffA", R"({"x":)" + deep + "}", {}},
        {"storage listing",
         "POST",
         "/storage/v1/object/list/documents",
         "adminA",
         R"({"prefix":)" + deep + "}",
         {}},
        {"storage metadata",
         "POST",
         "/storage/v1/object/documents/deep.txt",
         "adminA",
         "bytes",
         {"Content-Type: text/plain", "x-metadata: " + nestedArrays(4000)}},
    };
    // Every entry point must refuse with 400 PGRST102 and keep serving. This includes storage
    // metadata, where 4000 levels arrive in the x-metadata header instead of the body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call(c.method, c.path, c.as, c.body, c.headers);
        expectError(r, 400, "PGRST102");
        expectServing();
    }
}

TEST_P(InputLimits, JsonNestingStopsAtTheLimit) {
    // A value `depth` levels deep inside the row object, which is one level itself.
    auto meta = [](int depth) {
        // Wraps "leaf" in `depth` arrays. The row object counts as one level, so
        // meta(kMaxJsonDepth - 1) reaches the limit exactly and meta(kMaxJsonDepth) goes one past
        // it.
        Json v = "leaf";
        for (int i = 0; i < depth; ++i) v = Json::array({v});
        return v;
    };
    auto within = world.call("POST", "/rest/v1/test_items", "adminA",
                             item("deepest", {{"meta", meta(kMaxJsonDepth - 1)}}));
    EXPECT_EQ(within.status, 201) << within.body;
    auto beyond = world.call("POST", "/rest/v1/test_items", "adminA",
                             item("too-deep", {{"meta", meta(kMaxJsonDepth)}}));
    expectError(beyond, 400, "PGRST102");
    // Brackets inside texts are text, not nesting.
    auto text = world.call("POST", "/rest/v1/test_items", "adminA",
                           item(std::string(200, '['), {{"title", std::string(200, '{')}}));
    // The 200 "[" in code and the 200 "{" in title are string contents, so the row is stored.
    EXPECT_EQ(text.status, 201) << text.body;
}

TEST_P(InputLimits, QueryGrammarIsBounded) {
    // Joins `n` copies of `each` after `first`. For example, ("select=", "code", 3) gives
    // "select=code,code,code".
    auto many = [](const std::string& first, const std::string& each, size_t n) {
        std::string s = first;
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + each;
        return s;
    };
    std::string conditions = "or=(";
    // The `<=` makes kMaxFilterConditions + 1 conditions, c0 to cN, which is one past the limit.
    for (size_t i = 0; i <= kMaxFilterConditions; ++i)
        conditions += (i ? ",code.eq.c" : "code.eq.c") + std::to_string(i);
    conditions += ")";
    std::string values = "code=in.(";
    // In the same way this gives kMaxListValues + 1 values, and repeating single digits keeps each
    // value one character long.
    for (size_t i = 0; i <= kMaxListValues; ++i) values += (i ? "," : "") + std::to_string(i % 10);
    values += ")";
    struct Case {
        const char* name;
        std::string query;
        int status;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"nesting at the limit", nestedTree(kMaxLogicDepth), 200, ""},
        {"nesting past the limit", nestedTree(kMaxLogicDepth + 1), 400, "PGRST100"},
        {"negated nesting past the limit", nestedTree(kMaxLogicDepth + 1, "not.and"), 400,
         "PGRST100"},
        {"nesting thousands deep", nestedTree(2000), 400, "PGRST100"},
        {"conditions past the limit", conditions, 400, "PGRST100"},
        {"in values past the limit", values, 400, "PGRST100"},
        {"select list at the limit", many("select=", "code", kMaxSelectItems), 200, ""},
        {"select list past the limit", many("select=", "code", kMaxSelectItems + 1), 400,
         "PGRST100"},
        {"order past the limit", many("order=", "code", kMaxOrderTerms + 1), 400, "PGRST100"},
        {"unbalanced nesting", "or=(" + std::string(3000, '(') + "code.eq.x)", 400, "PGRST100"},
    };
    // Cases with an empty code check only the status, so the exact limits must still answer 200.
    // Every other case must be an error in the error shape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call("GET", "/rest/v1/test_items?" + c.query, "adminA");
        if (c.code.empty())
            EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        else
            expectError(r, c.status, c.code);
    }
    expectServing();
}

TEST_P(InputLimits, ServerRefusalsOverItsLimitsAreJson) {
    // A request line and headers over the limit.
    auto header = world.call("GET", "/rest/v1/test_items", "adminA", {},
                             {"X-Padding: " + std::string(20000, 'a')});
    // A 20000-byte header and a 20000-byte query string both count against the request-line and
    // header limit, and both answer 431.
    expectError(header, 431, "header-too-large");
    auto target =
        world.call("GET", "/rest/v1/test_items?code=eq." + std::string(20000, 'a'), "adminA");
    expectError(target, 431, "header-too-large");
    // A body over the server's limit is refused from its announced length.
    std::string answer = rawExchange(world.server.baseUrl(),
                                     "POST /rest/v1/test_items HTTP/1.1\r\nHost: x\r\n"
                                     "Content-Type: application/json\r\n"
                                     "Content-Length: 100000000\r\n\r\n[");
    // The status line must start the answer. The server refuses with 413 from Content-Length
    // alone, having received a single body byte.
    ASSERT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
    // The body starts after the first blank line, and it is parsed with exceptions turned off.
    Json body = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(body.value("code", ""), "PGRST413") << answer;
    expectServing();
}

TEST_P(InputLimits, BodiesMustBeJson) {
    struct Case {
        const char* name;
        std::string path, as, body, type;
        int status;
    };
    const std::vector<Case> cases = {
        {"table, text/plain", "/rest/v1/test_items", "adminA", item("plain"), "text/plain", 415},
        {"table, form", "/rest/v1/test_items", "adminA", item("form"),
         "application/x-www-form-urlencoded", 415},
        {"table, json with charset", "/rest/v1/test_items", "adminA", item("charset"),
         "application/json; charset=utf-8", 201},
        {"table, +json type", "/rest/v1/test_items", "adminA", item("vendor"),
         "application/vnd.pgrst.object+json", 201},
        {"procedure, text/plain", "/rest/v1/rpc/get_tenant_public", "anon", R"({"p_slug":"alpha"})",
         "text/plain", 415},
        {"procedure, json", "/rest/v1/rpc/get_tenant_public", "anon", R"({"p_slug":"alpha"})",
         "Application/JSON", 200},
        {"function, text/plain", "/functions/v1/test-echo", "staffA", R"({"x":1})", "text/plain",
         415},
        {"storage listing, text/plain", "/storage/v1/object/list/documents", "adminA",
         R"({"prefix":""})", "text/plain", 415},
    };
    // A 415 must be PGRST107 in the error shape. The accepted cases show that a charset parameter,
    // a +json suffix and upper-case letters all still count as JSON.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call("POST", c.path, c.as, c.body, {"Content-Type: " + c.type});
        if (c.status == 415)
            expectError(r, 415, "PGRST107");
        else
            EXPECT_EQ(r.status, c.status) << r.body;
    }
    // Only the two accepted inserts left rows, listed in code order.
    auto stored = world.call("GET", "/rest/v1/test_items?select=code&order=code", "adminA");
    EXPECT_EQ(stored.json(), Json::parse(R"([{"code":"charset"},{"code":"vendor"}])"));

    // Sign-in answers in its own error shape, with the same rule.
    auto signIn = world.call("POST", "/auth/v1/token?grant_type=password", "anon",
                             R"({"email":"a@alpha.test","password":"x"})",
                             {"Content-Type: text/plain"});
    // Sign-in also refuses text/plain with 415, but its body carries bad_content_type rather than
    // PGRST107.
    EXPECT_EQ(signIn.status, 415) << signIn.body;
    EXPECT_EQ(signIn.json().value("code", ""), "bad_content_type") << signIn.body;
}

TEST_P(InputLimits, RangeHeadersAreReadStrictly) {
    // Inserts five rows, r0 to r4, so every Content-Range total is 5.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(world.call("POST", "/rest/v1/test_items", "adminA", item("r" + std::to_string(i)))
                      .status,
                  201);
    struct Case {
        const char* name;
        std::string query, range;
        int status;
        size_t rows;
        std::string contentRange;
    };
    // Ranges are zero-based and inclusive: "1-2" returns rows 1 and 2 with 206. The largest end
    // covers all five rows, answering 200 with 0-4/5, while limit=2 cuts it to 0-1/5 with 206. An
    // offset of 9223372036854775807 plus a start of 1 passes the largest signed 64-bit value, and
    // this must answer 416 along with every malformed or multiple range.
    const std::vector<Case> cases = {
        {"plain", "", "1-2", 206, 2, "1-2/5"},
        {"items unit", "", "items=0-1", 206, 2, "0-1/5"},
        {"open end", "", "3-", 206, 2, "3-4/5"},
        {"largest end with a limit", "limit=2", "0-9223372036854775807", 206, 2, "0-1/5"},
        {"largest end", "", "0-9223372036854775807", 200, 5, "0-4/5"},
        {"start past the rows", "", "9223372036854775807-", 416, 0, ""},
        {"offset plus start past any row number", "offset=9223372036854775807", "1-", 416, 0, ""},
        {"number past the largest", "", "0-99999999999999999999", 416, 0, ""},
        {"negative start", "", "-5", 416, 0, ""},
        {"signed number", "", "+1-2", 416, 0, ""},
        {"end before start", "", "5-2", 416, 0, ""},
        {"letters", "", "a-b", 416, 0, ""},
        {"several ranges", "", "0-1,3-4", 416, 0, ""},
        {"blank inside", "", "1 -2", 416, 0, ""},
        {"no dash", "", "7", 416, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call("GET", "/rest/v1/test_items?select=code&order=code&" + c.query,
                            "adminA", {}, {"Range: " + c.range, "Prefer: count=exact"});
        // A 416 carries no rows, so the row count and Content-Range checks apply only to accepted
        // ranges.
        if (c.status == 416) {
            expectError(r, 416, "PGRST103");
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json().size(), c.rows) << r.body;
        EXPECT_EQ(r.header("content-range"), c.contentRange);
    }
}

TEST_P(InputLimits, TenantIdsAreOneCaseEverywhere) {
    // Upper-cases tenant A's id. The ASSERT_NE guards against an id with no letters, which would
    // make the rest of the test check nothing.
    std::string upper = world.tenantA;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_NE(upper, world.tenantA);
    auto insert = world.call("POST", "/rest/v1/test_items", "adminA",
                             Json({{"tenant_id", upper}, {"code", "upper"}}).dump(),
                             {"Prefer: return=representation"});
    ASSERT_EQ(insert.status, 201) << insert.body;
    // The stored row comes back with tenant A's id as originally created, not the upper-case form
    // that was sent.
    EXPECT_EQ(insert.json()[0]["tenant_id"], world.tenantA);
    // An update that names the same tenant in upper case is not a move. One row changes, and it
    // keeps tenant A's id.
    auto update = world.call("PATCH", "/rest/v1/test_items?code=eq.upper", "adminA",
                             Json({{"tenant_id", upper}, {"title", "moved nowhere"}}).dump(),
                             {"Prefer: return=representation"});
    ASSERT_EQ(update.status, 200) << update.body;
    ASSERT_EQ(update.json().size(), 1u) << update.body;
    EXPECT_EQ(update.json()[0]["tenant_id"], world.tenantA);
    // Equality, in-list and or-tree filters must all match the upper-case id against the stored
    // one.
    for (const std::string& filter : {"tenant_id=eq." + upper, "tenant_id=in.(" + upper + ")",
                                      "or=(tenant_id.eq." + upper + ")"}) {
        SCOPED_TRACE(filter);
        auto r = world.call("GET", "/rest/v1/test_items?select=code&" + filter, "adminA");
        EXPECT_EQ(r.json(), Json::parse(R"([{"code":"upper"}])")) << r.body;
    }
    // Another workspace's id stays refused in either case.
    std::string otherUpper = world.tenantB;
    std::transform(otherUpper.begin(), otherUpper.end(), otherUpper.begin(), ::toupper);
    auto moved = world.call("PATCH", "/rest/v1/test_items?code=eq.upper", "adminA",
                            Json({{"tenant_id", otherUpper}}).dump());
    // Tenant B's id, even upper-cased, would move the row to another workspace, so the update is
    // refused with 403.
    EXPECT_EQ(moved.status, 403) << moved.body;
}

TEST_P(InputLimits, ValuesMustFitTheirColumn) {
    struct Case {
        const char* name;
        std::string method, path;
        Json body;
        int status;
    };
    // The first four cases answer 22P02: objects and arrays are not text, and 18446744073709551615
    // is past the 64-bit signed range of qty. A plain number for a text column is accepted and
    // stored as its text.
    const std::vector<Case> cases = {
        {"object for a text column",
         "POST",
         "/rest/v1/test_items",
         {{"tenant_id", world.tenantA}, {"code", {{"a", 1}}}},
         400},
        {"array for a text column",
         "POST",
         "/rest/v1/test_items",
         {{"tenant_id", world.tenantA}, {"code", "arr"}, {"title", {1, 2}}},
         400},
        {"object in an update",
         "PATCH",
         "/rest/v1/test_items?code=eq.kept",
         {{"title", {{"x", 1}}}},
         400},
        {"number past the integers",
         "POST",
         "/rest/v1/test_items",
         {{"tenant_id", world.tenantA}, {"code", "big"}, {"qty", 18446744073709551615ULL}},
         400},
        {"number for a text column",
         "POST",
         "/rest/v1/test_items",
         {{"tenant_id", world.tenantA}, {"code", 42}},
         201},
    };
    // Inserted first so the update case has a row to match. Its title must still be null at the
    // end.
    ASSERT_EQ(world.call("POST", "/rest/v1/test_items", "adminA", item("kept")).status, 201);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call(c.method, c.path, "adminA", c.body.dump());
        if (c.status == 400)
            expectError(r, 400, "22P02");
        else
            EXPECT_EQ(r.status, c.status) << r.body;
    }
    auto rows = world.call("GET", "/rest/v1/test_items?select=code,title&order=code", "adminA");
    // "42" sorts before "kept". The refused update left kept's title null, and no refused insert
    // left a row.
    EXPECT_EQ(rows.json(),
              Json::parse(R"([{"code":"42","title":null},{"code":"kept","title":null}])"));
}

TEST_P(InputLimits, FunctionBodiesHaveTheirLimit) {
    // test-echo declares no limit of its own: REST's applies.
    auto big = world.call("POST", "/functions/v1/test-echo", "staffA",
                          R"({"x":")" + std::string(9 * 1024 * 1024, 'a') + R"("})");
    // 9 MiB is refused and 100 KiB is accepted. A truncated body is a JSON error (400), not a
    // limit error.
    expectError(big, 413, "PGRST413");
    auto fine = world.call("POST", "/functions/v1/test-echo", "staffA",
                           R"({"x":")" + std::string(100 * 1024, 'a') + R"("})");
    EXPECT_EQ(fine.status, 200);
    auto invalid = world.call("POST", "/functions/v1/test-echo", "staffA", "{\"x\":");
    expectError(invalid, 400, "PGRST102");
}

// Random filters, orders and select lists against the real server: every answer is an
// answer (never a 5xx), and the server keeps serving. Seeded, so a failure repeats.
TEST_P(InputLimits, RandomQueriesNeverFailTheServer) {
    // A fixed seed, so the same 250 queries run every time.
    std::mt19937 rng(20261215);
    // The grammar's pieces as a URL carries them, and escapes that reach the server decoded.
    std::vector<std::string> pieces;
    // Grammar pieces are percent-encoded so they reach the server decoded. The escapes and
    // separators added after them stay as they are, so they reach the server as URL syntax.
    for (const auto& p : grammarPieces()) pieces.push_back(http::percentEncode(p));
    for (const char* escaped : {"%00", "%FF", "%22", "%2C", "+", "(", ")", ","})
        pieces.push_back(escaped);
    const std::vector<std::string> keys = {"or",    "and",   "not.or", "code", "qty",  "select",
                                           "order", "limit", "offset", "tags", "meta", "day"};
    // Draws one element uniformly, so `v` must not be empty.
    auto pick = [&](const std::vector<std::string>& v) {
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
    };
    for (int i = 0; i < 250; ++i) {
        std::string key = pick(keys);
        // Logic keys get an opening parenthesis so the random tail is read as a tree.
        std::string value = key == "or" || key == "and" || key == "not.or" ? "(" : "";
        int n = std::uniform_int_distribution<int>(1, 24)(rng);
        for (int k = 0; k < n; ++k) value += pick(pieces);
        std::string query = key + "=" + value;
        // Every third query (i divisible by 3) is a DELETE and the rest are GETs. Odd iterations
        // run as adminA and even ones as anon.
        auto r = world.call(i % 3 ? "GET" : "DELETE", "/rest/v1/test_items?" + query,
                            i % 2 ? "adminA" : "anon");
        // A status of 0 means no reply arrived, and any 5xx counts as the server failing.
        ASSERT_GT(r.status, 0) << query << ": " << r.body;
        ASSERT_LT(r.status, 500) << query << ": " << r.body;
    }
    expectServing();
}

// Names each instance after its engine, so test names end in sqlite or postgres.
std::string engineName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "postgres" : "sqlite";
}

INSTANTIATE_TEST_SUITE_P(Engines, InputLimits, ::testing::Values(false, true), engineName);

// The standard functions, on the backend program itself: one gate for every function.
class FunctionGates : public ::testing::Test {
  protected:
    // Uses the backend program with its standard functions, on SQLite only.
    void SetUp() override {
        world.binary = CORVANTA_BACKEND_BIN;
        ASSERT_TRUE(world.setUp(false)) << "backend did not start";
    }
    void TearDown() override { world.tearDown(); }
    World world;
};

TEST_F(FunctionGates, RolesAndBodyLimitsAreDeclaredWithTheFunction) {
    const std::string ask = R"({"action":"search_instruments","query":"violins in Cremona"})";
    struct Case {
        const char* name;
        std::string function, as, body;
        int status;  // 0: passes the gate (whatever the function then answers)
    };
    // Each function declares its own roles and body limit. The assistant admits staff and admin
    // but not clients or anonymous callers, and it refuses a 300 KiB query. The login link refuses
    // a 20 KiB slug.
    const std::vector<Case> cases = {
        {"assistant, client", "ai-assist", "clientA", ask, 403},
        {"assistant, anonymous", "ai-assist", "anon", ask, 401},
        {"assistant, staff", "ai-assist", "staffA", ask, 0},
        {"assistant, admin", "ai-assist", "adminA", ask, 0},
        {"assistant, over its own limit", "ai-assist", "staffA",
         R"({"action":"search_instruments","query":")" + std::string(300 * 1024, 'a') + R"("})",
         413},
        {"mail, client", "send-email", "clientA", R"({"to":"a@b.test","subject":"s","text":"t"})",
         403},
        {"login link, over its own limit", "request-login-link", "anon",
         R"({"email":"a@b.test","slug":")" + std::string(20 * 1024, 'a') + R"("})", 413},
    };
    // Gate-passing cases only check that the reply is neither 401 nor 403 and is a real status,
    // because the function may still fail after the gate. Refusals must carry PGRST413 for size
    // and 42501 for roles.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call("POST", "/functions/v1/" + c.function, c.as, c.body);
        if (c.status == 0) {
            EXPECT_NE(r.status, 401) << r.body;
            EXPECT_NE(r.status, 403) << r.body;
            EXPECT_LT(r.status, 600) << r.body;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.body;
        Json j = r.json();
        EXPECT_EQ(j.value("code", ""), c.status == 413 ? "PGRST413" : "42501") << r.body;
    }
}

}  // namespace
}  // namespace corvanta::backend::test
