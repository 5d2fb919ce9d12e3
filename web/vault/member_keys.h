// A member's keys and the records that carry the tenant master key: the member's P-256 pair
// with its private key protected by a passphrase (PBKDF2) or by a passkey's secret (HKDF); the
// master key wrapped to a member's public key; the recovery key and its record.
//
//   auto pair = makeMemberKeyWithPassphrase("correct horse battery");
//   auto wrapped = wrapTenantKey(tenantId, master.span(), pair->publicJwk);
//   auto key = openWithPassphrase(pair->protectedPrivateKey, pair->publicJwk, typed);
//   auto master2 = openWrappedTenantKey(tenantId, *wrapped, *key);     // SecretBytes
//
// Records are JSON objects with base64url members, as stored in `vault_private_keys`,
// `vault_members` and `vault_recovery`. Passphrases are NFKC-normalised; every key, secret and
// PKCS#8 byte is wiped after use. Free functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "corvanta/error.h"

#include "corvanta/json.h"
#include "vault/crypto.h"

namespace corvanta::web::vault {

inline constexpr unsigned kDefaultIterations = 600000;
inline constexpr long long kMinIterations = 200000;
inline constexpr long long kMaxIterations = 10000000;
inline constexpr std::size_t kMinPassphraseLength = 10;  // after NFKC, in UTF-16 units

struct MemberKeyPair {
    Json publicJwk;
    Json protectedPrivateKey;
};

// A fresh pair; "weak-passphrase" under 10 characters.
Result<MemberKeyPair> makeMemberKeyWithPassphrase(std::string_view passphrase,
                                                  unsigned iterations = kDefaultIterations);
// "bad-key" unless the secret has 32 bytes; "bad-context" without a credential id.
Result<MemberKeyPair> makeMemberKeyWithPasskey(ByteView secret, std::string_view credentialId,
                                               std::optional<std::string> rpId);

// The private key, usable only for ECDH. "bad-kdf" for another version or kind or iterations
// out of bounds (checked before any derivation); "wrong-passphrase" / "wrong-passkey".
Result<EcKey> openWithPassphrase(const Json& record, const Json& publicJwk,
                                 std::string_view passphrase);
Result<EcKey> openWithPasskey(const Json& record, const Json& publicJwk, ByteView secret);

// Re-protect an opened key (new salt and IV; a passkey record, or a passphrase record with
// the given iterations).
Result<Json> protectWithPassphrase(const EcKey& key, std::string_view passphrase,
                                   unsigned iterations = kDefaultIterations);
Result<Json> protectWithPasskey(const EcKey& key, ByteView secret, std::string_view credentialId,
                                std::optional<std::string> rpId);
// The same with salt and IV given.
Result<Json> protectWithPassphraseUsing(const EcKey& key, std::string_view passphrase,
                                        unsigned iterations, ByteView salt, ByteView iv);
Result<Json> protectWithPasskeyUsing(const EcKey& key, ByteView secret,
                                     std::string_view credentialId, std::optional<std::string> rpId,
                                     ByteView salt, ByteView iv);

// The master key sealed to a member's public key: {v, epk, iv, ct}.
Result<Json> wrapTenantKey(std::string_view tenantId, ByteView masterKey,
                           const Json& memberPublicJwk);
Result<Json> wrapTenantKeyUsing(std::string_view tenantId, ByteView masterKey,
                                const Json& memberPublicJwk, const EcKey& ephemeral, ByteView iv);
// "bad-envelope" for another version; "decrypt-failed" when it is not this member's.
Result<SecretBytes> openWrappedTenantKey(std::string_view tenantId, const Json& wrapped,
                                         const EcKey& memberKey);

// 20 random bytes, and their written form: 32 base32 letters in 8 groups of 4.
struct RecoveryKey {
    SecretBytes bytes;
    std::string text;
};
Result<RecoveryKey> makeRecoveryKey();
std::string formatRecoveryKey(ByteView bytes);
// Upper-cased, spaces and "-" removed, exactly 32 of A–Z and 2–7: "bad-recovery-key".
Result<SecretBytes> parseRecoveryKey(std::string_view text);

// The master key under the recovery key: {v, salt, iv, ct}.
Result<Json> makeRecoveryRecord(std::string_view tenantId, ByteView masterKey,
                                ByteView recoveryBytes);
Result<Json> makeRecoveryRecordUsing(std::string_view tenantId, ByteView masterKey,
                                     ByteView recoveryBytes, ByteView salt, ByteView iv);
// "wrong-recovery-key" when it does not open.
Result<SecretBytes> openRecoveryRecord(std::string_view tenantId, const Json& record,
                                       std::string_view recoveryKey);

}  // namespace corvanta::web::vault
