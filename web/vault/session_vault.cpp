#include "vault/session_vault.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/pages.h"
#include "vault/errors.h"
#include "vault/record_plan.h"

namespace corvanta::web::vault {
namespace {

struct VaultSlot {
    std::mutex m;
    std::string tenantId, userId;
    std::shared_ptr<VaultClient> client;
};

std::shared_ptr<TrustBook> trustFor(const std::string& tenantId, const std::string& userId) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<TrustBook>> books;
    std::lock_guard lock(mutex);
    auto& book = books[tenantId + "|" + userId];
    if (!book) book = std::make_shared<TrustBook>();
    return book;
}

}  // namespace

Result<std::shared_ptr<VaultClient>> sessionVault(PageContext& c) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    if (scope->authUserId.empty()) return vaultError("not-ready");
    auto slot = c.session.slot<VaultSlot>("vault.client");
    std::lock_guard lock(slot->m);
    if (!slot->client || slot->tenantId != scope->tenantId || slot->userId != scope->authUserId) {
        slot->tenantId = scope->tenantId;
        slot->userId = scope->authUserId;
        slot->client =
            std::make_shared<VaultClient>(backendClient(c), scope->tenantId, scope->authUserId,
                                          trustFor(scope->tenantId, scope->authUserId));
    }
    return slot->client;
}

void followVault(PageContext& c, const VaultClient& vault) {
    data::EntityHooks hooks = entityHooks(c.session);
    auto ring = vault.ring();
    VaultState state = vault.state();
    if (ring) {
        hooks.sealer = std::make_shared<RecordSealer>(
            ring,
            std::set<std::string>(state.encryptedTables.begin(), state.encryptedTables.end()));
    } else {
        hooks.sealer.reset();
    }
    setEntityHooks(c.session, std::move(hooks));
}

}  // namespace corvanta::web::vault
