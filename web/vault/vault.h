// A tenant's vault: the keys derived from its master key and every stored format made with
// them — encrypted fields ("ks1.", padded to buckets), vault files ("KSF1"), blind indexes,
// member attestations ("va1."), the tables tag ("vt1.") and the key id; link-key fields
// ("ksl1.", the same under a conversation link's key); and the key ring that opens values
// written under older master keys.
//
//   auto v = TenantVault::create(tenantId, masterKey.span());
//   Context where{tenantId, "contacts", rowId, "email"};
//   auto text = (*v)->encryptField(where, "ada@example.org");   // "ks1.…"
//   auto back = (*v)->decryptField(where, *text);                // "ada@example.org"
//
// Errors are `vaultError` codes (vault/errors.h). Derived keys are made once per purpose and
// label and kept, wiped, in locked memory for the vault's life. A vault and a key ring may be
// used from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "vault/crypto.h"

namespace corvanta::web::vault {

// Where a value is stored; every part non-empty ("bad-context": "<part> fehlt.").
struct Context {
    std::string tenantId;
    std::string table;
    std::string rowId;
    std::string column;
};

inline constexpr std::string_view kFieldPrefix = "ks1.";
inline constexpr std::string_view kLinkFieldPrefix = "ksl1.";
inline constexpr std::string_view kFileMagic = "KSF1";

// Text that starts with `prefix` and is longer than it.
bool hasPrefixedValue(const Json& value, std::string_view prefix);
// The padded length of a JSON text of `n` bytes: 32 up to 32, multiples of 64 up to 256,
// multiples of 256 above.
std::size_t paddedLength(std::size_t n);

class TenantVault {
  public:
    // "bad-key" unless the master key has 32 bytes.
    static Result<std::shared_ptr<TenantVault>> create(std::string tenantId, ByteView masterKey);

    const std::string& tenantId() const { return tenantId_; }

    // Null stays null; anything else becomes "ks1." text.
    Result<Json> encryptField(const Context& where, const Json& value) const;
    // Null stays null; the parsed JSON value otherwise.
    Result<Json> decryptField(const Context& where, const Json& text) const;
    Result<Bytes> encryptBytes(const Context& where, ByteView bytes) const;
    Result<Bytes> decryptBytes(const Context& where, ByteView bytes) const;

    // 22 base64url characters; the label non-empty, the value a text ("bad-value").
    Result<std::string> blindIndex(std::string_view label, const Json& value) const;
    Result<std::string> memberAttestation(std::string_view userId,
                                          std::string_view publicKeyId) const;
    bool verifyMemberAttestation(std::string_view userId, std::string_view publicKeyId,
                                 std::string_view text) const;
    // The list's distinct names, sorted.
    Result<std::string> tablesTag(const std::vector<std::string>& tables) const;
    bool verifyTablesTag(const std::vector<std::string>& tables, std::string_view text) const;

    // Names the master key without revealing it (43 characters), and its vault code
    // ("ABCD-…", 8 groups) that people compare between devices.
    const std::string& keyId() const { return keyId_; }
    std::string vaultCode() const;
    // A copy of the master key.
    SecretBytes exportKey() const { return master_.clone(); }

    // The same with the random parts given (test vectors and the wrappers above).
    Result<std::string> encryptFieldWith(const Context& where, const Json& value,
                                         ByteView iv) const;
    Result<Bytes> encryptBytesWith(const Context& where, ByteView bytes, ByteView fileKey,
                                   ByteView wrapIv, ByteView iv) const;

  private:
    friend class LinkVault;
    TenantVault(std::string tenantId, SecretBytes master, std::string_view prefix);
    // The derived key for a label and its continuation, made on first use.
    Result<ByteView> derived(std::string_view label, std::string_view rest) const;
    // The field key of a table and column (looked up without building its info text).
    Result<ByteView> fieldKey(const std::string& table, const std::string& column) const;
    Result<Digest> tag(std::string_view label, const Json& message) const;
    bool verifyTag(std::string_view label, std::string_view prefix, const Json& message,
                   std::string_view text) const;

