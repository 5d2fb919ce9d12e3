// The vault's behaviour beyond exact outputs: padding buckets, fresh IVs, values bound to their
// place, the key ring and its history walk, member keys, recovery keys, link keys, the inbox,
// and the labels file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vault/errors.h"
#include "vault/labels.h"
#include "vault/member_keys.h"
#include "vault/sealed.h"
#include "vault/vault.h"

namespace corvanta::web::vault {
namespace {

// Every test seals in this tenant unless it builds a context or vault for "tenant-b". A vault only
// opens values whose context carries the same tenant id it was created with.
const std::string kTenant = "tenant-a";

// Returns 32 bytes all set to `fill`. Different fills give different keys, so vaultOf(1) and
// vaultOf(2) hold unrelated keys, while the same fill always gives the same bytes.
SecretBytes key(unsigned char fill) {
    SecretBytes k(32);
    std::fill(k.data(), k.data() + 32, fill);
    return k;
}

std::shared_ptr<TenantVault> vaultOf(unsigned char fill, const std::string& tenant = kTenant) {
    return TenantVault::create(tenant, key(fill).span()).value();
}

// The place a value is sealed for: tenant, table, row and column. AValueMovedElsewhereDoesNotOpen
// changes one of these parts at a time to show that each part is bound into the text.
Context here() {
    return {kTenant, "contacts", "row-1", "email"};
}

// Strips the text prefix (e.g. "ks1.") and base64url-decodes the rest, giving the raw sealed byte
// count. The padding test compares this count with 12 + bucket + 16.
std::size_t sealedLength(const Json& text, std::string_view prefix) {
    return fromBase64url(text.get<std::string>().substr(prefix.size())).value().size();
}

// Checks all ten labels for their exact length, the shared "ksv1:" prefix and distinct text. It
// also checks the trailing '/' on the field and blind-index labels.
TEST(Labels, EveryLabelHasItsLengthAndVersionAndIsDistinct) {
    auto l = labels();
    ASSERT_TRUE(l) << l.error().describe();
    const Labels& x = **l;
    std::vector<std::pair<std::string, std::size_t>> expected = {
        {x.tenantSalt, 10}, {x.field, 12}, {x.fileKek, 14}, {x.blindIndex, 12}, {x.attest, 19},
        {x.tablesTag, 16},  {x.keyId, 12}, {x.seal, 12},    {x.wrap, 13},       {x.passkey, 17}};
    // Duplicates collapse in the set, so two equal labels would leave it with fewer than the ten
    // entries of `expected`.
    std::set<std::string> distinct;
    for (const auto& [text, length] : expected) {
        EXPECT_EQ(text.size(), length) << text;
        EXPECT_TRUE(text.starts_with("ksv1:")) << text;
        distinct.insert(text);
    }
    EXPECT_EQ(distinct.size(), expected.size());
    EXPECT_TRUE(x.field.ends_with('/'));
    EXPECT_TRUE(x.blindIndex.ends_with('/'));
}

TEST(Labels, AFileWithALabelOfAnotherLengthIsRefused) {
    // Each value here has the length listed in the previous test, e.g. "ksv1:wrap-key" has 13
    // characters, so parseLabels accepts this document unchanged.
    Json doc = Json::parse(R"({"attest":"ksv1:attest-members","blindIndex":"ksv1:bindex/",
        "field":"ksv1:fields/","fileKek":"ksv1:file-wrap","keyId":"ksv1:key-ids",
        "passkey":"ksv1:passkey-wrap","seal":"ksv1:sealing","tablesTag":"ksv1:tables-list",
        "tenantSalt":"ksv1:salt/","wrap":"ksv1:wrap-key"})");
    EXPECT_TRUE(parseLabels(doc.dump()));
    Json longer = doc;
    // "ksv1:wrap-keys" has 14 characters against the expected 13. This one extra letter is enough
    // for parseLabels to refuse the whole file as "bad-labels".
    longer["wrap"] = "ksv1:wrap-keys";
    EXPECT_EQ(parseLabels(longer.dump()).error().code, "bad-labels");
    Json same = doc;
    // "ksv1:key-ids" and "ksv1:sealing" both have 12 characters, so this copy passes every length
    // check. Only the distinctness rule can refuse it.
    same["seal"] = same["keyId"];
    EXPECT_FALSE(parseLabels(same.dump()));
}

TEST(EncryptedField, JsonTextIsPaddedToItsBucket) {
    auto vault = vaultOf(1);
    struct Case {
        std::size_t jsonBytes, padded;
    };
    // Each case pairs a JSON text length with the padded length the test expects. A length at a
    // bucket edge stays (32, 256), one byte over moves up (33 to 64, 257 to 512), and 600 lands at
    // 768 rather than 1024.
    for (Case c : {Case{2, 32}, Case{32, 32}, Case{33, 64}, Case{256, 256}, Case{257, 512},
                   Case{600, 768}}) {
        // The string serialises with two quotes, so its JSON text is exactly jsonBytes long. For
        // example, case 33 makes 31 x's, a 33-byte text, padded to 64.
        Json value = std::string(c.jsonBytes - 2, 'x');  // two quotes around it
        auto text = vault->encryptField(here(), value);
        ASSERT_TRUE(text);
        // Worked case: 33 JSON bytes give 12 + 64 + 16 = 92 raw bytes after the prefix. The round
        // trip on the next line shows that the padding is removed again on opening.
        EXPECT_EQ(sealedLength(*text, "ks1."), 12 + c.padded + 16) << c.jsonBytes;
        EXPECT_EQ(vault->decryptField(here(), *text).value(), value);
    }
}

TEST(EncryptedField, SameValueTwiceGivesTwoTextsThatBothOpen) {
    auto vault = vaultOf(1);
    Json a = vault->encryptField(here(), "same").value();
    Json b = vault->encryptField(here(), "same").value();
    // Sealing the same value in the same place twice must give different texts. Both texts still
    // open to the same value.
    EXPECT_NE(a, b);
    EXPECT_EQ(vault->decryptField(here(), a).value(), "same");
    EXPECT_EQ(vault->decryptField(here(), b).value(), "same");
}

TEST(EncryptedField, AValueMovedElsewhereDoesNotOpen) {
    auto vault = vaultOf(1);
    Json text = vault->encryptField(here(), Json{{"n", 1}}).value();
    Context otherRow = here(), otherColumn = here(), otherTable = here(), otherTenant = here();
    otherRow.rowId = "row-2";
    otherColumn.column = "phone";
    otherTable.table = "suppliers";
    otherTenant.tenantId = "tenant-b";
    // Moving the text to another row, column or table fails as "decrypt-failed", not as
    // "not-encrypted": the text is recognised but does not open.
    for (const Context& where : {otherRow, otherColumn, otherTable}) {
        EXPECT_EQ(vault->decryptField(where, text).error().code, "decrypt-failed")
            << where.table << where.rowId << where.column;
    }
    // A vault with the same key bytes but created for "tenant-b" still fails, so the tenant is
    // bound into the text and not just into the key.
    EXPECT_EQ(vaultOf(1, "tenant-b")->decryptField(otherTenant, text).error().code,
              "decrypt-failed");
    EXPECT_EQ(vaultOf(2)->decryptField(here(), text).error().code, "decrypt-failed");
}

TEST(EncryptedField, NullStaysNullAndOtherValuesAreRefusedByKind) {
    auto vault = vaultOf(1);
    // Null passes through both directions unchanged, so empty fields need no sealing.
    EXPECT_TRUE(vault->encryptField(here(), nullptr).value().is_null());
    EXPECT_TRUE(vault->decryptField(here(), nullptr).value().is_null());
    // An array holding NaN and a string of invalid UTF-8 are both refused as "bad-value" before
    // any sealing.
    EXPECT_EQ(vault->encryptField(here(), Json::array({1.0, std::nan("")})).error().code,
              "bad-value");
    EXPECT_EQ(vault->encryptField(here(), std::string("\xff\xfe")).error().code, "bad-value");
    // Each of these is refused as "not-encrypted": plain text, the bare prefix with nothing after
    // it, a number, and a link-vault text ("ksl1.") that is not a tenant text. The message stays
    // the same for every case.
    for (const Json& plain : {Json("plain text"), Json("ks1."), Json(12), Json("ksl1.abc")}) {
        auto r = vault->decryptField(here(), plain);
        EXPECT_EQ(r.error().code, "not-encrypted") << plain;
        EXPECT_EQ(r.error().message, "Das Feld ist nicht verschluesselt.");
    }
    // A context with an empty rowId is refused as "bad-context" when sealing, with a message that
    // names the missing field.
    Context noRow = here();
    noRow.rowId.clear();
    auto r = vault->encryptField(noRow, "x");
    EXPECT_EQ(r.error().code, "bad-context");
    EXPECT_EQ(r.error().message, "rowId fehlt.");
    // A 31-byte key is refused as "bad-key", so creating a vault needs the full 32 bytes.
    EXPECT_EQ(TenantVault::create(kTenant, key(1).span().first(31)).error().code, "bad-key");
}

TEST(VaultFile, OpensInPlaceOnlyAndRefusesWhatIsNoVaultFile) {
    auto vault = vaultOf(1);
    Bytes data(5000, 0x5a);
    Bytes file = vault->encryptBytes(here(), data).value();
    // A 5000-byte input makes a 5092-byte file, so files carry a fixed 92 bytes on top of the
    // data.
    EXPECT_EQ(file.size(), 92 + data.size());
    EXPECT_EQ(vault->decryptBytes(here(), file).value(), data);
    Context other = here();
    other.rowId = "row-9";
    EXPECT_EQ(vault->decryptBytes(other, file).error().code, "decrypt-failed");
    // 91 bytes is shorter than that fixed overhead, so the input is reported as not a vault file
    // instead of as a failed decryption.
    auto shortFile = vault->decryptBytes(here(), ByteView(file).first(91));
    EXPECT_EQ(shortFile.error().code, "not-encrypted");
    EXPECT_EQ(shortFile.error().message, kNotEncryptedFile);
    // After the first byte is overwritten, the file is no longer recognised as a vault file and is
    // reported as "not-encrypted", not "decrypt-failed".
    file[0] = 'X';
    EXPECT_EQ(vault->decryptBytes(here(), file).error().code, "not-encrypted");
}

TEST(TenantVaultTags, VerificationAnswersFalseForAnythingButTheRightTag) {
    auto vault = vaultOf(1);
    std::string att = vault->memberAttestation("user-1", "key-1").value();
    // An attestation tag is 47 characters long. Each malformed variant below must verify false;
    // none may raise an error.
    EXPECT_EQ(att.size(), 47u);
    EXPECT_TRUE(vault->verifyMemberAttestation("user-1", "key-1", att));
    // The bad tags are: empty, one character short, one extra character, the first four characters
    // replaced by "vt1.", and the eleventh character replaced by '='.
    for (const std::string& bad :
         {std::string(), att.substr(0, 46), att + "A", "vt1." + att.substr(4),
          att.substr(0, 10) + "=" + att.substr(11)}) {
        EXPECT_FALSE(vault->verifyMemberAttestation("user-1", "key-1", bad)) << bad;
    }
    // The tag binds the user id and the vault key: another user, or the same user under key 2,
    // does not verify.
    EXPECT_FALSE(vault->verifyMemberAttestation("user-2", "key-1", att));
    EXPECT_FALSE(vaultOf(2)->verifyMemberAttestation("user-1", "key-1", att));

    // The tag is built from {"b","a","b"} and checked against {"a","b"}, so order and duplicates
    // do not change it. An extra table does.
    std::string tag = vault->tablesTag({"b", "a", "b"}).value();
    EXPECT_TRUE(vault->verifyTablesTag({"a", "b"}, tag));
    EXPECT_FALSE(vault->verifyTablesTag({"a", "b", "c"}, tag));

    // A blind index is 22 characters long and depends on the column, so the same email gives
    // different indexes for "email" and "phone". A number is refused, and so is an empty column
    // name.
    EXPECT_EQ(vault->blindIndex("email", "a@b.c").value().size(), 22u);
    EXPECT_NE(vault->blindIndex("email", "a@b.c").value(),
              vault->blindIndex("phone", "a@b.c").value());
    EXPECT_EQ(vault->blindIndex("email", 12).error().code, "bad-value");
    EXPECT_FALSE(vault->blindIndex("", "a@b.c"));
}

// ---- key ring ----

struct History {
    // Stands in for the stored key history. `reads` counts how often a KeyRing loads it, which
    // shows when the ring caches and when it reloads.
    std::vector<HistoryEntry> entries;
    int reads = 0;
    // The lambda captures `this`, so the History must outlive any KeyRing given this reader. Each
    // test keeps both in the same scope.
    KeyRing::HistoryReader reader() {
        return [this]() -> Result<std::vector<HistoryEntry>> {
            ++reads;
            return entries;
        };
    }
};

TEST(KeyRing, AValueWrittenBeforeARotationOpensAfterIt) {
    auto epoch1 = vaultOf(1), epoch2 = vaultOf(2), epoch3 = vaultOf(3);
    Json old = epoch1->encryptField(here(), "from epoch 1").value();
    Bytes oldFile = epoch1->encryptBytes(here(), Bytes{1, 2, 3}).value();
    History h;
    // Entry n holds key n sealed under vault n+1: key 1 under epoch2 and key 2 under epoch3.
    // Starting from epoch3, the walk finds key 2 and then key 1.
    h.entries = {{1, makeKeyHistoryEntry(*epoch2, 1, key(1).span()).value()},
                 {2, makeKeyHistoryEntry(*epoch3, 2, key(2).span()).value()}};
    int rechecks = 0;
    // The third argument counts rechecks. It stays at zero here because an older key opens the
    // value.
    KeyRing ring(epoch3, h.reader(), [&] { ++rechecks; });
    EXPECT_EQ(ring.decryptField(here(), old).value(), "from epoch 1");
    EXPECT_EQ(ring.decryptBytes(here(), oldFile).value(), (Bytes{1, 2, 3}));
    // Two decryptions cause one read: the walked history is cached in the ring.
    EXPECT_EQ(h.reads, 1);  // walked once
    EXPECT_EQ(rechecks, 0);
    // New values are written under the current key only.
    Json fresh = ring.encryptField(here(), "new").value();
    EXPECT_TRUE(epoch3->decryptField(here(), fresh));
    // resetRing drops the cached older keys, so the next decryption reads the history again and
    // `reads` goes to 2.
    ring.resetRing();
    EXPECT_TRUE(ring.decryptField(here(), old));
    EXPECT_EQ(h.reads, 2);
}

TEST(KeyRing, AValueNoKeyOpensMakesTheClientRecheckAndStillFails) {
    History h;
    int rechecks = 0;
    KeyRing ring(vaultOf(2), h.reader(), [&] { ++rechecks; });
    Json foreign = vaultOf(9)->encryptField(here(), "x").value();
    auto r = ring.decryptField(here(), foreign);
    EXPECT_EQ(r.error().code, "decrypt-failed");
    // With an empty history, a value under key 9 opens under no key, so the ring asks the client
    // to recheck once and still fails.
    EXPECT_EQ(rechecks, 1);
    // Errors other than decrypt-failed are not retried with older keys.
    EXPECT_EQ(ring.decryptField(here(), "plain").error().code, "not-encrypted");
    EXPECT_EQ(rechecks, 1);
}

TEST(KeyRing, AHistoryWalkStopsAtAGap) {
    auto epoch1 = vaultOf(1), epoch2 = vaultOf(2), epoch3 = vaultOf(3), epoch4 = vaultOf(4);
    // Entry 2 (key 2 under key 3) is missing: key 1 is written under key 2, which the walk never
    // finds.
    std::vector<HistoryEntry> entries = {
        {3, makeKeyHistoryEntry(*epoch4, 3, key(3).span()).value()},
        {1, makeKeyHistoryEntry(*epoch2, 1, key(1).span()).value()}};
    // From epoch4 the walk opens entry 3 and finds key 3. Entry 1 is sealed under key 2, which
    // never turns up, so exactly one older vault comes back.
    auto older = walkKeyHistory(epoch4, entries);
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0]->keyId(), epoch3->keyId());
    // This ring is built without a recheck callback. The value under key 1 is unreachable across
    // the gap, so it does not open.
    KeyRing ring(epoch4, [&]() -> Result<std::vector<HistoryEntry>> { return entries; });
    EXPECT_FALSE(ring.decryptField(here(), epoch1->encryptField(here(), "x").value()));
}

