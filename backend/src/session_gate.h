// Whether the session an access token names still stands: the session is not revoked, its
// account exists, and the workspaces the account is an active member of. Every REST, procedure,
// storage, function and change-feed request passes here (through `resolveCaller`), and so does
// every open change-feed stream at its heartbeat.
//
// Answers are cached by session id, so a burst of requests costs one lookup. The cache is
// forgotten
//   - at once by this process after a commit that ended sessions or changed members
//     (sign-out, a reused refresh token, a write to zelto_users),
//   - by the other processes on PostgreSQL: triggers on auth_sessions and zelto_users send a
//     notice on the change channel in the same transaction ({"sessions": "<account id>"}),
//     which each process's listener hands to `forget`,
//   - after `ttl` in any case, for writers that tell nobody (operator commands on SQLite).
// Ending a membership (member set inactive, removed or unlinked) and removing an account revoke
// the account's sessions in the database itself (triggers), so every writer gets the same rule.
//
//   SessionGate gate(db, std::chrono::seconds(5));
//   if (auto s = gate.admit(caller, nullptr); !s) return errorResponse(s.error());  // 401
//   ... after the commit of a sign-out:
//   gate.forget(userId);
//
// Threads: thread-safe. `admit` may read the database on the calling thread; `forget` never
// blocks on the database and then calls the listeners (the change feed's re-check) on the
// calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/db.h"
#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::backend {

// The PostgreSQL channel of row changes and session notices.
inline constexpr const char* kChangeChannel = "corvanta_changes";

class SessionGate {
  public:
    SessionGate(Database& db, std::chrono::milliseconds ttl) : db_(db), ttl_(ttl) {}

    // For a signed-in caller (userId and sessionId from the token): fills its memberships, or
    // answers 401 PGRST303 when the session has ended. `c` is a connection the request holds
    // already, or null to borrow one on a cache miss. Anonymous callers pass unchanged.
    Status admit(Caller& caller, Connection* c);

    // Forgets what is known of the account's sessions and memberships ("" forgets all), then
    // tells the listeners.
    void forget(const std::string& userId);
    void onForget(std::function<void()> listener);

  private:
    struct Entry {
        std::string userId;
        bool live = false;
        std::vector<Membership> memberships;
        std::chrono::steady_clock::time_point at;
    };
    Result<Entry> load(const std::string& sessionId, Connection* c);

    Database& db_;
    std::chrono::milliseconds ttl_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> bySession_;
    // Bumped by every forget: a lookup that began before one is used but not kept, since it
    // may have read the state before the change was committed.
    unsigned long long generation_ = 0;
    std::vector<std::function<void()>> listeners_;
};

// The notice the triggers send on the change channel, as the listener reads it: the account
// id, or nullopt when the payload is a row change.
std::optional<std::string> sessionNoticeOf(const Json& payload);

// Statements that make ending a membership or removing an account revoke the account's
// sessions, and (PostgreSQL) send the notice of every revocation and member change.
std::string sessionTriggersSql(Dialect d);

}  // namespace corvanta::backend
