/*
 * Table-driven checks of the error predicates that decide whether a failed backend call is a lost
 * connection (isNetworkError) and whether it is worth retrying (isTransientError). Further tests
 * cover the backend-code shape, REST error bodies, the missing-feature codes, retryTransient's
 * waits and BatchSizer's halving. The helpers msg, st and named each build a CallError that varies
 * one field and keeps the rest neutral (empty code, status 400, no offline flag), so each case
 * isolates a single signal. The retry tests pass a Recorder's sleeper, which records each wait
 * instead of sleeping.
 */
#include "data/backend_errors.h"

#include <gtest/gtest.h>

#include <vector>

#include "data/batch_size.h"

namespace corvanta::data {
namespace {

// One row of the predicate table: a label printed on failure, the error, and the expected answers
// of isNetworkError and isTransientError.
struct Case {
    const char* what;
    CallError error;
    bool network;
    bool transient;
};

// Only the message varies; an empty code and status 400 are neutral, so the text alone decides, as
// the "plain text" row answering false twice shows.
CallError msg(std::string m) {
    return {"", std::move(m), 400, "", false};
}
// Only the status and, optionally, the code vary; the message "x" matches none of the listed
// network texts.
CallError st(int s, std::string code = "") {
    return {std::move(code), "x", s, "", false};
}
// Only the error's name varies; the message "aborted" is none of the network texts, so the name
// alone decides.
CallError named(std::string n) {
    return {"", "aborted", 400, std::move(n), false};
}

TEST(NetworkPredicate, EveryListedSignalAndTheBackendCodeRule) {
    // The rows show the two answers are independent. 521 and 523 are network but not transient,
    // while 500, 408, 429 and a bare status 0 are transient only. A code of backend form overrides
    // every network signal, the offline flag and an AbortError name included, but a lower-case
    // code does not.
    const std::vector<Case> cases = {
        {"offline flag", {"", "", 400, "", true}, true, false},
        {"502", st(502), true, true},
        {"503", st(503), true, true},
        {"504", st(504), true, true},
        {"520", st(520), true, true},
        {"521", st(521), true, false},
        {"522", st(522), true, true},
        {"523", st(523), true, false},
        {"524", st(524), true, true},
        {"525 is not", st(525), false, false},
        {"500 only transient", st(500), false, true},
        {"408", st(408), false, true},
        {"429", st(429), false, true},
        {"400", st(400), false, false},
        {"401", st(401), false, false},
        {"status 0 without code", st(0), false, true},
        {"status 0 with code", st(0, "cancelled"), false, false},
        {"AbortError", named("AbortError"), true, false},
        {"TimeoutError", named("TimeoutError"), true, false},
        {"AuthRetryableFetchError", named("AuthRetryableFetchError"), true, false},
        {"FunctionsFetchError", named("FunctionsFetchError"), true, false},
        {"TypeError", named("TypeError"), false, false},
        {"Failed to fetch", msg("TypeError: Failed to fetch"), true, true},
        {"Load failed", msg("Load failed"), true, true},
        {"NetworkError", msg("NetworkError when attempting to fetch resource."), true, true},
        {"fetch failed", msg("fetch failed"), true, true},
        {"connection lost", msg("The network connection was lost."), true, true},
        {"offline text", msg("The Internet connection appears to be offline."), true, true},
        {"could not connect", msg("Could not connect to the server."), true, true},
        {"hostname", msg("A server with the specified hostname could not be found."), true, true},
        {"request timed out", msg("The request timed out."), true, true},
        {"RN", msg("Network request failed"), true, true},
        {"chrome offline", msg("net::ERR_INTERNET_DISCONNECTED"), true, true},
        {"ERR_NETWORK", msg("ERR_NETWORK"), true, true},
        {"ECONNREFUSED", msg("connect ECONNREFUSED 127.0.0.1:443"), true, true},
        {"ECONNRESET", msg("read ECONNRESET"), true, true},
        {"ENOTFOUND", msg("getaddrinfo ENOTFOUND x"), true, true},
        {"ETIMEDOUT", msg("connect ETIMEDOUT"), true, true},
        {"case-insensitive", msg("FAILED TO FETCH"), true, true},
        {"time-out text only transient", msg("gateway timeout"), false, true},
        {"plain text", msg("duplicate key value"), false, false},
        {"57014",
         {"57014", "canceling statement due to statement timeout", 500, "", false},
         false,
         true},
        // A backend answer is never a lost connection, whatever its text or status says.
        {"PGRST with fetch text", {"PGRST301", "Failed to fetch", 401, "", false}, false, false},
        {"PGRST with 503", {"PGRST002", "schema cache", 503, "", false}, false, true},
        {"five-char code with offline", {"42501", "denied", 403, "", true}, false, false},
        {"five-char code with fetch name",
         {"23505", "dup", 409, "AbortError", false},
         false,
         false},
        {"lower-case code is not backend",
         {"abcde", "Failed to fetch", 400, "", false},
         true,
         true},
    };
    // Both predicates are checked for every row, and the streamed label names the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(isNetworkError(c.error), c.network) << c.what;
        EXPECT_EQ(isTransientError(c.error), c.transient) << c.what;
    }
}

// Accepted codes are a PGRST prefix with anything after it (PGRSTX counts) or five upper-case
// letters and digits. The rejected list shows that four or six characters, lower case, a hyphen
// and the longer ETIMEDOUT all fail.
TEST(NetworkPredicate, BackendCodeForm) {
    for (auto code : {"PGRST116", "PGRST205", "PGRSTX", "42P01", "57014", "23505", "AB12C"})
        EXPECT_TRUE(isBackendCode(code)) << code;
    for (auto code : {"", "PGRS", "network", "4250", "425011", "42p01", "E-1234", "ETIMEDOUT"})
        EXPECT_FALSE(isBackendCode(code)) << code;
}

// Failures of the HTTP client itself carry status 0 and a transport code. network and timeout are
// both network and transient, cancelled is network but not transient, and a PGRST code with 404 is
// not network.
TEST(NetworkPredicate, LibClientFailuresMapToTransportErrors) {
    EXPECT_TRUE(isNetworkError(Error("network", "Couldn't connect to server", 0)));
    EXPECT_TRUE(isTransientError(Error("network", "Couldn't connect to server", 0)));
    EXPECT_TRUE(isNetworkError(Error("timeout", "Timeout was reached", 0)));
    EXPECT_TRUE(isTransientError(Error("timeout", "Timeout was reached", 0)));
    EXPECT_TRUE(isNetworkError(Error("cancelled", "request cancelled", 0)));
    EXPECT_FALSE(isTransientError(Error("cancelled", "request cancelled", 0)));
    EXPECT_FALSE(isNetworkError(Error("PGRST205", "Could not find the table", 404)));
    // A transport code survives fromError followed by toError, so the predicates still see it
    // after the conversion.
    EXPECT_EQ(toError(fromError(Error("network", "x", 0))).code, "network");
    // The client's own offline error is a network error but no reason to wait and retry.
    EXPECT_TRUE(isNetworkError(Error("offline", "not connected")));
    EXPECT_FALSE(isTransientError(Error("offline", "not connected")));
}

// Three body shapes are read. A backend error gives its code and message. A sign-in error gives
// error_description as the message with an empty code. A function error turns its error string
// into the code.
TEST(RestBody, ReadsBackendAndAuthShapes) {
    auto e = fromRestBody(404, R"({"code":"PGRST205","message":"no table","details":null})");
    EXPECT_EQ(e.code, "PGRST205");
    EXPECT_EQ(e.message, "no table");
    EXPECT_EQ(e.status, 404);
    auto a = fromRestBody(400, R"({"error":"invalid_grant","error_description":"bad login"})");
    EXPECT_EQ(a.message, "bad login");
    EXPECT_EQ(a.code, "") << "sign-in answers keep their status as the code";
    auto fn = fromRestBody(503, R"({"error":"tsa_not_configured","message":"No authority"})");
    EXPECT_EQ(fn.code, "tsa_not_configured");
    EXPECT_EQ(fn.message, "No authority");
    // A non-JSON body still yields an error, and at 502 the status alone makes it a network error.
    auto html = fromRestBody(502, "<html>Bad gateway</html>");
    EXPECT_TRUE(isNetworkError(html));
}

// Each missing-feature kind is matched in both its PGRST form and its database form.
// isMissingFeature accepts all six, and other codes, the empty one included, are rejected.
TEST(MissingFeature, Codes) {
    for (auto c : {"PGRST205", "42P01"}) EXPECT_TRUE(isTableMissing(c)) << c;
    for (auto c : {"PGRST204", "42703"}) EXPECT_TRUE(isColumnMissing(c)) << c;
    for (auto c : {"PGRST202", "42883"}) EXPECT_TRUE(isProcedureMissing(c)) << c;
    for (auto c : {"PGRST205", "42P01", "PGRST204", "42703", "PGRST202", "42883"})
        EXPECT_TRUE(isMissingFeature(c)) << c;
    for (auto c : {"", "23505", "42501", "PGRST116", "57014"})
        EXPECT_FALSE(isMissingFeature(c)) << c;
    // A session counts as expired either by code PGRST303 or by status 401 with no code.
    EXPECT_TRUE(isSessionExpired({"PGRST303", "", 400, "", false}));
    EXPECT_TRUE(isSessionExpired({"", "", 401, "", false}));
}

// Records each requested wait in milliseconds instead of sleeping, so retry timing is checked
// without delay. The lambda captures this, so the Recorder must outlive the retry call.
struct Recorder {
    std::vector<long long> waits;
    Sleeper sleeper() {
        return [this](std::chrono::milliseconds ms) { waits.push_back(ms.count()); };
    }
};

// A call that always fails transiently is tried four times, with waits of 500, 1500 and 4000 ms
// between tries and none after the last.
TEST(Retry, TransientFailuresTryFourTimesWithTheFixedWaits) {
    Recorder r;
    int calls = 0;
    Result<int> out = retryTransient(
        [&](int) -> Result<int> {
            ++calls;
            return Error("", "Failed to fetch", 0);
        },
        r.sleeper());
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(r.waits, (std::vector<long long>{500, 1500, 4000}));
}

// Attempts are numbered from 1. Two statement timeouts (57014, transient per the table) cost waits
// of 500 and 1500 ms before the third attempt returns 7.
TEST(Retry, StopsAtSuccessOrAtAPermanentFailure) {
    Recorder r;
    std::vector<int> attempts;
    auto out = retryTransient(
        [&](int attempt) -> Result<int> {
            attempts.push_back(attempt);
            if (attempt < 3) return Error("57014", "statement timeout", 500);
            return 7;
        },
        r.sleeper());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, 7);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(r.waits, (std::vector<long long>{500, 1500}));

