/*
 * Keeps a workspace's vault on the client side. It reads the vault state from backend procedures
 * and opens the workspace key from the member's protected private key, a recovery key or a key
 * this device remembered. It also writes setup, join, approval, rotation and table changes back.
 * TrustBook holds what this device has pinned (the trusted workspace key with its epoch, each
 * member's public key id, the table list once seen encrypted) and hands its JSON to a save
 * callback after each change. VaultClient::Impl keeps the last server answer, the derived
 * VaultState and the open KeyRing under one mutex that the public calls take. A key becomes the
 * open ring through open(), which checks it against the pinned key and checks the tag over the
 * table list.
 */
#include "vault/client.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "data/backend_client.h"
#include "vault/errors.h"
#include "vault/member_keys.h"

namespace corvanta::web::vault {

// ---- trust book ----

TrustBook::TrustBook(const TrustBook& other) {
    // Locks the source's mutex while reading its three pins; the save callback is not copied, so
    // the copy reports changes nowhere until onChange is called on it.
    std::lock_guard lock(other.mutex_);
    key_ = other.key_;
    members_ = other.members_;
    tables_ = other.tables_;
}

// Returns a copy taken under the lock, so callers never hold a reference into state another thread
// may change.
std::optional<TrustBook::TrustedKey> TrustBook::trustedKey() const {
    std::lock_guard lock(mutex_);
    return key_;
}
// The mutation methods release the lock before changed(): changed() and toJson() lock the same
// non-recursive std::mutex, so calling them inside the scope would deadlock.
void TrustBook::pinKey(TrustedKey key) {
    {
        std::lock_guard lock(mutex_);
        key_ = std::move(key);
    }
    changed();
}
// nullopt means this device never pinned the user, which callers treat differently from a pin with
// another key id.
std::optional<TrustBook::Pin> TrustBook::member(const std::string& userId) const {
    std::lock_guard lock(mutex_);
    auto it = members_.find(userId);
    if (it == members_.end()) return std::nullopt;
    return it->second;
}
void TrustBook::pinMember(const std::string& userId, Pin pin) {
    {
        std::lock_guard lock(mutex_);
        members_[userId] = std::move(pin);
    }
    changed();
}
// Erasing an unknown user is harmless, but the save callback still runs.
void TrustBook::unpinMember(const std::string& userId) {
    {
        std::lock_guard lock(mutex_);
        members_.erase(userId);
    }
    changed();
}
// nullopt means no table list was ever verified here, so the grow-only check in loadLocked has
// nothing to compare against.
std::optional<std::set<std::string>> TrustBook::tables() const {
    std::lock_guard lock(mutex_);
    return tables_;
}
void TrustBook::rememberTables(std::set<std::string> tables) {
    {
        std::lock_guard lock(mutex_);
        tables_ = std::move(tables);
    }
    changed();
}

// Writes version 1 with "tmk" and "tables" as null when unset, so restore() can tell "never
// pinned" apart from an empty set.
std::string TrustBook::toJson() const {
    std::lock_guard lock(mutex_);
    Json out = {{"v", 1}, {"tmk", nullptr}, {"members", Json::object()}, {"tables", nullptr}};
    // Example: a key pinned at epoch 3 is written as {"epoch":3,"id":"<keyId>"}.
    if (key_) out["tmk"] = {{"epoch", key_->epoch}, {"id", key_->keyId}};
    for (const auto& [user, pin] : members_)
        out["members"][user] = {{"keyId", pin.keyId}, {"how", pin.how}, {"epoch", pin.epoch}};
    // The set is already ordered, so the written array is sorted and free of duplicates.
    if (tables_) out["tables"] = Json(std::vector<std::string>(tables_->begin(), tables_->end()));
    return out.dump();
}

// Replaces the whole book with what the JSON holds and does not call the save callback, since
// nothing new was learnt.
void TrustBook::restore(const std::string& json) {
    // Parsing with exceptions off yields a discarded value on bad input, which fails the is_object
    // check and leaves the book empty.
    Json in = Json::parse(json, nullptr, false);
    std::lock_guard lock(mutex_);
    // All three pins are cleared before validation, so a rejected or partial document never mixes
    // with the previous contents.
    key_.reset();
    members_.clear();
    tables_.reset();
    // Any version other than 1, or a missing "v", leaves the book empty.
    if (!in.is_object() || in.value("v", 0) != 1) return;
    const Json& tmk = in["tmk"];
    if (tmk.is_object() && tmk["epoch"].is_number_integer() && tmk["id"].is_string())
        key_ = TrustedKey{tmk["epoch"].get<long long>(), tmk["id"].get<std::string>()};
    // Member entries with a non-string keyId or how are skipped one by one; a missing epoch reads
    // as 0.
    if (in["members"].is_object())
        for (const auto& [user, pin] : in["members"].items())
            if (pin.is_object() && pin["keyId"].is_string() && pin["how"].is_string())
                members_[user] = Pin{pin["keyId"].get<std::string>(), pin["how"].get<std::string>(),
                                     pin.value("epoch", 0LL)};
    // A "tables" value that is not an array keeps tables_ unset; an empty array restores an empty,
    // but known, list.
    if (in["tables"].is_array()) {
        std::set<std::string> tables;
        for (const auto& t : in["tables"])
            if (t.is_string()) tables.insert(t.get<std::string>());
        tables_ = std::move(tables);
    }
}

// Replaces any earlier callback; the callback receives the full JSON of the book, not a delta.
void TrustBook::onChange(std::function<void(const std::string&)> save) {
    std::lock_guard lock(mutex_);
    save_ = std::move(save);
}

// Copies the callback under the lock and runs it outside, so the callback may itself read the book
// without deadlocking.
void TrustBook::changed() {
    std::function<void(const std::string&)> save;
    {
        std::lock_guard lock(mutex_);
        save = save_;
    }
    // toJson() takes the lock again, so the JSON reflects the state at the moment of saving, which
    // may already include a later change.
    if (save) save(toJson());
}

// Maps each status to its wire name; VaultStatus::Unknown and any other value fall to "unknown".
const char* statusName(VaultStatus status) {
    switch (status) {
        case VaultStatus::None:
            return "none";
        case VaultStatus::NotMember:
            return "not-member";
        case VaultStatus::Pending:
            return "pending";
        case VaultStatus::Locked:
            return "locked";
        case VaultStatus::Unlocked:
            return "unlocked";
        default:
            return "unknown";
    }
}

namespace {

// The vault code a refused procedure names (`details` of its P0001 answer), else "".
std::string refusalCode(const Error& e) {
    // P0001 is the SQLSTATE of an exception raised inside a procedure; its details carry the
    // vault's own code.
    return e.code == "P0001" ? e.details : "";
}

// A backend refusal as the vault's own error, so callers branch on one set of codes.
Error asVaultError(const Error& e) {
    // Example: an answer with code "P0001" and details "not-allowed" becomes
    // vaultError("not-allowed"); any other code, or P0001 with empty details, passes through
    // unchanged.
    std::string code = refusalCode(e);
    return code.empty() ? e : vaultError(code);
}

// Drops non-string entries, removes duplicates and sorts, so loadLocked can binary_search the list
// and the tables tag is computed over a canonical order.
std::vector<std::string> sortedTables(const Json& list) {
    std::set<std::string> s;
    if (list.is_array())
        for (const auto& t : list)
            if (t.is_string()) s.insert(t.get<std::string>());
    return {s.begin(), s.end()};
}

// Where a pending recovery key is kept under the workspace key.
Context pendingRecoveryPlace(const std::string& tenantId, long long epoch) {
    // Example: tenant "t1" at epoch 2 gives the place {"t1", "vault_recovery", "t1/2",
    // "pending_key"}; makeRecovery encrypts under it and pendingRecoveryKey must rebuild it with
    // the same epoch to decrypt.
    return {tenantId, "vault_recovery", tenantId + "/" + std::to_string(epoch), "pending_key"};
}

}  // namespace

// State shared by all VaultClient calls; every member below is read and written with `mutex` held
// by the public method that reached it.
struct VaultClient::Impl {
    std::shared_ptr<data::BackendClient> backend;
    std::string tenantId, userId;
    std::shared_ptr<TrustBook> trust;
    Options options;

