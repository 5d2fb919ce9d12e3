/*
 * Implements per-workspace field and file encryption. TenantVault derives every purpose key from
 * one master key with HKDF salted by the tenant, caches them, and seals values with gcmSeal,
 * binding each value to its place through contextAad. LinkVault reuses it with its own prefix for
 * link-shared values. Key-history entries chain older master keys, each sealed under the next, so
 * KeyRing opens values sealed before a rotation while always sealing with the current key. Tags,
 * member attestations and blind indexes are HMACs under derived keys.
 */
#include "vault/vault.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "vault/errors.h"
#include "vault/labels.h"

namespace corvanta::web::vault {
namespace {

// All four parts form the authenticated data of every field and file; an empty part is refused
// instead of being sealed into an ambiguous context.
Status checkContext(const Context& c) {
    if (c.tenantId.empty()) return missingPart("tenantId");
    if (c.table.empty()) return missingPart("table");
    if (c.rowId.empty()) return missingPart("rowId");
    if (c.column.empty()) return missingPart("column");
    return {};
}

// Text that JSON writes as it stands: printable ASCII without quote or backslash.
bool plainJsonText(std::string_view s) {
    // Control bytes, non-ASCII bytes, quotes and backslashes would be escaped by the JSON writer,
    // so any of them sends the caller to the parser or writer.
    for (unsigned char ch : s)
        if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
    return true;
}

// ["ks",1,tenant,table,row,column], as the JSON writer spells it. Every value opened or sealed
// makes one, so the usual case (ids and names in plain ASCII) is written out directly.
std::string contextAad(const Context& c) {
    const std::string* parts[] = {&c.tenantId, &c.table, &c.rowId, &c.column};
    // 8 counts `["ks",1` and the closing bracket; each part adds a comma and two quotes. For
    // tenant "t", table "c", row "1" and column "e", `["ks",1,"t","c","1","e"]` is 8 + 4×4 = 24
    // characters.
    std::size_t size = 8;
    for (const std::string* p : parts) {
        if (!plainJsonText(*p))
            return Json::array({"ks", 1, c.tenantId, c.table, c.rowId, c.column}).dump();
        size += p->size() + 3;
    }
    std::string aad;
    aad.reserve(size);
    aad += "[\"ks\",1";
    for (const std::string* p : parts) aad.append(",\"").append(*p).append("\"");
    aad += ']';
    return aad;
}

// A decrypted field's JSON text (padded with spaces): a string without escapes or bytes beyond
// ASCII is read directly, anything else by the JSON parser. Null when it is no JSON.
Json parsePlainValue(std::string_view text) {
    // Trailing spaces are padding from paddedLength; end > 0 needs at least the two quotes. For
    // `"abc"` padded to 32, end is 4 and the inner text is `abc`.
    std::size_t end = text.find_last_not_of(' ');
    if (end != std::string_view::npos && end > 0 && text.front() == '"' && text[end] == '"') {
        std::string_view inner = text.substr(1, end - 1);
        if (plainJsonText(inner)) return Json(std::string(inner));
    }
    // The parser takes trailing spaces as whitespace; text that is no JSON gives a discarded
    // value, which decryptField turns into decrypt-failed.
    return Json::parse(text, nullptr, false);
}

// A sealed file is 4 magic bytes, the wrapped file key (IV, encrypted key, tag), then the body's
// IV, ciphertext and tag; kFileMinimum is a file with an empty body.
constexpr std::size_t kWrappedFileKey = kIvBytes + kKeyBytes + kTagBytes;         // 60
constexpr std::size_t kFileMinimum = 4 + kWrappedFileKey + kIvBytes + kTagBytes;  // 92

}  // namespace

bool hasPrefixedValue(const Json& value, std::string_view prefix) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    // The bare prefix with nothing after it does not count as a sealed value.
    return s.size() > prefix.size() && s.starts_with(prefix);
}

