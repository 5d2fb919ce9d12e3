// The workspace key remembered on this device for 30 days, so a member does not type the
// passphrase in every new window: the entry (the key sealed with AES-256-GCM, its epoch and
// when it was saved) lives in device storage, the key that seals it in the desktop's secret
// store (libsecret). With no secret store nothing is remembered (browser mode, a desktop
// without a secret service).
//
//   DeviceKeys keys(device, auth::systemSecretServiceOrNull());
//   keys.remember(tenantId, userId, 3, master.span());
//   auto back = keys.recall(tenantId, userId, 3);    // nullopt: none, expired, other epoch
//   keys.forgetAll();                                 // sign-out
//
// A remembered key is given back only for the epoch asked, and only when it was saved at
// most 30 days ago and not more than 60 s in the future; otherwise its entry is deleted.
//
// Threads: thread-safe (one mutex); the secret store's calls may block on D-Bus, so callers
// run on the worker threads of page handlers, never the GTK main loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vault/crypto.h"

namespace corvanta::web {
class KeyValueStore;
}
namespace corvanta::web::auth {
class SecretStore;
}

namespace corvanta::web::vault {

inline constexpr long long kRememberMs = 720LL * 3600 * 1000;  // 30 days
inline constexpr long long kFutureSlackMs = 60 * 1000;

class DeviceKeys {
  public:
    using Clock = std::function<long long()>;  // milliseconds since the epoch
    // `secrets` null: nothing is remembered. `device` outlives this object.
    DeviceKeys(KeyValueStore& device, std::shared_ptr<auth::SecretStore> secrets, Clock clock = {});

    bool available() const { return secrets_ != nullptr; }
    void remember(const std::string& tenantId, const std::string& userId, long long epoch,
                  ByteView masterKey);
    std::optional<SecretBytes> recall(const std::string& tenantId, const std::string& userId,
                                      long long epoch);
    void forget(const std::string& tenantId, const std::string& userId);
    // Every remembered key of this device (sign-out); what the device trusts stays.
    void forgetAll();

  private:
    void forgetLocked(const std::string& who);
    void index(const std::string& who, bool add);

    std::mutex mutex_;
    KeyValueStore& device_;
    std::shared_ptr<auth::SecretStore> secrets_;
    Clock clock_;
};

}  // namespace corvanta::web::vault
