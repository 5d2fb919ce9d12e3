/*
 * Keeps each account's navigation preferences in three places and moves changes between them.
 * change() applies a change to the device copy at once and appends it to that account's pending
 * list. flush() replays the pending list onto the account's profile, writes the touched fields,
 * drops the written ids and rebuilds the device copy as the account result plus any changes queued
 * meanwhile. refresh() flushes first when anything is pending; otherwise it takes the account's
 * state (a read less than five seconds old, or a new read) as the device copy. mapMutex serialises
 * every read-modify-write of the pending map and the device copy, and writeMutex serialises the
 * account calls.
 */
#include "app/navigation_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/log.h"
#include "corvanta/time.h"

namespace corvanta::web::nav {
namespace {

// How long, in milliseconds, a profile read or written here stands in for a new read: refresh()
// within 5000 ms of it reuses `fresh` and does not call account.read().
constexpr long long kFreshMs = 5000;

// Absent text and text that is not valid JSON both give a null Json (parse with exceptions off
// returns a discarded value), so callers test is_object() and fall back.
Json parse(const std::optional<std::string>& text) {
    if (!text) return Json();
    Json j = Json::parse(*text, nullptr, false);
    return j.is_discarded() ? Json() : j;
}

}  // namespace

struct Store::Impl {
    KeyValueStore& device;
    Clock clock;
    // Device storage that refuses a write: the value lives here for the life of the program.
    mutable std::mutex memoryMutex;
    // A key held here overrides the device store in get(); nullopt records a removal the device
    // refused, so get() then reports the key as absent.
    std::map<std::string, std::optional<std::string>> memory;
    mutable std::mutex mapMutex;  // read-modify-write of the pending map and the device copy
    std::mutex writeMutex;        // one account write at a time
    // `counter` feeds changeId so two changes in the same millisecond still get different ids;
    // `version` starts at 1 and is only ever incremented.
    std::atomic<unsigned long long> counter{0};
    std::atomic<unsigned long long> version{1};
    // The last profile state read or written for an account, with the clock time it was taken.
    struct Fresh {
        std::string accountId;
        long long at = 0;
        Prefs prefs;
    };
    std::optional<Fresh> fresh;  // guarded by mapMutex

    Impl(KeyValueStore& d, Clock c) : device(d), clock(std::move(c)) {}

    // The in-memory value is checked first because it holds what the device refused to store.
    std::optional<std::string> get(const std::string& key) const {
        {
            std::lock_guard lock(memoryMutex);
            auto it = memory.find(key);
            if (it != memory.end()) return it->second;
        }
        return device.get(key);
    }
    // A successful write clears any held value so later reads go to the device again; a refused
    // write is logged and kept in memory, so reads in this program still see it.
    void set(const std::string& key, const std::string& value) {
        auto st = device.set(key, value);
        std::lock_guard lock(memoryMutex);
        if (st) {
            memory.erase(key);
            return;
        }
        logFailure("navigation preferences store", st.error());
        memory[key] = value;
    }
    void remove(const std::string& key) {
        auto st = device.remove(key);
        std::lock_guard lock(memoryMutex);
        if (st)
            memory.erase(key);
        else
            memory[key] = std::nullopt;
    }