// ---- member keys ----

TEST(MemberKeys, PassphraseKeyOpensAndReprotectsToAPasskey) {
    // kMinIterations is used to keep the key derivation short. The count used is stored as "iter"
    // in the protected record.
    auto pair = makeMemberKeyWithPassphrase("Stradivari 1716", kMinIterations);
    ASSERT_TRUE(pair) << pair.error().describe();
    EXPECT_EQ(pair->protectedPrivateKey["iter"], kMinIterations);
    auto opened = openWithPassphrase(pair->protectedPrivateKey, pair->publicJwk, "Stradivari 1716");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->publicJwk(), pair->publicJwk);
    EXPECT_EQ(openWithPassphrase(pair->protectedPrivateKey, pair->publicJwk, "Stradivari 1717")
                  .error()
                  .code,
              "wrong-passphrase");
    // The record is bound to its own public key.
    auto otherKey = EcKey::generate().value();
    // Opening against another public key fails as a wrong passphrase, so the record is bound to
    // the public key it was made with.
    EXPECT_EQ(openWithPassphrase(pair->protectedPrivateKey, otherKey.publicJwk(), "Stradivari 1716")
                  .error()
                  .code,
              "wrong-passphrase");

    SecretBytes secret = key(7);
    // Re-protects the opened key with a 32-byte passkey secret and credential "cred-9". No rpId is
    // given, so "rpId" is stored as null. The salt is new rather than reused from the passphrase
    // record.
    auto passkey = protectWithPasskey(*opened, secret.span(), "cred-9", std::nullopt).value();
    EXPECT_EQ(passkey["kdf"], "prf-hkdf-sha256");
    EXPECT_TRUE(passkey["rpId"].is_null());
    EXPECT_NE(passkey["salt"], pair->protectedPrivateKey["salt"]);
    auto again = openWithPasskey(passkey, pair->publicJwk, secret.span());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->privateJwk().value(), opened->privateJwk().value());

    // Each record opens only by its own kind: passphrase and passkey records cross over with kind
    // errors. A 31-byte secret is refused as "bad-key".
    auto wrongKind = openWithPassphrase(passkey, pair->publicJwk, "Stradivari 1716");
    EXPECT_EQ(wrongKind.error().code, "bad-kdf");
    EXPECT_EQ(wrongKind.error().message, kNotPassphraseKind);
    EXPECT_EQ(
        openWithPasskey(pair->protectedPrivateKey, pair->publicJwk, secret.span()).error().message,
        kNotPasskeyKind);
    EXPECT_EQ(openWithPasskey(passkey, pair->publicJwk, secret.span().first(31)).error().code,
              "bad-key");
}

