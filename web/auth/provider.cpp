/*
 * Keeps one sign-in Window per session, holding its slug, a secret store for the stored session, a
 * SessionChecker and a TenantAccess, all created on first use by window(). freshSession reads the
 * stored session under a file lock and refreshes it when less than a minute remains; the
 * background check, the token getter and the account calls all go through it. state() starts the
 * first check, waits briefly for it, opens the wait gate when due and maps the checker's AuthState
 * to a SignInState. adopt stores a new session and submits it, and logout signs out on the backend
 * and drops the local copy unless the call failed on the connection.
 */
#include "auth/provider.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/workspace.h"
#include "auth/sign_in_logic.h"
#include "corvanta/config.h"
#include "corvanta/log.h"
#include "corvanta/time.h"

namespace corvanta::web::auth {
namespace {

constexpr long long kFocusRecheckMs = 60000;

}  // namespace

// With no clock given, wall time in milliseconds is used. A device storage that fails to open is
// logged and left empty, and every use of device_ here checks for it.
AuthProvider::AuthProvider(const AppSettings& settings, std::shared_ptr<AuthApi> api, Clock clock)
    : settings_(settings),
      api_(std::move(api)),
      clock_(clock ? std::move(clock) : Clock([] { return toMillis(nowUtc()); })) {
    auto d = DeviceStorage::open(settings_.dataDir.empty() ? corvanta::userDataDir()
                                                           : settings_.dataDir);
    if (d)
        device_ = std::move(*d);
    else
        logFailure("sign-in device storage", d.error());
}

// The configured workspace wins, then the device's stored one after normalising, then the
// development slug. A stored value that normalises to empty is skipped.
std::string AuthProvider::slugFor() const {
    if (settings_.workspace && !settings_.workspace->empty()) return *settings_.workspace;
    if (device_)
        if (auto stored = device_->get(key::workspace)) {
            std::string s = normaliseSlug(*stored, settings_.serviceDomain);
            if (!s.empty()) return s;
        }
    return settings_.devSlug;
}

std::shared_ptr<Window> AuthProvider::window(Session& session) {
    // Each session gets its own Window slot. The lock makes the first-use set-up run once even
    // when requests arrive together.
    auto w = session.slot<Window>("auth.window");
    std::lock_guard lock(w->m);
    if (!w->checker) {
        w->slug = slugFor();
        // The desktop shares one stored session per workspace across windows; a browser keeps
        // its own, like a browser's storage.
        w->store = settings_.desktop ? systemSecretStore()
                                     : std::shared_ptr<SecretStore>(makeMemorySecretStore());
        CheckHooks hooks;
        std::string slug = w->slug;
        DeviceStorage* device = device_.get();
        bool desktop = settings_.desktop;
        // Captures the slug, the desktop flag and a raw device pointer by value. It writes only on
        // desktop, and only when a device storage is open, under a key per slug.
        hooks.writeOfflineIdentity = [device, desktop, slug](const AuthUser& u,
                                                             const std::string& aal) {
            if (!desktop || !device) return;
            auto text = offlineIdentityJson(u, slug, aal, toMillis(nowUtc()));
            if (!text) return;
            if (auto st = device->set("corvo.offline.identity." + slug, *text); !st)
                logFailure("offline identity write", st.error());
        };
        hooks.removeOfflineIdentity = [device, slug] {
            if (device) (void)device->remove("corvo.offline.identity." + slug);
        };
        // The offline copy (and with it the offline session) arrives with the offline copy's
        // own module; until then the hooks stay off.
        hooks.offlineCopyOn = false;
        w->checker = std::make_unique<SessionChecker>(*api_, w->slug, std::move(hooks));
        Window* raw = w.get();
        // The token function reads the stored session straight from the store through a raw Window
        // pointer, without the file lock and without refreshing.
        w->tenant = std::make_unique<TenantAccess>(*api_, w->slug, [raw] {
            auto text = raw->store->get(sessionKey(raw->slug));
            auto s = text ? StoredSession::fromJson(*text) : std::nullopt;
            return s ? s->accessToken : std::string();
        });
    }
    return w;
}

Result<std::optional<StoredSession>> AuthProvider::freshSession(Window& w) {
    // The lock is keyed by the session key, so reading, refreshing and writing one workspace's
    // session never overlap with adopt or removal.
    auto lock =
        FileLock::acquire(settings_.dataDir.empty() ? corvanta::userDataDir() : settings_.dataDir,
                          sessionKey(w.slug));
    if (!lock) return lock.error();
    auto text = w.store->get(sessionKey(w.slug));
    // No stored text means no session: an empty optional, not an error.
    if (!text) return std::optional<StoredSession>();
    auto s = StoredSession::fromJson(*text);
    // Unreadable stored text is deleted and treated as no session.
    if (!s) {
        w.store->remove(sessionKey(w.slug));
        return std::optional<StoredSession>();
    }
    // expiresAt is in seconds and the clock in milliseconds, and a session with more than 60 s
    // left is used as is. Example: expiresAt 1000 with now 900000 leaves 100000 ms, so no refresh
    // happens.
    if (s->expiresAt * 1000 - clock_() > 60000) return s;
    auto next = api_->refresh(s->refreshToken);
    if (!next) {
        // Connection failures and 5xx answers keep the old session for a later try. Any other
        // refusal deletes it and returns the error.
        if (connectionFailure(next.error()) || next.error().status >= 500) return s;  // try later
        w.store->remove(sessionKey(w.slug));
        return next.error();
    }
    // fromAnswer does not read aal, so the stored assurance level is carried over to the refreshed
    // session.
    next->aal = s->aal;
    // A store failure is only logged; the refreshed session is still returned.
    if (auto st = w.store->set(sessionKey(w.slug), next->toJson()); !st)
        logFailure("session store", st.error());
    return std::optional<StoredSession>(*next);
}

void AuthProvider::removeStoredSession(Window& w) {
    auto lock =
        FileLock::acquire(settings_.dataDir.empty() ? corvanta::userDataDir() : settings_.dataDir,
                          sessionKey(w.slug));
    // The stored session is removed even when the lock cannot be taken.
    if (!lock) logFailure("session lock", lock.error());
    w.store->remove(sessionKey(w.slug));
}

void AuthProvider::startCheck(const std::shared_ptr<Window>& w, bool force) {
    // shared_from_this needs the provider to be owned by a shared_ptr. The thread holds both the
    // provider and the Window, so neither is destroyed while the detached check runs.
    auto self = std::static_pointer_cast<AuthProvider>(shared_from_this());
    // lastCheckMs is set before the thread starts, so the focus re-check in state() does not fire
    // again while this check runs.
    w->lastCheckMs = clock_();
    std::thread([self, w, force] {
        auto s = self->freshSession(*w);
        if (!s) {
            // A lock timeout is only logged and leaves the checker as it was. Any other failure
            // ends the session, passing whether a sign-out is under way.
            if (s.error().code == "lock-timeout")
                logFailure("re-check", s.error());
            else
                w->checker->endSession(w->signingOut);
            return;
        }
        if (!*s) {
            w->checker->noSession();
            return;
        }
        w->checker->submit(**s, force);
    }).detach();
}

SignInState AuthProvider::map(const AuthState& st) const {
    // Loading is reported only until the first check has finished.
    if (st.isLoadingAuth && !st.authChecked) return SignInState::loading();
    if (st.authError) {
        const std::string& type = st.authError->type;
        if (type == "mfa_required") return SignInState::withProblem(SignInProblem::MfaRequired);
        if (type == "mfa_enroll_required")
            return SignInState::withProblem(SignInProblem::MfaEnrollRequired);
        if (type == "load_failed") return SignInState::withProblem(SignInProblem::LoadFailed);
        if (type == "access_pending") {
            SignedInUser pending;
            pending.email = st.pendingEmail;
            return SignInState::withProblem(SignInProblem::AccessPending, pending);
        }
        // Any other error type, including an expired session, maps to signed out.
        return SignInState::signedOut();
    }
    if (st.user) return SignInState::signedIn(st.user->toSignedInUser());
    return SignInState::signedOut();
}

SignInState AuthProvider::state(Session& session) {
    auto w = window(session);
    // exchange lets only the first request start the check. That request then polls up to 100
    // times at 20 ms, about 2 s, for the first answer.
    if (!w->started.exchange(true)) {
        w->gate.startMs = clock_();
        startCheck(w, false);
        // A quick backend answers before the first page: no wait view for it.
        for (int i = 0; i < 100; ++i) {
            if (w->checker->state().authChecked) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    AuthState st = w->checker->state();
    // While nothing has been checked yet, the gate opens the wait view once its time is due.
    if (!st.authChecked && w->gate.due(clock_())) {
        w->checker->openGate();
        st = w->checker->state();
    }
    // Coming back to the window after a while (any request stands for focus) re-checks.
    if (st.user && clock_() - w->lastCheckMs >= kFocusRecheckMs && !w->checker->running())
        startCheck(w, false);
    return map(st);
}

// Runs inside the request, unlike startCheck, and forces a check. A freshSession error leaves the
// checker untouched.
SignInState AuthProvider::recheck(Session& session) {
    auto w = window(session);
    auto s = freshSession(*w);
    if (s && *s)
        w->checker->submit(**s, true);
    else if (s)
        w->checker->noSession();
    return map(w->checker->state());
}

SignInState AuthProvider::completeMfa(Session& session) {
    auto w = window(session);
    // Tenant access is reset before the re-check, so tenant data is looked up again.
    w->tenant->reset();
    return recheck(session);
}

SignInState AuthProvider::completeRecovery(Session& session) {
    auto w = window(session);
    // The recovery flag is cleared before the re-check, so the re-check does not see recovery
    // mode.
    w->checker->setRecoveryMode(false);
    return completeMfa(session);
}

std::string AuthProvider::accessToken(Session& session) {
    auto w = window(session);
    // While signing out, no token is handed out and freshSession is not called.
    if (w->signingOut) return {};
    auto s = freshSession(*w);
    if (!s) {
        logFailure("access token", s.error());
        return {};
    }
    // Errors are logged and, like having no session, yield an empty token.
    return *s ? (*s)->accessToken : std::string();
}

Result<std::string> AuthProvider::tenantId(Session& session) {
    return window(session)->tenant->tenantId();
}

Result<Json> AuthProvider::account(Session& session) {
    auto w = window(session);
    auto s = freshSession(*w);
    if (!s) return s.error();
    // No stored session gives a 401 auth-required error rather than an empty answer.
    if (!*s) return Error{"auth-required", "not signed in", 401};
    return api_->user((*s)->accessToken);
}

Status AuthProvider::updateAccountData(Session& session, const Json& fields) {
    auto w = window(session);
    auto s = freshSession(*w);
    if (!s) return s.error();
    if (!*s) return Error{"auth-required", "not signed in", 401};
    // The fields are sent wrapped in a data object.
    auto r = api_->updateUser((*s)->accessToken, Json{{"data", fields}});
    if (!r) return r.error();
    return {};
}

Result<Json> AuthProvider::tenantRecord(Session& session) {
    return window(session)->tenant->readTenantRecord();
}

Result<Json> AuthProvider::updateTenantRecord(Session& session, const Json& fields) {
    return window(session)->tenant->updateTenantRecord(fields);
}

Status AuthProvider::adopt(Session& session, const StoredSession& s) {
    auto w = window(session);
    {
        // The lock is held only for the write and released at the end of the block, before submit.
        auto lock = FileLock::acquire(
            settings_.dataDir.empty() ? corvanta::userDataDir() : settings_.dataDir,
            sessionKey(w->slug));
        if (!lock) return lock.error();
        if (auto st = w->store->set(sessionKey(w->slug), s.toJson()); !st) return st;
    }
    // Marks the window as started so state() starts no second check, and restarts the gate and
    // focus timers.
    w->signingOut = false;
    w->started = true;
    w->gate.startMs = clock_();
    w->lastCheckMs = clock_();
    // force is true, so the new session is checked at once.
    w->checker->submit(s, true);
    return {};
}

Status AuthProvider::logout(Session& session, const std::string& scope, bool forceLocal) {
    auto w = window(session);
    // signingOut is set first so that accessToken hands out no token during the sign-out.
    w->signingOut = true;
    w->tenant->reset();
    std::optional<StoredSession> stored;
    if (auto text = w->store->get(sessionKey(w->slug))) stored = StoredSession::fromJson(*text);
    Status result;
    // Without a readable stored session no backend call is made, and result stays a success.
    if (stored) result = api_->signOut(stored->accessToken, scope);
    // The local session is kept only when the backend call failed on the connection and forceLocal
    // is false. The offline identity is removed in every case.
    bool keep = !result && connectionFailure(result.error()) && !forceLocal;
    if (!keep) removeStoredSession(*w);
    if (device_) (void)device_->remove("corvo.offline.identity." + w->slug);
    w->checker->endSession(true);
    if (!result) logFailure("sign-out", result.error());
    // The backend's result is returned even though the local session may already be gone.
    return result;
}

}  // namespace corvanta::web::auth