    std::mutex mutex;
    VaultState state;
    Json server;  // the last vault_state answer
    // The open workspace key; null while locked. Only open() and openRemembered() set it.
    std::shared_ptr<KeyRing> ring;
    // The epoch `ring` was opened for; 0 when no ring is open, which comparedMember and
    // ensureCurrent read as "nothing to compare".
    long long ringEpoch = 0;
    long long loadedAtMs = -1;  // when the state was last read (ensureReady)
    bool keptClosed = false;    // locked here: the remembered key waits for the next unlock
    bool tamperedSeen = false;  // a finding of tampering in this run
    std::string knownMethod;    // what protects the own key, once read ("" before)
    bool methodAsked = false;   // the load asked for it already
    std::optional<bool> passkeysHere;  // the device's answer, asked once

    // An injected clock wins, so tests can drive the 30-second refresh in ensureReady.
    long long nowMs() const {
        if (options.clock) return options.clock();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Adds the tenant to each call's arguments and turns procedure refusals into vault errors.
    Result<Json> rpc(const std::string& name, Json args) {
        args["p_tenant_id"] = tenantId;
        auto r = backend->rpc(name, args, false);
        if (!r) return asVaultError(r.error());
        return r;
    }

    // Reads every key history row of the tenant; rows whose epoch is not an integer or whose
    // prev_key_enc is not a string are skipped.
    Result<std::vector<HistoryEntry>> history() {
        data::TableQuery q;
        q.table = "vault_key_history";
        q.select = "epoch,prev_key_enc";
        q.filters = {{"tenant_id", "eq." + tenantId}};
        auto rows = backend->selectPaged(q, 100000);
        if (!rows) return rows.error();
        std::vector<HistoryEntry> out;
        for (const auto& r : *rows)
            if (r["epoch"].is_number_integer() && r["prev_key_enc"].is_string())
                out.push_back({r["epoch"].get<long long>(), r["prev_key_enc"].get<std::string>()});
        return out;
    }

    // The own protected private key; also tells which kind protects it.
    Result<Json> ownPrivateKey() {
        // A kdf of "prf-hkdf-sha256" marks a passkey-protected key and any other kdf a passphrase
        // one; a non-object answer leaves knownMethod as it was.
        auto key = rpc("vault_private_key", Json::object());
        if (!key) return key.error();
        if (key->is_object())
            knownMethod = key->value("kdf", "") == "prf-hkdf-sha256" ? "passkey" : "passphrase";
        // Writes state.method directly as well, so a later loadLocked failure still leaves the
        // method visible.
        state.method = knownMethod;
        return key;
    }

    // Rows come oldest first by created_at.
    Result<Json> memberRows() {
        data::TableQuery q;
        q.table = "vault_members";
        q.filters = {{"tenant_id", "eq." + tenantId}};
        q.order = data::OrderBy{"created_at", false};
        return backend->selectPaged(q, 100000);
    }

    // ---- reading the state ----

    Result<VaultState> loadLocked() {
        // Each load reads vault_state afresh and keeps the whole answer in `server`; later calls
        // such as confirmRecovery read their recovery data from it.
        auto s = rpc("vault_state", Json::object());
        if (!s) return s.error();
        server = std::move(*s);
        const Json& meta = server["meta"];
        VaultState next;
        if (!meta.is_object()) {
            // A vault this device knew and the server no longer has: nothing is written plain.
            dropKey();
            // When this device has pinned a key, a vault without meta is reported as vault-missing
            // through fail(), which also resets the state to its default.
            if (trust->trustedKey()) return fail(vaultError("vault-missing"));
            next.status = VaultStatus::None;
            state = next;
            return state;
        }
        // A missing key_epoch reads as 0.
        next.keyEpoch = meta.value("key_epoch", 0LL);
        next.encryptedTables = sortedTables(meta["encrypted_tables"]);
        const Json& recovery = server["recovery"];
        next.hasRecovery = recovery.is_object();
        // Recovery is pending while the server still holds the encrypted recovery key, i.e. nobody
        // has confirmed storing it yet.
        next.recoveryPending = recovery.is_object() && recovery["pending_key_enc"].is_string();
        const Json& own = server["member"];
        if (own.is_object()) {
            // knownMethod stays "" until a private key read has revealed the kdf.
            next.securityCode = securityCode(own["public_key"]);
            next.method = knownMethod;  // learnt when the private key was last read
        }
        // The table list may only grow: a table this device saw encrypted must still be listed.
        if (auto seen = trust->tables()) {
            for (const auto& t : *seen)
                if (!std::binary_search(next.encryptedTables.begin(), next.encryptedTables.end(),
                                        t))
                    return tampered();
        }
        if (own.is_object() && !own["wrapped_tenant_key"].is_null() && knownMethod.empty() &&
            !ring && !methodAsked) {
            // The unlock form offers what protects the key: asked once per client (the read
            // counts against the unlock rate limit).
            methodAsked = true;
            // A failed read is ignored here; the method just stays unknown and the load continues.
            if (auto k = ownPrivateKey(); k) next.method = knownMethod;
        }
        // Example: a member row with a null wrapped_tenant_key gives Pending; no row gives
        // NotMember; a row with a wrapped key gives Locked, which becomes Unlocked below once a
        // ring is open.
        if (!own.is_object()) {
            next.status = VaultStatus::NotMember;
        } else if (own["wrapped_tenant_key"].is_null()) {
            next.status = VaultStatus::Pending;
        } else {
            next.status = VaultStatus::Locked;
        }
        if (ring && ringEpoch != next.keyEpoch) dropKey();  // the key moved on elsewhere
        // The remembered key is tried only while locked, not closed on purpose by lock(), and with
        // no tampering found in this run; open() clears both blocks.
        if (!ring && next.status == VaultStatus::Locked && !keptClosed && !tamperedSeen)
            if (auto t = openRemembered(meta, next.keyEpoch); !t) return fail(t.error());
        // An open ring must verify the current table tag on each load; a failing tag drops the key
        // and reports vault-tampered.
        if (ring) {
            if (auto t = checkTables(meta, *ring); !t) return fail(t.error());
            next.status = VaultStatus::Unlocked;
            next.vaultCode = ring->current().vaultCode();
        }
        state = next;
        // Only a successful load stamps the time; every failure path leaves loadedAtMs, so
        // ensureReady keeps reloading.
        loadedAtMs = nowMs();
        return state;
    }

    // The key this device remembered for `epoch`, opened when it passes the acceptance and
    // tables checks; a key the device does not trust is forgotten, any other doubt leaves the
    // vault locked. Fails only when the tables were tampered with.
    Status openRemembered(const Json& meta, long long epoch) {
        // No device store, no remembered key or an unusable key all end with an empty Status,
        // which leaves the vault locked, not failed.
        if (!options.deviceKeys) return {};
        auto master = options.deviceKeys->recall(tenantId, userId, epoch);
        if (!master) return {};
        auto vault = TenantVault::create(tenantId, master->span());
        if (!vault) return {};
        if (!trust->trustedKey()) return {};  // nothing to compare with: unlock by passphrase
        // An empty typed code and replace=false mean the key must match the pinned one or reach it
        // through the key history.
        if (auto a = accept(**vault, epoch, "", false); !a) {
            // Only an untrusted key is erased from the device; other refusals, such as a failed
            // history read, keep it for a later try.
            if (a.error().code == "key-untrusted") options.deviceKeys->forget(tenantId, userId);
            return {};
        }
        // The ring fetches key history lazily through this client for older epochs.
        auto opened = std::make_shared<KeyRing>(
            *vault, [this] { return history(); }, [] {});
        // The ring becomes current only after the tag check, so a tampered list never leaves a key
        // open.
        if (auto t = checkTables(meta, *opened); !t) return t.error();
        ring = std::move(opened);
        ringEpoch = epoch;
        return {};
    }

    Result<VaultState> tampered() { return fail(vaultError("vault-tampered")); }
    Result<VaultState> fail(Error e) {
        // tamperedSeen stops the remembered key from opening on later loads until an explicit open
        // succeeds.
        if (e.code == "vault-tampered") tamperedSeen = true;
        dropKey();
        state = VaultState{};
        return e;
    }
    // Epoch 0 marks "no ring" for the stale-key checks.
    void dropKey() {
        ring.reset();
        ringEpoch = 0;
    }

    // The table list must carry a tag made by a key holder over exactly that list; a list
    // without a tag is accepted only while it is empty.
    Status checkTables(const Json& meta, KeyRing& open) {
        // The tag is checked over the sorted, de-duplicated list, the same form setup, rotate and
        // addEncryptedTables tag.
        auto tables = sortedTables(meta["encrypted_tables"]);
        const Json& tag = meta["tables_tag"];
        // An untagged non-empty list is refused, since only a key holder can produce a tag.
        if (!tag.is_string()) {
            if (!tables.empty()) return vaultError("vault-tampered");
        } else if (!open.current().verifyTablesTag(tables, tag.get<std::string>())) {
            return vaultError("vault-tampered");
        }
        // The verified list is pinned; from then on loadLocked rejects any later list missing one
        // of these tables.
        trust->rememberTables({tables.begin(), tables.end()});
        return {};
    }

    // ---- accepting a delivered key ----

    // Whether `vault` (delivered for `epoch`) is the workspace key this device trusts, or
    // reaches it through the key history. The first key ever seen is trusted as it is.
    Status accept(const TenantVault& vault, long long epoch, const std::string& typedCode,
                  bool replace) {
        // Epochs start at 1 (setup uses 1), so 0 or below, including a missing epoch read as 0, is
        // never accepted.
        if (epoch < 1) return vaultError("key-untrusted");
        // A typed code must match before anything is pinned; a mismatch leaves the trust book
        // untouched.
        if (!typedCode.empty() && !sameSecurityCode(typedCode, vault.vaultCode()))
            return vaultError("key-code-mismatch");
        auto trusted = trust->trustedKey();
        // Direct pinning covers four cases: nothing pinned yet, a forced replace, a code the
        // person typed and compared, or the very key already pinned.
        if (!trusted || replace || !typedCode.empty() || trusted->keyId == vault.keyId()) {
            // The same key offered under an older epoch than the pinned one is refused, so an
            // epoch never moves backwards.
            if (trusted && trusted->keyId == vault.keyId() && trusted->epoch > epoch)
                return vaultError("key-untrusted");
            trust->pinKey({epoch, vault.keyId()});
            return {};
        }
        // A different key must be strictly newer than the pinned one before the history walk is
        // tried.
        if (trusted->epoch >= epoch) return vaultError("key-untrusted");
        auto entries = history();
        if (!entries) return entries.error();
        std::map<long long, std::string> byEpoch;
        // When two rows share an epoch, the later row wins.
        for (const auto& e : *entries) byEpoch[e.epoch] = e.prevKeyEnc;
        // A fresh vault is made from the exported key so the walk can replace `at` step by step.
        auto step = TenantVault::create(tenantId, vault.exportKey().span());
        if (!step) return step.error();
        std::shared_ptr<TenantVault> at = *step;
        // Each history entry at epoch e holds key e encrypted under key e+1. Example: pinned epoch
        // 3, delivered epoch 5: entry 4 opened with key 5 gives key 4, then entry 3 opened with
        // key 4 gives key 3.
        for (long long e = epoch - 1; e >= trusted->epoch; --e) {
            auto it = byEpoch.find(e);
            // A missing epoch anywhere between the pinned and the delivered one breaks the chain
            // and refuses the key.
            if (it == byEpoch.end()) return vaultError("key-untrusted");  // a gap
            auto key = openKeyHistoryEntry(*at, e, Json(it->second));
            if (!key) return vaultError("key-untrusted");
            auto older = TenantVault::create(tenantId, key->span());
            if (!older) return vaultError("key-untrusted");
            at = *older;
        }
        // The walk ends at the pinned epoch, so the key it reached must carry the pinned id; only
        // then is the new key pinned.
        if (at->keyId() != trusted->keyId) return vaultError("key-untrusted");
        trust->pinKey({epoch, vault.keyId()});
        return {};
    }

    // Opens `master` as the current key after the acceptance check and the tables check.
    Result<VaultState> open(SecretBytes master, long long epoch, const std::string& typedCode,
                            bool replace) {
        // Errors before accept() return without fail(), so the current state and ring stay as they
        // were.
        auto vault = TenantVault::create(tenantId, master.span());
        if (!vault) return vault.error();
        if (auto s = accept(**vault, epoch, typedCode, replace); !s) return fail(s.error());
        // The ring reads older keys through history(), which uses the Impl and so must not outlive
        // it.
        auto opened = std::make_shared<KeyRing>(
            *vault, [this] { return history(); }, [] {});
        if (auto t = checkTables(server["meta"], *opened); !t) return fail(t.error());
        ring = std::move(opened);
        ringEpoch = epoch;
        // A successful explicit open lifts both the lock() block and the tampering block on
        // remembered keys.
        keptClosed = false;
        tamperedSeen = false;
        // Remembers the key for this epoch on the device, so a later load can open it without the
        // passphrase.
        if (options.deviceKeys)
            options.deviceKeys->remember(tenantId, userId, epoch, master.span());
        const Json& own = server["member"];
        // The own member key is pinned as "self" at the opened epoch.
        if (own.is_object())
            trust->pinMember(userId, {publicKeyId(own["public_key"]), "self", epoch});
        // Reloads so the returned state is Unlocked with the new vault code.
        return loadLocked();
    }

    // Guard for calls that need the open workspace key; the code is vault-locked.
    Status requireOpen() {
        if (!ring) return vaultError("vault-locked");
        return {};
    }

    // The member `userId` whose security code two people compared, before its key is released
    // or confirmed: the vault is open here and its epoch current, the member exists ("no-member"),
    // its public key gives its stored fingerprint ("tampered"), the key is the one pinned here
    // ("key-changed" unless the person confirmed the new one) and `code` is its security code
    // ("code-mismatch"); for a release it must still wait for the key ("not-pending").
    Result<Json> comparedMember(const std::string& userId, const std::string& code,
                                bool replaceKnown, bool release) {
        // The epoch is captured before reloading, because a key moved on elsewhere makes
        // loadLocked drop the ring and the check below would otherwise see 0.
        long long opened = ringEpoch;
        auto s = loadLocked();
        if (!s) return s.error();
        // The key moved on since it was opened; it is reported as stale-key, not as locked.
        if (opened != 0 && opened != s->keyEpoch) return vaultError("stale-key");
        if (auto o = requireOpen(); !o) return o.error();
        auto rows = memberRows();
        if (!rows) return rows.error();
        const Json* member = nullptr;
        // If several rows name the same user, the last one in created_at order is used.
        for (const auto& r : *rows)
            if (r.value("auth_user_id", "") == userId) member = &r;
        if (!member) return vaultError("no-member");
        // A member that already holds the key cannot be released to again.
        if (release && !(*member)["wrapped_tenant_key"].is_null()) return vaultError("not-pending");
        const Json& publicKey = (*member)["public_key"];
        // A missing fingerprint counts as tampering as much as a wrong one.
        if (!(*member)["fingerprint"].is_string() ||
            fingerprint(publicKey) != (*member)["fingerprint"].get<std::string>())
            return vaultError("tampered");
        // A member never pinned here passes this check; the code comparison below is then the only
        // link to the person.
        if (auto pin = trust->member(userId);
            pin && pin->keyId != publicKeyId(publicKey) && !replaceKnown)
            return vaultError("key-changed");
        // Runs last, so a changed or tampered key is reported before a mismatched code.
        if (!sameSecurityCode(code, securityCode(publicKey))) return vaultError("code-mismatch");
        return *member;
    }

    // ---- the own key: a passphrase, or a passkey where `passphrase` is empty ----

    using Secret = std::optional<std::string>;

    // A new member key pair; with a passkey, the new passkey's secret protects it.
    Result<MemberKeyPair> newMemberKey(const Secret& passphrase) {
        // A present passphrase chooses the passphrase path; nullopt means a new passkey is created
        // for the key.
        if (passphrase) return makeMemberKeyWithPassphrase(*passphrase, options.iterations);
        auto made = newPasskey();
        if (!made) return made.error();
        return makeMemberKeyWithPasskey(made->secret.span(), made->credentialId,
                                        options.passkeys->serviceDomain());
    }
    // A new passkey of this account and workspace, for the service's domain.
    Result<PasskeySecret> newPasskey() {
        // Without a passkey provider the call fails with prf-unsupported before any credential is
        // made.
        if (!options.passkeys) return vaultError("prf-unsupported");
        return options.passkeys->create(
            {options.passkeys->serviceDomain(), passkeyUserHandle(tenantId, userId),
             options.passkeyUserName.empty() ? userId : options.passkeyUserName,
             passkeySalt(tenantId)});
    }

    // The own private key opened with the passphrase, or with the passkey named in its record.
    Result<EcKey> openOwnKey(const Json& record, const Json& publicJwk, const Secret& passphrase) {
        if (passphrase) return openWithPassphrase(record, publicJwk, *passphrase);
        // With no passphrase, the record must be of the passkey kind; otherwise it fails with
        // bad-kdf.
        if (record.value("kdf", "") != "prf-hkdf-sha256")
            return vaultError("bad-kdf", kNotPasskeyKind);
        if (!options.passkeys) return vaultError("prf-unsupported");
        // A record of no relying party was made for the service's own domain.
        std::string rpId = record["rpId"].is_string() ? record["rpId"].get<std::string>()
                                                      : options.passkeys->serviceDomain();
        // The stored credential id and the tenant's salt must reproduce the secret the key was
        // protected with.
        auto secret = options.passkeys->getSecret(
            {rpId, record.value("credentialId", ""), passkeySalt(tenantId)});
        if (!secret) return secret.error();
        return openWithPasskey(record, publicJwk, secret->span());
    }
    // Opens the own private key with `passphrase` and stores it protected anew by `protect`
    // (`method` tells by what).
    Result<VaultState> reprotectOwnKey(const std::string& passphrase,
                                       const std::function<Result<Json>(const EcKey&)>& protect,
                                       const std::string& method) {
        // Reloads first so the private key is read for the current membership; a non-member gets
        // not-ready.
        auto s = loadLocked();
        if (!s) return s.error();
        const Json& own = server["member"];
        if (!own.is_object()) return vaultError("not-ready");
        auto key = ownPrivateKey();
        if (!key) return key.error();
        if (!key->is_object()) return vaultError("not-ready");
        // The current protection is always opened with the passphrase here, whatever `method` will
        // be.
        auto privateKey = openWithPassphrase(*key, own["public_key"], passphrase);
        if (!privateKey) return privateKey.error();
        auto record = protect(*privateKey);
        if (!record) return record.error();
        auto r = rpc("vault_update_private_key", {{"p_private_key", *record}});
        if (!r) return r.error();
        // knownMethod changes only once the server has stored the new record.
        knownMethod = method;
        return loadLocked();
    }
    // Names the method each With-variant records: "passphrase" when one was given, else "passkey".
    static std::string methodOf(const Secret& passphrase) {
        return passphrase ? "passphrase" : "passkey";
    }

    // A new recovery key and its record for the open key of `vault`, with the key itself
    // kept under the workspace key until somebody confirms having stored it.
    struct Recovery {
        RecoveryKey key;
        Json record;
        std::string pending;
    };
    // The recovery record lets the recovery key reopen the workspace key; `pending` keeps the
    // recovery key itself readable by key holders until confirmRecovery.
    Result<Recovery> makeRecovery(const TenantVault& vault, long long epoch) {
        auto key = makeRecoveryKey();
        if (!key) return key.error();
        auto master = vault.exportKey();
        // `master` is exported from the vault, so the record protects the same key the vault uses.
        auto record = makeRecoveryRecord(tenantId, master.span(), key->bytes.span());
        if (!record) return record.error();
        // The pending copy is bound to `epoch`, so it decrypts only at the place of that epoch.
        auto pending = vault.encryptField(pendingRecoveryPlace(tenantId, epoch), key->text);
        if (!pending) return pending.error();
        return Recovery{std::move(*key), std::move(*record), pending->get<std::string>()};
    }
};

// Construction does no I/O; the first state arrives with load() or ensureReady().
VaultClient::VaultClient(std::shared_ptr<data::BackendClient> backend, std::string tenantId,
                         std::string userId, std::shared_ptr<TrustBook> trust, Options options)
    : impl_(std::make_unique<Impl>()) {
    impl_->backend = std::move(backend);
    impl_->tenantId = std::move(tenantId);
    impl_->userId = std::move(userId);
    // Without a shared book, a fresh empty one is made, in which the first key seen is trusted as
    // it is.
    impl_->trust = trust ? std::move(trust) : std::make_shared<TrustBook>();
    impl_->options = options;
}
VaultClient::~VaultClient() = default;

// Always reads the server, unlike ensureReady.
Result<VaultState> VaultClient::load() {
    std::lock_guard lock(impl_->mutex);
    return impl_->loadLocked();
}

VaultState VaultClient::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

std::shared_ptr<KeyRing> VaultClient::ring() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ring;
}

// Returns the cached state when it is known and younger than 30 seconds. Example: loaded at 1000
// ms, a call at 30999 ms gets the cache and one at 31000 ms reloads.
Result<VaultState> VaultClient::ensureReady() {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    if (m.state.status == VaultStatus::Unknown || m.loadedAtMs < 0 ||
        m.nowMs() - m.loadedAtMs >= 30000)
        return m.loadLocked();
    return m.state;
}

// Empty Status when the open key is still current or nothing was open; stale-key when the epoch
// moved since opening.
Status VaultClient::ensureCurrent() {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    // Captured before reloading, since the reload drops a ring whose epoch moved.
    long long open = m.ringEpoch;
    auto s = m.loadLocked();
    if (!s) return s.error();
    if (open != 0 && s->keyEpoch != open) return vaultError("stale-key");
    return {};
}

// The mutex is released before lock(), which takes the same non-recursive mutex itself.
void VaultClient::forgetDevice() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->options.deviceKeys)
            impl_->options.deviceKeys->forget(impl_->tenantId, impl_->userId);
    }
    lock();
}

