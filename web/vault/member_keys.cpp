/*
 * Builds and opens the JSON records that protect a member's P-256 private key and the tenant
 * master key. Every record is GCM-sealed through `sealMembers` and opened through `openMembers`.
 * The key comes from PBKDF2 over a passphrase, HKDF over a passkey secret, ECDH plus HKDF for a
 * wrapped tenant key, or HKDF over recovery bytes. The additional data binds the ciphertext to the
 * owner's public key id, or to the tenant and key ids. The plain functions draw a fresh salt and
 * IV and pass them to the `...Using` variants. Openers check version, kind and bounds before
 * deriving anything, and turn a failed open into an error specific to the operation.
 */
#include "vault/member_keys.h"

#include <nlohmann/json.hpp>

#include "vault/errors.h"
#include "vault/labels.h"

namespace corvanta::web::vault {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::string_view kPbkdf2 = "pbkdf2-sha256";
constexpr std::string_view kPasskeyKdf = "prf-hkdf-sha256";

// ["ks",1,"user-key",<own public key id>]
std::string userKeyAad(const Json& publicJwk) {
    // `openPkcs8` rebuilds this from the public JWK it is given, so a record opened against
    // another member's public key fails authentication and yields the `wrong` error.
    return Json::array({"ks", 1, "user-key", publicKeyId(publicJwk)}).dump();
}

// Only an integer 1 passes; 1.0, "1" or a missing "v" are refused.
bool isVersionOne(const Json& record) {
    return record.is_object() && record.contains("v") && record["v"].is_number_integer() &&
           record["v"].get<long long>() == 1;
}

// A binary member of a record; "bad-encoding" when it is not base64url text.
Result<Bytes> member(const Json& record, const char* name) {
    if (!record.contains(name) || !record[name].is_string()) return vaultError("bad-encoding");
    return fromBase64url(record[name].get_ref<const std::string&>());
}

// The strength check applies only when protecting; openers pass false so that a stored record
// still opens whatever its passphrase length. `length` is counted by `nfkc` after normalisation.
Result<SecretBytes> passphraseKey(std::string_view passphrase, ByteView salt, unsigned iterations,
                                  bool requireStrength) {
    std::size_t length = 0;
    auto normal = nfkc(passphrase, &length);
    if (!normal) return normal.error();
    if (requireStrength && length < kMinPassphraseLength) return vaultError("weak-passphrase");
    return pbkdf2(normal->span(), salt, iterations);
}

// The wrong-length check comes before `labels()`, so a bad secret is reported even when the label
// file is broken.
Result<SecretBytes> passkeyKey(ByteView secret, ByteView salt) {
    if (secret.size() != kKeyBytes) return vaultError("bad-key", kBadPasskeySecret);
    auto l = labels();
    if (!l) return l.error();
    return hkdf(secret, salt, asBytes((*l)->passkey));
}

// {iv, ct} of a secret under `key` with `aad`.
Result<Json> sealMembers(ByteView key, ByteView iv, std::string_view aad, ByteView plain) {
    // GCM output is the plaintext length plus the tag, e.g. a 32-byte master key gives 32 +
    // kTagBytes bytes of ct.
    Bytes ct(plain.size() + kTagBytes);
    if (auto s = gcmSeal(key, iv, asBytes(aad), plain, ct.data()); !s) return s.error();
    return Json{{"iv", base64url(iv)}, {"ct", base64url(ct)}};
}

// Opens {iv, ct} of a record into locked memory; `wrong` is the error when it does not open.
Result<SecretBytes> openMembers(ByteView key, const Json& record, std::string_view aad,
                                const Error& wrong) {
    auto iv = member(record, "iv");
    if (!iv) return iv.error();
    auto ct = member(record, "ct");
    if (!ct) return ct.error();
    // Checked before allocating: a ct shorter than the tag would underflow the subtraction below.
    // A malformed iv or ct reports the same `wrong` error as a failed open.
    if (iv->size() != kIvBytes || ct->size() < kTagBytes) return wrong;
    SecretBytes plain(ct->size() - kTagBytes);
    if (!gcmOpen(key, *iv, asBytes(aad), *ct, plain.data())) return wrong;
    return plain;
}

Result<Json> protectPkcs8(const EcKey& key, ByteView wrapKey, ByteView iv) {
    auto der = key.pkcs8();
    if (!der) return der.error();
    return sealMembers(wrapKey, iv, userKeyAad(key.publicJwk()), der->span());
}

Result<EcKey> openPkcs8(ByteView wrapKey, const Json& record, const Json& publicJwk,
                        const Error& wrong) {
    // The public JWK is validated first, so a bad JWK gives its own error rather than a
    // wrong-passphrase one.
    if (auto pub = EcKey::fromPublicJwk(publicJwk); !pub) return pub.error();
    auto der = openMembers(wrapKey, record, userKeyAad(publicJwk), wrong);
    if (!der) return der.error();
    return EcKey::fromPkcs8(der->span());
}

Result<Bytes> freshSalt() {
    return randomBytes(kSaltBytes);
}

// Big-endian base32 without padding: 20 bytes are 160 bits, exactly 32 letters. For the single
// byte 0xFF the loop emits index 31 ('7'), and the 3 leftover bits shifted left by 2 give 28
// ('4'), so the result is "74". `acc` never needs more than 12 live bits, so bits shifted out of
// the top are never read.
std::string base32(ByteView bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kAlphabet[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
    return out;
}

// ["ks",1,"recovery",tenant]
std::string recoveryInfo(std::string_view tenantId) {
    // Used both as HKDF info and as GCM additional data, so a recovery record of one tenant does
    // not open for another.
    return Json::array({"ks", 1, "recovery", tenantId}).dump();
}

}  // namespace

// ---- member key pairs ----

Result<Json> protectWithPassphraseUsing(const EcKey& key, std::string_view passphrase,
                                        unsigned iterations, ByteView salt, ByteView iv) {
    // Checked before the costly PBKDF2 run, with the same bounds the opener enforces.
    if (iterations < kMinIterations || iterations > kMaxIterations) return vaultError("bad-kdf");
    auto wrapKey = passphraseKey(passphrase, salt, iterations, true);
    if (!wrapKey) return wrapKey.error();
    auto sealed = protectPkcs8(key, wrapKey->span(), iv);
    if (!sealed) return sealed.error();
    // `update` merges the iv and ct members into the header, giving {v, kdf, iter, salt, iv, ct}.
    Json record{{"v", 1}, {"kdf", kPbkdf2}, {"iter", iterations}, {"salt", base64url(salt)}};
    record.update(*sealed);
    return record;
}

Result<Json> protectWithPasskeyUsing(const EcKey& key, ByteView secret,
                                     std::string_view credentialId, std::optional<std::string> rpId,
                                     ByteView salt, ByteView iv) {
    if (credentialId.empty()) return vaultError("bad-context", "credentialId fehlt.");
    auto wrapKey = passkeyKey(secret, salt);
    if (!wrapKey) return wrapKey.error();
    auto sealed = protectPkcs8(key, wrapKey->span(), iv);
    if (!sealed) return sealed.error();
    Json record{{"v", 1},
                {"kdf", kPasskeyKdf},
                {"credentialId", credentialId},
                {"rpId", rpId ? Json(*rpId) : Json(nullptr)},
                {"salt", base64url(salt)}};
    record.update(*sealed);
    return record;
}

Result<Json> protectWithPassphrase(const EcKey& key, std::string_view passphrase,
                                   unsigned iterations) {
    // Each call uses a new salt and IV, so re-protecting the same key with the same passphrase
    // gives a different record.
    auto salt = freshSalt();
    if (!salt) return salt.error();
    auto iv = randomBytes(kIvBytes);
    if (!iv) return iv.error();
    return protectWithPassphraseUsing(key, passphrase, iterations, *salt, *iv);
}

Result<Json> protectWithPasskey(const EcKey& key, ByteView secret, std::string_view credentialId,
                                std::optional<std::string> rpId) {
    auto salt = freshSalt();
    if (!salt) return salt.error();
    auto iv = randomBytes(kIvBytes);
    if (!iv) return iv.error();
    return protectWithPasskeyUsing(key, secret, credentialId, std::move(rpId), *salt, *iv);
}

Result<MemberKeyPair> makeMemberKeyWithPassphrase(std::string_view passphrase,
                                                  unsigned iterations) {
    auto key = EcKey::generate();
    if (!key) return key.error();
    auto record = protectWithPassphrase(*key, passphrase, iterations);
    if (!record) return record.error();
    return MemberKeyPair{key->publicJwk(), std::move(*record)};
}

Result<MemberKeyPair> makeMemberKeyWithPasskey(ByteView secret, std::string_view credentialId,
                                               std::optional<std::string> rpId) {
    auto key = EcKey::generate();
    if (!key) return key.error();
    auto record = protectWithPasskey(*key, secret, credentialId, std::move(rpId));
    if (!record) return record.error();
    return MemberKeyPair{key->publicJwk(), std::move(*record)};
}

Result<EcKey> openWithPassphrase(const Json& record, const Json& publicJwk,
                                 std::string_view passphrase) {
    // A passkey record is refused with its own message; any other unknown kind gets the plain
    // "bad-kdf".
    if (!isVersionOne(record) || !record.contains("kdf")) return vaultError("bad-kdf");
    if (record["kdf"] == kPasskeyKdf) return vaultError("bad-kdf", kNotPassphraseKind);
    if (record["kdf"] != kPbkdf2) return vaultError("bad-kdf");
    // Bounds first: a record must not make us spend unbounded time before it is refused.
    const Json& iter = record.contains("iter") ? record["iter"] : Json();
    if (!iter.is_number_integer() || iter.get<long long>() < kMinIterations ||
        iter.get<long long>() > kMaxIterations) {
        return vaultError("bad-kdf");
    }
    auto salt = member(record, "salt");
    if (!salt) return salt.error();
    auto wrapKey =
        passphraseKey(passphrase, *salt, static_cast<unsigned>(iter.get<long long>()), false);
    if (!wrapKey) return wrapKey.error();
    // "wrong-passphrase" also covers a record sealed for a different public key, since the
    // additional data is rebuilt from `publicJwk`.
    return openPkcs8(wrapKey->span(), record, publicJwk, vaultError("wrong-passphrase"));
}

Result<EcKey> openWithPasskey(const Json& record, const Json& publicJwk, ByteView secret) {
    if (!isVersionOne(record) || !record.contains("kdf")) return vaultError("bad-kdf");
    if (record["kdf"] == kPbkdf2) return vaultError("bad-kdf", kNotPasskeyKind);
    if (record["kdf"] != kPasskeyKdf) return vaultError("bad-kdf");
    // The record must carry the non-empty credentialId that `protectWithPasskeyUsing` wrote; it
    // takes no part in the key derivation.
    if (!record.contains("credentialId") || !record["credentialId"].is_string() ||
        record["credentialId"].get_ref<const std::string&>().empty()) {
        return vaultError("bad-context", "credentialId fehlt.");
    }
    auto salt = member(record, "salt");
    if (!salt) return salt.error();
    auto wrapKey = passkeyKey(secret, *salt);
    if (!wrapKey) return wrapKey.error();
    return openPkcs8(wrapKey->span(), record, publicJwk, vaultError("wrong-passkey"));
}

// ---- wrapped tenant key ----

namespace {
// ["ks",1,"ecies",tenant,<member key id>,<ephemeral key id>]: the info and the additional data.
std::string wrapInfo(std::string_view tenantId, const Json& memberJwk, const Json& ephemeralJwk) {
    // This one string serves as HKDF info and as GCM additional data, binding the ciphertext to
    // the tenant, the member's key and the ephemeral key.
    return Json::array(
               {"ks", 1, "ecies", tenantId, publicKeyId(memberJwk), publicKeyId(ephemeralJwk)})
        .dump();
}

// ECDH is symmetric: ephemeral private × member public while wrapping and member private ×
// ephemeral public while opening give the same shared secret, hence the same key.
Result<SecretBytes> wrapKeyFor(const EcKey& mine, const EcKey& theirs, std::string_view info) {
    auto l = labels();
    if (!l) return l.error();
    auto shared = mine.agree(theirs);
    if (!shared) return shared.error();
    return hkdf(shared->span(), asBytes((*l)->wrap), asBytes(info));
}
}  // namespace

Result<Json> wrapTenantKeyUsing(std::string_view tenantId, ByteView masterKey,
                                const Json& memberPublicJwk, const EcKey& ephemeral, ByteView iv) {
    // Only a kKeyBytes-long master key is wrapped; the opener enforces the same length.
    if (masterKey.size() != kKeyBytes) return vaultError("bad-key");
    if (tenantId.empty()) return missingPart("tenantId");
    auto memberKey = EcKey::fromPublicJwk(memberPublicJwk);
    if (!memberKey) return memberKey.error();
    // The ephemeral public key is stored in the record so the member can redo the agreement; its
    // private half is not kept.
    Json epk = ephemeral.publicJwk();
    std::string info = wrapInfo(tenantId, memberPublicJwk, epk);
    auto key = wrapKeyFor(ephemeral, *memberKey, info);
    if (!key) return key.error();
    auto sealed = sealMembers(key->span(), iv, info, masterKey);
    if (!sealed) return sealed.error();
    Json record{{"v", 1}, {"epk", std::move(epk)}};
    record.update(*sealed);
    return record;
}

Result<Json> wrapTenantKey(std::string_view tenantId, ByteView masterKey,
                           const Json& memberPublicJwk) {
    auto ephemeral = EcKey::generate();
    if (!ephemeral) return ephemeral.error();
    auto iv = randomBytes(kIvBytes);
    if (!iv) return iv.error();
    return wrapTenantKeyUsing(tenantId, masterKey, memberPublicJwk, *ephemeral, *iv);
}

Result<SecretBytes> openWrappedTenantKey(std::string_view tenantId, const Json& wrapped,
                                         const EcKey& memberKey) {
    if (!isVersionOne(wrapped) || !wrapped.contains("epk")) return vaultError("bad-envelope");
    auto epk = EcKey::fromPublicJwk(wrapped["epk"]);
    if (!epk) return epk.error();
    // The info uses the stored epk JSON as is. If the tenant id or member key differs from the
    // wrapping side, the open fails and "decrypt-failed" is returned.
    std::string info = wrapInfo(tenantId, memberKey.publicJwk(), wrapped["epk"]);
    auto key = wrapKeyFor(memberKey, *epk, info);
    if (!key) return key.error();
    auto wrong = vaultError("decrypt-failed", kWrongMemberKey);
    auto master = openMembers(key->span(), wrapped, info, wrong);
    if (!master) return master.error();
    // A ciphertext that opens but holds something other than a kKeyBytes key is treated like a
    // wrong key.
    if (master->size() != kKeyBytes) return wrong;
    return master;
}

// ---- recovery ----

std::string formatRecoveryKey(ByteView bytes) {
    // Inserts '-' before every fourth letter after the first: 32 letters become 8 groups of 4
    // joined by 7 hyphens, 39 characters. The ungrouped copy is wiped before returning.
    std::string letters = base32(bytes);
    std::string out;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += '-';
        out += letters[i];
    }
    wipe(letters);
    return out;
}

