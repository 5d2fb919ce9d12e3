#include "vault/session_vault.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include <cstdint>

#include "app/data_access.h"
#include "app/pages.h"
#include "auth/session_store.h"
#include "vault/errors.h"
#include "vault/record_plan.h"

namespace corvanta::web::vault {
namespace {

struct VaultSlot {
    std::mutex m;
    std::string tenantId, userId;
    std::shared_ptr<VaultClient> client;
};

// Where a book and the keys of one device live: programs that run several interfaces (tests)
// keep them apart by their device storage.
std::string deviceTag(const PageContext& c) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(&c.device));
}

std::shared_ptr<TrustBook> trustFor(PageContext& c, const std::string& tenantId,
                                    const std::string& userId) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<TrustBook>> books;
    std::lock_guard lock(mutex);
    auto& book = books[deviceTag(c) + "|" + tenantId + "|" + userId];
    if (book) return book;
    book = std::make_shared<TrustBook>();
    KeyValueStore* device = &c.device;
    const std::string trustKey = "corvo.vault.trust." + tenantId + "|" + userId;
    const std::string tablesKey = "corvo.vault.tables." + c.slug;
    Json record = Json::parse(device->get(trustKey).value_or("{}"), nullptr, false);
    if (record.is_object()) {
        Json tables = Json::parse(device->get(tablesKey).value_or("null"), nullptr, false);
        if (tables.is_array()) record["tables"] = tables;
        book->restore(record.dump());
    }
    book->onChange([device, trustKey, tablesKey](const std::string& json) {
        Json all = Json::parse(json, nullptr, false);
        if (!all.is_object()) return;
        Json tables = all["tables"];
        all.erase("tables");
        (void)device->set(trustKey, all.dump());
        if (tables.is_array()) (void)device->set(tablesKey, tables.dump());
    });
    return book;
}

// One per device storage: on the desktop the secret service, if one answers; nowhere in
// browser mode, whose "device" is the browser.
std::shared_ptr<DeviceKeys> deviceKeysFor(PageContext& c) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<DeviceKeys>> keys;
    std::lock_guard lock(mutex);
    auto& k = keys[deviceTag(c)];
    if (!k)
        k = std::make_shared<DeviceKeys>(
            c.device, c.settings.desktop ? auth::systemSecretServiceOrNull() : nullptr);
    return k;
}

// The sealer of a workspace whose vault is missing or was tampered with: every write of a
// table the vault seals is refused with that code; reads are left as they come.
class RefusingSealer final : public data::Sealer {
  public:
    explicit RefusingSealer(std::string code) : code_(std::move(code)) {}
    bool wraps(const data::EntityInfo& entity) const override {
        return tablePlan(entity.table) != nullptr;
    }
    Result<Json> seal(const data::EntityInfo&, const Json&) override { return vaultError(code_); }
    Result<Json> open(const data::EntityInfo&, Json row) override { return row; }
    void written(const data::EntityInfo&, const Json&) override {}

  private:
    std::string code_;
};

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
        VaultClient::Options options;
        options.deviceKeys = deviceKeysFor(c);
        slot->client =
            std::make_shared<VaultClient>(backendClient(c), scope->tenantId, scope->authUserId,
                                          trustFor(c, scope->tenantId, scope->authUserId), options);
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

namespace corvanta::web::vault {

Result<VaultState> readyVault(PageContext& c, bool fresh) {
    auto vault = sessionVault(c);
    if (!vault) return vault.error();
    auto state = fresh ? (*vault)->load() : (*vault)->ensureReady();
    if (!state) {
        const std::string& code = state.error().code;
        if (code == "vault-missing" || code == "vault-tampered") {
            data::EntityHooks hooks = entityHooks(c.session);
            hooks.sealer = std::make_shared<RefusingSealer>(code);
            setEntityHooks(c.session, std::move(hooks));
        }
        return state.error();
    }
    if (state->status != VaultStatus::None && !c.slug.empty())
        (void)c.device.set("corvo.vault.seen." + c.slug, "1");
    followVault(c, **vault);
    return state;
}

void vaultSignedOut(PageContext& c) {
    auto slot = c.session.slot<VaultSlot>("vault.client");
    {
        std::lock_guard lock(slot->m);
        if (slot->client) slot->client->lock();
        slot->client.reset();
        slot->tenantId.clear();
        slot->userId.clear();
    }
    data::EntityHooks hooks = entityHooks(c.session);
    hooks.sealer.reset();
    setEntityHooks(c.session, std::move(hooks));
    deviceKeysFor(c)->forgetAll();
}

}  // namespace corvanta::web::vault
