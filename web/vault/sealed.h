// Sealed values: a field ("ksm1.") or file ("KSM1") sealed to the tenant's inbox public key by
// a writer that does not hold the master key (portal requests, public chat, signing), and the
// inbox that opens them while the vault is unlocked.
//
//   auto pair = makeInboxKeyPair();
//   SealContext where{"requests", "message", std::nullopt};
//   auto text = sealField(tenantId, pair->publicJwk, where, "Please call me");  // "ksm1.…"
//   auto key = EcKey::fromPrivateJwk(pair->privateJwk);
//   auto back = openSealedField(tenantId, *key, where, *text);
//
// Errors are `sealError` codes ("not-sealed", "bad-envelope", "decrypt-failed", …). The
// functions are safe from any thread; an Inbox is built once per unlocked vault and then only
// read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "corvanta/error.h"

#include "corvanta/json.h"
#include "vault/crypto.h"

namespace corvanta::web::vault {

class KeyRing;

inline constexpr std::string_view kSealedFieldPrefix = "ksm1.";
inline constexpr std::string_view kSealedFileMagic = "KSM1";

// Where a sealed value is stored: table and column non-empty, the row when there is one.
struct SealContext {
    std::string table;
    std::string column;
    std::optional<std::string> rowId;
};

struct InboxKeyPair {
    Json publicJwk;
    Json privateJwk;  // with d
    std::string keyId;
};
Result<InboxKeyPair> makeInboxKeyPair();

Result<std::string> sealField(std::string_view tenantId, const Json& recipientJwk,
                              const SealContext& where, const Json& value);
Result<Bytes> sealBytes(std::string_view tenantId, const Json& recipientJwk,
                        const SealContext& where, ByteView bytes);
// The same with the ephemeral key and IV given.
Result<std::string> sealFieldWith(std::string_view tenantId, const Json& recipientJwk,
                                  const SealContext& where, const Json& value,
                                  const EcKey& ephemeral, ByteView iv);
Result<Bytes> sealBytesWith(std::string_view tenantId, const Json& recipientJwk,
                            const SealContext& where, ByteView bytes, const EcKey& ephemeral,
                            ByteView iv);

// With the recipient's private key (its public part names it).
Result<Json> openSealedField(std::string_view tenantId, const EcKey& recipient,
                             const SealContext& where, const Json& text);
Result<Bytes> openSealedBytes(std::string_view tenantId, const EcKey& recipient,
                              const SealContext& where, ByteView bytes);

// ---- inbox ----

// `vault_inbox_keys` of one tenant, as the inbox needs it (rows in backend form).
class InboxStore {
  public:
    virtual ~InboxStore() = default;
    // Newest `created_at` first; nullopt when the table is missing ("42P01", "PGRST205").
    virtual Result<std::optional<std::vector<Json>>> list() = 0;
    virtual Status insert(const Json& row) = 0;
};

// The tenant's inbox keys, opened: active first, retired after.
class Inbox {
  public:
    // Lists the keys, makes one when none is active (`keyEpoch`: the vault's current epoch,
    // 1 when none is known), opens every private key (an unreadable one is skipped and logged
    // with its key id). nullptr when the table is missing.
    static Result<std::shared_ptr<Inbox>> open(KeyRing& ring, InboxStore& store,
                                               std::optional<long long> keyEpoch);

    Result<Json> openField(const SealContext& where, const Json& text) const;
    Result<Bytes> openBytes(const SealContext& where, ByteView bytes) const;
    // The public JWK of the active key, or null.
    Json activeKey() const;
    std::size_t size() const { return keys_.size(); }

  private:
    struct Key {
        std::string keyId;
        Json publicJwk;
        EcKey key;
        bool active;
    };
    Inbox(std::string tenantId, std::vector<Key> keys)
        : tenantId_(std::move(tenantId)), keys_(std::move(keys)) {}
    std::string tenantId_;
    std::vector<Key> keys_;
};

}  // namespace corvanta::web::vault