// Closes the vault on this device only; keptClosed keeps the remembered key from reopening it on
// the next load.
void VaultClient::lock() {
    std::lock_guard lock(impl_->mutex);
    impl_->keptClosed = true;
    impl_->dropKey();
    // Other statuses stay as they are; the vault code is cleared in every case.
    if (impl_->state.status == VaultStatus::Unlocked) impl_->state.status = VaultStatus::Locked;
    impl_->state.vaultCode.clear();
}

Result<NewRecoveryKey> VaultClient::setup(const std::string& passphrase) {
    return setupWith(passphrase);
}
Result<NewRecoveryKey> VaultClient::setupWithPasskey() {
    return setupWith(std::nullopt);
}

// Builds everything locally before one vault_setup call, so a refused setup writes nothing; the
// workspace key and its recovery key start at epoch 1.
Result<NewRecoveryKey> VaultClient::setupWith(const std::optional<std::string>& passphrase) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    // A mayEnable hook that answers false refuses with not-allowed; without a hook anyone may set
    // up.
    if (m.options.mayEnable && !m.options.mayEnable()) return vaultError("not-allowed");
    auto pair = m.newMemberKey(passphrase);
    if (!pair) return pair.error();
    // A 32-byte random workspace key; the plain buffer is zeroed once copied into SecretBytes.
    auto masterBytes = randomBytes(32);
    if (!masterBytes) return masterBytes.error();
    SecretBytes master(ByteView{masterBytes->data(), masterBytes->size()});
    std::fill(masterBytes->begin(), masterBytes->end(), 0);
    auto vault = TenantVault::create(m.tenantId, master.span());
    if (!vault) return vault.error();
    auto wrapped = wrapTenantKey(m.tenantId, master.span(), pair->publicJwk);
    if (!wrapped) return wrapped.error();
    auto recovery = m.makeRecovery(**vault, 1);
    if (!recovery) return recovery.error();
    auto attestation = (*vault)->memberAttestation(m.userId, publicKeyId(pair->publicJwk));
    if (!attestation) return attestation.error();
    // The table list starts empty, but is tagged so later loads verify it under this key.
    auto tag = (*vault)->tablesTag({});
    if (!tag) return tag.error();
    auto made = m.rpc("vault_setup", {{"p_public_key", pair->publicJwk},
                                      {"p_fingerprint", fingerprint(pair->publicJwk)},
                                      {"p_wrapped_key", *wrapped},
                                      {"p_private_key", pair->protectedPrivateKey},
                                      {"p_recovery", recovery->record},
                                      {"p_recovery_pending", recovery->pending},
                                      {"p_attestation", *attestation},
                                      {"p_tables_tag", *tag}});
    // The state is reread after a refusal, e.g. when another device set up the vault first; the
    // refusal is returned either way.
    if (!made) {
        (void)m.loadLocked();
        return made.error();
    }
    // Set before the reload so the loaded state shows how the own key is protected.
    m.knownMethod = Impl::methodOf(passphrase);
    if (auto s = m.loadLocked(); !s) return s.error();
    // replace=true pins the new key even over an earlier pin, since this device has just made it.
    auto opened = m.open(std::move(master), 1, "", true);
    if (!opened) return opened.error();
    return NewRecoveryKey{recovery->key.text, 1};
}

