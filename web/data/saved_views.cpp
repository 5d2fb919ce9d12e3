/*
 * Keeps a device-local list of saved views in step with the account's metadata. The local copy is
 * a JSON text {base, ops} that every call reads and rewrites through LocalKeys, and list() shows
 * base with the ops replayed by applyOps. save() and remove() add or cancel ops while holding the
 * per-key state mutex. flush() sends the front op through AccountMetadata::update, then drops it
 * and rebuilds base from the returned metadata with viewsFromMetadata. refresh() runs flush() and,
 * when no ops remain and the stored text has not changed meanwhile, rebuilds base from the
 * account's current metadata.
 */
#include "data/saved_views.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace corvanta::data {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes) counts as
// one.
std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Cuts just before the start byte of code point n+1, so a multi-byte character is never split; for
// example ("héllo", 2) gives "hé". A text with n or fewer code points comes back whole.
std::string firstCodePoints(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) return std::string(s.substr(0, i));
            ++seen;
        }
    }
    return std::string(s);
}

// Uses ICU full case folding, so "Straße" and "STRASSE" both fold to "strasse" and compare equal
// as name keys.
std::string foldCase(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    u.foldCase();
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The do/while loop makes 0 give "0" rather than an empty text; 71 = 1·36 + 35 gives "1z".
std::string toBase36(unsigned long long v) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[v % 36]);
        v /= 36;
    } while (v);
    return out;
}

// Serialises every change of one local copy (a user and kind) in this process, and separately
// keeps flushes one at a time.
struct KeyLocks {
    std::mutex state;
    std::mutex flush;
};

// Entries are never removed from the registry, so the returned reference stays valid for the rest
// of the process. Every SavedViews for the same local key shares one KeyLocks.
KeyLocks& locksFor(const std::string& key) {
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<KeyLocks>> registry;
    std::lock_guard lock(registryMutex);
    auto& p = registry[key];
    if (!p) p = std::make_unique<KeyLocks>();
    return *p;
}

struct LocalCopy {
    Json base = Json::array();
    Json ops = Json::array();
};

// A missing, unparsable or non-object text gives an empty base and empty ops. A "base" or "ops"
// member that is not an array is ignored on its own.
LocalCopy parseLocal(const std::optional<std::string>& text) {
    LocalCopy out;
    if (!text) return out;
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return out;
    if (auto b = j.find("base"); b != j.end() && b->is_array()) out.base = *b;
    if (auto o = j.find("ops"); o != j.end() && o->is_array()) out.ops = *o;
    return out;
}

std::string dumpLocal(const LocalCopy& c) {
    return Json{{"base", c.base}, {"ops", c.ops}}.dump();
}

