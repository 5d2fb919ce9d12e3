// The current workspace's id and record for every page: read once per page load (here: per
// window until reset), shared by callers that arrive while a request runs, forgotten when a
// request fails, and announced to the interface when updated (event corvo-tenant-updated).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_api.h"

namespace corvanta::web::auth {

class TenantAccess {
  public:
    using TokenSource = std::function<std::string()>;  // the current access token, or ""
    using Listener = std::function<void(const Json& row)>;

    TenantAccess(AuthApi& api, std::string slug, TokenSource token);
    ~TenantAccess();

    // get_tenant_public(p_slug); no row or an error: "Tenant not found: <slug>".
    Result<std::string> tenantId();
    // tenants where slug = current slug; else get_tenant_for_contract(p_slug).
    Result<Json> readTenantRecord();
    // Writes the fields, keeps the returned row and announces it to the listeners.
    Result<Json> updateTenantRecord(const Json& fields);

    // Listeners of corvo-tenant-updated (pages and helpers that show tenant settings).
    void onTenantUpdated(Listener listener);
    // Forgets the id, the record and pending requests (after a second factor, at sign-out).
    void reset();

  private:
    Error notFound() const { return Error{"tenant-not-found", "Tenant not found: " + slug_, 404}; }

    AuthApi& api_;
    std::string slug_;
    TokenSource token_;
    struct State;
    std::unique_ptr<State> st_;
};

// The HX-Trigger header value that raises corvo-tenant-updated in the page with the row.
std::string tenantUpdatedTrigger(const Json& row);

}  // namespace corvanta::web::auth