// Empty optional when no recovery key waits for confirmation; needs the open key to decrypt it.
Result<std::optional<NewRecoveryKey>> VaultClient::pendingRecoveryKey() {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    if (auto s = m.requireOpen(); !s) return s.error();
    const Json& recovery = m.server["recovery"];
    if (!recovery.is_object() || !recovery["pending_key_enc"].is_string())
        return std::optional<NewRecoveryKey>();
    // The epoch comes from the recovery row, which must match the epoch makeRecovery used.
    long long epoch = recovery.value("key_epoch", 0LL);
    auto text =
        m.ring->decryptField(pendingRecoveryPlace(m.tenantId, epoch), recovery["pending_key_enc"]);
    if (!text) return text.error();
    if (!text->is_string()) return vaultError("decrypt-failed");
    return std::optional<NewRecoveryKey>(NewRecoveryKey{text->get<std::string>(), epoch});
}

// Uses the recovery row of the last load without reloading first, so the epoch sent is the one
// last seen.
Result<VaultState> VaultClient::confirmRecovery() {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    const Json& recovery = m.server["recovery"];
    if (!recovery.is_object()) return vaultError("no-recovery");
    auto r = m.rpc("vault_confirm_recovery", {{"p_key_epoch", recovery.value("key_epoch", 0LL)}});
    if (!r) return r.error();
    return m.loadLocked();
}