    // Unreadable storage gives an empty map; non-array values and changes whose accountId differs
    // from the key they sit under are dropped.
    std::map<std::string, std::vector<Change>> loadPending() const {
        std::map<std::string, std::vector<Change>> out;
        Json j = parse(get(storeKey::pendingByUser));
        if (!j.is_object()) return out;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it.value().is_array()) continue;
            for (const auto& c : it.value())
                if (auto ch = changeFromJson(c); ch && ch->accountId == it.key())
                    out[it.key()].push_back(*ch);
        }
        return out;
    }
    // Accounts with empty lists are left out, so an account whose changes are all written drops
    // out of the stored map; the two obsolete keys are removed on every save.
    void savePending(const std::map<std::string, std::vector<Change>>& map) {
        Json j = Json::object();
        for (const auto& [account, list] : map) {
            if (list.empty()) continue;
            Json a = Json::array();
            for (const auto& c : list) a.push_back(toJson(c));
            j[account] = a;
        }
        set(storeKey::pendingByUser, j.dump());
        remove(storeKey::obsoletePending);
        remove(storeKey::obsoletePendingOps);
    }

    // The device copy of `accountId` (nullopt when the copy belongs to someone else).
    std::optional<Prefs> deviceCopy(const std::string& accountId) const {
        // A missing owner, or an owner other than `accountId`, hides the copy.
        auto owner = get(storeKey::owner);
        if (!owner || *owner != accountId) return std::nullopt;
        Json j = parse(get(storeKey::items));
        if (!j.is_object()) return std::nullopt;
        return fromDeviceJson(j);
    }
    void storeCopy(const std::string& accountId, const Prefs& prefs) {
        auto before = get(storeKey::items);
        auto owner = get(storeKey::owner);
        std::string text = toDeviceJson(prefs).dump();
        set(storeKey::items, text);
        set(storeKey::owner, accountId);
        // The version moves only when the text or the owner differs, so storing the same copy for
        // the same owner leaves it unchanged.
        if (!before || *before != text || !owner || *owner != accountId) ++version;
    }
    // Refused changes are skipped; `base` is a copy, so the caller's prefs stay as they were.
    static Prefs withPending(Prefs base, const std::vector<Change>& pending) {
        for (const auto& c : pending) apply(base, c);
        return base;
    }
};

Store::Store(KeyValueStore& device, Clock clock)
    : impl_(std::make_unique<Impl>(
          device, clock ? std::move(clock) : Clock([] { return toMillis(nowUtc()); }))) {}
Store::~Store() = default;

unsigned long long Store::version() const {
    return impl_->version.load();
}

Prefs Store::read(const std::string& accountId) const {
    std::lock_guard lock(impl_->mapMutex);
    auto copy = impl_->deviceCopy(accountId);
    // A copy that is missing, unreadable or owned by another account gives the defaults.
    return copy ? *copy : defaults();
}

std::vector<Change> Store::pending(const std::string& accountId) const {
    std::lock_guard lock(impl_->mapMutex);
    auto map = impl_->loadPending();
    // An account with no pending changes gets an empty list.
    return map[accountId];
}

std::optional<Prefs> Store::change(const std::string& accountId, Change change) {
    std::lock_guard lock(impl_->mapMutex);
    auto copy = impl_->deviceCopy(accountId);
    Prefs prefs = copy ? *copy : defaults();
    // The account is set here, whatever the change carried; a given id is kept so a change
    // resubmitted with its id keeps it.
    change.accountId = accountId;
    if (change.id.empty()) change.id = changeId(impl_->clock(), ++impl_->counter);
    // A refused change is neither queued nor stored.
    if (!apply(prefs, change)) return std::nullopt;
    auto map = impl_->loadPending();
    map[accountId].push_back(change);
    impl_->savePending(map);
    impl_->storeCopy(accountId, prefs);
    return prefs;
}

