// Every format against the independent implementation: with the same keys, IVs and contexts
// the library writes exactly the vectors' texts and bytes, and opens them.
#include <gtest/gtest.h>

#include "vault/errors.h"
#include "vault/labels.h"
#include "vault/member_keys.h"
#include "vault/sealed.h"
#include "vault/vault.h"
#include "vectors.h"

namespace corvanta::web::vault {
namespace {

using testing::bytesOf;
using testing::vectors;

// Builds the tenant vault from only the vectors' tenant id and master key, and unwraps it with
// value(), so every test here goes on only when creation succeeded.
std::shared_ptr<TenantVault> tenantVault() {
    const Json& v = vectors();
    return TenantVault::create(v["tenantId"], bytesOf(v["masterKey"])).value();
}

// The tenant id as a plain string, used both in each Context and in the sealing, wrapping and
// recovery calls, so all of them name the same tenant as the vault.
std::string tenant() {
    return vectors()["tenantId"];
}

// The vault is created from only the tenant id and master key, so keyId and vaultCode are compared
// with no per-case input.
TEST(VaultVectors, KeyIdAndVaultCode) {
    auto vault = tenantVault();
    EXPECT_EQ(vault->keyId(), vectors()["keyId"]);
    EXPECT_EQ(vault->vaultCode(), vectors()["vaultCode"]);
}

// Each field vector supplies a fixed IV, which makes encryption deterministic so the exact text
// can be compared; the vector's own text, not the freshly written one, is then decrypted, so
// opening is checked separately from writing.
TEST(VaultVectors, EncryptedFieldsIncludingEveryPaddingBucket) {
    auto vault = tenantVault();
    for (const Json& f : vectors()["fields"]) {
        // Context takes tenant, table, row id and column, and the same Context is used for writing
        // and opening.
        Context where{tenant(), f["table"], f["rowId"], f["column"]};
        auto text = vault->encryptFieldWith(where, f["value"], bytesOf(f["iv"]));
        // ASSERT ends the test at the first failing case, because the next line dereferences text.
        ASSERT_TRUE(text) << text.error().describe();
        EXPECT_EQ(*text, f["text"]) << f["value"].dump();
        auto back = vault->decryptField(where, f["text"]);
        ASSERT_TRUE(back) << back.error().describe();
        EXPECT_EQ(*back, f["value"]);
    }
}

// A file takes three fixed inputs besides its bytes: the file key, the IV used to wrap that key,
// and the content IV; with all of them fixed, the output is compared as base64url with the
// vector's.
TEST(VaultVectors, VaultFiles) {
    auto vault = tenantVault();
    for (const Json& f : vectors()["files"]) {
        Context where{tenant(), f["table"], f["rowId"], f["column"]};
        auto out = vault->encryptBytesWith(where, bytesOf(f["bytes"]), bytesOf(f["fileKey"]),
                                           bytesOf(f["wrapIv"]), bytesOf(f["iv"]));
        ASSERT_TRUE(out);
        EXPECT_EQ(base64url(*out), f["out"]);
        // decryptBytes gets only the context and the vector's bytes, so apart from the vault and
        // the context everything it needs to open them has to come from the bytes themselves.
        auto back = vault->decryptBytes(where, bytesOf(f["out"]));
        ASSERT_TRUE(back) << back.error().describe();
        EXPECT_EQ(*back, bytesOf(f["bytes"]));
    }
}

// Blind indexes, the member attestation and the tables tag take no IV, so each output is compared
// directly with the vector, and each verification is fed the vector's text rather than the one
// just made.
TEST(VaultVectors, BlindIndexAttestationAndTablesTag) {
    auto vault = tenantVault();
    for (const Json& b : vectors()["blindIndex"]) {
        EXPECT_EQ(vault->blindIndex(b["label"].get<std::string>(), b["value"]).value(), b["out"]);
    }
    const Json& a = vectors()["attestation"];
    std::string user = a["userId"], keyId = a["publicKeyId"];
    EXPECT_EQ(vault->memberAttestation(user, keyId).value(), a["text"]);
    EXPECT_TRUE(vault->verifyMemberAttestation(user, keyId, a["text"].get<std::string>()));
    const Json& t = vectors()["tablesTag"];
    auto tables = t["tables"].get<std::vector<std::string>>();
    EXPECT_EQ(vault->tablesTag(tables).value(), t["text"]);
    std::reverse(tables.begin(), tables.end());  // the list's order does not matter
    EXPECT_TRUE(vault->verifyTablesTag(tables, t["text"].get<std::string>()));
}

// No vault is involved: key id, security code and fingerprint come from the public JWK alone, and
// the round trip through EcKey checks that parsing and printing give back the identical JWK.
TEST(VaultVectors, PublicKeyIdsCodesAndFingerprints) {
    for (const Json& k : vectors()["publicKeys"]) {
        EXPECT_EQ(publicKeyId(k["jwk"]), k["keyId"]);
        EXPECT_EQ(securityCode(k["jwk"]), k["securityCode"]);
        EXPECT_EQ(fingerprint(k["jwk"]), k["fingerprint"]);
        auto key = EcKey::fromPublicJwk(k["jwk"]);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->publicJwk(), k["jwk"]);
    }
}

// The link vault is built from the tenant and the link key given as text, and its fields are
// addressed by a scope and a field name instead of a Context.
TEST(VaultVectors, LinkKeyFieldsAndAddresses) {
    const Json& l = vectors()["link"];
    auto link = LinkVault::create(tenant(), l["key"].get<std::string>());
    ASSERT_TRUE(link);
    std::string scope = l["scope"];
    for (const Json& f : l["fields"]) {
        std::string field = f["field"];
        EXPECT_EQ(link->encryptFieldWith(scope, field, f["value"], bytesOf(f["iv"])).value(),
                  f["text"]);
        EXPECT_EQ(link->decryptField(scope, field, f["text"]).value(), f["value"]);
    }
    for (const Json& a : vectors()["linkAddresses"]) {
        EXPECT_EQ(linkWithKey(a["address"].get<std::string>(), l["key"].get<std::string>()),
                  a["withKey"]);
    }
    // A null key in a vector marks an address that must yield no key; otherwise value_or("") turns
    // an unexpected failure into a mismatch against the expected key instead of reading an empty
    // result.
    for (const Json& a : vectors()["linkFragments"]) {
        auto key = keyFromLink(a["address"].get<std::string>());
        if (a["key"].is_null()) {
            EXPECT_FALSE(key) << a["address"];
        } else {
            EXPECT_EQ(key.value_or(""), a["key"]) << a["address"];
        }
    }
}

// Sealing uses the recipient's public JWK and an ephemeral key pair; the vectors fix the ephemeral
// private key and the IV so the output is deterministic, and opening needs the recipient's private
// key.
TEST(VaultVectors, SealedFieldsAndFiles) {
    const Json& s = vectors()["sealed"];
    auto recipient = EcKey::fromPrivateJwk(s["recipient"]);
    ASSERT_TRUE(recipient);
    Json recipientJwk = recipient->publicJwk();
    // The row id is optional: a vector without rowId gets std::nullopt, and the same lambda builds
    // the context for both sealing and opening.
    auto whereOf = [](const Json& f) {
        SealContext where{f["table"], f["column"], std::nullopt};
        if (f.contains("rowId")) where.rowId = f["rowId"].get<std::string>();
        return where;
    };
    for (const Json& f : s["fields"]) {
        auto ephemeral = EcKey::fromPrivateJwk(f["ephemeral"]);
        ASSERT_TRUE(ephemeral);
        auto text = sealFieldWith(tenant(), recipientJwk, whereOf(f), f["value"], *ephemeral,
                                  bytesOf(f["iv"]));
        ASSERT_TRUE(text) << text.error().describe();
        EXPECT_EQ(*text, f["text"]);
        auto back = openSealedField(tenant(), *recipient, whereOf(f), f["text"]);
        ASSERT_TRUE(back) << back.error().describe();
        EXPECT_EQ(*back, f["value"]);
    }
    for (const Json& f : s["files"]) {
        auto ephemeral = EcKey::fromPrivateJwk(f["ephemeral"]);
        auto out = sealBytesWith(tenant(), recipientJwk, whereOf(f), bytesOf(f["bytes"]),
                                 *ephemeral, bytesOf(f["iv"]));
        ASSERT_TRUE(out);
        EXPECT_EQ(base64url(*out), f["out"]);
        EXPECT_EQ(openSealedBytes(tenant(), *recipient, whereOf(f), bytesOf(f["out"])).value(),
                  bytesOf(f["bytes"]));
    }
}

// One member private key is protected by two records, one opened with a passphrase and one with a
// passkey secret; both must give back the same private JWK.
TEST(VaultVectors, ProtectedPrivateKeysOfBothKinds) {
    const Json& m = vectors()["memberKeys"];
    auto byPassphrase = openWithPassphrase(m["passphraseRecord"], m["publicJwk"],
                                           m["passphrase"].get<std::string>());
    ASSERT_TRUE(byPassphrase) << byPassphrase.error().describe();
    EXPECT_EQ(byPassphrase->privateJwk().value(), m["privateJwk"]);
    // NFKC: the full-width passphrase and its plain form are the same passphrase.
    EXPECT_TRUE(openWithPassphrase(m["passphraseRecord"], m["publicJwk"], "Geigen_Cremona2026"));
    // A passphrase that differs in one character must be refused with the specific code
    // "wrong-passphrase".
    EXPECT_EQ(openWithPassphrase(m["passphraseRecord"], m["publicJwk"], "Geigen_Cremona2027")
                  .error()
                  .code,
              "wrong-passphrase");

    Bytes secret = bytesOf(m["passkeySecret"]);
    auto byPasskey = openWithPasskey(m["passkeyRecord"], m["publicJwk"], secret);
    ASSERT_TRUE(byPasskey) << byPasskey.error().describe();
    EXPECT_EQ(byPasskey->privateJwk().value(), m["privateJwk"]);
    // Flipping the lowest bit of the first byte leaves a secret one bit off, which must be refused
    // as "wrong-passkey".
    secret[0] ^= 1;
    EXPECT_EQ(openWithPasskey(m["passkeyRecord"], m["publicJwk"], secret).error().code,
              "wrong-passkey");
}

// The master key appears in three protected forms: wrapped to the member's public key, in a
// recovery record opened by the recovery key text, and as a key-history entry for an epoch; each
// is written with fixed inputs and opened back to the master key.
TEST(VaultVectors, WrappedTenantKeyRecoveryAndHistory) {
    const Json& v = vectors();
    const Json& w = v["wrapped"];
    auto member = EcKey::fromPrivateJwk(v["memberKeys"]["privateJwk"]).value();
    auto ephemeral = EcKey::fromPrivateJwk(w["ephemeral"]).value();
    Bytes master = bytesOf(v["masterKey"]);
    // The member's public JWK is derived from the memberKeys private JWK, and the fixed ephemeral
    // key and IV make the record equal the vector's exactly.
    EXPECT_EQ(wrapTenantKeyUsing(tenant(), master, member.publicJwk(), ephemeral, bytesOf(w["iv"]))
                  .value(),
              w["record"]);
    auto opened = openWrappedTenantKey(tenant(), w["record"], member);
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_EQ(base64url(opened->span()), v["masterKey"]);

    const Json& r = v["recovery"];
    // The text from formatRecoveryKey is the one that later opens the recovery record.
    EXPECT_EQ(formatRecoveryKey(bytesOf(r["bytes"])), r["text"]);
    EXPECT_EQ(makeRecoveryRecordUsing(tenant(), master, bytesOf(r["bytes"]), bytesOf(r["salt"]),
                                      bytesOf(r["iv"]))
                  .value(),
              r["record"]);
    auto recovered = openRecoveryRecord(tenant(), r["record"], r["text"].get<std::string>());
    ASSERT_TRUE(recovered) << recovered.error().describe();
    EXPECT_EQ(base64url(recovered->span()), v["masterKey"]);

    const Json& h = v["history"];
    auto vault = tenantVault();
    // A history entry keeps a previous key under the current vault and its epoch; opening it with
    // the same epoch must return exactly that previous key.
    EXPECT_EQ(
        makeKeyHistoryEntryWith(*vault, h["epoch"], bytesOf(h["previousKey"]), bytesOf(h["iv"]))
            .value(),
        h["text"]);
    auto previous = openKeyHistoryEntry(*vault, h["epoch"], h["text"]);
    ASSERT_TRUE(previous);
    EXPECT_EQ(base64url(previous->span()), h["previousKey"]);
}

// Each refused input must fail with a particular error code, not merely fail.
TEST(VaultVectors, RefusedInputs) {
    const Json& e = vectors()["errors"];
    for (const Json& text : e["base64url"]) {
        auto r = fromBase64url(text.get<std::string>());
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().code, "bad-encoding");
    }
    for (const Json& k : e["publicJwks"]) {
        auto r = EcKey::fromPublicJwk(k["jwk"]);
        ASSERT_FALSE(r) << k["name"];
        EXPECT_EQ(r.error().code, "bad-public-key") << k["name"];
    }
    auto recipient = EcKey::fromPrivateJwk(vectors()["sealed"]["recipient"]).value();
    for (const Json& s : e["sealedFields"]) {
        // Every bad sealed text is opened in one fixed context with no row id; the expected code
        // comes from each vector, and isSealError must count each failure as a seal error.
        auto r =
            openSealedField(tenant(), recipient, {"portal_requests", "message", {}}, s["text"]);
        ASSERT_FALSE(r) << s["name"];
        EXPECT_EQ(r.error().code, s["code"]) << s["name"];
        EXPECT_TRUE(isSealError(r.error()));
    }
    const Json& m = vectors()["memberKeys"];
    // Only the iter field of the valid passphrase record changes and the correct passphrase is
    // given, so the iteration count is the one difference from a record that opens.
    for (const Json& iter : e["passphraseIterations"]) {
        Json record = m["passphraseRecord"];
        record["iter"] = iter;
        auto r = openWithPassphrase(record, m["publicJwk"], m["passphrase"].get<std::string>());
        ASSERT_FALSE(r) << iter;
        EXPECT_EQ(r.error().code, "bad-kdf") << iter;
    }
}

}  // namespace
}  // namespace corvanta::web::vault