Result<VaultState> VaultClient::unlock(const std::string& passphrase,
                                       const std::string& typedVaultCode) {
    return unlockWith(passphrase, typedVaultCode);
}
Result<VaultState> VaultClient::unlockWithPasskey(const std::string& typedVaultCode) {
    return unlockWith(std::nullopt, typedVaultCode);
}

// Unlocks from the member's own protected private key; the typed vault code, when given, must
// match the workspace key.
Result<VaultState> VaultClient::unlockWith(const std::optional<std::string>& passphrase,
                                           const std::string& typedVaultCode) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto s = m.loadLocked();
    if (!s) return s.error();
    const Json& own = m.server["member"];
    // A member still waiting for the key, or no member, gets not-ready.
    if (!own.is_object() || own["wrapped_tenant_key"].is_null()) return vaultError("not-ready");
    auto key = m.ownPrivateKey();
    if (!key) return key.error();
    if (!key->is_object()) return vaultError("not-ready");
    auto privateKey = m.openOwnKey(*key, own["public_key"], passphrase);
    if (!privateKey) return privateKey.error();
    auto master = openWrappedTenantKey(m.tenantId, own["wrapped_tenant_key"], *privateKey);
    if (!master) return master.error();
    // The epoch the key was wrapped for, else the vault's; a wrap for another epoch is stale-key.
    long long epoch =
        own["key_epoch"].is_number_integer() ? own["key_epoch"].get<long long>() : s->keyEpoch;
    if (epoch != s->keyEpoch) return vaultError("stale-key");
    // replace=false: the key must match the pinned one, reach it through the history, or match a
    // typed code.
    return m.open(std::move(*master), epoch, typedVaultCode, false);
}

