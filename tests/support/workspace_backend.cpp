/*
 * Brings up the backend for WorkspaceBackend and builds entity clients on it: start runs the
 * operator commands before serving, then fills the public fields that client reads.
 */
#include "workspace_backend.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "data/backend_client.h"

namespace corvanta::test {

bool WorkspaceBackend::start() {
    auto tenant = process_.createTenant("shop", "Shop");
    if (!tenant) return false;
    // The tenant id is the text after the last space of the command's answer; with no space, npos
    // + 1 is 0 and the whole answer is kept.
    tenantId = tenant->substr(tenant->find_last_of(' ') + 1);
    if (!process_.createUser("shop", "admin@shop.example", "Admin", password)) return false;
    auto t = process_.token("admin@shop.example");
    if (!t || !process_.start()) return false;
    token = *t;
    apikey = process_.apikey();
    url = process_.baseUrl();
    return true;
}

data::EntityClient WorkspaceBackend::client(std::string_view entity,
                                            data::Transport transport) const {
    data::BackendOptions o;
    o.baseUrl = url;
    o.apikey = apikey;
    std::string t = token;
    // The lambda holds its own copy of the token, so a later change of the token field does not
    // reach clients already made.
    o.token = [t] { return t; };
    o.transport = std::move(transport);
    data::EntityScope scope;
    scope.tenantId = tenantId;
    auto c =
        data::EntityClient::forEntity(data::BackendClient::create(std::move(o)), entity, scope);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
}

}  // namespace corvanta::test