TEST(MemberKeys, RefusedPassphrasesAndPasskeys) {
    // "short pw" has eight characters, which is too short.
    EXPECT_EQ(makeMemberKeyWithPassphrase("short pw").error().code, "weak-passphrase");
    // The length counts after NFKC: five "e" + combining acute become five "é"; three "ﬃ"
    // ligatures and an "x" become ten letters.
    EXPECT_EQ(makeMemberKeyWithPassphrase("e\u0301e\u0301e\u0301e\u0301e\u0301").error().code,
              "weak-passphrase");
    // Five composed "é" are still too short, while three ligatures plus "x" make ten letters and
    // pass. The minimum therefore lies between six and ten characters.
    EXPECT_TRUE(
        makeMemberKeyWithPassphrase("\xef\xac\x83\xef\xac\x83\xef\xac\x83x", kMinIterations));
    // An empty credential id and a 16-byte passkey secret are both refused before any key is made.
    EXPECT_EQ(makeMemberKeyWithPasskey(key(1).span(), "", "rp").error().message,
              "credentialId fehlt.");
    EXPECT_EQ(makeMemberKeyWithPasskey(key(1).span().first(16), "c", "rp").error().message,
              kBadPasskeySecret);
    // A record with "v" 2 is refused as "bad-kdf" even though its kdf name is the passphrase one.
    Json record{{"v", 2}, {"kdf", "pbkdf2-sha256"}, {"iter", 600000}};
    EXPECT_EQ(openWithPassphrase(record, Json::object(), "0123456789").error().code, "bad-kdf");
}