std::string idOf(const Json& view) {
    if (!view.is_object()) return {};
    auto it = view.find("id");
    return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string nameOf(const Json& view) {
    if (!view.is_object()) return {};
    auto it = view.find("name");
    return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Leading blanks are dropped because `out` is still empty, and trailing blanks never get written;
// "  a \t b " gives "a b".
std::string collapseName(std::string_view name) {
    std::string out;
    bool gap = false;
    for (char c : name) {
        if (isBlank(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

std::string nameKey(std::string_view name) {
    return foldCase(collapseName(name));
}

// A negative time is clamped to 0 before encoding. Each random value is taken modulo 36, so ids
// are lower-case base-36 text only.
std::string makeViewId(long long nowMs, const std::function<std::uint32_t()>& random) {
    std::string id = toBase36(static_cast<unsigned long long>(std::max(0LL, nowMs)));
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 4; ++i) id += kDigits[random() % 36];
    return id;
}

// Characters outside [A-Za-z0-9] are dropped, so ids "m1-x" and "m1x" map to the same key.
std::string metadataKey(const ViewKind& kind, std::string_view id) {
    std::string out = kind.metaPrefix;
    for (char c : id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    return out;
}

// The state is cleaned first. Only fields whose value differs from the kind's defaults, or that
// the defaults lack, are stored in "f". A missing "at" is stored as t = 0.
Json metadataValue(const ViewKind& kind, const Json& view) {
    Json state = kind.clean(view.value("state", Json::object()));
    Json defaults = kind.defaults();
    Json f = Json::object();
    for (auto it = state.begin(); it != state.end(); ++it)
        if (!defaults.contains(it.key()) || defaults[it.key()] != it.value())
            f[it.key()] = it.value();
    return {{"n", nameOf(view)}, {"f", f}, {"t", view.value("at", 0LL)}};
}

// Each view's state is rebuilt as the defaults overlaid with "f" and then cleaned, which undoes
// metadataValue's dropping of default fields.
Json viewsFromMetadata(const ViewKind& kind, const Json& metadata) {
    struct Entry {
        long long t;
        std::string id;
        Json view;
    };
    std::vector<Entry> entries;
    if (metadata.is_object()) {
        for (auto it = metadata.begin(); it != metadata.end(); ++it) {
            const std::string& key = it.key();
            if (key.rfind(kind.metaPrefix, 0) != 0 || !it.value().is_object()) continue;
            const Json& v = it.value();
            auto n = v.find("n");
            if (n == v.end() || !n->is_string()) continue;
            std::string name = collapseName(n->get<std::string>());
            // Names are collapsed before the length check, so surrounding blanks do not count
            // toward the 40 code points.
            if (name.empty() || codePoints(name) > kMaxViewNameLength) continue;
            long long t = 0;
            if (auto tt = v.find("t"); tt != v.end() && tt->is_number())
                t = static_cast<long long>(tt->get<double>());
            Json state = kind.defaults();
            if (auto f = v.find("f"); f != v.end() && f->is_object())
                for (auto fi = f->begin(); fi != f->end(); ++fi) state[fi.key()] = fi.value();
            std::string id = key.substr(kind.metaPrefix.size());
            entries.push_back(
                {t, id, Json{{"id", id}, {"name", name}, {"state", kind.clean(state)}, {"at", t}}});
        }
    }
    // Oldest first, with the id breaking ties, so the order does not depend on the metadata's key
    // order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.t != b.t ? a.t < b.t : a.id < b.id;
    });
    Json out = Json::array();
    std::set<std::string> names;
    for (auto& e : entries) {
        // The limit is checked before the duplicate check, so once 12 views are kept, no later
        // entry is considered, repeated name or not.
        if (out.size() >= kMaxSavedViews) break;
        if (!names.insert(nameKey(nameOf(e.view))).second) continue;
        out.push_back(std::move(e.view));
    }
    return out;
}

// A malformed base starts the list as empty and malformed ops are skipped. An "add" whose id is
// already listed is ignored. A "del" removes every view with that id. Unknown kinds change
// nothing.
Json applyOps(const Json& base, const Json& ops) {
    Json list = base.is_array() ? base : Json::array();
    if (!ops.is_array()) return list;
    for (const auto& op : ops) {
        if (!op.is_object()) continue;
        std::string k = op.value("k", "");
        if (k == "add" && op.contains("view") && op["view"].is_object()) {
            std::string id = idOf(op["view"]);
            bool known =
                std::any_of(list.begin(), list.end(), [&](const Json& v) { return idOf(v) == id; });
            if (!known) list.push_back(op["view"]);
        } else if (k == "del") {
            std::string id = op.value("id", "");
            Json kept = Json::array();
            for (auto& v : list)
                if (idOf(v) != id) kept.push_back(v);
            list = std::move(kept);
        }
    }
    return list;
}

// Strings match after case folding, arrays match element by element in order, and objects match
// when they have the same key count and each key matches. Anything else falls back to plain JSON
// equality.
bool sameState(const Json& a, const Json& b) {
    if (a.is_string() && b.is_string())
        return foldCase(a.get<std::string>()) == foldCase(b.get<std::string>());
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameState(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !sameState(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

SavedViews::SavedViews(ViewKind kind, LocalKeys keys, std::string userId)
    : kind_(std::move(kind)), keys_(std::move(keys)), userId_(std::move(userId)) {}

std::string SavedViews::localKey() const {
    return kind_.localPrefix + userId_;
}

Json SavedViews::list() const {
    auto local = parseLocal(keys_.get(localKey()));
    return applyOps(local.base, local.ops);
}

bool SavedViews::pending() const {
    return !parseLocal(keys_.get(localKey())).ops.empty();
}

SaveResult SavedViews::save(std::string_view rawName, const Json& state, long long nowMs,
                            const std::function<std::uint32_t()>& random) {
    SaveResult out;
    // The name is truncated after collapsing, so the duplicate check below compares the name as it
    // will be stored.
    std::string name = firstCodePoints(collapseName(rawName), kMaxViewNameLength);
    if (name.empty()) return out;
    // Holding the state mutex across read, check and write keeps two saves from both passing the
    // duplicate or limit check on the same snapshot.
    auto& locks = locksFor(localKey());
    std::lock_guard lock(locks.state);
    auto local = parseLocal(keys_.get(localKey()));
    Json visible = applyOps(local.base, local.ops);
    std::string key = nameKey(name);
    // The duplicate check comes before the limit check, so a repeated name reports Duplicate even
    // when the list is full.
    for (const auto& v : visible)
        if (nameKey(nameOf(v)) == key) {
            out.outcome = SaveOutcome::Duplicate;
            return out;
        }
    if (visible.size() >= kMaxSavedViews) {
        out.outcome = SaveOutcome::Limit;
        return out;
    }
    std::string id = makeViewId(nowMs, random);
    Json view = {{"id", id}, {"name", name}, {"state", kind_.clean(state)}, {"at", nowMs}};
    local.ops.push_back({{"k", "add"}, {"view", view}});
    keys_.set(localKey(), dumpLocal(local));
    out.outcome = SaveOutcome::Saved;
    out.id = id;
    out.name = name;
    return out;
}

bool SavedViews::remove(std::string_view id) {
    auto& locks = locksFor(localKey());
    std::lock_guard lock(locks.state);
    auto local = parseLocal(keys_.get(localKey()));
    // A view still waiting to be written is dropped with its "add": the account never sees it.
    for (auto it = local.ops.begin(); it != local.ops.end(); ++it) {
        if (it->value("k", "") == "add" && idOf(it->value("view", Json())) == id) {
            local.ops.erase(it);
            keys_.set(localKey(), dumpLocal(local));
            return true;
        }
    }
    Json kept = Json::array();
    bool found = false;
    for (auto& v : local.base) {
        if (idOf(v) == id)
            found = true;
        else
            kept.push_back(v);
    }
    if (!found) return false;
    local.base = std::move(kept);
    // The view leaves base at once so list() hides it; the del op carries the removal to the
    // account on the next flush.
    local.ops.push_back({{"k", "del"}, {"id", std::string(id)}});
    keys_.set(localKey(), dumpLocal(local));
    return true;
}

Status SavedViews::flush(AccountMetadata& account) {
    auto& locks = locksFor(localKey());
    // The flush mutex stays held for the whole loop, while the state mutex is held only around
    // local reads and writes. save() and remove() can therefore run while the network write is in
    // progress.
    std::lock_guard flushing(locks.flush);
    for (;;) {
        Json op;
        {
            std::lock_guard lock(locks.state);
            auto local = parseLocal(keys_.get(localKey()));
            if (local.ops.empty()) return {};
            op = local.ops.front();
        }
        Json keys = Json::object();
        std::string k = op.value("k", "");
        std::string id = k == "add" ? idOf(op.value("view", Json())) : op.value("id", "");
        if (k == "add")
            keys[metadataKey(kind_, id)] = metadataValue(kind_, op["view"]);
        else
            keys[metadataKey(kind_, id)] = nullptr;
        // An op with an unknown kind or an empty id is not sent. It is treated as written with an
        // empty result, so it is dropped without touching base.
        bool valid = (k == "add" || k == "del") && !id.empty();
        Result<Json> written = valid ? account.update(keys) : Result<Json>(Json::object());
        // On failure the op is still at the front of ops, so the next flush retries it first.
        if (!written) return written.error();
        std::lock_guard lock(locks.state);
        auto local = parseLocal(keys_.get(localKey()));
        // The front op is compared with the copy taken before the write; a mismatch means remove()
        // took a pending add out meanwhile.
        if (!local.ops.empty() && local.ops.front() == op) {
            local.ops.erase(local.ops.begin());
        } else if (k == "add") {
            // Deleted while it was being written: take it out of the account again.
            local.ops.push_back({{"k", "del"}, {"id", id}});
        }
        // Base comes from the metadata the write returned, so it reflects the account after this
        // op.
        if (valid) local.base = viewsFromMetadata(kind_, *written);
        keys_.set(localKey(), dumpLocal(local));
    }
}

Status SavedViews::refresh(AccountMetadata& account) {
    // A failed flush is returned as is, leaving both base and ops untouched.
    if (auto s = flush(account); !s) return s;
    auto& locks = locksFor(localKey());
    std::optional<std::string> before;
    {
        std::lock_guard lock(locks.state);
        before = keys_.get(localKey());
        // Ops added after the flush finished leave base alone; the refresh still counts as a
        // success.
        if (!parseLocal(before).ops.empty()) return {};
    }
    auto now = account.current();
    if (!now) return now.error();
    // An account signed in as another user is not copied into this user's local key.
    if (now->userId != userId_) return {};
    Json metadata = Json::parse(now->metadataJson, nullptr, false);
    std::lock_guard lock(locks.state);
    // The stored text is compared with the snapshot taken before the unlocked read of the account.
    // Any local change in between keeps the local copy as it is.
    if (keys_.get(localKey()) != before) return {};  // changed locally meanwhile
    // The new copy has no ops; the empty-ops check above makes sure none are lost.
    LocalCopy local;
    local.base = viewsFromMetadata(kind_, metadata);
    keys_.set(localKey(), dumpLocal(local));
    return {};
}

}  // namespace corvanta::data