    std::string tenantId_;
    SecretBytes master_;
    std::string prefix_;
    std::string keyId_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, SecretBytes, std::less<>> derived_;
    // Looked up by views of the table and column, so that a lookup copies nothing.
    struct FieldKeyLess {
        using is_transparent = void;
        using View = std::pair<std::string_view, std::string_view>;
        static View view(const std::pair<std::string, std::string>& k) {
            return {k.first, k.second};
        }
        static View view(const View& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return view(a) < view(b);
        }
    };
    mutable std::map<std::pair<std::string, std::string>, ByteView, FieldKeyLess> fieldKeys_;
};

// ---- link keys ----

// 32 fresh random bytes as base64url (43 characters).
Result<std::string> makeLinkKey();
// The address with any fragment cut and "#k=<key>" appended.
std::string linkWithKey(std::string_view address, std::string_view key);
// The first `k` of the fragment's "&"-separated pairs that decodes to 32 bytes.
std::optional<std::string> keyFromLink(std::string_view address);

// Encrypted fields under a link key: a tenant vault of that key with every context rewritten
// to table "link", row id the link's scope ("conversations/<id>") and column the field name;
// the text begins "ksl1.".
class LinkVault {
  public:
    // "bad-link-key" unless the key decodes to 32 bytes.
    static Result<LinkVault> create(std::string tenantId, std::string_view linkKey);

    Result<Json> encryptField(std::string_view scope, std::string_view field,
                              const Json& value) const;
    Result<Json> decryptField(std::string_view scope, std::string_view field,
                              const Json& text) const;
    Result<std::string> encryptFieldWith(std::string_view scope, std::string_view field,
                                         const Json& value, ByteView iv) const;

  private:
    explicit LinkVault(std::shared_ptr<TenantVault> vault) : vault_(std::move(vault)) {}
    Context where(std::string_view scope, std::string_view field) const;
    std::shared_ptr<TenantVault> vault_;
};

// ---- key ring ----

// One row of `vault_key_history`.
struct HistoryEntry {
    long long epoch = 0;
    std::string prevKeyEnc;
};

// The master key of epoch E as an encrypted field under the key of epoch E+1 (`prev_key_enc`
// of `vault_key_history`: table vault_key_history, row "<tenant>/<E>", column prev_key).
Result<std::string> makeKeyHistoryEntry(const TenantVault& next, long long epoch,
                                        ByteView previousKey);
Result<std::string> makeKeyHistoryEntryWith(const TenantVault& next, long long epoch,
                                            ByteView previousKey, ByteView iv);
Result<SecretBytes> openKeyHistoryEntry(const TenantVault& next, long long epoch, const Json& text);
// The older vaults, newest first: entries by epoch descending, each opened with the key found
// one step before (the first with `current`); stops at the first entry that does not open.
std::vector<std::shared_ptr<TenantVault>> walkKeyHistory(
    const std::shared_ptr<TenantVault>& current, std::vector<HistoryEntry> entries);

// The current epoch's vault, plus the older master keys found by walking the key history
// once, on first need. Decryption tries the current key, then (only on "decrypt-failed") the
// older keys newest first; when none opens, `recheck` is called (the vault client asks the
// server's key epoch again) and the first error is returned. Encryption uses the current key.
class KeyRing {
  public:
    // The entries of `vault_key_history` (a missing table reads as none).
    using HistoryReader = std::function<Result<std::vector<HistoryEntry>>()>;

    KeyRing(std::shared_ptr<TenantVault> current, HistoryReader history,
            std::function<void()> recheck = {});

    const TenantVault& current() const { return *current_; }
    std::shared_ptr<TenantVault> currentVault() const { return current_; }

    Result<Json> encryptField(const Context& where, const Json& value) const;
    Result<Json> decryptField(const Context& where, const Json& text);
    Result<Bytes> encryptBytes(const Context& where, ByteView bytes) const;
    Result<Bytes> decryptBytes(const Context& where, ByteView bytes);
    // Forgets the walk; the next failure walks again.
    void resetRing();

  private:
    template <class T, class F>
    Result<T> tryAll(F&& attempt);
    std::vector<std::shared_ptr<TenantVault>> older();

    std::shared_ptr<TenantVault> current_;
    HistoryReader history_;
    std::function<void()> recheck_;
    std::mutex mutex_;
    std::optional<std::vector<std::shared_ptr<TenantVault>>> older_;
};

}  // namespace corvanta::web::vault
