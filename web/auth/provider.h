// The sign-in state of each window behind the route table: the stored session (secret store,
// file lock, refresh), the session check run in the background with the 12-second gate,
// re-checks, and sign-out.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/session.h"
#include "app/sign_in_state.h"
#include "app/storage.h"
#include "auth/auth_api.h"
#include "auth/session_check.h"
#include "auth/session_store.h"
#include "auth/tenant_access.h"

namespace corvanta::web::auth {

struct Window {
    std::mutex m;
    std::string slug;
    std::unique_ptr<SessionChecker> checker;
    std::shared_ptr<SecretStore> store;
    std::atomic<bool> started{false};
    Gate gate;
    std::atomic<long long> lastCheckMs{0};
    std::atomic<bool> signingOut{false};
    std::unique_ptr<TenantAccess> tenant;  // tenantId, readTenantRecord, updateTenantRecord
};

class AuthProvider final : public SignInStateProvider {
  public:
    using Clock = std::function<long long()>;
    AuthProvider(const AppSettings& settings, std::shared_ptr<AuthApi> api, Clock clock = {});

    SignInState state(Session& session) override;
    SignInState recheck(Session& session) override;
    Status signOut(Session& session) override { return logout(session, "global", false); }
    std::string accessToken(Session& session) override;
    Result<std::string> tenantId(Session& session) override;
    Result<Json> account(Session& session) override;
    Status updateAccountData(Session& session, const Json& fields) override;
    Result<Json> tenantRecord(Session& session) override;
    Result<Json> updateTenantRecord(Session& session, const Json& fields) override;

    // checkUserAuth / checkAppState: read the stored session and run the check (forced).
    SignInState checkUserAuth(Session& session) { return recheck(session); }
    // After a second factor was verified (the challenge screen): reset the per-tenant caches
    // and check again. The change feed re-authorises with the new token on its next request.
    SignInState completeMfa(Session& session);
    // The new password is set: recovery mode ends and the check runs as after a second factor.
    SignInState completeRecovery(Session& session);

    // logout(redirect, {scope, forceLocal}); the page decides where to go afterwards.
    Status logout(Session& session, const std::string& scope, bool forceLocal);
    std::shared_ptr<Window> window(Session& session);
    AuthApi& api() { return *api_; }
    const AppSettings& settings() const { return settings_; }
    long long now() const { return clock_(); }

    // Keeps a new session (after password or code) and runs the check at once.
    Status adopt(Session& session, const StoredSession& s);
    // The stored session, refreshed when it expires within a minute (under the file lock).
    Result<std::optional<StoredSession>> freshSession(Window& w);
    void removeStoredSession(Window& w);

  private:
    void startCheck(const std::shared_ptr<Window>& w, bool force);
    SignInState map(const AuthState& st) const;
    std::string slugFor() const;

    AppSettings settings_;
    std::shared_ptr<AuthApi> api_;
    Clock clock_;
    std::unique_ptr<DeviceStorage> device_;
};

}  // namespace corvanta::web::auth