TEST(MemberKeys, WrappedTenantKeyOpensOnlyForItsMember) {
    auto member = EcKey::generate().value();
    auto stranger = EcKey::generate().value();
    SecretBytes master = key(3);
    // The tenant master key is wrapped to the member's public key and opens byte for byte only
    // with that member's private key.
    Json wrapped = wrapTenantKey(kTenant, master.span(), member.publicJwk()).value();
    EXPECT_EQ(base64url(openWrappedTenantKey(kTenant, wrapped, member).value().span()),
              base64url(master.span()));
    auto wrong = openWrappedTenantKey(kTenant, wrapped, stranger);
    EXPECT_EQ(wrong.error().code, "decrypt-failed");
    EXPECT_EQ(wrong.error().message, kWrongMemberKey);
    // The wrap is bound to the tenant, so opening it as "tenant-b" fails.
    EXPECT_EQ(openWrappedTenantKey("tenant-b", wrapped, member).error().code, "decrypt-failed");
    // Changing the envelope version to 2 is refused as "bad-envelope" rather than as a failed
    // decryption.
    wrapped["v"] = 2;
    EXPECT_EQ(openWrappedTenantKey(kTenant, wrapped, member).error().code, "bad-envelope");
}

TEST(RecoveryKey, TypedLooselyItOpensMistypedItIsRefused) {
    auto recovery = makeRecoveryKey().value();
    // 39 characters: 32 letters in groups, separated by 7 dashes.
    ASSERT_EQ(recovery.text.size(), 39u);  // 32 letters, 7 dashes
    SecretBytes master = key(4);
    Json record = makeRecoveryRecord(kTenant, master.span(), recovery.bytes.span()).value();
    std::string lower, spaced, bare;
    for (char c : recovery.text) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        spaced += c == '-' ? ' ' : c;
        if (c != '-') bare += c;
    }
    // Accepted typings are the text as given, lowercased, with spaces for dashes, and with no
    // separators at all.
    for (const std::string& typed : {recovery.text, lower, spaced, bare}) {
        auto opened = openRecoveryRecord(kTenant, record, typed);
        ASSERT_TRUE(opened) << typed;
        EXPECT_EQ(base64url(opened->span()), base64url(master.span()));
    }
    // Too short, a digit 1 added to make 32 characters, or 33 characters: all are refused as
    // malformed. Even at full length, a 1 does not make a valid key.
    for (const std::string& typed : {bare.substr(1), bare.substr(1) + "1", bare + "A"}) {
        EXPECT_EQ(openRecoveryRecord(kTenant, record, typed).error().code, "bad-recovery-key")
            << typed;
    }
    // A different first letter keeps the key well-formed, so it is refused as "wrong-recovery-key"
    // (it does not open) rather than "bad-recovery-key".
    std::string other = bare;
    other[0] = other[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(openRecoveryRecord(kTenant, record, other).error().code, "wrong-recovery-key");
}

