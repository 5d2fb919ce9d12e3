/*
 * Seals values to an inbox public key by an elliptic-curve key agreement with a fresh ephemeral
 * key and GCM encryption, and opens them with the matching private key. An envelope is the
 * ephemeral point, the IV, then ciphertext and tag; the key comes from HKDF over the shared
 * secret, and the additional data binds kind, tenant, table, column, recipient and optional row.
 * Fields travel as kSealedFieldPrefix plus base64url, files as kSealedFileMagic plus the raw
 * envelope. Inbox::open loads or creates the tenant's inbox keys, whose private JWKs are stored
 * encrypted under the key ring, and its open calls try each key in turn.
 */
#include "vault/sealed.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "corvanta/log.h"
#include "vault/errors.h"
#include "vault/labels.h"
#include "vault/vault.h"

namespace corvanta::web::vault {
namespace {

constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kEnvelopeMinimum = kPointBytes + kIvBytes + kTagBytes;  // 93

// Every error from the public sealing functions gets details "seal"; a decrypt-failed error also
// takes the standard sealError message, whatever it said before.
Error asSealError(Error e) {
    e.details = "seal";
    if (e.code == "decrypt-failed") e.message = sealError("decrypt-failed").message;
    return e;
}

// Tenant, table and column each go into the key info or the additional data, so none may be empty;
// rowId may be absent.
Status checkWhere(std::string_view tenantId, const SealContext& where) {
    if (tenantId.empty()) return missingPart("tenantId");
    if (where.table.empty()) return missingPart("table");
    if (where.column.empty()) return missingPart("column");
    return {};
}

// The key and additional data of one envelope.
struct Envelope {
    SecretBytes key;
    std::string aad;
};

// Sealer and opener derive the same key: one passes the ephemeral private key and the recipient's
// public key, the other the recipient's private key and the ephemeral point, and the agreement
// yields one shared secret.
Result<Envelope> envelopeFor(std::string_view tenantId, std::string_view kind,
                             const SealContext& where, const std::string& recipientId,
                             ByteView ephemeralPoint, const EcKey& mine, const EcKey& theirs) {
    auto l = labels();
    if (!l) return l.error();
    auto shared = mine.agree(theirs);
    if (!shared) return shared.error();
    // The info names tenant, recipient key id and the ephemeral point, so each envelope gets its
    // own key.
    std::string info =
        Json::array({"ks", 1, "seal", tenantId, recipientId, base64url(ephemeralPoint)}).dump();
    auto key = hkdf(shared->span(), asBytes((*l)->seal), asBytes(info));
    if (!key) return key.error();
    // Authenticated but not encrypted: opening with another kind, tenant, table, column, recipient
    // or row id fails the tag check. The row id is appended only when present, so a value sealed
    // with a row does not open without it.
    Json aad =
        Json::array({"ks", 1, "seal", kind, tenantId, where.table, where.column, recipientId});
    if (where.rowId) aad.push_back(*where.rowId);
    return Envelope{std::move(*key), aad.dump()};
}

Result<Bytes> seal(std::string_view tenantId, const Json& recipientJwk, const SealContext& where,
                   std::string_view kind, ByteView plain, const EcKey& ephemeral, ByteView iv) {
    if (auto s = checkWhere(tenantId, where); !s) return s.error();
    auto recipient = EcKey::fromPublicJwk(recipientJwk);
    if (!recipient) return recipient.error();
    Bytes point = ephemeral.point();
    auto env =
        envelopeFor(tenantId, kind, where, publicKeyId(recipientJwk), point, ephemeral, *recipient);
    if (!env) return env.error();
    // gcmSeal writes ciphertext and tag after the IV, so the envelope is the minimum size plus the
    // plaintext length, e.g. 10 plaintext bytes make it 10 bytes longer than kEnvelopeMinimum.
    Bytes out(kEnvelopeMinimum + plain.size());
    std::memcpy(out.data(), point.data(), kPointBytes);
    std::memcpy(out.data() + kPointBytes, iv.data(), std::min(iv.size(), kIvBytes));
    if (auto s = gcmSeal(env->key.span(), iv, asBytes(env->aad), plain,
                         out.data() + kPointBytes + kIvBytes);
        !s) {
        return s.error();
    }
    return out;
}

Result<Bytes> open(std::string_view tenantId, const EcKey& recipient, const SealContext& where,
                   std::string_view kind, ByteView envelope) {
    if (auto s = checkWhere(tenantId, where); !s) return s.error();
    // Too short an envelope, or one not starting with byte 4, the uncompressed-point tag, is
    // refused before any key work.
    if (envelope.size() < kEnvelopeMinimum || envelope[0] != 4) return sealError("bad-envelope");
    ByteView point = envelope.first(kPointBytes);
    auto ephemeral = EcKey::fromPoint(point);
    // A point that is not a valid key is also a bad envelope.
    if (!ephemeral) return sealError("bad-envelope");
    auto env =
        envelopeFor(tenantId, kind, where, recipient.publicKeyId(), point, recipient, *ephemeral);
    if (!env) return env.error();
    ByteView rest = envelope.subspan(kPointBytes);
    // The plaintext is the rest minus IV and tag; the length check above keeps this from going
    // negative.
    Bytes out(rest.size() - kIvBytes - kTagBytes);
    if (!gcmOpen(env->key.span(), rest.first(kIvBytes), asBytes(env->aad), rest.subspan(kIvBytes),
                 out.data())) {
        // A wrong key, a changed byte or a different context all end here.
        return sealError("decrypt-failed");
    }
    return out;
}

// Each seal gets a new ephemeral key and random IV, so sealing one value twice gives different
// envelopes.
Result<std::pair<EcKey, Bytes>> freshEphemeral() {
    auto ephemeral = EcKey::generate();
    if (!ephemeral) return ephemeral.error();
    auto iv = randomBytes(kIvBytes);
    if (!iv) return iv.error();
    return std::pair<EcKey, Bytes>(std::move(*ephemeral), std::move(*iv));
}

}  // namespace

Result<InboxKeyPair> makeInboxKeyPair() {
    auto key = EcKey::generate();
    if (!key) return asSealError(key.error());
    auto priv = key->privateJwk();
    if (!priv) return asSealError(priv.error());
    Json pub = key->publicJwk();
    std::string id = publicKeyId(pub);
    return InboxKeyPair{std::move(pub), std::move(*priv), std::move(id)};
}

Result<std::string> sealFieldWith(std::string_view tenantId, const Json& recipientJwk,
                                  const SealContext& where, const Json& value,
                                  const EcKey& ephemeral, ByteView iv) {
    // Fields are sealed as compact JSON text, so any JSON value round-trips; the text is wiped
    // once sealing returns, success or not.
    auto text = compactJson(value);
    if (!text) return asSealError(text.error());
    auto env = seal(tenantId, recipientJwk, where, "field", asBytes(*text), ephemeral, iv);
    wipe(*text);
    if (!env) return asSealError(env.error());
    return std::string(kSealedFieldPrefix) + base64url(*env);
}

Result<Bytes> sealBytesWith(std::string_view tenantId, const Json& recipientJwk,
                            const SealContext& where, ByteView bytes, const EcKey& ephemeral,
                            ByteView iv) {
    auto env = seal(tenantId, recipientJwk, where, "file", bytes, ephemeral, iv);
    if (!env) return asSealError(env.error());
    // A sealed file is the four magic bytes followed by the envelope, with no base64.
    Bytes out(kSealedFileMagic.begin(), kSealedFileMagic.end());
    out.insert(out.end(), env->begin(), env->end());
    return out;
}

Result<std::string> sealField(std::string_view tenantId, const Json& recipientJwk,
                              const SealContext& where, const Json& value) {
    auto fresh = freshEphemeral();
    if (!fresh) return asSealError(fresh.error());
    return sealFieldWith(tenantId, recipientJwk, where, value, fresh->first, fresh->second);
}

Result<Bytes> sealBytes(std::string_view tenantId, const Json& recipientJwk,
                        const SealContext& where, ByteView bytes) {
    auto fresh = freshEphemeral();
    if (!fresh) return asSealError(fresh.error());
    return sealBytesWith(tenantId, recipientJwk, where, bytes, fresh->first, fresh->second);
}

Result<Json> openSealedField(std::string_view tenantId, const EcKey& recipient,
                             const SealContext& where, const Json& text) {
    // Input that is not a string with kSealedFieldPrefix is not-sealed rather than a decryption
    // failure.
    if (!hasPrefixedValue(text, kSealedFieldPrefix)) return sealError("not-sealed");
    auto env = fromBase64url(
        std::string_view(text.get_ref<const std::string&>()).substr(kSealedFieldPrefix.size()));
    if (!env) return asSealError(env.error());
    auto plain = open(tenantId, recipient, where, "field", *env);
    if (!plain) return asSealError(plain.error());
    // Parsed without exceptions; plaintext that is not JSON reports decrypt-failed, after the
    // plaintext is wiped.
    Json value = Json::parse(plain->begin(), plain->end(), nullptr, false);
    wipe(*plain);
    if (value.is_discarded()) return sealError("decrypt-failed");
    return value;
}

Result<Bytes> openSealedBytes(std::string_view tenantId, const EcKey& recipient,
                              const SealContext& where, ByteView bytes) {
    // Only the bytes after the four magic bytes form the envelope.
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kSealedFileMagic.data(), 4) != 0) {
        return sealError("not-sealed", kNotSealedFile);
    }
    auto plain = open(tenantId, recipient, where, "file", bytes.subspan(4));
    if (!plain) return asSealError(plain.error());
    return plain;
}

