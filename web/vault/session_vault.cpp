/*
 * Gives each session one vault client and keeps the session's entity sealer in step with it.
 * sessionVault builds the client from pieces shared across windows: a trust book per device,
 * workspace and account, and one DeviceKeys per device storage. readyVault consults the offer,
 * loads the state, and installs either the record sealer or, for a missing or tampered vault, a
 * sealer that refuses writes. vaultSignedOut undoes the session part. Process-wide maps are
 * guarded by their own static mutexes, the per-session client by its slot's mutex.
 */
#include "vault/session_vault.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include <cstdint>

#include "app/app.h"
#include "app/data_access.h"
#include "app/pages.h"
#include "app/sign_in_state.h"
#include "auth/session_store.h"
#include "data/backend_client.h"
#include "vault/errors.h"
#include "vault/offer.h"
#include "vault/passkey.h"
#include "vault/record_plan.h"

namespace corvanta::web::vault {
namespace {

struct VaultSlot {
    // Guards the three fields below; sessionVault and vaultSignedOut hold it for every read and
    // change.
    std::mutex m;
    std::string tenantId, userId;
    std::shared_ptr<VaultClient> client;
};

// Where a book and the keys of one device live: programs that run several interfaces (tests)
// keep them apart by their device storage.
std::string deviceTag(const PageContext& c) {
    // The storage object's address serves as its identity, so two interfaces with separate storage
    // in one process get separate books and keys.
    return std::to_string(reinterpret_cast<std::uintptr_t>(&c.device));
}

std::shared_ptr<TrustBook> trustFor(PageContext& c, const std::string& tenantId,
                                    const std::string& userId) {
    static std::mutex mutex;
    // Entries are never removed, so a book lives for the rest of the process and is shared by
    // every session with the same device, tenant and user.
    static std::map<std::string, std::shared_ptr<TrustBook>> books;
    std::lock_guard lock(mutex);
    // The entry is created empty on first lookup; a non-null entry means the book was already
    // restored and hooked up.
    auto& book = books[deviceTag(c) + "|" + tenantId + "|" + userId];
    if (book) return book;
    book = std::make_shared<TrustBook>();
    KeyValueStore* device = &c.device;
    const std::string trustKey = "corvo.vault.trust." + tenantId + "|" + userId;
    const std::string tablesKey = "corvo.vault.tables." + c.slug;
    // A missing or unparsable record yields a discarded value, so the book starts empty and
    // nothing is restored.
    Json record = Json::parse(device->get(trustKey).value_or("{}"), nullptr, false);
    if (record.is_object()) {
        Json tables = Json::parse(device->get(tablesKey).value_or("null"), nullptr, false);
        // The accepted table list is stored under a per-slug key and merged into the record only
        // for restoring.
        if (tables.is_array()) record["tables"] = tables;
        book->restore(record.dump());
    }
    // Each change is split again: the table list goes to its slug key, the rest to the tenant|user
    // key; failed writes are ignored.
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
        // Any table with a record plan counts, so every write to it reaches seal and is refused
        // there.
        return tablePlan(entity.table) != nullptr;
    }
    Result<Json> seal(const data::EntityInfo&, const Json&) override { return vaultError(code_); }
    Result<Json> open(const data::EntityInfo&, Json row) override { return row; }
    void written(const data::EntityInfo&, const Json&) override {}

  private:
    std::string code_;
};

// What the vault offer asks, answered from one request of the session. The window's tenant
// record is read on first use and kept, so the row counts as read: without a network its
// reading fails and the offer decides from the device's memory.
class SessionOfferFacts final : public OfferFacts {
  public:
    explicit SessionOfferFacts(PageContext& c) : c_(c) {}
    bool signedIn() override { return c_.signIn.user.has_value(); }
    bool tenantRowRead() override { return true; }
    bool offlineCopyOn() override { return offlineCopyActive(c_.session); }
    bool networkDown() override { return false; }
    Result<Json> tenantRow() override { return c_.signInProvider.tenantRecord(c_.session); }
    Result<bool> vaultEnabledBySlug() override {
        data::TableQuery q;
        q.table = "tenants";
        q.select = "vault_enabled";
        q.filters = {{"slug", "eq." + c_.slug}};
        // At most one row. A backend error is passed on rather than read as "not enabled".
        auto rows = backendClient(c_)->selectPaged(q, 1);
        if (!rows) return rows.error();
        // No row, a non-array answer or a missing field all count as false.
        return rows->is_array() && !rows->empty() && (*rows)[0].value("vault_enabled", false);
    }

