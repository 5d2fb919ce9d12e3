// The vault client of one session (one window on the desktop, one browser in browser mode): it
// knows whether the workspace has a vault and whether this account is a member, and holds the
// workspace key while the vault is open here. It sets the vault up, joins, approves or confirms
// members, unlocks by passphrase, passkey or recovery key, changes the passphrase (or moves the
// key to a passkey) and rotates the key (also to remove a member), always through the vault
// procedures of the backend.
//
//   VaultClient vault(backend, tenantId, userId, trust);
//   auto made = vault.setup("correct horse battery");     // made->recoveryKey, shown until
//   vault.confirmRecovery();                               //   the user confirms it was stored
//   vault.unlock("correct horse battery");                 // later, or on another device
//   auto ring = vault.ring();                              // the key ring of the open key
//
// Where the device offers passkeys (`Options::passkeys`, `canUsePasskey()`), every step that
// makes or opens the own key can use a passkey's secret instead of a passphrase:
// `setupWithPasskey()`, `joinWithPasskey()`, `recoverWithPasskey(key)`, `unlockWithPasskey()`
// and `switchToPasskey(passphrase)`; the state's `method` tells which one protects the key.
//
// Before it accepts a workspace key delivered by the server it checks it against what this
// device trusts (`TrustBook`): the key of the epoch it knows, reached through the key history
// when the epoch moved on, and the list of encrypted tables under its tag. A server that swaps
// a wrap, rolls the epoch back, leaves a gap in the key history, shrinks the table list or
// empties its tag is refused with "key-untrusted" or "vault-tampered", and nothing is opened.
//
// Threads: every call may block on the backend and on PBKDF2 (hundreds of milliseconds); pages
// call it from `App::handle`, which runs on the desktop shell's worker pool and on the HTTP
// server's workers, never on the GTK main loop. Calls are serialised by the client's mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "vault/device_keys.h"
#include "vault/passkey.h"
#include "vault/vault.h"

namespace corvanta::data {
class BackendClient;
}

namespace corvanta::web::vault {

// What this device trusts about one workspace and account: the workspace key it last
// accepted (epoch and key id), the members' public keys it pinned, and the encrypted tables it
// last saw. Kept for the life of the program, and on the device where the session gives it a
// saver (`onChange`); thread-safe.
class TrustBook {
  public:
    TrustBook() = default;
    TrustBook(const TrustBook& other);  // a copy of what another device trusts (tests)
    TrustBook& operator=(const TrustBook&) = delete;

    struct Pin {
        std::string keyId;
        std::string how;  // "self", "verified", "attested"
        long long epoch = 0;
    };
    struct TrustedKey {
        long long epoch = 0;
        std::string keyId;
    };

    std::optional<TrustedKey> trustedKey() const;
    void pinKey(TrustedKey key);
    std::optional<Pin> member(const std::string& userId) const;
    void pinMember(const std::string& userId, Pin pin);
    void unpinMember(const std::string& userId);
    std::optional<std::set<std::string>> tables() const;
    void rememberTables(std::set<std::string> tables);

    // The book as JSON ({"v":1,"tmk":…,"members":…,"tables":…}) and read back from it; a
    // malformed text reads as an empty book.
    std::string toJson() const;
    void restore(const std::string& json);
    // Called with the book's JSON after every change (the session keeps it on the device).
    void onChange(std::function<void(const std::string&)> save);

  private:
    void changed();
    std::function<void(const std::string&)> save_;
    mutable std::mutex mutex_;
    std::optional<TrustedKey> key_;
    std::map<std::string, Pin> members_;
    std::optional<std::set<std::string>> tables_;
};

enum class VaultStatus { Unknown, None, NotMember, Pending, Locked, Unlocked };
const char* statusName(VaultStatus status);

struct VaultState {
    VaultStatus status = VaultStatus::Unknown;
    long long keyEpoch = 0;
    std::vector<std::string> encryptedTables;
    bool hasRecovery = false;
    bool recoveryPending = false;  // a recovery key nobody has confirmed yet
    std::string method;            // "passphrase", "passkey" or ""
    std::string securityCode;      // own security code (member)
    std::string vaultCode;         // the open key's code (unlocked)
};

struct VaultMember {
    std::string userId;
    std::string securityCode;
    bool holdsKey = false;
    bool intact = false;  // its public key still gives its stored fingerprint
    bool attested = false;
    std::string pin;  // "self", "verified", "attested", "changed" or "" (unknown)
};

struct NewRecoveryKey {
    std::string recoveryKey;  // 32 letters in 8 groups; shown until confirmed
    long long keyEpoch = 0;
};

class VaultClient {
  public:
    struct Options {
        unsigned iterations = 600000;  // PBKDF2 rounds of new passphrase records
        // Where an opened key is remembered for 30 days (null: nowhere).
        std::shared_ptr<DeviceKeys> deviceKeys = nullptr;
        std::function<long long()> clock = nullptr;  // milliseconds; the system clock if null
        // The device's passkeys (null: none here) and the account name a new passkey carries
        // (passkeyUserName(): e-mail and slug; the user id when empty).
        std::shared_ptr<PasskeyBridge> passkeys = nullptr;
        std::string passkeyUserName = "";
        // Whether this workspace may set its vault up (null: yes); set-up fails with
        // "not-allowed" otherwise.
        std::function<bool()> mayEnable = nullptr;
    };