// Rounds lengths up so a ciphertext shows only a size class: 10 → 32, 33 → 64, 100 → 128, 257 →
// 512, 300 → 512.
std::size_t paddedLength(std::size_t n) {
    if (n <= 32) return 32;
    if (n <= 256) return (n + 63) / 64 * 64;
    return (n + 255) / 256 * 256;
}

TenantVault::TenantVault(std::string tenantId, SecretBytes master, std::string_view prefix)
    : tenantId_(std::move(tenantId)), master_(std::move(master)), prefix_(prefix) {}

Result<std::shared_ptr<TenantVault>> TenantVault::create(std::string tenantId, ByteView masterKey) {
    if (masterKey.size() != kKeyBytes) return vaultError("bad-key");
    if (tenantId.empty()) return missingPart("tenantId");
    auto l = labels();
    if (!l) return l.error();
    std::shared_ptr<TenantVault> v(
        new TenantVault(std::move(tenantId), SecretBytes(masterKey), kFieldPrefix));
    // The key id is derived from the master key like any other key, so the same master key and
    // tenant always give the same id.
    auto id = v->derived((*l)->keyId, "");
    if (!id) return id.error();
    v->keyId_ = base64url(*id);
    return v;
}

// Keys are cached by label plus rest; the salt joins the tenant-salt label with the tenant id, so
// one master key yields different keys per tenant.
Result<ByteView> TenantVault::derived(std::string_view label, std::string_view rest) const {
    std::string info;
    info.reserve(label.size() + rest.size());
    info.append(label).append(rest);
    // The lock is held across hkdf, so concurrent callers derive each key once, and the cached
    // node's view stays valid while the vault lives.
    std::lock_guard lock(mutex_);
    if (auto it = derived_.find(info); it != derived_.end()) return it->second.span();
    auto l = labels();
    if (!l) return l.error();
    std::string salt = (*l)->tenantSalt + tenantId_;
    auto key = hkdf(master_.span(), asBytes(salt), asBytes(info));
    if (!key) return key.error();
    // Nodes of a map stay where they are, so the view outlives the lock.
    auto [it, _] = derived_.emplace(std::move(info), std::move(*key));
    return it->second.span();
}

Result<ByteView> TenantVault::fieldKey(const std::string& table, const std::string& column) const {
    {
        // The scope ends before derived is called, because derived takes the same mutex.
        std::lock_guard lock(mutex_);
        if (auto it = fieldKeys_.find(FieldKeyLess::View(table, column)); it != fieldKeys_.end())
            return it->second;
    }
    auto l = labels();
    if (!l) return l.error();
    // Table and column go in as a JSON array, so "a_b"+"c" and "a"+"b_c" cannot collide.
    auto key = derived((*l)->field, Json::array({table, column}).dump());
    if (!key) return key.error();
    std::lock_guard lock(mutex_);
    // A racing thread may have inserted first; emplace keeps that entry, and both views point at
    // the same cached key in derived_.
    fieldKeys_.emplace(std::pair(table, column), *key);
    return *key;
}

std::string TenantVault::vaultCode() const {
    auto bytes = fromBase64url(keyId_);
    // Grouped hex of the key id; an id that fails to decode gives an empty code.
    return bytes ? hexGroups(*bytes, 8) : std::string();
}

Result<std::string> TenantVault::encryptFieldWith(const Context& where, const Json& value,
                                                  ByteView iv) const {
    if (auto s = checkContext(where); !s) return s.error();
    auto l = labels();
    if (!l) return l.error();
    auto text = compactJson(value);
    if (!text) return text.error();
    auto key = fieldKey(where.table, where.column);
    if (!key) return key.error();
    // Padding with spaces hides the exact length; parsePlainValue strips the spaces again.
    text->resize(paddedLength(text->size()), ' ');
    // The sealed value is IV, ciphertext of the padded text, then tag, written as the prefix
    // followed by base64url.
    Bytes out(kIvBytes + text->size() + kTagBytes);
    std::memcpy(out.data(), iv.data(), std::min(iv.size(), kIvBytes));
    auto sealed =
        gcmSeal(*key, iv, asBytes(contextAad(where)), asBytes(*text), out.data() + kIvBytes);
    // The plain text is wiped whether or not sealing succeeded.
    wipe(*text);
    if (!sealed) return sealed.error();
    return prefix_ + base64url(out);
}

