/*
 * Remembers a workspace master key per tenant and user on this device. remember draws a fresh
 * 32-byte device key, seals the master key with it under AES-256-GCM bound to tenant, user and
 * epoch, and splits the result: the device key goes base64url into the secret store, the IV and
 * ciphertext go as JSON into device storage, and the account joins an index. recall reverses these
 * steps and deletes both halves whenever any check fails. Public methods take the one mutex;
 * forgetLocked and index expect it already held.
 */
#include "vault/device_keys.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/storage.h"
#include "auth/session_store.h"
#include "corvanta/log.h"

namespace corvanta::web::vault {
namespace {

// Holds a JSON array of "tenant|user" strings, the accounts forgetAll has to reach.
constexpr const char* kIndexKey = "corvo.vault.device.index";

std::string entryKey(const std::string& who) {
    return "corvo.vault.device." + who;
}
std::string secretKey(const std::string& who) {
    return "corvo-vault-device|" + who;
}

// What the sealed key is bound to: its workspace, account and epoch.
Result<std::string> additionalData(const std::string& tenantId, const std::string& userId,
                                   long long epoch) {
    // Tenant, user and epoch form the GCM additional data, so an entry moved to another account or
    // epoch fails its tag check in recall.
    return compactJson(Json::array({"ks", 1, "device", tenantId, userId, epoch}));
}

long long systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// An empty clock falls back to system time in milliseconds.
DeviceKeys::DeviceKeys(KeyValueStore& device, std::shared_ptr<auth::SecretStore> secrets,
                       Clock clock)
    : device_(device), secrets_(std::move(secrets)), clock_(clock ? clock : systemNowMs) {}

void DeviceKeys::remember(const std::string& tenantId, const std::string& userId, long long epoch,
                          ByteView masterKey) {
    if (!secrets_) return;
    std::lock_guard lock(mutex_);
    const std::string who = tenantId + "|" + userId;
    auto deviceKey = randomSecret(kKeyBytes);
    auto aad = additionalData(tenantId, userId, epoch);
    Bytes iv(kIvBytes);
    // Any failure before sealing leaves nothing stored and reports nothing.
    if (!deviceKey || !aad || !randomIv(iv.data())) return;
    Bytes sealed(masterKey.size() + kTagBytes);
    if (!gcmSeal(deviceKey->span(), iv, asBytes(*aad), masterKey, sealed.data())) return;
    std::string secret = base64url(deviceKey->span());
    // The secret is written before the entry so that a failed entry write can remove it again,
    // leaving no half-stored key.
    auto stored = secrets_->set(secretKey(who), secret);
    wipe(secret);
    if (!stored) {
        logFailure("vault device key", stored.error());
        return;
    }
    Json entry = {{"v", 1},
                  {"iv", base64url(iv)},
                  {"ct", base64url(sealed)},
                  {"keyEpoch", epoch},
                  {"savedAt", clock_()}};
    if (auto s = device_.set(entryKey(who), entry.dump()); !s) {
        logFailure("vault device key", s.error());
        secrets_->remove(secretKey(who));
        return;
    }
    // The account enters the index only after both halves are stored.
    index(who, true);
}

std::optional<SecretBytes> DeviceKeys::recall(const std::string& tenantId,
                                              const std::string& userId, long long epoch) {
    if (!secrets_) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::string who = tenantId + "|" + userId;
    auto text = device_.get(entryKey(who));
    if (!text) return std::nullopt;
    // Parses without exceptions; unreadable text becomes a discarded value that fails is_object
    // below.
    Json entry = Json::parse(*text, nullptr, false);
    long long now = clock_();
    bool usable =
        entry.is_object() && entry.value("v", 0) == 1 && entry["keyEpoch"].is_number_integer() &&
        entry["keyEpoch"].get<long long>() == epoch && entry["savedAt"].is_number_integer() &&
        entry["iv"].is_string() && entry["ct"].is_string();
    if (usable) {
        long long savedAt = entry["savedAt"].get<long long>();
        // With now = 1,000,000,000,000, savedAt is accepted from 997,408,000,000 (30 days back) up
        // to 1,000,000,060,000.
        usable = savedAt >= now - kRememberMs && savedAt <= now + kFutureSlackMs;
    }
    // Every unusable entry is deleted, so a later recall does not try it again.
    if (!usable) {
        forgetLocked(who);
        return std::nullopt;
    }
    auto secret = secrets_->get(secretKey(who));
    if (!secret) {
        forgetLocked(who);
        return std::nullopt;
    }
    auto deviceKey = secretFromBase64url(*secret);
    // The base64url text of the device key is wiped once decoded.
    wipe(*secret);
    auto iv = fromBase64url(entry["iv"].get<std::string>());
    auto sealed = fromBase64url(entry["ct"].get<std::string>());
    auto aad = additionalData(tenantId, userId, epoch);
    if (!deviceKey || !iv || !sealed || !aad || iv->size() != kIvBytes ||
        sealed->size() != kKeyBytes + kTagBytes) {
        forgetLocked(who);
        return std::nullopt;
    }
    SecretBytes master(kKeyBytes);
    // A tag mismatch (another device key, other additional data, altered bytes) deletes the entry.
    if (!gcmOpen(deviceKey->span(), *iv, asBytes(*aad), *sealed, master.data())) {
        forgetLocked(who);
        return std::nullopt;
    }
    return master;
}

void DeviceKeys::forget(const std::string& tenantId, const std::string& userId) {
    std::lock_guard lock(mutex_);
    forgetLocked(tenantId + "|" + userId);
}

void DeviceKeys::forgetAll() {
    std::lock_guard lock(mutex_);
    // A missing or unreadable index counts as empty; each listed account is forgotten, then the
    // index itself is removed.
    Json list = Json::parse(device_.get(kIndexKey).value_or("[]"), nullptr, false);
    if (list.is_array())
        for (const auto& who : list)
            if (who.is_string()) forgetLocked(who.get<std::string>());
    (void)device_.remove(kIndexKey);
}

// Expects the mutex held; removal failures are ignored, and the secret half is skipped when there
// is no secret store.
void DeviceKeys::forgetLocked(const std::string& who) {
    (void)device_.remove(entryKey(who));
    if (secrets_) secrets_->remove(secretKey(who));
    index(who, false);
}

// The accounts with a remembered key, so that sign-out finds every entry.
void DeviceKeys::index(const std::string& who, bool add) {
    Json list = Json::parse(device_.get(kIndexKey).value_or("[]"), nullptr, false);
    if (!list.is_array()) list = Json::array();
    Json next = Json::array();
    // Rebuilding drops non-strings and any earlier copy of `who`, so an added account appears
    // once, at the end.
    for (const auto& w : list)
        if (w.is_string() && w.get<std::string>() != who) next.push_back(w);
    if (add) next.push_back(who);
    (void)device_.set(kIndexKey, next.dump());
}

}  // namespace corvanta::web::vault
