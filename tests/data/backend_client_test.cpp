// The backend client over a scripted transport: headers and token pick-up, the retry policy on
// a table of failures, batch sizing, column and feature fall-backs, whole-table walks.
#include "data/backend_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/http_client.h"

namespace corvanta::data {
namespace {

using std::chrono::milliseconds;

// Answers requests from a queue (the last answer repeats) and records what was sent.
struct Script {
    // Queued answers; the transport keeps the last one rather than popping it, so a single failure
    // repeats on every retry.
    std::deque<Result<http::ClientResponse>> answers;
    // Every request the client sent, in order, for checking URLs, headers and bodies.
    std::vector<http::ClientRequest> sent;
    // The waits the client asked for; recording them in place of sleeping checks the back-off
    // without delay.
    std::vector<milliseconds> sleeps;

    // Builds a response with the given status and body, adding Content-Range only when one is
    // given.
    static Result<http::ClientResponse> answer(int status, std::string body = "[]",
                                               std::string contentRange = "") {
        http::ClientResponse r;
        r.status = status;
        r.body = std::move(body);
        if (!contentRange.empty()) r.headers.set("Content-Range", contentRange);
        return r;
    }
    // A transport-level failure with status 0, standing for a request that got no HTTP answer.
    static Result<http::ClientResponse> failure(const char* code, const char* message) {
        return Error(code, message, 0);
    }
    // An error body in the backend's shape: a JSON object with a code and a message.
    static Result<http::ClientResponse> backendError(int status, const std::string& code) {
        return answer(status, Json{{"code", code}, {"message", "m"}}.dump());
    }