    VaultClient(std::shared_ptr<data::BackendClient> backend, std::string tenantId,
                std::string userId, std::shared_ptr<TrustBook> trust, Options options);
    VaultClient(std::shared_ptr<data::BackendClient> backend, std::string tenantId,
                std::string userId, std::shared_ptr<TrustBook> trust)
        : VaultClient(std::move(backend), std::move(tenantId), std::move(userId), std::move(trust),
                      Options{}) {}
    ~VaultClient();

    // Reads the server's state again; a finding of tampering drops the open key.
    Result<VaultState> load();
    VaultState state() const;

    // Whether this device can protect and open the own key with a passkey.
    bool canUsePasskey();

    // Admin: makes the vault ("already-set-up" when the workspace has one, "not-allowed" where
    // it may not be switched on).
    Result<NewRecoveryKey> setup(const std::string& passphrase);
    Result<NewRecoveryKey> setupWithPasskey();
    // The recovery key nobody confirmed yet (nothing when none is pending); vault open.
    Result<std::optional<NewRecoveryKey>> pendingRecoveryKey();
    Result<VaultState> confirmRecovery();

    Result<VaultState> unlock(const std::string& passphrase,
                              const std::string& typedVaultCode = "");
    // The same with the passkey that protects the own key ("bad-kdf" when a passphrase does).
    Result<VaultState> unlockWithPasskey(const std::string& typedVaultCode = "");
    Result<VaultState> join(const std::string& passphrase);
    Result<VaultState> joinWithPasskey();
    Result<VaultState> recover(const std::string& recoveryKey, const std::string& passphrase,
                               bool replaceTrustedKey = false);
    Result<VaultState> recoverWithPasskey(const std::string& recoveryKey,
                                          bool replaceTrustedKey = false);
    Result<VaultState> changePassphrase(const std::string& oldPassphrase,
                                        const std::string& newPassphrase);
    // Protects the own key with a new passkey instead of the passphrase.
    Result<VaultState> switchToPasskey(const std::string& passphrase);
    Result<std::vector<VaultMember>> members();
    // Wraps the open key for a pending member whose security code the two people compared.
    // `replaceKnown`: the member's key changed since this device pinned it, and the person
    // confirmed the new one.
    Result<VaultState> approve(const std::string& userId, const std::string& code,
                               bool replaceKnown = false);
    // The same checks without releasing the key: the member is pinned as "verified" on this
    // device (a member holding the key without an attestation also gets one).
    Result<VaultState> confirmMember(const std::string& userId, const std::string& code,
                                     bool replaceKnown = false);
    Result<VaultState> withdraw(const std::string& userId);
    // A new workspace key for every remaining key holder (without `removeUserId`).
    Result<NewRecoveryKey> rotate(const std::string& removeUserId = "");
    // Adds tables to the encrypted list (with its tag); the list only grows.
    Result<VaultState> addEncryptedTables(const std::vector<std::string>& tables);

    // The state, read again when not loaded yet or when the last read is 30 s old or older
    // (a key whose epoch the server left behind is dropped then).
    Result<VaultState> ensureReady();
    // Fails with "stale-key" (dropping the key) when the server's epoch moved on.
    Status ensureCurrent();

    // Closes the key here; a key remembered on the device is not reopened until the next
    // unlock in this session.
    void lock();
    // Closes the key and forgets the one remembered on this device.
    void forgetDevice();
    std::shared_ptr<KeyRing> ring() const;

  private:
    // The passphrase, or nothing for a passkey.
    Result<NewRecoveryKey> setupWith(const std::optional<std::string>& passphrase);
    Result<VaultState> unlockWith(const std::optional<std::string>& passphrase,
                                  const std::string& typedVaultCode);
    Result<VaultState> joinWith(const std::optional<std::string>& passphrase);
    Result<VaultState> recoverWith(const std::string& recoveryKey,
                                   const std::optional<std::string>& passphrase,
                                   bool replaceTrustedKey);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::web::vault