Result<Json> TenantVault::encryptField(const Context& where, const Json& value) const {
    // Null stays null and is never encrypted; every other value gets a fresh random IV.
    if (value.is_null()) return Json(nullptr);
    unsigned char iv[kIvBytes];
    if (auto s = randomIv(iv); !s) return s.error();
    auto text = encryptFieldWith(where, value, ByteView(iv, sizeof iv));
    if (!text) return text.error();
    return Json(std::move(*text));
}

Result<Json> TenantVault::decryptField(const Context& where, const Json& text) const {
    // The context is checked before the null case, so a null with an incomplete context still
    // fails.
    if (auto s = checkContext(where); !s) return s.error();
    if (text.is_null()) return Json(nullptr);
    // not-encrypted differs from decrypt-failed, so KeyRing does not try older keys for a plain
    // value.
    if (!hasPrefixedValue(text, prefix_)) return vaultError("not-encrypted");
    auto l = labels();
    if (!l) return l.error();
    auto bytes =
        fromBase64url(std::string_view(text.get_ref<const std::string&>()).substr(prefix_.size()));
    if (!bytes) return bytes.error();
    // Anything shorter than an IV plus a tag cannot be a sealed value.
    if (bytes->size() < kIvBytes + kTagBytes) return vaultError("decrypt-failed");
    auto key = fieldKey(where.table, where.column);
    if (!key) return key.error();
    ByteView all(*bytes);
    std::string plain(all.size() - kIvBytes - kTagBytes, '\0');
    // Opening fails when the key, the bytes or the context differ, so a value copied into another
    // row or column does not open.
    if (!gcmOpen(*key, all.first(kIvBytes), asBytes(contextAad(where)), all.subspan(kIvBytes),
                 reinterpret_cast<unsigned char*>(plain.data()))) {
        return vaultError("decrypt-failed");
    }
    Json value = parsePlainValue(plain);
    wipe(plain);
    if (value.is_discarded()) return vaultError("decrypt-failed");
    return value;
}

Result<Bytes> TenantVault::encryptBytesWith(const Context& where, ByteView bytes, ByteView fileKey,
                                            ByteView wrapIv, ByteView iv) const {
    if (auto s = checkContext(where); !s) return s.error();
    auto l = labels();
    if (!l) return l.error();
    auto kek = derived((*l)->fileKek, "");
    if (!kek) return kek.error();
    std::string aad = contextAad(where);
    // The output size is fixed in advance: the file framing plus the input length.
    Bytes out(kFileMinimum + bytes.size());
    unsigned char* p = out.data();
    std::memcpy(p, kFileMagic.data(), 4);
    std::memcpy(p + 4, wrapIv.data(), std::min(wrapIv.size(), kIvBytes));
    // Both seals use the same authenticated data, binding the wrapped key and the body to the same
    // place.
    if (auto s = gcmSeal(*kek, wrapIv, asBytes(aad), fileKey, p + 4 + kIvBytes); !s) {
        return s.error();
    }
    unsigned char* body = p + 4 + kWrappedFileKey;
    std::memcpy(body, iv.data(), std::min(iv.size(), kIvBytes));
    if (auto s = gcmSeal(fileKey, iv, asBytes(aad), bytes, body + kIvBytes); !s) {
        return s.error();
    }
    return out;
}

Result<Bytes> TenantVault::encryptBytes(const Context& where, ByteView bytes) const {
    auto fileKey = randomSecret(kKeyBytes);
    if (!fileKey) return fileKey.error();
    unsigned char ivs[2 * kIvBytes];
    if (auto s = randomIv(ivs); !s) return s.error();
    if (auto s = randomIv(ivs + kIvBytes); !s) return s.error();
    return encryptBytesWith(where, bytes, fileKey->span(), ByteView(ivs, kIvBytes),
                            ByteView(ivs + kIvBytes, kIvBytes));
}