Result<RecoveryKey> makeRecoveryKey() {
    // 20 bytes encode to exactly 32 base32 letters with no leftover bits.
    auto bytes = randomSecret(20);
    if (!bytes) return bytes.error();
    std::string text = formatRecoveryKey(bytes->span());
    return RecoveryKey{std::move(*bytes), std::move(text)};
}

// Spaces and hyphens are skipped and letters are upper-cased before decoding. Refusing the 33rd
// letter at once also caps the bytes written: 32 letters × 5 bits = 160 bits = 20 bytes, the size
// of `out`. Fewer than 32 letters is refused after the loop.
Result<SecretBytes> parseRecoveryKey(std::string_view text) {
    SecretBytes out(20);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t letters = 0, n = 0;
    for (char raw : text) {
        if (raw == ' ' || raw == '-') continue;
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
        // A–Z map to 0–25 and 2–7 to 26–31, the inverse of `base32`'s alphabet; any other
        // character, including 0, 1, 8 and 9, gives -1.
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
        if (v < 0 || ++letters > 32) return vaultError("bad-recovery-key");
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.data()[n++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    acc = 0;
    if (letters != 32) return vaultError("bad-recovery-key");
    return out;
}

Result<Json> makeRecoveryRecordUsing(std::string_view tenantId, ByteView masterKey,
                                     ByteView recoveryBytes, ByteView salt, ByteView iv) {
    if (masterKey.size() != kKeyBytes) return vaultError("bad-key");
    // The recovery bytes must be the 20 that `makeRecoveryKey` and `parseRecoveryKey` produce.
    if (recoveryBytes.size() != 20) return vaultError("bad-recovery-key");
    if (tenantId.empty()) return missingPart("tenantId");
    std::string info = recoveryInfo(tenantId);
    // The key is derived from the recovery bytes with a per-record salt and the tenant info.
    auto key = hkdf(recoveryBytes, salt, asBytes(info));
    if (!key) return key.error();
    auto sealed = sealMembers(key->span(), iv, info, masterKey);
    if (!sealed) return sealed.error();
    Json record{{"v", 1}, {"salt", base64url(salt)}};
    record.update(*sealed);
    return record;
}

Result<Json> makeRecoveryRecord(std::string_view tenantId, ByteView masterKey,
                                ByteView recoveryBytes) {
    auto salt = freshSalt();
    if (!salt) return salt.error();
    auto iv = randomBytes(kIvBytes);
    if (!iv) return iv.error();
    return makeRecoveryRecordUsing(tenantId, masterKey, recoveryBytes, *salt, *iv);
}

Result<SecretBytes> openRecoveryRecord(std::string_view tenantId, const Json& record,
                                       std::string_view recoveryKey) {
    // The text is parsed before the record is read, so a mistyped key reports "bad-recovery-key"
    // whatever the record holds.
    auto bytes = parseRecoveryKey(recoveryKey);
    if (!bytes) return bytes.error();
    if (!isVersionOne(record)) return vaultError("bad-envelope");
    auto salt = member(record, "salt");
    if (!salt) return salt.error();
    std::string info = recoveryInfo(tenantId);
    auto key = hkdf(bytes->span(), *salt, asBytes(info));
    if (!key) return key.error();
    auto wrong = vaultError("wrong-recovery-key");
    auto master = openMembers(key->span(), record, info, wrong);
    if (!master) return master.error();
    // As with wrapped keys, a plaintext that is not kKeyBytes long counts as a wrong recovery key.
    if (master->size() != kKeyBytes) return wrong;
    return master;
}

}  // namespace corvanta::web::vault
