// Bad input gets a clean error, never a crash: every byte of every ciphertext flipped, every
// truncation, and a bounded randomised run over all the decoders (random and mutated input).
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "vault/member_keys.h"
#include "vault/sealed.h"
#include "vault/vault.h"
#include "vectors.h"

namespace corvanta::web::vault {
namespace {

using testing::bytesOf;
using testing::vectors;

// The tenant id of the shared test vectors; every vault call and sealed-value open below uses it,
// so their contexts match the vectors.
std::string tenant() {
    return vectors()["tenantId"];
}

std::shared_ptr<TenantVault> tenantVault() {
    return TenantVault::create(tenant(), bytesOf(vectors()["masterKey"])).value();
}

// Builds the Context of tenant, table, row and column that a field or file vector names.
Context fieldContext(const Json& f) {
    return {tenant(), f["table"], f["rowId"], f["column"]};
}

SealContext sealContext(const Json& f) {
    // rowId is optional in sealed vectors and is set only when the vector carries one.
    SealContext where{f["table"], f["column"], std::nullopt};
    if (f.contains("rowId")) where.rowId = f["rowId"].get<std::string>();
    return where;
}

EcKey recipient() {
    return EcKey::fromPrivateJwk(vectors()["sealed"]["recipient"]).value();
}

// One stored format: how its bytes are opened, and the codes a damaged copy may give.
struct Format {
    std::string name;
    Bytes bytes;
    std::function<Status(const Bytes&)> open;
    // Every code a damaged copy is allowed to give; any other code fails the tests, even when the
    // input is refused.
    std::set<std::string> codes;
};

Json textOf(std::string_view prefix, const Bytes& b) {
    return std::string(prefix) + base64url(b);
}

// Drops the first prefix characters and decodes the rest, so "ks1." takes 4 and "ksm1." takes 5;
// formats() puts the prefix back with textOf.
Bytes payload(const Json& text, std::size_t prefix) {
    return fromBase64url(text.get<std::string>().substr(prefix)).value();
}

template <class R>
Status statusOf(const R& r) {
    if (r) return {};
    return r.error();
}

std::vector<Format> formats() {
    auto vault = tenantVault();
    const Json& v = vectors();
    std::vector<Format> out;
    const Json& f = v["fields"][4];
    // The tests damage the raw ciphertext, not its base64 text; each open re-encodes the bytes it
    // gets, so every flip reaches the decryption rather than the base64 decoder.
    out.push_back({"encrypted field",
                   payload(f["text"], 4),
                   [vault, where = fieldContext(f)](const Bytes& b) {
                       return statusOf(vault->decryptField(where, textOf("ks1.", b)));
                   },
                   {"decrypt-failed", "not-encrypted"}});
    const Json& file = v["files"][1];
    out.push_back({"vault file",
                   bytesOf(file["out"]),
                   [vault, where = fieldContext(file)](const Bytes& b) {
                       return statusOf(vault->decryptBytes(where, b));
                   },
                   {"decrypt-failed", "not-encrypted"}});
    const Json& s = v["sealed"]["fields"][1];
    out.push_back({"sealed field",
                   payload(s["text"], 5),
                   [where = sealContext(s)](const Bytes& b) {
                       return statusOf(
                           openSealedField(tenant(), recipient(), where, textOf("ksm1.", b)));
                   },
                   {"decrypt-failed", "bad-envelope", "not-sealed"}});
    const Json& sf = v["sealed"]["files"][0];
    out.push_back({"sealed file",
                   bytesOf(sf["out"]),
                   [where = sealContext(sf)](const Bytes& b) {
                       return statusOf(openSealedBytes(tenant(), recipient(), where, b));
                   },
                   {"decrypt-failed", "bad-envelope", "not-sealed"}});
    const Json& w = v["wrapped"]["record"];
    out.push_back({"wrapped tenant key",
                   bytesOf(w["ct"]),
                   [w](const Bytes& b) {
                       // Only ct is replaced, in a copy of the stored record, so the other record
                       // members stay as written.
                       Json record = w;
                       record["ct"] = base64url(b);
                       auto member = EcKey::fromPrivateJwk(vectors()["memberKeys"]["privateJwk"]);
                       return statusOf(openWrappedTenantKey(tenant(), record, member.value()));
                   },
                   {"decrypt-failed"}});
    // Damage to a recovery record is expected to read as a wrong recovery key, the only code
    // allowed for it.
    const Json& r = v["recovery"];
    out.push_back({"recovery record",
                   bytesOf(r["record"]["ct"]),
                   [r](const Bytes& b) {
                       Json record = r["record"];
                       record["ct"] = base64url(b);
                       return statusOf(
                           openRecoveryRecord(tenant(), record, r["text"].get<std::string>()));
                   },
                   {"wrong-recovery-key"}});
    const Json& m = v["memberKeys"];
    out.push_back({"passkey-protected private key",
                   bytesOf(m["passkeyRecord"]["ct"]),
                   [m](const Bytes& b) {
                       Json record = m["passkeyRecord"];
                       record["ct"] = base64url(b);
                       return statusOf(
                           openWithPasskey(record, m["publicJwk"], bytesOf(m["passkeySecret"])));
                   },
                   {"wrong-passkey"}});
    return out;
}

TEST(BadInput, EveryFlippedByteOfEveryCiphertextIsRefused) {
    for (const Format& f : formats()) {
        // The untouched bytes must open first, so each later refusal comes from the damage and not
        // from the setup.
        ASSERT_TRUE(f.open(f.bytes)) << f.name << " opens as written";
        for (std::size_t i = 0; i < f.bytes.size(); ++i) {
            Bytes damaged = f.bytes;
            // XOR with 0x01 flips the lowest bit of one byte at a time: a 60-byte ciphertext gives
            // 60 damaged copies.
            damaged[i] ^= 0x01;
            auto s = f.open(damaged);
            ASSERT_FALSE(s) << f.name << " byte " << i;
            EXPECT_TRUE(f.codes.contains(s.error().code))
                << f.name << " byte " << i << ": " << s.error().code;
        }
    }
}

TEST(BadInput, EveryTruncationIsRefused) {
    for (const Format& f : formats()) {
        // n runs from 0 to size − 1, so every strict prefix is tried, the empty one included, and
        // the full length never is.
        for (std::size_t n = 0; n < f.bytes.size(); ++n) {
            auto s = f.open(Bytes(f.bytes.begin(), f.bytes.begin() + n));
            ASSERT_FALSE(s) << f.name << " cut to " << n;
            EXPECT_TRUE(f.codes.contains(s.error().code))
                << f.name << " cut to " << n << ": " << s.error().code;
        }
    }
}

TEST(BadInput, ShortOfTheMinimumNothingIsDecrypted) {
    auto vault = tenantVault();
    Context where{tenant(), "t", "r", "c"};
    auto key = recipient();
    SealContext sealed{"t", "c", std::nullopt};
    struct Case {
        std::string name;
        Status result;
        std::string code;
    };
    // Each case runs as the vector is built; Bytes(n, v) holds n copies of v, so the two envelope
    // cases differ only in length and in a first byte of 4 or 2.
    std::vector<Case> cases = {
        {"field of IV and tag less one",
         statusOf(vault->decryptField(where, textOf("ks1.", Bytes(27)))), "decrypt-failed"},
        {"file of 91 bytes", statusOf(vault->decryptBytes(where, Bytes(91))), "not-encrypted"},
        {"envelope of 92 bytes",
         statusOf(openSealedField(tenant(), key, sealed, textOf("ksm1.", Bytes(92, 4)))),
         "bad-envelope"},
        {"envelope not starting with 4",
         statusOf(openSealedField(tenant(), key, sealed, textOf("ksm1.", Bytes(200, 2)))),
         "bad-envelope"},
        {"file of the magic only",
         statusOf(openSealedBytes(tenant(), key, sealed, Bytes{'K', 'S', 'M', '1'})),
         "bad-envelope"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().code, c.code) << c.name;
    }
}

TEST(BadInput, PrivateJwksThatDoNotHoldTogether) {
    Json good = vectors()["memberKeys"]["privateJwk"];
    // Each copy breaks the good key one way: the d of another key, no d, an extra kid member, or a
    // 31-byte d.
    Json otherD = good, noD = good, extra = good, shortD = good;
    otherD["d"] = vectors()["sealed"]["recipient"]["d"];
    noD.erase("d");
    extra["kid"] = "1";
    shortD["d"] = base64url(Bytes(31, 1));
    // The unchanged key must parse, so the refusals below are due to the edits.
    ASSERT_TRUE(EcKey::fromPrivateJwk(good));
    // A string and an empty object, which are not JWKs at all, must give the same code.
    for (const Json& jwk : {otherD, noD, extra, shortD, Json("text"), Json::object()}) {
        auto r = EcKey::fromPrivateJwk(jwk);
        ASSERT_FALSE(r) << jwk.dump();
        EXPECT_EQ(r.error().code, "bad-private-key");
    }
}

// Random text, random bytes and mutations of valid values through every decoder. The seed is
// fixed so a failure repeats; the run is a few seconds.
TEST(BadInput, RandomisedDecodersAnswerWithoutCrashing) {
    std::mt19937 rng(20261215);
    auto vault = tenantVault();
    auto key = recipient();
    auto link = LinkVault::create(tenant(), vectors()["link"]["key"].get<std::string>()).value();
    const Json& v = vectors();
    std::vector<std::string> seeds = {
        v["fields"][4]["text"], v["sealed"]["fields"][0]["text"], v["link"]["fields"][0]["text"],
        v["recovery"]["text"],  v["attestation"]["text"],         v["tablesTag"]["text"]};
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/ .#&k\x00\xff";
    auto randomText = [&](std::size_t max) {
        // The length is rng() % max, from 0 up to max − 1, so empty text comes up too.
        std::string s(rng() % max, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    auto mutate = [&](std::string s) {
        // Makes one to four edits, each replacing a character, erasing up to eight characters, or
        // inserting up to five random ones; the loop stops early once the string is empty.
        int edits = 1 + rng() % 4;
        for (int e = 0; e < edits && !s.empty(); ++e) {
            std::size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0:
                    s[at] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    s.erase(at, 1 + rng() % 8);
                    break;
                default:
                    s.insert(at, randomText(6));
            }
        }
        return s;
    };
    Context where = fieldContext(v["fields"][4]);
    SealContext sealed = sealContext(v["sealed"]["fields"][0]);
    for (int i = 0; i < 4000; ++i) {
        // Odd i gives random text of up to 199 characters, even i a mutated copy of a valid seed
        // value.
        std::string text = i % 2 ? randomText(200) : mutate(seeds[rng() % seeds.size()]);
        (void)fromBase64url(text);
        (void)parseRecoveryKey(text);
        (void)keyFromLink(text);
        (void)vault->verifyMemberAttestation("user-7", "k", text);
        (void)vault->verifyTablesTag({"a"}, text);
        for (std::string_view prefix : {"ks1.", "ksm1.", "ksl1."}) {
            // When i is a multiple of 3, the text goes in without a prefix, so the decoders also
            // meet input that lacks their prefix.
            std::string candidate = i % 3 ? std::string(prefix) + text : text;
            (void)vault->decryptField(where, candidate);
            (void)openSealedField(tenant(), key, sealed, candidate);
            (void)link.decryptField("conversations/x", "body", candidate);
        }
        Bytes bytes(text.begin(), text.end());
        // Two runs in five get a leading magic; the sealed one is followed by 4, the first byte
        // the envelope cases above treat as a valid start.
        if (i % 5 == 0) bytes.insert(bytes.begin(), {'K', 'S', 'F', '1'});
        if (i % 5 == 1) bytes.insert(bytes.begin(), {'K', 'S', 'M', '1', 4});
        (void)vault->decryptBytes(where, bytes);
        (void)openSealedBytes(tenant(), key, sealed, bytes);
        // JWKs with random members and values.
        Json jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", randomText(50)}, {"y", randomText(50)}};
        // One run in seven adds a member with a random short name and value.
        if (i % 7 == 0) jwk[randomText(3)] = randomText(3);
        // Random x and y must be refused both as a public key and as a private one, which also
        // lacks d.
        EXPECT_FALSE(EcKey::fromPublicJwk(jwk));
        EXPECT_FALSE(EcKey::fromPrivateJwk(jwk));
        // Records whose iterations are refused before any derivation.
        Json record = v["memberKeys"]["passphraseRecord"];
        // Odd i makes iter a string, even i a number from 0 to 199998; the salt is random text as
        // well.
        record["iter"] = i % 2 ? Json(randomText(8)) : Json(static_cast<long long>(rng() % 199999));
        record["salt"] = randomText(30);
        // The passphrase is the random text itself, and the record must never open.
        EXPECT_FALSE(openWithPassphrase(record, v["memberKeys"]["publicJwk"], text));
    }
}

}  // namespace
}  // namespace corvanta::web::vault