// ---- inbox ----

namespace {
// Each inbox private key is encrypted with a context whose row is tenant and key id, so one key's
// ciphertext does not open in another key's place.
Context inboxKeyContext(const std::string& tenantId, const std::string& keyId) {
    return Context{tenantId, "vault_inbox_keys", tenantId + "/" + keyId, "private_key"};
}
// Active while retired_at is absent or null.
bool isActive(const Json& row) {
    return !row.contains("retired_at") || row["retired_at"].is_null();
}
std::string textOf(const Json& row, const char* name) {
    return row.contains(name) && row[name].is_string() ? row[name].get<std::string>() : "";
}
}  // namespace

Result<std::shared_ptr<Inbox>> Inbox::open(KeyRing& ring, InboxStore& store,
                                           std::optional<long long> keyEpoch) {
    const std::string& tenantId = ring.current().tenantId();
    auto rows = store.list();
    if (!rows) return rows.error();
    // A missing table gives a null Inbox pointer, not an error.
    if (!*rows) return std::shared_ptr<Inbox>();
    bool anyActive = false;
    for (const Json& row : **rows) anyActive = anyActive || isActive(row);
    // With no active key one is made and stored; a failure here is only logged, and the inbox
    // opens with the keys already listed.
    if (!anyActive) {
        auto made = [&]() -> Status {
            auto pair = makeInboxKeyPair();
            if (!pair) return pair.error();
            auto enc = ring.encryptField(inboxKeyContext(tenantId, pair->keyId), pair->privateJwk);
            // The private scalar d is wiped right after encryption, before its result is checked.
            wipe(pair->privateJwk["d"].get_ref<std::string&>());
            if (!enc) return enc.error();
            if (auto s = store.insert(Json{{"key_id", pair->keyId},
                                           {"public_key", pair->publicJwk},
                                           {"private_key_enc", *enc},
                                           {"key_epoch", keyEpoch.value_or(1)}});
                !s) {
                return s.error();
            }
            auto again = store.list();
            if (!again) return again.error();
            // The list is read again so the new key joins; a missing table on the reread keeps the
            // earlier list.
            if (*again) rows = std::move(again);
            return {};
        }();
        if (!made) logFailure("inbox key", made.error());
    }
    std::vector<Key> active, retired;
    for (const Json& row : **rows) {
        std::string keyId = textOf(row, "key_id");
        Json enc = row.contains("private_key_enc") ? row["private_key_enc"] : Json();
        auto jwk = ring.decryptField(inboxKeyContext(tenantId, keyId), enc);
        // A key that does not decrypt or parse is skipped with only its id logged, so one bad row
        // does not stop the inbox.
        Result<EcKey> key = jwk ? EcKey::fromPrivateJwk(*jwk) : Result<EcKey>(jwk.error());
        if (jwk && jwk->is_object() && jwk->contains("d") && (*jwk)["d"].is_string()) {
            wipe((*jwk)["d"].get_ref<std::string&>());
        }
        if (!key) {
            logInfo("inbox key unreadable: " + keyId);
            continue;
        }
        Key k{keyId, key->publicJwk(), std::move(*key), isActive(row)};
        (k.active ? active : retired).push_back(std::move(k));
    }
    // Retired keys follow the active ones, each group in list order, so activeKey returns the
    // first active key and openField tries active keys first.
    for (auto& k : retired) active.push_back(std::move(k));
    return std::shared_ptr<Inbox>(new Inbox(tenantId, std::move(active)));
}

Json Inbox::activeKey() const {
    for (const Key& k : keys_) {
        if (k.active) return k.publicJwk;
    }
    return nullptr;
}

Result<Json> Inbox::openField(const SealContext& where, const Json& text) const {
    if (keys_.empty()) return sealError("no-inbox-key", "Kein Posteingangs-Schluessel.");
    // Keys are tried in order and the first success wins; when all fail, the last key's error is
    // returned.
    Result<Json> last = sealError("decrypt-failed");
    for (const Key& k : keys_) {
        last = openSealedField(tenantId_, k.key, where, text);
        if (last) return last;
    }
    return last;
}

Result<Bytes> Inbox::openBytes(const SealContext& where, ByteView bytes) const {
    if (keys_.empty()) return sealError("no-inbox-key", "Kein Posteingangs-Schluessel.");
    Result<Bytes> last = sealError("decrypt-failed");
    for (const Key& k : keys_) {
        last = openSealedBytes(tenantId_, k.key, where, bytes);
        if (last) return last;
    }
    return last;
}

}  // namespace corvanta::web::vault