Result<Bytes> TenantVault::decryptBytes(const Context& where, ByteView bytes) const {
    if (auto s = checkContext(where); !s) return s.error();
    // A file too short or with the wrong magic is reported as not encrypted, with its own detail,
    // rather than as a failed decryption.
    if (bytes.size() < kFileMinimum || std::memcmp(bytes.data(), kFileMagic.data(), 4) != 0) {
        return vaultError("not-encrypted", kNotEncryptedFile);
    }
    auto l = labels();
    if (!l) return l.error();
    auto kek = derived((*l)->fileKek, "");
    if (!kek) return kek.error();
    std::string aad = contextAad(where);
    SecretBytes fileKey(kKeyBytes);
    ByteView wrapped = bytes.subspan(4, kWrappedFileKey);
    if (!gcmOpen(*kek, wrapped.first(kIvBytes), asBytes(aad), wrapped.subspan(kIvBytes),
                 fileKey.data())) {
        return vaultError("decrypt-failed");
    }
    ByteView body = bytes.subspan(4 + kWrappedFileKey);
    // kFileMinimum guarantees that the body holds at least an IV and a tag, so this size cannot
    // underflow.
    Bytes out(body.size() - kIvBytes - kTagBytes);
    if (!gcmOpen(fileKey.span(), body.first(kIvBytes), asBytes(aad), body.subspan(kIvBytes),
                 out.data())) {
        return vaultError("decrypt-failed");
    }
    return out;
}

Result<Digest> TenantVault::tag(std::string_view label, const Json& message) const {
    // The tag key depends only on the label; the message is authenticated in its compact JSON
    // form.
    auto key = derived(label, "");
    if (!key) return key.error();
    auto text = compactJson(message);
    if (!text) return text.error();
    return hmac(*key, asBytes(*text));
}

bool TenantVault::verifyTag(std::string_view label, std::string_view prefix, const Json& message,
                            std::string_view text) const {
    // 43 is the unpadded base64url length of 32 bytes, the digest size checked next.
    if (text.size() != prefix.size() + 43 || !text.starts_with(prefix)) return false;
    auto given = fromBase64url(text.substr(prefix.size()));
    if (!given || given->size() != 32) return false;
    auto expected = tag(label, message);
    return expected && equalBytes(*expected, *given);
}

Result<std::string> TenantVault::blindIndex(std::string_view label, const Json& value) const {
    if (label.empty()) return vaultError("bad-context", "label fehlt.");
    if (!value.is_string()) return vaultError("bad-value");
    auto l = labels();
    if (!l) return l.error();
    // Each label gets its own key, so indexes made under different labels cannot be matched
    // against each other.
    auto key = derived((*l)->blindIndex, label);
    if (!key) return key.error();
    auto mac = hmac(*key, asBytes(value.get_ref<const std::string&>()));
    if (!mac) return mac.error();
    // The HMAC is cut to 16 bytes (22 base64url characters). Equal strings under the same label
    // always give the same index, which is what lets it be searched.
    return base64url(ByteView(*mac).first(16));
}

namespace {
Json attestMessage(std::string_view tenant, std::string_view user, std::string_view keyId) {
    return Json::array({"ks", "member-attest", 1, tenant, user, keyId});
}
Json tablesMessage(std::string_view tenant, const std::vector<std::string>& tables) {
    // The set sorts and drops duplicates, so {"b","a","a"} and {"a","b"} give the same tag.
    std::set<std::string> distinct(tables.begin(), tables.end());
    Json list = Json::array();
    for (const auto& t : distinct) list.push_back(t);
    return Json::array({"ks", "tables-tag", 1, tenant, std::move(list)});
}
}  // namespace

Result<std::string> TenantVault::memberAttestation(std::string_view userId,
                                                   std::string_view publicKeyId) const {
    auto l = labels();
    if (!l) return l.error();
    auto mac = tag((*l)->attest, attestMessage(tenantId_, userId, publicKeyId));
    if (!mac) return mac.error();
    return "va1." + base64url(*mac);
}