Result<VaultState> VaultClient::join(const std::string& passphrase) {
    return joinWith(passphrase);
}
Result<VaultState> VaultClient::joinWithPasskey() {
    return joinWith(std::nullopt);
}

// Registers a new member key; the workspace key comes later when a key holder approves it.
Result<VaultState> VaultClient::joinWith(const std::optional<std::string>& passphrase) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto s = m.loadLocked();
    if (!s) return s.error();
    // Joining again while Pending makes a new key pair and sends it in place of the earlier one.
    if (s->status != VaultStatus::NotMember && s->status != VaultStatus::Pending)
        return vaultError("not-joinable");
    auto pair = m.newMemberKey(passphrase);
    if (!pair) return pair.error();
    auto r = m.rpc("vault_join", {{"p_public_key", pair->publicJwk},
                                  {"p_fingerprint", fingerprint(pair->publicJwk)},
                                  {"p_private_key", pair->protectedPrivateKey}});
    if (!r) return r.error();
    // The own key is pinned at epoch 0, since no workspace key is held yet.
    m.trust->pinMember(m.userId, {publicKeyId(pair->publicJwk), "self", 0});
    m.knownMethod = Impl::methodOf(passphrase);
    return m.loadLocked();
}

Result<VaultState> VaultClient::recover(const std::string& recoveryKey,
                                        const std::string& passphrase, bool replaceTrustedKey) {
    return recoverWith(recoveryKey, passphrase, replaceTrustedKey);
}
Result<VaultState> VaultClient::recoverWithPasskey(const std::string& recoveryKey,
                                                   bool replaceTrustedKey) {
    return recoverWith(recoveryKey, std::nullopt, replaceTrustedKey);
}