    // The base URL ends with a slash, and the client must join paths without doubling it. An empty
    // queue answers 200 with "[]".
    BackendOptions options(TokenSource token = {}) {
        BackendOptions o;
        o.baseUrl = "http://backend.test/";
        o.apikey = "pk_test";
        o.token = std::move(token);
        o.sleep = [this](milliseconds ms) { sleeps.push_back(ms); };
        // A fixed clock keeps any time the client derives the same on every run.
        o.clock = [] { return SystemTime(milliseconds(1'700'000'000'000)); };
        o.transport = [this](const http::ClientRequest& r) -> Result<http::ClientResponse> {
            sent.push_back(r);
            if (answers.empty()) return answer(200);
            auto a = answers.front();
            if (answers.size() > 1) answers.pop_front();
            return a;
        };
        return o;
    }
};

// The token source is asked on each try: the counter gives token-1 to the first try and token-2 to
// the retry after the 503.
TEST(BackendClient, KeyAndFreshTokenOnEveryTry) {
    Script s;
    s.answers = {Script::answer(503, "{}"), Script::answer(200, "null")};
    int n = 0;
    auto backend = BackendClient::create(s.options([&] { return "token-" + std::to_string(++n); }));
    auto r = backend->rpc("get_tenant_public", {{"p_slug", "alpha"}});
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(s.sent[0].url, "http://backend.test/rest/v1/rpc/get_tenant_public");
    EXPECT_EQ(s.sent[0].headers.getOr("apikey"), "pk_test");
    EXPECT_EQ(s.sent[0].headers.getOr("Authorization"), "Bearer token-1");
    // The token refreshed between the tries is the one the second try carries.
    EXPECT_EQ(s.sent[1].headers.getOr("Authorization"), "Bearer token-2");
    // The rpc parameters are sent as the JSON request body.
    EXPECT_EQ(s.sent[1].body, R"({"p_slug":"alpha"})");

    Script anon;
    // An empty token means no Authorization header at all, while the apikey header is still sent.
    auto noToken = BackendClient::create(anon.options([] { return std::string(); }));
    ASSERT_TRUE(noToken->rpc("x", nullptr));
    EXPECT_FALSE(anon.sent[0].headers.get("Authorization"));
    EXPECT_EQ(anon.sent[0].headers.getOr("apikey"), "pk_test");
}

// A transient failure is tried four times in all, with waits of 500, 1500 and 4000 ms; any other
// failure is tried once without waiting. 521 is not retried although 520, 522 and 524 are. A 400
// whose message mentions a time-out is retried. A backend code makes a failure final even when its
// message reads like a network error.
TEST(BackendClient, RetryPolicyOnATableOfFailures) {
    const std::vector<milliseconds> all = {milliseconds(500), milliseconds(1500),
                                           milliseconds(4000)};
    struct Case {
        const char* what;
        Result<http::ClientResponse> failure;
        bool transient;
    };
    const std::vector<Case> cases = {
        {"statement time-out", Script::backendError(500, "57014"), true},
        {"408", Script::answer(408, ""), true},
        {"429", Script::answer(429, ""), true},
        {"500", Script::answer(500, "{}"), true},
        {"502", Script::answer(502, "<html>bad gateway</html>"), true},
        {"503", Script::answer(503, ""), true},
        {"504", Script::answer(504, ""), true},
        {"520", Script::answer(520, ""), true},
        {"522", Script::answer(522, ""), true},
        {"524", Script::answer(524, ""), true},
        {"connection refused", Script::failure("network", "Couldn't connect: ECONNREFUSED"), true},
        {"transfer time-out", Script::failure("timeout", "Operation timed out"), true},
        {"time-out text", Script::answer(400, R"({"message":"request timed out"})"), true},
        {"521 is offline, not retried", Script::answer(521, ""), false},
        {"cancelled", Script::failure("cancelled", "stopped"), false},
        {"row security", Script::backendError(403, "42501"), false},
        {"unique key", Script::backendError(409, "23505"), false},
        {"table missing", Script::backendError(404, "PGRST205"), false},
        {"session expired", Script::backendError(401, "PGRST301"), false},
        {"backend code with a network text",
         Script::answer(400, R"({"code":"PGRST100","message":"fetch failed"})"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Script per case starts with empty sent and sleeps records.
        Script s;
        s.answers = {c.failure};
        auto backend = BackendClient::create(s.options());
        auto r = backend->rpc("p", nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(s.sent.size(), c.transient ? 4u : 1u);
        EXPECT_EQ(s.sleeps, c.transient ? all : std::vector<milliseconds>{});

        // A call that must not run twice is tried once.
        Script once;
        once.answers = {c.failure};
        // A third argument of false makes the call a single try, even after a transient failure.
        EXPECT_FALSE(BackendClient::create(once.options())->rpc("next_number", nullptr, false));
        EXPECT_EQ(once.sent.size(), 1u);

        // A success after two transient failures ends the tries.
        if (!c.transient) continue;
        Script again;
        // Two failures and then a success: the tries stop at the third, after only the first two
        // waits.
        again.answers = {c.failure, c.failure, Script::answer(200, "1")};
        auto b2 = BackendClient::create(again.options());
        auto ok = b2->rpc("p", nullptr);
        ASSERT_TRUE(ok);
        EXPECT_EQ(again.sent.size(), 3u);
        EXPECT_EQ(again.sleeps, (std::vector<milliseconds>{milliseconds(500), milliseconds(1500)}));
    }
}

// The failure keeps the backend's code and HTTP status along with the details and hint from the
// body, and it is not a network error.
TEST(BackendClient, ErrorsKeepTheBackendsCodeStatusAndTexts) {
    Script s;
    s.answers = {Script::answer(
        409,
        R"j({"code":"23505","message":"duplicate key","details":"Key (stock_no)","hint":"h"})j")};
    auto r = BackendClient::create(s.options())->insert("instruments", {{"stock_no", "V-1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "23505");
    EXPECT_EQ(r.error().status, 409);
    EXPECT_EQ(r.error().details, "Key (stock_no)");
    EXPECT_EQ(r.error().hint, "h");
    EXPECT_FALSE(isNetworkError(r.error()));

    Script down;
    down.answers = {Script::failure("network", "Could not connect to the server")};
    auto n = BackendClient::create(down.options())->rpc("p", nullptr);
    ASSERT_FALSE(n);
    // A transport "network" failure is a network error and carries status 0.
    EXPECT_TRUE(isNetworkError(n.error()));
    EXPECT_EQ(n.error().status, 0);
}

// Batches start at 50 rows. A statement time-out (57014) halves the batch, and the smaller size is
// kept for the rest. Here 50 fails, four batches of 25 pass and 20 rows remain, giving 120.
TEST(BackendClient, BatchesHalveOnStatementTimeoutAndGiveUpAfterFourInARow) {
    auto rows = Json::array();
    for (int i = 0; i < 120; ++i) rows.push_back({{"n", i}});
    // The backend times out on batches above 30 rows.
    Script s;
    std::vector<std::size_t> sizes;
    auto o = s.options();
    // This replaces the transport on the copied options; the sleep hook still writes to s.sleeps.
    o.transport = [&](const http::ClientRequest& r) -> Result<http::ClientResponse> {
        auto body = Json::parse(r.body);
        sizes.push_back(body.size());
        if (body.size() > 30) return Script::backendError(500, "57014");
        return Script::answer(201, body.dump());
    };
    auto backend = BackendClient::create(o);
    auto written = backend->insertBatched("activities", rows);
    ASSERT_TRUE(written) << written.error().describe();
    EXPECT_EQ(written->size(), 120u);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 25, 25, 25, 25, 20}));
    EXPECT_TRUE(s.sleeps.empty());  // a time-out is answered by a smaller batch, not a wait

    sizes.clear();
    o.transport = [&](const http::ClientRequest& r) -> Result<http::ClientResponse> {
        sizes.push_back(Json::parse(r.body).size());
        return Script::backendError(500, "57014");
    };
    auto failing = BackendClient::create(o)->insertBatched("activities", rows);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().code, "57014");
    // With every batch timing out, the sizes go 50, 25, 12 (integer halving), 6. The fourth
    // time-out in a row ends the insert with code 57014.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 25, 12, 6}));

    // The caller's maximum bounds the batch.
    sizes.clear();
    o.transport = [&](const http::ClientRequest& r) -> Result<http::ClientResponse> {
        sizes.push_back(Json::parse(r.body).size());
        return Script::answer(201, r.body);
    };
    // The fourth argument caps the batch, so 120 rows go as three batches of 40.
    ASSERT_TRUE(BackendClient::create(o)->insertBatched("activities", rows, {}, 40));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 40}));
}

// With dropMissingColumns, a PGRST204 answer naming a column makes the client remove that column
// and send the insert again.
TEST(BackendClient, MissingColumnIsDroppedAndMissingFeaturesAreHidden) {
    Script s;
    s.answers = {
        Script::answer(
            400,
            R"({"code":"PGRST204","message":"Could not find the 'mood' column of 'activities' in the schema cache"})"),
        Script::answer(201, R"([{"id":"1","action":"login"}])")};
    auto backend = BackendClient::create(s.options());
    auto r = backend->insert("activities", {{"action", "login"}, {"mood", "good"}},
                             {.dropMissingColumns = true});
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(Json::parse(s.sent[1].body), (Json{{"action", "login"}}));
    // Inserts ask for the written rows back through the Prefer header.
    EXPECT_NE(s.sent[0].headers.getOr("Prefer").find("return=representation"), std::string::npos);

    // Without the option the failure stands.
    Script plain;
    // The queue is copied from s and then its answer is replaced with a bare PGRST204 error.
    plain.answers = {s.answers.front()};
    plain.answers.front() = Script::backendError(400, "PGRST204");
    EXPECT_FALSE(BackendClient::create(plain.options())->insert("t", {{"mood", 1}}));

    // A missing function (PGRST202) makes rpcIfDeployed succeed with an empty value. The client
    // remembers it, so the second call sends nothing and featureMissing reports it.
    Script missing;
    missing.answers = {Script::backendError(404, "PGRST202")};
    auto b = BackendClient::create(missing.options());
    for (int i = 0; i < 2; ++i) {
        auto p = b->rpcIfDeployed("audit_log_for", {{"p_limit", 1}});
        ASSERT_TRUE(p);
        EXPECT_FALSE(*p);
    }
    EXPECT_EQ(missing.sent.size(), 1u);  // remembered: not asked again
    EXPECT_TRUE(b->featureMissing("audit_log_for"));

    // A missing table (42P01) likewise makes selectIfDeployed succeed with an empty value.
    Script noTable;
    noTable.answers = {Script::backendError(404, "42P01")};
    auto t = BackendClient::create(noTable.options())
                 ->selectIfDeployed({.table = "market_listings"}, 100);
    ASSERT_TRUE(t);
    EXPECT_FALSE(*t);

    // Other errors, such as row security 42501, still fail.
    Script other;
    other.answers = {Script::backendError(403, "42501")};
    EXPECT_FALSE(BackendClient::create(other.options())->rpcIfDeployed("p", nullptr));
}

// walkById reads in id order. Each request after the first asks only for ids above the last one
// seen, and the walk stops at a page shorter than the window. The window therefore always starts
// at row 0 ("0-2" for 3), and select=%2A is "*" URL-encoded.
TEST(BackendClient, WindowsAndWholeTableWalks) {
    Script s;
    // Zero-padded ids such as "id002" make string order match numeric order, which the gt. filter
    // relies on.
    auto page = [](int from, int n) {
        Json rows = Json::array();
        for (int i = from; i < from + n; ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "id%03d", i);
            rows.push_back({{"id", id}});
        }
        return rows.dump();
    };
    s.answers = {Script::answer(200, page(0, 3)), Script::answer(200, page(3, 3)),
                 Script::answer(200, page(6, 1))};
    auto backend = BackendClient::create(s.options());
    TableQuery q{.table = "instruments", .filters = {{"tenant_id", "eq.t1"}}};
    std::vector<std::size_t> seen;
    // The callback receives each page; returning an empty Status lets the walk go on.
    auto st = backend->walkById(
        q,
        [&](const Json& rows) {
            seen.push_back(rows.size());
            return Status{};
        },
        3);
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(seen, (std::vector<std::size_t>{3, 3, 1}));
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_EQ(s.sent[0].url,
              "http://backend.test/rest/v1/instruments?select=%2A&tenant_id=eq.t1&order=id.asc");
    EXPECT_EQ(s.sent[1].url,
              "http://backend.test/rest/v1/instruments?select=%2A&tenant_id=eq.t1&id=gt.id002&"
              "order=id.asc");
    EXPECT_EQ(s.sent[2].headers.getOr("Range"), "0-2");

