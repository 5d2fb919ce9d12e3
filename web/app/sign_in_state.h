// The sign-in state the route table reads. The sign-in module fills it; until a provider
// is installed every session reads as signed out.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web {

class Session;

enum class Role { Admin, Staff, Owner, Client, Other };

// The user record's role as the routes see it ("admin" counts as Admin).
Role roleFromText(std::string_view text);

struct SignedInUser {
    std::string id;
    std::string authUserId;
    std::string email;
    std::string fullName;
    std::string roleText;  // as stored
    Role role = Role::Other;
    std::string linkedContactId;
    std::string tenantId;    // the workspace's id (tenant_id of the member row)
    std::string tenantSlug;  // the workspace's slug
    std::vector<std::string> invitedInstrumentIds;
    std::vector<std::string> ownedInstrumentIds;
    std::map<std::string, bool> permissions;  // explicit settings; absent = default

    // Admin has every permission, Staff every one not set to false, everybody else none.
    bool can(std::string_view permission) const;
    // A member of the dealer's team (Admin or Staff): who the dealer pages are for.
    bool isDealer() const { return role == Role::Admin || role == Role::Staff; }
    // The id of the sign-in account (the backend's auth user), else the member row's id.
    const std::string& accountId() const { return authUserId.empty() ? id : authUserId; }
};

enum class SignInProblem {
    None,
    UserNotRegistered,
    AccessPending,
    LoadFailed,
    MfaRequired,
    MfaEnrollRequired,
    Other,
};

SignInProblem problemFromText(std::string_view text);  // "user_not_registered", …

struct SignInState {
    enum class Phase { Loading, SignedOut, Problem, SignedIn };
    Phase phase = Phase::SignedOut;
    SignInProblem problem = SignInProblem::None;
    std::optional<SignedInUser> user;  // set when signed in (and for some problems)

    static SignInState loading() { return {Phase::Loading, SignInProblem::None, std::nullopt}; }
    static SignInState signedOut() { return {}; }
    static SignInState withProblem(SignInProblem p, std::optional<SignedInUser> u = {}) {
        return {Phase::Problem, p, std::move(u)};
    }
    static SignInState signedIn(SignedInUser u) {
        return {Phase::SignedIn, SignInProblem::None, std::move(u)};
    }
};

// Filled by the sign-in module. Calls may block on the backend; they run per request.
// Providers are made shared: work of their own, or the outbox's sender, holds them by weak or
// shared reference.
class SignInStateProvider : public std::enable_shared_from_this<SignInStateProvider> {
  public:
    virtual ~SignInStateProvider() = default;
    // The state of this session (one window or one browser).
    virtual SignInState state(Session& session) = 0;
    // Runs the account check again (the load-failed page's retry); one at a time per session.
    virtual SignInState recheck(Session& session) { return state(session); }
    // Ends the session's sign-in (scope "local").
    virtual Status signOut(Session& session) = 0;
    // The session's current access token for backend calls (refreshed when it is about to
    // expire), or "" when signed out.
    virtual std::string accessToken(Session& /*session*/) { return {}; }
    // The current workspace's id (get_tenant_public of its slug), read once per window.
    virtual Result<std::string> tenantId(Session& /*session*/) {
        return Error{"tenant-not-found", "No workspace is chosen", 404};
    }
    // The signed-in account as the backend holds it ({id, email, user_metadata, …}), read
    // fresh. Without sign-in: an error with code "auth-required".
    virtual Result<Json> account(Session& session);
    // Merges top-level fields into the account's profile data (a null value removes one).
    virtual Status updateAccountData(Session& session, const Json& fields);
    // The current workspace's record (its `tenants` row).
    virtual Result<Json> tenantRecord(Session& session);
    // Writes fields of that row (admins); answers the row as written, which the window's
    // record then holds.
    virtual Result<Json> updateTenantRecord(Session& session, const Json& fields);
};

// The provider used until sign-in exists: nobody is signed in, sign-out has nothing to do.
std::shared_ptr<SignInStateProvider> signedOutProvider();

}  // namespace corvanta::web