// Opens the workspace key from the recovery key, then gives the member a new own key wrapped
// around it.
Result<VaultState> VaultClient::recoverWith(const std::string& recoveryKey,
                                            const std::optional<std::string>& passphrase,
                                            bool replaceTrustedKey) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto s = m.loadLocked();
    if (!s) return s.error();
    if (s->status == VaultStatus::None || s->status == VaultStatus::Unknown)
        return vaultError("not-ready");
    const Json& recovery = m.server["recovery"];
    if (!recovery.is_object()) return vaultError("no-recovery");
    // The recovery record must belong to the current epoch; a rotated key makes it stale-key.
    if (recovery.value("key_epoch", 0LL) != s->keyEpoch) return vaultError("stale-key");
    auto master = openRecoveryRecord(m.tenantId, recovery["record"], recoveryKey);
    if (!master) return master.error();
    auto vault = TenantVault::create(m.tenantId, master->span());
    if (!vault) return vault.error();
    // Acceptance runs before the new member key is made, so an untrusted key stops before anything
    // is written.
    if (auto a = m.accept(**vault, s->keyEpoch, "", replaceTrustedKey); !a) return a.error();
    auto pair = m.newMemberKey(passphrase);
    if (!pair) return pair.error();
    // The recovered key is wrapped for the new public key, replacing this member's earlier wrap on
    // the server.
    auto wrapped = wrapTenantKey(m.tenantId, master->span(), pair->publicJwk);
    if (!wrapped) return wrapped.error();
    auto r = m.rpc("vault_recover", {{"p_public_key", pair->publicJwk},
                                     {"p_fingerprint", fingerprint(pair->publicJwk)},
                                     {"p_wrapped_key", *wrapped},
                                     {"p_private_key", pair->protectedPrivateKey},
                                     {"p_key_epoch", s->keyEpoch}});
    if (!r) return r.error();
    m.knownMethod = Impl::methodOf(passphrase);
    if (auto again = m.loadLocked(); !again) return again.error();
    // open() runs accept() again with replace=true, which pins this key at the current epoch.
    return m.open(std::move(*master), s->keyEpoch, "", true);
}

Result<VaultState> VaultClient::changePassphrase(const std::string& oldPassphrase,
                                                 const std::string& newPassphrase) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    return m.reprotectOwnKey(
        oldPassphrase,
        [&](const EcKey& key) {
            // The lambda runs inside reprotectOwnKey while this call still holds the mutex, so the
            // references it captures stay valid.
            return protectWithPassphrase(key, newPassphrase, m.options.iterations);
        },
        "passphrase");
}

// Moving to a passkey still needs the current passphrase to open the own key.
Result<VaultState> VaultClient::switchToPasskey(const std::string& passphrase) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    return m.reprotectOwnKey(
        passphrase,
        [&](const EcKey& key) -> Result<Json> {
            // The new passkey is made only after the old protection was opened with the
            // passphrase.
            auto made = m.newPasskey();
            if (!made) return made.error();
            return protectWithPasskey(key, made->secret.span(), made->credentialId,
                                      m.options.passkeys->serviceDomain());
        },
        "passkey");
}

// False without a provider; the device's answer is asked once and cached for the client's
// lifetime.
bool VaultClient::canUsePasskey() {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    if (!m.options.passkeys) return false;
    if (!m.passkeysHere) m.passkeysHere = m.options.passkeys->available();
    return *m.passkeysHere;
}

// Lists the member rows as they are; a failed check on one member marks that entry and fails
// nothing.
Result<std::vector<VaultMember>> VaultClient::members() {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto rows = m.memberRows();
    if (!rows) return rows.error();
    std::vector<VaultMember> out;
    for (const auto& r : *rows) {
        VaultMember v;
        v.userId = r.value("auth_user_id", "");
        v.holdsKey = !r["wrapped_tenant_key"].is_null();
        v.intact = r["fingerprint"].is_string() &&
                   fingerprint(r["public_key"]) == r["fingerprint"].get<std::string>();
        v.securityCode = v.intact ? securityCode(r["public_key"]) : "";
        // Attestations are checked only while the workspace key is open here.
        if (m.ring && r["attestation"].is_string())
            v.attested = m.ring->current().verifyMemberAttestation(
                v.userId, publicKeyId(r["public_key"]), r["attestation"].get<std::string>());
        // "changed" when the pinned key id differs from the row's key; users never pinned here
        // keep the default pin.
        if (auto pin = m.trust->member(v.userId))
            v.pin = pin->keyId == publicKeyId(r["public_key"]) ? pin->how : "changed";
        out.push_back(std::move(v));
    }
    return out;
}

// Hands the current workspace key to a pending member after the security-code comparison.
Result<VaultState> VaultClient::approve(const std::string& userId, const std::string& code,
                                        bool replaceKnown) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto member = m.comparedMember(userId, code, replaceKnown, true);
    if (!member) return member.error();
    const Json& publicKey = (*member)["public_key"];
    // The current key is wrapped for the member, so it opens the workspace at the present epoch
    // only.
    auto master = m.ring->current().exportKey();
    auto wrapped = wrapTenantKey(m.tenantId, master.span(), publicKey);
    if (!wrapped) return wrapped.error();
    auto attestation = m.ring->current().memberAttestation(userId, publicKeyId(publicKey));
    if (!attestation) return attestation.error();
    // The epoch sent is the one comparedMember just reloaded, letting the server refuse a wrap
    // made for an older key.
    auto r = m.rpc("vault_approve", {{"p_user_id", userId},
                                     {"p_wrapped_key", *wrapped},
                                     {"p_key_epoch", m.state.keyEpoch},
                                     {"p_attestation", *attestation}});
    if (!r) return r.error();
    // "verified" records that two people compared the code, unlike "self" for the own key.
    m.trust->pinMember(userId, {publicKeyId(publicKey), "verified", m.state.keyEpoch});
    return m.loadLocked();
}

// Confirms another member's key after a code comparison, without releasing the workspace key.
Result<VaultState> VaultClient::confirmMember(const std::string& userId, const std::string& code,
                                              bool replaceKnown) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto member = m.comparedMember(userId, code, replaceKnown, false);
    if (!member) return member.error();
    const Json& publicKey = (*member)["public_key"];
    const Json& attestation = (*member)["attestation"];
    // A stored attestation that does not verify counts as not attested, yet is not replaced below.
    bool attested = attestation.is_string() &&
                    m.ring->current().verifyMemberAttestation(userId, publicKeyId(publicKey),
                                                              attestation.get<std::string>());
    // A key holder without an attestation gets one (the server keeps a written one as it is).
    if (!(*member)["wrapped_tenant_key"].is_null() && !attested && attestation.is_null()) {
        auto made = m.ring->current().memberAttestation(userId, publicKeyId(publicKey));
        if (!made) return made.error();
        auto r = m.rpc("vault_attest", {{"p_user_id", userId}, {"p_attestation", *made}});
        if (!r) return r.error();
    }
    // The pin is written even when no attestation was made.
    m.trust->pinMember(userId, {publicKeyId(publicKey), "verified", m.state.keyEpoch});
    return m.loadLocked();
}