    // Paged reads stop at the limit and at a short window.
    Script paged;
    // selectPaged steps the Range by 1000 rows. It stops at a short window (1000, then 200) or at
    // the limit, here 5000.
    paged.answers = {Script::answer(200, page(0, 1000)), Script::answer(200, page(1000, 200))};
    auto rows = BackendClient::create(paged.options())->selectPaged(q, 5000);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1200u);
    ASSERT_EQ(paged.sent.size(), 2u);
    EXPECT_EQ(paged.sent[1].headers.getOr("Range"), "1000-1999");

    EXPECT_EQ(totalFromContentRange("0-999/4321"), 4321);
    EXPECT_EQ(totalFromContentRange("*/0"), 0);
    EXPECT_EQ(totalFromContentRange("0-9/*"), std::nullopt);
}

// A table of `rows` rows answered by Range, from any thread; `grow` rows are put in front of
// the table (newest first) once the first window has been answered, as by a write meanwhile.
struct RangedTable {
    // The number of rows when the first window is asked.
    int rows = 0;
    // Rows added at the front after the first window is answered; they push every older row `grow`
    // places further down.
    int grow = 0;
    // Guards `ranges`, since windows may be asked from several threads at once; the counters are
    // atomic for the same reason.
    std::mutex mutex;
    std::vector<std::string> ranges;  // windows asked
    std::atomic<int> answered{0};
    std::atomic<int> counts{0};
    bool counted = true;  // false: the count is answered without a total