bool TenantVault::verifyMemberAttestation(std::string_view userId, std::string_view publicKeyId,
                                          std::string_view text) const {
    auto l = labels();
    return l &&
           verifyTag((*l)->attest, "va1.", attestMessage(tenantId_, userId, publicKeyId), text);
}

Result<std::string> TenantVault::tablesTag(const std::vector<std::string>& tables) const {
    auto l = labels();
    if (!l) return l.error();
    auto mac = tag((*l)->tablesTag, tablesMessage(tenantId_, tables));
    if (!mac) return mac.error();
    return "vt1." + base64url(*mac);
}

bool TenantVault::verifyTablesTag(const std::vector<std::string>& tables,
                                  std::string_view text) const {
    auto l = labels();
    return l && verifyTag((*l)->tablesTag, "vt1.", tablesMessage(tenantId_, tables), text);
}

// ---- link keys ----

Result<std::string> makeLinkKey() {
    // A random key of kKeyBytes, base64url-encoded so it can stand in a link fragment.
    auto key = randomSecret(kKeyBytes);
    if (!key) return key.error();
    return base64url(key->span());
}

std::string linkWithKey(std::string_view address, std::string_view key) {
    // Any existing fragment is dropped: "/s/1#x" becomes "/s/1#k=" followed by the key.
    std::string out(address.substr(0, address.find('#')));
    out += "#k=";
    out += key;
    return out;
}