// An empty userId withdraws the calling user.
Result<VaultState> VaultClient::withdraw(const std::string& userId) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    // The same choice of user is used for the unpin below, so the pin dropped is the one
    // withdrawn.
    auto r = m.rpc("vault_withdraw", {{"p_user_id", userId.empty() ? m.userId : userId}});
    if (!r) return r.error();
    m.trust->unpinMember(userId.empty() ? m.userId : userId);
    return m.loadLocked();
}

// Replaces the workspace key with a new one at the next epoch, optionally dropping one member, and
// returns the new recovery key.
Result<NewRecoveryKey> VaultClient::rotate(const std::string& removeUserId) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto s = m.loadLocked();
    if (!s) return s.error();
    if (auto o = m.requireOpen(); !o) return o.error();
    // The own member keeps the key; removing oneself is refused.
    if (removeUserId == m.userId) return vaultError("cannot-remove-self");
    auto rows = m.memberRows();
    if (!rows) return rows.error();
    // Every member that keeps the key must be intact and pinned as this device knows it.
    std::vector<const Json*> keep;
    for (const auto& r : *rows) {
        std::string user = r.value("auth_user_id", "");
        // Members still waiting for the key, and the member being removed, get no new wrap.
        if (r["wrapped_tenant_key"].is_null() || user == removeUserId) continue;
        if (!r["fingerprint"].is_string() ||
            fingerprint(r["public_key"]) != r["fingerprint"].get<std::string>())
            return vaultError("tampered");
        // A pin with another key id refuses rotation; without a pin, a valid attestation by the
        // current key is enough.
        auto pin = m.trust->member(user);
        bool attested = r["attestation"].is_string() && m.ring->current().verifyMemberAttestation(
                                                            user, publicKeyId(r["public_key"]),
                                                            r["attestation"].get<std::string>());
        if (pin && pin->keyId != publicKeyId(r["public_key"])) return vaultError("key-changed");
        if (!pin && !attested) return vaultError("unverified-members");
        keep.push_back(&r);
    }
    // A new 32-byte key; the plain buffer is zeroed once copied into SecretBytes.
    auto masterBytes = randomBytes(32);
    if (!masterBytes) return masterBytes.error();
    SecretBytes master(ByteView{masterBytes->data(), masterBytes->size()});
    std::fill(masterBytes->begin(), masterBytes->end(), 0);
    auto next = TenantVault::create(m.tenantId, master.span());
    if (!next) return next.error();
    // Example: rotating from epoch 3 gives 4; the history entry is labelled 3 and encrypted under
    // key 4, the link accept() walks back.
    long long to = s->keyEpoch + 1;
    Json wraps = Json::object(), attestations = Json::object();
    // Each kept member gets a wrap and an attestation under the new key, keyed by user id.
    for (const Json* r : keep) {
        std::string user = (*r)["auth_user_id"].get<std::string>();
        auto w = wrapTenantKey(m.tenantId, master.span(), (*r)["public_key"]);
        if (!w) return w.error();
        wraps[user] = *w;
        auto a = (*next)->memberAttestation(user, publicKeyId((*r)["public_key"]));
        if (!a) return a.error();
        attestations[user] = *a;
    }
    // The new recovery key belongs to epoch `to`, so the recovery record of the old epoch no
    // longer matches.
    auto recovery = m.makeRecovery(**next, to);
    if (!recovery) return recovery.error();
    auto previous = m.ring->current().exportKey();
    auto prev = makeKeyHistoryEntry(**next, s->keyEpoch, previous.span());
    if (!prev) return prev.error();
    // The current table list is tagged again under the new key, otherwise the next load would
    // reject it.
    auto tag = (*next)->tablesTag(s->encryptedTables);
    if (!tag) return tag.error();
    Json args = {{"p_from_epoch", s->keyEpoch},
                 {"p_wraps", wraps},
                 {"p_attestations", attestations},
                 {"p_recovery", recovery->record},
                 {"p_recovery_pending", recovery->pending},
                 {"p_prev_key_enc", *prev},
                 {"p_tables_tag", *tag}};
    if (!removeUserId.empty()) args["p_remove"] = removeUserId;
    auto r = m.rpc("vault_rotate_key", args);
    if (!r) return r.error();
    // The removed member's pin goes only after the server took the rotation.
    if (!removeUserId.empty()) m.trust->unpinMember(removeUserId);
    // Pinning before reopening lets accept() in open() take the same-key path, without a history
    // walk.
    m.trust->pinKey({to, (*next)->keyId()});
    // The old key is dropped before the reload; open() below brings in the new one.
    m.dropKey();
    if (auto again = m.loadLocked(); !again) return again.error();
    // replace=false suffices, since the new key id is pinned at `to`.
    auto opened = m.open(std::move(master), to, "", false);
    if (!opened) return opened.error();
    return NewRecoveryKey{recovery->key.text, to};
}

// Extends the encrypted table list; tables are only ever added.
Result<VaultState> VaultClient::addEncryptedTables(const std::vector<std::string>& tables) {
    std::lock_guard lock(impl_->mutex);
    auto& m = *impl_;
    auto s = m.loadLocked();
    if (!s) return s.error();
    if (auto o = m.requireOpen(); !o) return o.error();
    // The union removes duplicates and sorts. Example: ["a","c"] plus ["b","a"] gives
    // ["a","b","c"].
    std::set<std::string> all(s->encryptedTables.begin(), s->encryptedTables.end());
    all.insert(tables.begin(), tables.end());
    std::vector<std::string> list(all.begin(), all.end());
    // The tag covers the full new list under the current key, the form checkTables verifies.
    auto tag = m.ring->current().tablesTag(list);
    if (!tag) return tag.error();
    auto r = m.rpc("vault_add_tables", {{"p_tables", list}, {"p_tables_tag", *tag}});
    if (!r) return r.error();
    return m.loadLocked();
}

}  // namespace corvanta::web::vault