    BackendOptions options() {
        BackendOptions o;
        o.baseUrl = "http://backend.test/";
        o.apikey = "pk_test";
        o.transport = [this](const http::ClientRequest& r) -> Result<http::ClientResponse> {
            std::string range = r.headers.getOr("Range");
            // The count is taken before the write; it is not one of the windows.
            bool counting = r.method == "HEAD";
            if (counting) {
                ++counts;
            } else {
                std::lock_guard lock(mutex);
                ranges.push_back(range);
            }
            // fetch_add makes exactly one window, the first answered, see the original table;
            // every later window sees it grown.
            int shift = !counting && answered.fetch_add(1) > 0 ? grow : 0;
            int total = rows + shift;
            int from = std::stoi(range.substr(0, range.find('-')));
            // The window end is clipped to the last row, so a window past the end comes back short
            // or empty.
            int to = std::min(total - 1, std::stoi(range.substr(range.find('-') + 1)));
            Json body = Json::array();
            // Row k of the table has the id of its age: the newest has the highest number.
            for (int i = from; i <= to; ++i)
                body.push_back({{"id", "r" + std::to_string(total - i)}});
            http::ClientResponse a;
            a.status = 200;
            a.body = body.dump();
            // The total is reported only when exact counting is asked and the case allows it.
            if (r.headers.getOr("Prefer") == "count=exact" && counted)
                a.headers.set("Content-Range", range + "/" + std::to_string(total));
            return a;
        };
        return o;
    }
};

