// The sign-in state of one window and the session check that turns a backend session into a
// signed-in member: generations, serialised runs, member lookup and linking, second-factor
// status and the problems the route table reads. Pure logic over AuthApi; no HTML.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/sign_in_state.h"
#include "auth/auth_api.h"

namespace corvanta::web::auth {

struct AuthUser {
    std::string id;  // member id
    std::string authUserId;
    std::string email;
    std::string fullName;
    std::string role;  // as stored ("admin" counts as Admin)
    std::string linkedContactId;
    std::vector<std::string> ownedInstrumentIds;
    std::vector<std::string> invitedInstrumentIds;
    std::string tenantId;
    std::string tenantSlug;
    std::optional<std::string> avatarUrl;
    std::map<std::string, bool> permissions;
    bool offline = false;

    bool can(std::string_view permission) const;
    bool dealer() const;  // Admin, admin or Staff
    SignedInUser toSignedInUser() const;
    // A member row of zelto_users as the user of `slug`.
    static AuthUser fromMemberRow(const Json& row, const std::string& slug);
};

// `can` of the sign-in state: while the first check runs and no user is known the role reads
// as Staff (dealer pages do not flash a refusal).
bool can(const std::optional<AuthUser>& user, bool loading, std::string_view permission);

struct AuthProblem {
    std::string type;     // mfa_required, mfa_enroll_required, access_pending, load_failed,
                          // auth_required, unknown
    std::string message;  // "Session expired", "Timed out", the error's message, …
    std::string reason;   // "expired", "offline" or ""
};

struct MfaStatus {
    bool enrolled = false;
    bool ok = true;
    bool required = false;
    std::string requiredFrom;
    std::string aal = "aal1";
};
// The procedure's answer, or nullopt when it is not a status.
std::optional<MfaStatus> parseMfaStatus(const Json& answer);
// From the session's assurance levels when the procedure failed.
MfaStatus mfaFromLevels(const std::string& currentAal, const std::string& nextAal);

struct AuthState {
    std::optional<AuthUser> user;
    bool isAuthenticated = false;
    bool isLoadingAuth = true;
    bool authChecked = false;
    std::optional<AuthProblem> authError;
    bool recoveryMode = false;
    std::optional<MfaStatus> mfaStatus;
    std::string pendingEmail;
    bool isOfflineSession = false;
};

// Seams for what other parts own (outbox, offline copy, caches, vault). Unset ones do nothing.
struct CheckHooks {
    bool offlineCopyOn = false;
    std::function<void(const std::string& authUserId)> setOutboxOwner;
    std::function<void()> clearOutboxOwner;
    std::function<void()> forgetOutboxServerValues;
    std::function<void()> clearCaches;  // query cache and offline copy
    std::function<void(const AuthUser&, const std::string& aal)> writeOfflineIdentity;
    std::function<void()> removeOfflineIdentity;
    // The offline session (desktop with the offline copy): true when it was taken.
    std::function<bool()> tryOfflineSession;
};

// Sorts an error of a backend call: "offline", "server" (transient) or "" (other).
std::string transientKind(const Error& e);

class SessionChecker {
  public:
    SessionChecker(AuthApi& api, std::string slug, CheckHooks hooks = {});

    // Runs the session check for `session`. While a run is under way the session is queued
    // (the newest replaces older ones) and this call returns at once; a session with the access
    // token of the running one is skipped unless `force`.
    void submit(const StoredSession& session, bool force = false);
    AuthState state() const;
    // No session at all: end it (signed out, no problem) unless a user was signed in.
    void noSession();
    // The session ended (signed out, expired, refresh refused).
    void endSession(bool signOutUnderWay);
    // The 12-second gate fired while the first check had not finished.
    void openGate();
    void setRecoveryMode(bool on);
    void patchUser(const Json& fields);
    bool running() const;
    long long generation() const;

  private:
    void run(const StoredSession& s, long long gen);
    bool stale(long long gen) const;
    std::optional<MfaStatus> readMfa(const StoredSession& s);
    void call(const std::function<void()>& f) const {
        if (f) f();
    }

    AuthApi& api_;
    std::string slug_;
    CheckHooks hooks_;
    mutable std::mutex m_;
    AuthState st_;
    long long generation_ = 0;
    bool running_ = false;
    std::string runningToken_;
    std::optional<std::pair<StoredSession, bool>> queued_;
    std::string cachesAccount_;
};

// The 12-second gate: `due` once 12 000 ms passed since `start` by the injected clock.
struct Gate {
    static constexpr long long kLimitMs = 12000;
    long long startMs = 0;
    bool due(long long nowMs) const { return nowMs - startMs >= kLimitMs; }
};

}  // namespace corvanta::web::auth
