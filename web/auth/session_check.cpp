/*
 * Turns backend answers into member and second-factor data and runs the session check that fills
 * one window's AuthState. A caller of submit runs the check itself, and calls that arrive
 * meanwhile only queue a session. Each run carries a generation number and re-reads it after every
 * backend call, so a newer run, noSession, endSession or openGate makes it drop its results. A run
 * reads the second-factor status, resolves the tenant by slug, then finds the member by account id
 * or, failing that, by e-mail and links that row. All state writes happen under m_, while the
 * hooks are called after the lock is released.
 */
#include "auth/session_check.h"

#include <nlohmann/json.hpp>

#include "corvanta/http.h"
#include "corvanta/log.h"

namespace corvanta::web::auth {
namespace {

// A missing key, null or any non-string value all read as "", so callers test emptiness rather
// than presence.
std::string textOf(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Non-string elements are skipped, and a missing or non-array value gives an empty list.
std::vector<std::string> listOf(const Json& row, const char* key) {
    std::vector<std::string> out;
    auto it = row.find(key);
    if (it != row.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// An all-whitespace string gives ""; "  a@b \n" gives "a@b".
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// An ilike pattern that matches exactly `text`, case-insensitively.
std::string exactIlike(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\' || ch == '*') out += '\\';
        out += ch;
    }
    return out;
}

}  // namespace

// Unlike can, which limits Staff by the permissions map, this counts Staff the same as Admin.
bool AuthUser::dealer() const {
    return role == "Admin" || role == "admin" || role == "Staff";
}

// A Staff member is refused only where the map holds an explicit false, so an absent key grants.
// With {"invoices": false}, can("invoices") is false and can("reports") is true. Any role besides
// Admin, admin and Staff gets nothing.
bool AuthUser::can(std::string_view permission) const {
    if (role == "Admin" || role == "admin") return true;
    if (role != "Staff") return false;
    auto it = permissions.find(std::string(permission));
    return it == permissions.end() || it->second;
}

bool can(const std::optional<AuthUser>& user, bool loading, std::string_view permission) {
    if (!user) {
        if (!loading) return false;
        AuthUser staff;
        staff.role = "Staff";
        return staff.can(permission);
    }
    return user->can(permission);
}

// The stored role text is kept in roleText and parsed into role; avatarUrl and offline are not
// carried over.
SignedInUser AuthUser::toSignedInUser() const {
    SignedInUser u;
    u.id = id;
    u.authUserId = authUserId;
    u.email = email;
    u.fullName = fullName;
    u.roleText = role;
    u.role = roleFromText(role);
    u.invitedInstrumentIds = invitedInstrumentIds;
    u.ownedInstrumentIds = ownedInstrumentIds;
    u.permissions = permissions;
    u.linkedContactId = linkedContactId;
    u.tenantId = tenantId;
    u.tenantSlug = tenantSlug;
    return u;
}

// Missing columns become empty strings, avatar_url is set only when non-empty, and only boolean
// permission values are kept.
AuthUser AuthUser::fromMemberRow(const Json& row, const std::string& slug) {
    AuthUser u;
    u.id = textOf(row, "id");
    u.authUserId = textOf(row, "auth_user_id");
    u.email = textOf(row, "email");
    u.fullName = textOf(row, "full_name");
    u.role = textOf(row, "role");
    u.linkedContactId = textOf(row, "linked_contact_id");
    u.ownedInstrumentIds = listOf(row, "owned_instrument_ids");
    u.invitedInstrumentIds = listOf(row, "invited_instrument_ids");
    u.tenantId = textOf(row, "tenant_id");
    u.tenantSlug = slug;
    if (auto a = textOf(row, "avatar_url"); !a.empty()) u.avatarUrl = a;
    auto p = row.find("permissions");
    if (p != row.end() && p->is_object())
        for (auto it = p->begin(); it != p->end(); ++it)
            if (it.value().is_boolean()) u.permissions[it.key()] = it.value().get<bool>();
    return u;
}

// An array answer uses its first element; an empty array or an object without "enrolled" gives
// nullopt, which sends readMfa to its fallback. An absent "ok" counts as true and an absent or
// empty "aal" as aal1.
std::optional<MfaStatus> parseMfaStatus(const Json& a) {
    const Json* o = &a;
    if (a.is_array()) {
        if (a.empty()) return std::nullopt;
        o = &a[0];
    }
    if (!o->is_object() || !o->contains("enrolled")) return std::nullopt;
    MfaStatus s;
    s.enrolled = o->value("enrolled", false);
    s.ok = o->value("ok", true);
    s.required = o->value("required", false);
    s.requiredFrom = textOf(*o, "required_from");
    s.aal = textOf(*o, "aal").empty() ? "aal1" : textOf(*o, "aal");
    return s;
}

// aal1 with next aal2 gives enrolled and not ok, so a code is needed; aal2 with aal2 gives ok;
// aal1 with aal1 gives not enrolled and ok. required stays false here.
MfaStatus mfaFromLevels(const std::string& current, const std::string& next) {
    MfaStatus s;
    s.aal = current;
    s.enrolled = next == "aal2";
    s.ok = !(current == "aal1" && next == "aal2");
    return s;
}

// Error codes are tested before HTTP status, and status 0 counts as server. Example: 503 gives
// "server", 404 gives "".
std::string transientKind(const Error& e) {
    if (e.code == "network" || e.code == "timeout" || e.code == "cancelled") return "offline";
    if (e.status >= 500 || e.status == 408 || e.status == 429 || e.status == 0) return "server";
    return "";
}

SessionChecker::SessionChecker(AuthApi& api, std::string slug, CheckHooks hooks)
    : api_(api), slug_(std::move(slug)), hooks_(std::move(hooks)) {}

AuthState SessionChecker::state() const {
    std::lock_guard lock(m_);
    return st_;
}

bool SessionChecker::running() const {
    std::lock_guard lock(m_);
    return running_;
}

long long SessionChecker::generation() const {
    std::lock_guard lock(m_);
    return generation_;
}

bool SessionChecker::stale(long long gen) const {
    std::lock_guard lock(m_);
    return gen != generation_;
}

void SessionChecker::submit(const StoredSession& session, bool force) {
    StoredSession next = session;
    {
        std::lock_guard lock(m_);
        if (running_) {
            // The same token while running and not forced is dropped, so repeated submits of one
            // session cost nothing.
            if (session.accessToken == runningToken_ && !force) return;
            // Only one session waits; a later submit replaces it, force flag included.
            queued_ = std::make_pair(session, force);
            return;
        }
        running_ = true;
    }
    // The first caller drains the queue in its own loop, so runs never overlap.
    for (;;) {
        long long gen;
        {
            std::lock_guard lock(m_);
            // The new number makes every earlier run's pending writes stale.
            gen = ++generation_;
            runningToken_ = next.accessToken;
        }
        run(next, gen);
        std::lock_guard lock(m_);
        if (!queued_) {
            running_ = false;
            runningToken_.clear();
            return;
        }
        next = queued_->first;
        queued_.reset();
    }
}

std::optional<MfaStatus> SessionChecker::readMfa(const StoredSession& s) {
    // The procedure's answer wins; the user fallback runs when the call fails or its answer is not
    // a status.
    auto r = api_.rpc(s.accessToken, "mfa_status", Json::object());
    if (r)
        if (auto m = parseMfaStatus(*r)) return m;
    // The assurance levels: the token's level now, and aal2 as the next one when the account
    // has a verified factor.
    auto u = api_.user(s.accessToken);
    // Both sources failing gives nullopt, which the later steps treat as an unknown status.
    if (!u) return std::nullopt;
    std::string next = "aal1";
    if (u->contains("factors") && (*u)["factors"].is_array())
        for (const auto& f : (*u)["factors"])
            if (f.is_object() && f.value("status", "") == "verified") next = "aal2";
    return mfaFromLevels(s.aal.empty() ? "aal1" : s.aal, next);
}

void SessionChecker::run(const StoredSession& s, long long gen) {
    // 1. Loading unless a check already completed.
    {
        std::lock_guard lock(m_);
        if (gen != generation_) return;
        // authChecked is never reset here, so a re-check after the first completed check does not
        // show loading again.
        if (!st_.authChecked) st_.isLoadingAuth = true;
    }
    auto finish = [&] {
        std::lock_guard lock(m_);
        if (gen != generation_) return;
        st_.isLoadingAuth = false;
        st_.authChecked = true;
    };
    // Clears the signed-in user and stores the problem with the status, then empties the outbox
    // owner, caches and offline identity.
    auto mfaProblem = [&](const std::string& type, const std::string& message,
                          const std::optional<MfaStatus>& m) {
        {
            std::lock_guard lock(m_);
            if (gen != generation_) return;
            st_.user.reset();
            st_.isAuthenticated = false;
            st_.authError = AuthProblem{type, message, ""};
            st_.mfaStatus = m;
        }
        call(hooks_.clearOutboxOwner);
        call(hooks_.clearCaches);
        call(hooks_.removeOfflineIdentity);
    };

    // 2. The second-factor status.
    std::optional<MfaStatus> mfa = readMfa(s);
    if (stale(gen)) return;
    // 3. A required second factor stops here.
    if (mfa && mfa->enrolled && !mfa->ok) {
        mfaProblem("mfa_required", "Two-factor code required", mfa);
        return finish();
    }
    // Policy requires a second factor that the account has not set up.
    if (mfa && mfa->required && !mfa->enrolled && !mfa->ok) {
        mfaProblem("mfa_enroll_required", "Two-factor setup required", mfa);
        return finish();
    }
    // 4. Another account than the caches belong to.
    if (cachesAccount_ != s.userId) {
        if (!cachesAccount_.empty()) call(hooks_.clearCaches);
        cachesAccount_ = s.userId;
    }

    // 5. The member record.
    std::optional<Error> failure;
    std::optional<Json> member;
    // Transient errors always count as a failure; other errors do so only with the offline copy
    // on, otherwise the lookup reads as no row and ends in access_pending.
    auto tolerate = [&](const Error& e) {
        // Without the offline copy, a backend error that is not transient counts as no row.
        if (!transientKind(e).empty() || hooks_.offlineCopyOn) failure = e;
    };
    std::string tenantId;
    {
        auto t = api_.rpc(s.accessToken, "get_tenant_public", Json{{"p_slug", slug_}});
        if (!t)
            tolerate(t.error());
        else {
            const Json& a = *t;
            // An empty array or a non-object answer leaves tenantId empty, which skips the member
            // lookup.
            const Json* row = a.is_array() ? (a.empty() ? nullptr : &a[0]) : &a;
            if (row && row->is_object()) tenantId = textOf(*row, "id");
        }
    }
    if (stale(gen)) return;
    if (!failure && !tenantId.empty()) {
        auto byId = api_.selectOne(s.accessToken, "zelto_users",
                                   "auth_user_id=eq." + http::percentEncode(s.userId) +
                                       "&tenant_id=eq." + http::percentEncode(tenantId));
        if (!byId)
            tolerate(byId.error());
        else if (*byId)
            member = **byId;
        // Tried only when the id lookup found nothing without error and the session has a
        // non-blank e-mail.
        if (!failure && !member && !trim(s.email).empty()) {
            auto byEmail =
                api_.selectOne(s.accessToken, "zelto_users",
                               "email=ilike." + http::percentEncode(exactIlike(trim(s.email))) +
                                   "&tenant_id=eq." + http::percentEncode(tenantId));
            if (!byEmail)
                tolerate(byEmail.error());
            else if (*byEmail) {
                member = **byEmail;
                // Link the row to this account; the backend allows it only for an unlinked
                // row with this account's e-mail.
                auto linked = api_.update(s.accessToken, "zelto_users",
                                          "id=eq." + http::percentEncode(textOf(*member, "id")),
                                          Json{{"auth_user_id", s.userId}});
                // When the link fails and no failure was recorded, the row found by e-mail is
                // dropped instead of used unlinked.
                if (!linked) {
                    logFailure("member link", linked.error());
                    tolerate(linked.error());
                    if (!failure) member.reset();
                } else {
                    (*member)["auth_user_id"] = s.userId;
                    if (stale(gen)) return;
                    // After a successful link the status is read again, and only the
                    // enrol-required case stops the run here.
                    mfa = readMfa(s);
                    if (stale(gen)) return;
                    if (mfa && mfa->required && !mfa->enrolled && !mfa->ok) {
                        mfaProblem("mfa_enroll_required", "Two-factor setup required", mfa);
                        return finish();
                    }
                }
            }
        }
    }
    if (stale(gen)) return;

    // 8. Errors while loading.
    if (failure) {
        // Order matters: an offline session taken first wins, then a signed-in user is kept when
        // the offline copy is on; otherwise a transient error marks load_failed only when nobody
        // was signed in, and any other error marks unknown.
        std::string kind = transientKind(*failure);
        bool signedIn;
        {
            std::lock_guard lock(m_);
            signedIn = st_.user.has_value();
        }
        if (hooks_.offlineCopyOn && kind == "offline" && hooks_.tryOfflineSession &&
            hooks_.tryOfflineSession()) {
            return finish();
        }
        if (hooks_.offlineCopyOn && signedIn) {
            logFailure("handleSession: server error, keeping the session", *failure);
            return finish();
        }
        std::lock_guard lock(m_);
        if (gen != generation_) return;
        if (!kind.empty()) {
            if (!signedIn) st_.authError = AuthProblem{"load_failed", failure->message, ""};
        } else {
            logFailure("handleSession error", *failure);
            st_.authError = AuthProblem{"unknown", failure->message, ""};
        }
        st_.isLoadingAuth = false;
        st_.authChecked = true;
        return;
    }

    // Only an explicit boolean false deactivates; a missing or non-boolean "active" counts as
    // active.
    bool active = member && (!member->contains("active") || !(*member)["active"].is_boolean() ||
                             (*member)["active"].get<bool>());
    if (member && active) {
        // 6. Signed in.
        AuthUser u = AuthUser::fromMemberRow(*member, slug_);
        // A row matched by e-mail may lack the account id, so the session's one is used.
        if (u.authUserId.empty()) u.authUserId = s.userId;
        {
            std::lock_guard lock(m_);
            if (gen != generation_) return;
            st_.user = u;
            st_.isAuthenticated = true;
            st_.authError.reset();
            st_.pendingEmail.clear();
            st_.mfaStatus = mfa;
            st_.isOfflineSession = false;
        }
        // Only dealer roles get an offline identity, at aal2 when enrolled; other members have any
        // earlier one removed.
        if (u.dealer()) {
            if (hooks_.writeOfflineIdentity)
                hooks_.writeOfflineIdentity(u, mfa && mfa->enrolled ? "aal2" : "aal1");
        } else {
            call(hooks_.removeOfflineIdentity);
        }
        if (hooks_.setOutboxOwner) hooks_.setOutboxOwner(s.userId);
        return finish();
    }

    // 7. No membership (or deactivated).
    {
        std::lock_guard lock(m_);
        if (gen != generation_) return;
        // With no readable status and a user already signed in, the user is kept instead of being
        // demoted to access_pending.
        if (!mfa && st_.user) {
            st_.isLoadingAuth = false;
            st_.authChecked = true;
            return;
        }
        st_.user.reset();
        st_.isAuthenticated = false;
        st_.authError = AuthProblem{"access_pending", "Access pending", ""};
        st_.pendingEmail = s.email;
        st_.mfaStatus = mfa;
    }
    call(hooks_.clearOutboxOwner);
    call(hooks_.removeOfflineIdentity);
    call(hooks_.clearCaches);
    call(hooks_.forgetOutboxServerValues);
    finish();
}

// The generation bump makes a running check drop its results; the expired problem is set only when
// a user was signed in.
void SessionChecker::noSession() {
    std::lock_guard lock(m_);
    ++generation_;
    queued_.reset();
    bool hadUser = st_.user.has_value();
    st_.user.reset();
    st_.isAuthenticated = false;
    st_.isLoadingAuth = false;
    st_.authChecked = true;
    if (hadUser) st_.authError = AuthProblem{"auth_required", "Session expired", "expired"};
}

// Reason "expired" is given only when a user was signed in and no sign-out is under way. Clearing
// cachesAccount_ keeps the next account's first run from clearing the caches again.
void SessionChecker::endSession(bool signOutUnderWay) {
    {
        std::lock_guard lock(m_);
        ++generation_;
        queued_.reset();
        bool hadUser = st_.user.has_value();
        st_.user.reset();
        st_.isAuthenticated = false;
        st_.isOfflineSession = false;
        st_.isLoadingAuth = false;
        st_.authChecked = true;
        st_.pendingEmail.clear();
        st_.authError = AuthProblem{"auth_required", "Session expired",
                                    hadUser && !signOutUnderWay ? "expired" : ""};
        cachesAccount_.clear();
    }
    call(hooks_.clearCaches);
    call(hooks_.removeOfflineIdentity);
}

// When the offline session is taken the state is left to it; otherwise the gate ends loading and
// keeps any earlier problem, adding "Timed out" only when there is none.
void SessionChecker::openGate() {
    logFailure("auth gate", "auth did not resolve within 12s \u2014 opening the gate");
    if (hooks_.offlineCopyOn && hooks_.tryOfflineSession && hooks_.tryOfflineSession()) return;
    std::lock_guard lock(m_);
    ++generation_;  // the run still under way no longer touches the state
    queued_.reset();
    st_.isLoadingAuth = false;
    st_.authChecked = true;
    if (!st_.authError) st_.authError = AuthProblem{"auth_required", "Timed out", ""};
}

// Turning the mode off changes nothing but the flag.
void SessionChecker::setRecoveryMode(bool on) {
    std::lock_guard lock(m_);
    st_.recoveryMode = on;
    if (on) {
        st_.isLoadingAuth = false;
        st_.authError = AuthProblem{"auth_required", "", ""};
    }
}

// Does nothing without a signed-in user; only the keys full_name and avatarUrl are read, each only
// when it is a string.
void SessionChecker::patchUser(const Json& fields) {
    std::lock_guard lock(m_);
    if (!st_.user || !fields.is_object()) return;
    if (fields.contains("full_name") && fields["full_name"].is_string())
        st_.user->fullName = fields["full_name"];
    if (fields.contains("avatarUrl") && fields["avatarUrl"].is_string())
        st_.user->avatarUrl = fields["avatarUrl"].get<std::string>();
}

}  // namespace corvanta::web::auth