    // A failure that is not transient returns after the first call, with no wait at all.
    Recorder p;
    int calls = 0;
    auto denied = retryTransient(
        [&](int) -> Result<int> {
            ++calls;
            return Error("42501", "permission denied", 403);
        },
        p.sleeper());
    EXPECT_FALSE(denied.ok());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(p.waits.empty());
}

// The Status overload retries the same way: the 502 on the first call is retried once, and the
// empty Status reads as success.
TEST(Retry, StatusVoidOperations) {
    Recorder r;
    int calls = 0;
    Status s = retryTransient(
        [&](int) -> Status {
            if (++calls == 1) return Error("", "bad gateway", 502);
            return {};
        },
        r.sleeper());
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(calls, 2);
}

// The size starts at 50, keeps a given start, and raises 0 to 1. Halving rounds down, so 25
// becomes 12. Only 57014 halves, but every failure counts toward a run that succeeded() resets,
// and the fourth in a row answers false. Trace: at 12, 57014 gives 6 (run 1), 500 keeps 6 (run 2),
// 57014 gives 3 (run 3), and the next 57014 ends the run with gaveUp().
TEST(BatchSizing, StartsAt50ClampsHalvesAndGivesUpAfterFourInARow) {
    EXPECT_EQ(BatchSizer().size(), 50);
    EXPECT_EQ(BatchSizer(20).size(), 20);
    EXPECT_EQ(BatchSizer(0).size(), 1);

    BatchSizer b;
    EXPECT_TRUE(b.failed("57014"));
    EXPECT_EQ(b.size(), 25);
    EXPECT_TRUE(b.failed("57014"));
    EXPECT_EQ(b.size(), 12);
    b.succeeded();  // resets the run of failures, keeps the size
    EXPECT_EQ(b.size(), 12);
    EXPECT_TRUE(b.failed("57014"));
    EXPECT_TRUE(b.failed("500"));  // other failures count but do not halve
    EXPECT_EQ(b.size(), 6);
    EXPECT_TRUE(b.failed("57014"));
    EXPECT_FALSE(b.failed("57014"));
    EXPECT_TRUE(b.gaveUp());

    // Started at 200 with a second argument of 1, the size after one timeout is 1, not the 100 a
    // plain halving would give.
    BatchSizer one(200, 1);
    one.failed("57014");
    EXPECT_EQ(one.size(), 1);
}

}  // namespace
}  // namespace corvanta::data