// Each case reads with a limit and a third argument of 4 and checks how many windows were asked.
// 700 rows and exactly 1000 rows take one window each. 10500 rows take 11 windows plus one check
// for rows added meanwhile. A limit of 4000 takes 4 windows. Two rows added during the read still
// give each row once. Without a total, 2500 rows are read 1000, 1000, then a short 500.
TEST(BackendClient, ParallelWindowsKeepTheOrderAndListEachRowOnce) {
    TableQuery q;
    q.table = "instruments";
    struct Case {
        const char* what;
        int rows, grow;
        std::size_t limit, expected, requests;
        bool counted = true;
    };
    const Case cases[] = {
        {"short first window", 700, 0, 100000, 700, 1},
        {"exactly one window", 1000, 0, 100000, 1000, 1},
        // The total read, one more window asks whether rows were added while reading.
        {"many windows", 10500, 0, 100000, 10500, 12},
        {"stops at the limit", 10500, 0, 4000, 4000, 4},
        {"rows added meanwhile", 3000, 2, 100000, 3000, 4},
        // A backend that answers no total: the rest is read one window at a time.
        {"no count answered", 2500, 0, 100000, 2500, 3, false},
    };
    for (const auto& c : cases) {
        RangedTable table;
        table.rows = c.rows;
        table.grow = c.grow;
        table.counted = c.counted;
        auto rows = BackendClient::create(table.options())->selectPaged(q, c.limit, 4);
        ASSERT_TRUE(rows) << c.what;
        // Newest first, no id twice, nothing missing from the original rows' order.
        std::set<std::string> ids;
        // Starting at 2^30 lets the first id pass. Strictly falling numbers show newest first with
        // no neighbour repeated, and the set size checks for any repeat.
        int last = 1 << 30;
        bool ordered = true;
        for (const auto& r : *rows) {
            ids.insert(r["id"].get<std::string>());
            int n = std::stoi(r["id"].get<std::string>().substr(1));
            ordered = ordered && n < last;
            last = n;
        }
        EXPECT_TRUE(ordered) << c.what;
        EXPECT_EQ(ids.size(), rows->size()) << c.what;
        // At least, not exactly, because rows added during the read may be included.
        EXPECT_GE(rows->size(), c.expected) << c.what;
        EXPECT_LE(rows->size(), c.limit) << c.what;
        EXPECT_EQ(table.ranges.size(), c.requests) << c.what;
        EXPECT_EQ(table.counts.load(), 1) << c.what;
    }
}

// Removals go as DELETE requests to the bucket's storage path with at most 100 prefixes each, so
// 250 paths take 100, 100 and 50.
TEST(BackendClient, FileRemovalsGoInHundreds) {
    Script s;
    s.answers = {Script::answer(200, "[]")};
    std::vector<std::string> paths;
    for (int i = 0; i < 250; ++i) paths.push_back("t/" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(BackendClient::create(s.options())->removeFiles("instruments", paths));
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_EQ(s.sent[0].method, "DELETE");
    EXPECT_EQ(s.sent[0].url, "http://backend.test/storage/v1/object/instruments");
    EXPECT_EQ(Json::parse(s.sent[0].body)["prefixes"].size(), 100u);
    EXPECT_EQ(Json::parse(s.sent[2].body)["prefixes"].size(), 50u);
}

}  // namespace
}  // namespace corvanta::data