  private:
    PageContext& c_;
};

struct OfferSlot {
    VaultOffer offer;
};

std::shared_ptr<OfferSlot> offerOf(PageContext& c) {
    // The slot belongs to the session, so the offer's remembered answers last as long as the
    // session.
    return c.session.slot<OfferSlot>("vault.offer");
}

}  // namespace

void markVaultSeen(PageContext& c) {
    if (!c.slug.empty()) offerOf(c)->offer.markSeen(c.slug, c.device);
}

Result<bool> vaultOffered(PageContext& c, bool fresh) {
    SessionOfferFacts facts(c);
    return offerOf(c)->offer.isAllowed(c.slug, facts, c.device, fresh);
}

Result<std::shared_ptr<VaultClient>> sessionVault(PageContext& c) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    // A scope without a signed-in user id cannot have a vault yet.
    if (scope->authUserId.empty()) return vaultError("not-ready");
    auto slot = c.session.slot<VaultSlot>("vault.client");
    std::lock_guard lock(slot->m);
    // Reusing the client keeps its unlocked key across requests; a different workspace or account
    // replaces it with a fresh client.
    if (!slot->client || slot->tenantId != scope->tenantId || slot->userId != scope->authUserId) {
        slot->tenantId = scope->tenantId;
        slot->userId = scope->authUserId;
        VaultClient::Options options;
        options.deviceKeys = deviceKeysFor(c);
        if (auto commands = shellPasskeyCommands(c.settings.shellCommand))
            options.passkeys =
                std::make_shared<PasskeyBridge>(std::move(commands), c.settings.serviceDomain);
        if (c.signIn.user)
            options.passkeyUserName = passkeyUserName(
                c.signIn.user->email.empty() ? scope->authUserId : c.signIn.user->email, c.slug);
        // Whether set-up is allowed is asked when it runs, from the window's tenant record.
        options.mayEnable = [offer = offerOf(c), slug = c.slug, provider = &c.signInProvider,
                             session = &c.session] {
            auto row = provider->tenantRecord(*session);
            return offer->offer.mayEnable(slug, row ? *row : Json());
        };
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
    // Without an open ring the sealer is removed while the vault is locked or absent.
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
    auto offered = vaultOffered(c, fresh);
    if (!offered) return offered.error();
    // The offer is asked before the vault is read, so a workspace not offered the vault never
    // loads it; the sealer still follows the client's current state.
    if (!*offered) {
        followVault(c, **vault);
        VaultState none;
        none.status = VaultStatus::None;
        return none;
    }
    // `fresh` always reads from the server; otherwise ensureReady decides whether a read is due.
    auto state = fresh ? (*vault)->load() : (*vault)->ensureReady();
    if (!state) {
        const std::string& code = state.error().code;
        // Only these two codes install the refusing sealer; other errors leave the current sealer
        // in place.
        if (code == "vault-missing" || code == "vault-tampered") {
            data::EntityHooks hooks = entityHooks(c.session);
            hooks.sealer = std::make_shared<RefusingSealer>(code);
            setEntityHooks(c.session, std::move(hooks));
        }
        return state.error();
    }
    // A None state is not remembered as a seen vault.
    if (state->status != VaultStatus::None) markVaultSeen(c);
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
    // The device's remembered keys are dropped; the trust books kept in device storage are left
    // alone.
    deviceKeysFor(c)->forgetAll();
}

}  // namespace corvanta::web::vault
