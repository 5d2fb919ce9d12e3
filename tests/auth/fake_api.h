// A table-driven stand-in for the backend calls of sign-in.
#pragma once

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "auth/auth_api.h"

namespace corvanta::web::auth::testing {

struct FakeApi : AuthApi {
    // Answers; an Error makes the call fail.
    std::optional<Error> tenantError;
    // rpc answers this for every name except "mfa_status", so an empty array makes the workspace
    // unknown.
    Json tenant = Json::array({{{"id", "t-1"}, {"slug", "demo"}, {"name", "Demo"}}});
    // Answered by selectOne for queries starting with "auth_user_id="; nullopt means no row, and
    // byIdError takes precedence.
    std::optional<Json> byId;
    std::optional<Error> byIdError;
    // Answered for every other query, whatever it asks for.
    std::optional<Json> byEmail;
    std::optional<Error> linkError;
    // Returned by rpc("mfa_status"); the default passes the check with nothing enrolled or
    // required.
    Json mfa = {{"enrolled", false}, {"ok", true}, {"required", false}, {"aal", "aal1"}};
    // Blocks get_tenant_public until released (a backend that does not answer).
    bool hold = false;

    // m guards released, mfaCalls, tokensChecked and updates; cv is shared by waitForChecks and a
    // held rpc, and both release and each recorded token notify it.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int mfaCalls = 0;
    std::vector<std::string> tokensChecked;
    std::vector<Json> updates;

    // released is never reset, so after this no later rpc blocks even with hold set.
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    bool waitForChecks(size_t n) {
        std::unique_lock lock(m);
        // False if fewer than n tokens were recorded within 30 seconds, so a test can fail instead
        // of hanging.
        return cv.wait_for(lock, std::chrono::seconds(30),
                           [&] { return tokensChecked.size() >= n; });
    }

    // Password sign-in, code verification and refresh always fail with 500; session tests pass
    // sessions in directly.
    Result<StoredSession> signInWithPassword(const std::string&, const std::string&) override {
        return Error{"x", "x", 500};
    }
    Result<StoredSession> verifyEmailCode(const std::string&, const std::string&) override {
        return Error{"x", "x", 500};
    }
    Result<StoredSession> refresh(const std::string&) override { return Error{"x", "x", 500}; }
    // A user without factors; updateUser, signOut and requestLoginLink succeed with no effect.
    Result<Json> user(const std::string&) override { return Json{{"factors", Json::array()}}; }
    Result<Json> updateUser(const std::string&, const Json&) override { return Json::object(); }
    Status signOut(const std::string&, const std::string&) override { return {}; }
    Status requestLoginLink(const std::string&, const Json&) override { return {}; }
    Result<Json> rpc(const std::string& token, const std::string& name, const Json&) override {
        // mfa_status is counted but records no token and never blocks; every other name is taken
        // as the tenant lookup.
        if (name == "mfa_status") {
            std::lock_guard lock(m);
            ++mfaCalls;
            return mfa;
        }
        {
            std::unique_lock lock(m);
            // The token is recorded and waiters woken before blocking, so a test sees the call
            // start while it is held; wait unlocks m meanwhile.
            tokensChecked.push_back(token);
            cv.notify_all();
            if (hold) cv.wait(lock, [&] { return released; });
        }
        // Checked after the hold, so a released call can still fail.
        if (tenantError) return *tenantError;
        return tenant;
    }
    Result<std::optional<Json>> selectOne(const std::string&, const std::string&,
                                          const std::string& query) override {
        if (query.rfind("auth_user_id=", 0) == 0) {
            if (byIdError) return *byIdError;
            return byId;
        }
        return byEmail;
    }
    Result<Json> update(const std::string&, const std::string&, const std::string& query,
                        const Json& fields) override {
        std::lock_guard lock(m);
        // Every update is recorded, including one then refused by linkError; success is an empty
        // array.
        updates.push_back({{"query", query}, {"fields", fields}});
        if (linkError) return *linkError;
        return Json::array();
    }
};

// User "u-1" matches memberRow; the e-mail has spaces and capitals so tests can tell whether it
// was normalized.
inline StoredSession session(const std::string& token = "tok-1") {
    StoredSession s;
    s.accessToken = token;
    s.refreshToken = "r";
    s.expiresAt = 4102444800;
    s.userId = "u-1";
    s.email = " Anna@Example.com ";
    return s;
}

inline Json memberRow(const std::string& role, bool active = true, Json invited = Json::array()) {
    return {{"id", "m-1"},
            {"auth_user_id", "u-1"},
            {"tenant_id", "t-1"},
            {"email", "anna@example.com"},
            {"full_name", "Anna"},
            {"role", role},
            {"active", active},
            {"invited_instrument_ids", invited},
            {"owned_instrument_ids", Json::array()},
            {"permissions", Json::object()}};
}

}  // namespace corvanta::web::auth::testing