TEST(SecurityCodes, CompareOnlyTheirDigits) {
    std::string code = "ABCD-0123-4567-89EF-ABCD-0123-4567-89EF";
    // Case and separators are ignored, but one changed digit is not.
    EXPECT_TRUE(sameSecurityCode(code, "abcd 0123 4567 89ef abcd 0123 4567 89ef"));
    EXPECT_FALSE(sameSecurityCode(code, "ABCD-0123-4567-89EF-ABCD-0123-4567-89EE"));
    // A code one digit short fails even against itself, so only complete codes can match.
    EXPECT_FALSE(sameSecurityCode(code.substr(0, 38), code.substr(0, 38)));
}

// ---- link keys ----

TEST(LinkKeys, OnlyA32ByteKeyMakesALinkVault) {
    std::string linkKey = makeLinkKey().value();
    // 43 characters is 32 bytes in unpadded base64url.
    EXPECT_EQ(linkKey.size(), 43u);
    auto link = LinkVault::create(kTenant, linkKey);
    ASSERT_TRUE(link);
    Json text = link->encryptField("conversations/c1", "body", "hi").value();
    // Link texts carry "ksl1." and are bound to the path and field. The same text under
    // "conversations/c2" does not open.
    EXPECT_TRUE(text.get<std::string>().starts_with("ksl1."));
    EXPECT_EQ(link->decryptField("conversations/c1", "body", text).value(), "hi");
    EXPECT_EQ(link->decryptField("conversations/c2", "body", text).error().code, "decrypt-failed");
    // A tenant field is not a link field, even under the same key bytes.
    auto sameBytes = TenantVault::create(kTenant, fromBase64url(linkKey).value()).value();
    Json tenantText =
        sameBytes->encryptField({kTenant, "link", "conversations/c1", "body"}, "hi").value();
    // Tenant-vault text made from the same key bytes is not a link text at all and is reported as
    // "not-encrypted".
    EXPECT_EQ(link->decryptField("conversations/c1", "body", tenantText).error().code,
              "not-encrypted");
    // An empty key, a 42-character key and a 45-character key are all refused, so only a key that
    // decodes to 32 bytes makes a link vault.
    for (const std::string& bad : {std::string(), linkKey.substr(0, 42), linkKey + "AA"}) {
        auto r = LinkVault::create(kTenant, bad);
        EXPECT_EQ(r.error().code, "bad-link-key") << bad;
    }
}