std::optional<std::string> keyFromLink(std::string_view address) {
    auto hash = address.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    std::string_view fragment = address.substr(hash + 1);
    // Pairs are split on '&'. A k= value that does not decode to exactly kKeyBytes is skipped, and
    // later pairs are still tried.
    while (true) {
        auto amp = fragment.find('&');
        std::string_view pair = fragment.substr(0, amp);
        if (pair.starts_with("k=")) {
            auto key = secretFromBase64url(pair.substr(2));
            if (key && key->size() == kKeyBytes) return std::string(pair.substr(2));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        fragment = fragment.substr(amp + 1);
    }
}

Result<LinkVault> LinkVault::create(std::string tenantId, std::string_view linkKey) {
    auto key = secretFromBase64url(linkKey);
    if (!key || key->size() != kKeyBytes) return vaultError("bad-link-key");
    auto vault = TenantVault::create(std::move(tenantId), key->span());
    if (!vault) return vault.error();
    (*vault)->prefix_ = kLinkFieldPrefix;
    return LinkVault(std::move(*vault));
}

Context LinkVault::where(std::string_view scope, std::string_view field) const {
    // Link values use the table name "link", with the scope as row id and the field as column.
    return Context{vault_->tenantId(), "link", std::string(scope), std::string(field)};
}

Result<Json> LinkVault::encryptField(std::string_view scope, std::string_view field,
                                     const Json& value) const {
    return vault_->encryptField(where(scope, field), value);
}

Result<Json> LinkVault::decryptField(std::string_view scope, std::string_view field,
                                     const Json& text) const {
    return vault_->decryptField(where(scope, field), text);
}

Result<std::string> LinkVault::encryptFieldWith(std::string_view scope, std::string_view field,
                                                const Json& value, ByteView iv) const {
    return vault_->encryptFieldWith(where(scope, field), value, iv);
}

// ---- key history and key ring ----

namespace {
Context historyContext(const TenantVault& next, long long epoch) {
    // The row id joins tenant and epoch, so an entry opens only under the epoch it was written
    // for.
    return Context{next.tenantId(), "vault_key_history",
                   next.tenantId() + "/" + std::to_string(epoch), "prev_key"};
}
}  // namespace

Result<std::string> makeKeyHistoryEntryWith(const TenantVault& next, long long epoch,
                                            ByteView previousKey, ByteView iv) {
    if (previousKey.size() != kKeyBytes) return vaultError("bad-key");
    Json value = base64url(previousKey);
    auto text = next.encryptFieldWith(historyContext(next, epoch), value, iv);
    // The base64url copy of the old key is wiped once it is sealed.
    wipe(value.get_ref<std::string&>());
    return text;
}

Result<std::string> makeKeyHistoryEntry(const TenantVault& next, long long epoch,
                                        ByteView previousKey) {
    unsigned char iv[kIvBytes];
    if (auto s = randomIv(iv); !s) return s.error();
    return makeKeyHistoryEntryWith(next, epoch, previousKey, ByteView(iv, sizeof iv));
}

Result<SecretBytes> openKeyHistoryEntry(const TenantVault& next, long long epoch,
                                        const Json& text) {
    auto value = next.decryptField(historyContext(next, epoch), text);
    if (!value) return value.error();
    // An entry that opens to anything but a string is treated as a failed decryption.
    if (!value->is_string()) return vaultError("decrypt-failed");
    auto key = secretFromBase64url(value->get_ref<const std::string&>());
    wipe(value->get_ref<std::string&>());
    if (!key || key->size() != kKeyBytes) return vaultError("bad-key");
    return std::move(*key);
}

std::vector<std::shared_ptr<TenantVault>> walkKeyHistory(
    const std::shared_ptr<TenantVault>& current, std::vector<HistoryEntry> entries) {
    // Newest epoch first, each entry opened with the key the step before produced. With entries
    // for epochs 5 and 4, entry 5 opens with the current key and entry 4 with the key from entry
    // 5.
    std::sort(entries.begin(), entries.end(),
              [](const HistoryEntry& a, const HistoryEntry& b) { return a.epoch > b.epoch; });
    std::vector<std::shared_ptr<TenantVault>> out;
    std::shared_ptr<TenantVault> step = current;
    for (const HistoryEntry& e : entries) {
        auto key = openKeyHistoryEntry(*step, e.epoch, Json(e.prevKeyEnc));
        // The walk stops at the first entry that does not open, so the result holds only the keys
        // reached before it, ordered newest to oldest.
        if (!key) break;
        auto older = TenantVault::create(current->tenantId(), key->span());
        if (!older) break;
        step = *older;
        out.push_back(step);
    }
    return out;
}

KeyRing::KeyRing(std::shared_ptr<TenantVault> current, HistoryReader history,
                 std::function<void()> recheck)
    : current_(std::move(current)), history_(std::move(history)), recheck_(std::move(recheck)) {}

std::vector<std::shared_ptr<TenantVault>> KeyRing::older() {
    std::lock_guard lock(mutex_);
    if (older_) return *older_;
    if (!history_) return {};
    auto entries = history_();
    if (!entries) return {};  // not remembered: the next failure reads again
    // The result is cached even when the walk stopped early; only resetRing clears it.
    older_ = walkKeyHistory(current_, std::move(*entries));
    return *older_;
}

void KeyRing::resetRing() {
    std::lock_guard lock(mutex_);
    older_.reset();
}

template <class T, class F>
Result<T> KeyRing::tryAll(F&& attempt) {
    auto first = attempt(*current_);
    // Only decrypt-failed falls back; any other error, such as not-encrypted or an incomplete
    // context, is returned at once.
    if (first || first.error().code != "decrypt-failed") return first;
    // Older keys are tried newest first, and the first that opens wins.
    for (const auto& vault : older()) {
        auto r = attempt(*vault);
        if (r) return r;
    }
    // When no key opens the value, recheck_ is called and the current key's error is returned.
    if (recheck_) recheck_();
    return first;
}

Result<Json> KeyRing::encryptField(const Context& where, const Json& value) const {
    // Sealing always uses the current key; older keys only ever open.
    return current_->encryptField(where, value);
}

Result<Json> KeyRing::decryptField(const Context& where, const Json& text) {
    return tryAll<Json>([&](const TenantVault& v) { return v.decryptField(where, text); });
}

Result<Bytes> KeyRing::encryptBytes(const Context& where, ByteView bytes) const {
    return current_->encryptBytes(where, bytes);
}

Result<Bytes> KeyRing::decryptBytes(const Context& where, ByteView bytes) {
    return tryAll<Bytes>([&](const TenantVault& v) { return v.decryptBytes(where, bytes); });
}

}  // namespace corvanta::web::vault
