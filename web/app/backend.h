// The few backend calls the frame makes before any page (workspace check).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::http {
class Client;
}

namespace corvanta::web {

struct TenantPublic {
    std::string id;
    std::string name;
};

class Backend {
  public:
    Backend(std::string baseUrl, std::string apikey);
    ~Backend();

    // POST /rest/v1/rpc/<name> with a JSON body; the answer's JSON, or the backend's error
    // (code and message from its body; "network" when it could not be reached).
    Result<Json> rpc(const std::string& name, const Json& args) const;

    // get_tenant_public(p_slug): the row, or nullopt when there is no such workspace.
    Result<std::optional<TenantPublic>> tenantPublic(const std::string& slug) const;

    const std::string& baseUrl() const { return baseUrl_; }

  private:
    std::string baseUrl_;
    std::string apikey_;
    std::unique_ptr<http::Client> client_;
};

// Reads a get_tenant_public answer: a row, a one-row list, an empty list or null.
std::optional<TenantPublic> parseTenantPublic(const Json& answer);

}  // namespace corvanta::web