// ---- inbox ----

class FakeInboxStore : public InboxStore {
  public:
    // When true, list() returns an empty optional, which stands for a missing table.
    bool missing = false;
    std::vector<Json> rows;
    int inserts = 0;
    Result<std::optional<std::vector<Json>>> list() override {
        if (missing) return std::optional<std::vector<Json>>();
        return std::optional<std::vector<Json>>(rows);
    }
    // Inserted rows get retired_at null, marking them active, and go to the front. front() is
    // therefore always the newest row.
    Status insert(const Json& row) override {
        ++inserts;
        Json r = row;
        r["retired_at"] = nullptr;
        rows.insert(rows.begin(), r);
        return {};
    }
};

TEST(Inbox, MakesAKeyWhenNoneIsActiveAndOpensWithEveryReadableKey) {
    auto vault = vaultOf(5);
    // A null history reader: this ring only knows the current key.
    KeyRing ring(vault, nullptr);
    FakeInboxStore store;
    // A retired key that still opens old values, and one whose private key is unreadable.
    auto retired = makeInboxKeyPair().value();
    // Retired private keys are sealed under the key-table context with row "<tenant>/<keyId>". The
    // inbox has to open them in that exact place.
    Context retiredWhere{kTenant, "vault_inbox_keys", kTenant + "/" + retired.keyId, "private_key"};
    store.rows.push_back(
        {{"key_id", retired.keyId},
         {"public_key", retired.publicJwk},
         {"private_key_enc", vault->encryptField(retiredWhere, retired.privateJwk).value()},
         {"retired_at", "2026-01-01T00:00:00Z"}});
    // This private key is sealed under another vault and in another place, so no key can open it.
    // It is left out of the inbox instead of failing the open.
    store.rows.push_back({{"key_id", "broken"},
                          {"private_key_enc", vaultOf(6)->encryptField(here(), "x").value()},
                          {"retired_at", "2025-01-01T00:00:00Z"}});

    // Every stored key is retired, so opening inserts one new active key and stores epoch 4 with
    // it.
    auto inbox = Inbox::open(ring, store, 4);
    ASSERT_TRUE(inbox) << inbox.error().describe();
    ASSERT_TRUE(*inbox);
    EXPECT_EQ(store.inserts, 1);
    EXPECT_EQ(store.rows.front()["key_epoch"], 4);
    // Two keys count: the new active key and the retired readable one. The broken key is not
    // included.
    EXPECT_EQ((*inbox)->size(), 2u);  // the new active key and the retired one
    Json active = (*inbox)->activeKey();
    EXPECT_EQ(active, store.rows.front()["public_key"]);

    // No row id: these fields are sealed to the inbox key without binding a row.
    SealContext where{"portal_requests", "message", std::nullopt};
    auto toActive = sealField(kTenant, active, where, "new").value();
    auto toRetired = sealField(kTenant, retired.publicJwk, where, "old").value();
    EXPECT_EQ((*inbox)->openField(where, toActive).value(), "new");
    EXPECT_EQ((*inbox)->openField(where, toRetired).value(), "old");
    auto stranger = makeInboxKeyPair().value();
    // A key the inbox never held gives "decrypt-failed", which counts as a sealing error.
    auto r = (*inbox)->openField(where, sealField(kTenant, stranger.publicJwk, where, "x").value());
    EXPECT_EQ(r.error().code, "decrypt-failed");
    EXPECT_TRUE(isSealError(r.error()));

    // Built again with an active key present, it makes no other.
    ASSERT_TRUE(Inbox::open(ring, store, 4));
    EXPECT_EQ(store.inserts, 1);
}