Status Store::flush(const std::string& accountId, AccountProfile& account) {
    // writeMutex is held across the account read and write so two flushes cannot both write the
    // same list; mapMutex is held only briefly, so change() can queue more while the account call
    // runs.
    std::lock_guard writing(impl_->writeMutex);
    std::vector<Change> mine;
    {
        std::lock_guard lock(impl_->mapMutex);
        mine = impl_->loadPending()[accountId];
    }
    if (mine.empty()) return {};
    auto profile = account.read();
    if (!profile) return profile.error();
    const Json& data = *profile;
    auto field = [&](const char* name) {
        return data.is_object() && data.contains(name) ? data[name] : Json();
    };
    // The changes are replayed onto the account's current state, not onto the device copy.
    Prefs prefs = normalise(field("nav_items"), field("nav_mobile"));
    bool items = false, mobile = false;
    for (const auto& c : mine) {
        bool touched = false;
        // A change refused here is not written, yet its id is still in `mine`, so it is removed
        // from the queue below.
        if (!apply(prefs, c, &touched)) continue;
        items = items || c.concernsItems() || touched;
        mobile = mobile || c.concernsMobile();
    }
    Json fields = Json::object();
    if (items) fields["nav_items"] = itemsJson(prefs);
    if (mobile) fields["nav_mobile"] = mobileJson(prefs);
    // When no change touched either field nothing is written, but the pending changes are still
    // cleared.
    if (!fields.empty()) {
        if (auto st = account.write(fields); !st) return st;
    }
    // Changes queued by change() while the account was being written have other ids and stay in
    // the list.
    std::lock_guard lock(impl_->mapMutex);
    std::set<std::string> written;
    for (const auto& c : mine) written.insert(c.id);
    auto map = impl_->loadPending();
    auto& list = map[accountId];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Change& c) { return written.count(c.id) > 0; }),
               list.end());
    impl_->savePending(map);
    // The cached result holds the account's state without those leftover changes.
    impl_->fresh = Impl::Fresh{accountId, impl_->clock(), prefs};
    // Flushes run for the account of the window that asks, so it is the current one.
    impl_->storeCopy(accountId, Impl::withPending(prefs, list));
    return {};
}

Prefs Store::refresh(const std::string& accountId, AccountProfile& account) {
    // On a failed flush the changes stay pending, and the device copy, which already includes
    // them, is returned.
    if (!pending(accountId).empty()) {
        auto st = flush(accountId, account);
        if (!st) logFailure("navigation preferences write", st.error());
        return read(accountId);
    }
    std::optional<Prefs> fromAccount;
    {
        std::lock_guard lock(impl_->mapMutex);
        // The cached state is used only for the same account and only while younger than kFreshMs.
        if (impl_->fresh && impl_->fresh->accountId == accountId &&
            impl_->clock() - impl_->fresh->at < kFreshMs)
            fromAccount = impl_->fresh->prefs;
    }
    if (!fromAccount) {
        // Wait for a write under way before reading what it wrote.
        std::lock_guard writing(impl_->writeMutex);
        auto profile = account.read();
        if (profile) {
            const Json& data = *profile;
            auto field = [&](const char* name) {
                return data.is_object() && data.contains(name) ? data[name] : Json();
            };
            fromAccount = normalise(field("nav_items"), field("nav_mobile"));
            std::lock_guard lock(impl_->mapMutex);
            impl_->fresh = Impl::Fresh{accountId, impl_->clock(), *fromAccount};
        } else {
            logFailure("navigation preferences read", profile.error());
        }
    }
    std::lock_guard lock(impl_->mapMutex);
    auto map = impl_->loadPending();
    // Checked again under mapMutex because change() may have queued something since the first
    // check.
    if (!map[accountId].empty()) {
        // A change arrived meanwhile: keep the device copy, the next refresh writes it.
        auto copy = impl_->deviceCopy(accountId);
        return copy ? *copy : defaults();
    }
    if (fromAccount) {
        impl_->storeCopy(accountId, *fromAccount);
        return *fromAccount;
    }
    // The account could not be read: a copy of this account that differs from the defaults is
    // kept.
    if (auto copy = impl_->deviceCopy(accountId)) {
        if (*copy != defaults()) return *copy;
    }
    // The account cannot be read: a device copy that holds only the defaults (whoever it
    // belonged to) becomes the current account's.
    Json raw = parse(impl_->get(storeKey::items));
    // Example: a copy owned by another account that holds only the defaults is relabelled to this
    // account; a copy of another account holding other values is left alone and the defaults are
    // returned.
    if (!raw.is_object() || fromDeviceJson(raw) == defaults())
        impl_->storeCopy(accountId, defaults());
    return defaults();
}

}  // namespace corvanta::web::nav