TEST(Inbox, AMissingTableMeansNoInbox) {
    KeyRing ring(vaultOf(5), nullptr);
    FakeInboxStore store;
    store.missing = true;
    // A missing table is a success holding no inbox, not an error.
    auto inbox = Inbox::open(ring, store, std::nullopt);
    ASSERT_TRUE(inbox);
    EXPECT_FALSE(*inbox);
}

TEST(SealedValues, RefuseWhatIsNotSealedAndValuesMovedElsewhere) {
    auto pair = makeInboxKeyPair().value();
    auto recipient = EcKey::fromPrivateJwk(pair.privateJwk).value();
    SealContext where{"signatures", "signer", std::string("row-1")};
    auto text = sealField(kTenant, pair.publicJwk, where, Json{{"ok", true}}).value();
    EXPECT_EQ(openSealedField(kTenant, recipient, where, text).value(), (Json{{"ok", true}}));
    SealContext noRow = where, otherRow = where;
    noRow.rowId.reset();
    otherRow.rowId = "row-2";
    // The text was sealed with row "row-1". Without a row, or with another row, it does not open.
    for (const SealContext& moved : {noRow, otherRow}) {
        EXPECT_EQ(openSealedField(kTenant, recipient, moved, text).error().code, "decrypt-failed");
    }
    EXPECT_EQ(openSealedField("tenant-b", recipient, where, text).error().code, "decrypt-failed");
    // A tenant-vault text is reported as "not-sealed", with its own message.
    auto notSealed = openSealedField(kTenant, recipient, where, "ks1.abcd");
    EXPECT_EQ(notSealed.error().code, "not-sealed");
    EXPECT_EQ(notSealed.error().message, "Das Feld ist nicht versiegelt.");
    auto notSealedFile = openSealedBytes(kTenant, recipient, where, Bytes{'K', 'S', 'F', '1'});
    EXPECT_EQ(notSealedFile.error().message, kNotSealedFile);
    // A 70000-byte file round-trips unchanged.
    Bytes file = sealBytes(kTenant, pair.publicJwk, where, Bytes(70000, 7)).value();
    EXPECT_EQ(openSealedBytes(kTenant, recipient, where, file).value(), Bytes(70000, 7));
    // Passing the private JWK where a public key belongs is refused as "bad-public-key".
    EXPECT_EQ(sealField(kTenant, pair.privateJwk, where, "x").error().code, "bad-public-key");
}

}  // namespace
}  // namespace corvanta::web::vault
