/*
 * Two key-value stores behind one interface, plus helpers for pending-import records and the
 * vault-seen flag. WindowStorage keeps strings in a mutex-guarded map in memory, while
 * DeviceStorage keeps them in one SQLite table `kv`. DeviceStorage::open() must create the
 * directory, file and table before any get, set or remove can run. Each store method holds its
 * lock for the whole call, so calls on one store never interleave. The pending-import helpers
 * write a JSON record of an address and a time, and later accept it only while the time is within
 * limits and the address lies under the backend's storage path.
 */
#include "app/storage.h"

#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace corvanta::web {

// ---- per-window --------------------------------------------------------------------------

std::optional<std::string> WindowStorage::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    // The map's transparent comparator lets find() take the string_view directly; the value is
    // copied out while the lock is held.
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

Status WindowStorage::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    // Overwrites an existing key, so setting twice keeps only the last value; set never fails
    // here.
    values_.insert_or_assign(std::string(key), std::string(value));
    return {};
}

Status WindowStorage::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Removing an absent key is not an error: both paths return success.
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    return {};
}

// ---- device (SQLite) ---------------------------------------------------------------------

struct DeviceStorage::Impl {
    sqlite3* db = nullptr;
    mutable std::mutex mutex;  // one connection, used by one thread at a time
    // Also closes the handle when open() gives up after sqlite3_open_v2 has set it, because the
    // Impl is dropped with the failed Result.
    ~Impl() {
        if (db) sqlite3_close(db);
    }
    // sqlite3_errmsg reports the connection's latest failure, so callers build the error while
    // still holding the lock that covered the failing call.
    Error error(const char* what) const {
        return Error{"storage", std::string(what) + ": " + sqlite3_errmsg(db), 500};
    }
};

DeviceStorage::DeviceStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceStorage::~DeviceStorage() = default;

Result<std::unique_ptr<DeviceStorage>> DeviceStorage::open(const std::string& dir) {
    std::error_code ec;
    // create_directories succeeds when the directory already exists; only a real failure sets ec.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{"storage", "cannot create " + dir + ": " + ec.message(), 500};
    auto impl = std::make_unique<Impl>();
    std::string file = (std::filesystem::path(dir) / "device-storage.sqlite3").string();
    if (sqlite3_open_v2(file.c_str(), &impl->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        return impl->error("open");
    }
    // Waits up to 5000 ms on a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(impl->db, 5000);
    // The table statement is idempotent, so reopening an existing file keeps its keys.
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
    if (sqlite3_exec(impl->db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return impl->error("schema");
    }
    return std::unique_ptr<DeviceStorage>(new DeviceStorage(std::move(impl)));
}

namespace {
// Finalizes on every return path, including early returns after a failed prepare, where s is still
// null.
struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};
}  // namespace

std::optional<std::string> DeviceStorage::get(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    Statement st;
    // A failed prepare reads the same as a missing key: get cannot report storage errors.
    if (sqlite3_prepare_v2(impl_->db, "SELECT value FROM kv WHERE key = ?1", -1, &st.s, nullptr) !=
        SQLITE_OK)
        return std::nullopt;
    // The explicit length with SQLITE_TRANSIENT makes SQLite copy the view's bytes, which need not
    // be null-terminated.
    sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
    // The text is read before the byte count so the count matches the text form; a null text
    // becomes an empty string.
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
    int n = sqlite3_column_bytes(st.s, 0);
    return std::string(text ? text : "", static_cast<size_t>(n));
}

Status DeviceStorage::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(impl_->mutex);
    Statement st;
    if (sqlite3_prepare_v2(impl_->db,
                           "INSERT INTO kv (key, value) VALUES (?1, ?2) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           -1, &st.s, nullptr) != SQLITE_OK)
        return impl_->error("prepare");
    sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st.s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_DONE) return impl_->error("write");
    return {};
}

Status DeviceStorage::remove(std::string_view key) {
    std::lock_guard lock(impl_->mutex);
    Statement st;
    if (sqlite3_prepare_v2(impl_->db, "DELETE FROM kv WHERE key = ?1", -1, &st.s, nullptr) !=
        SQLITE_OK)
        return impl_->error("prepare");
    sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // Deleting a key that is not there still ends with SQLITE_DONE, so removing an absent key
    // succeeds.
    if (sqlite3_step(st.s) != SQLITE_DONE) return impl_->error("delete");
    return {};
}

// ---- pending import ----------------------------------------------------------------------

namespace {

// "scheme://host[:port]" of an absolute address, lower-cased scheme and host.
std::optional<std::string> originOf(std::string_view url, std::string_view* rest) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    // The host ends at the first '/', '?' or '#' after the scheme, or at the end; only the part up
    // to there is lower-cased, so the path keeps its case.
    auto hostEnd = url.find_first_of("/?#", sep + 3);
    if (hostEnd == std::string_view::npos) hostEnd = url.size();
    std::string origin(url.substr(0, hostEnd));
    for (size_t i = 0; i < sep + 3 + (hostEnd - sep - 3) && i < origin.size(); ++i)
        origin[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(origin[i])));
    if (rest) *rest = url.substr(hostEnd);
    return origin;
}

constexpr long long kPendingImportMs = 30LL * 60 * 1000;

}  // namespace

bool isBackendStorageAddress(std::string_view url, std::string_view backendUrl) {
    std::string_view rest;
    auto origin = originOf(url, &rest);
    std::string_view backendRest;
    auto backendOrigin = originOf(backendUrl, &backendRest);
    // Both addresses must parse and have equal origins, so case differences in scheme or host
    // still match while a different port does not.
    if (!origin || !backendOrigin || *origin != *backendOrigin) return false;
    if (rest.rfind("/storage/v1/object/", 0) != 0) return false;
    // Accepted only under /storage/v1/object/ and without a "/../" segment.
    return rest.find("/../") == std::string_view::npos;
}

std::string pendingImportJson(std::string_view url, long long nowMs) {
    return nlohmann::json{{"url", std::string(url)}, {"at", nowMs}}.dump();
}

std::optional<std::string> validPendingImport(std::string_view storedJson,
                                              std::string_view backendUrl, long long nowMs) {
    // Parsing without exceptions turns malformed text into a discarded value, which fails
    // is_object() and gives nullopt.
    auto j = nlohmann::json::parse(storedJson, nullptr, false);
    if (!j.is_object() || !j.contains("url") || !j["url"].is_string() || !j.contains("at") ||
        !j["at"].is_number())
        return std::nullopt;
    auto url = j["url"].get<std::string>();
    auto at = j["at"].get<long long>();
    // Example: written at 1,000,000 ms, it is valid at 2,799,999 and expired at 2,800,000; a time
    // more than 60,000 ms ahead of now is refused too.
    if (nowMs - at >= kPendingImportMs || at > nowMs + 60000) return std::nullopt;
    // The address is checked again on read, so a stored value is returned only if it passes the
    // same test as when written.
    if (!isBackendStorageAddress(url, backendUrl)) return std::nullopt;
    return url;
}

std::string vaultSeenKey(std::string_view slug) {
    return "corvo.vault.seen." + std::string(slug);
}

bool vaultSeenOnDevice(const KeyValueStore& device, std::string_view slug) {
    // An empty slug answers false without a read; only the exact value "1" counts, so a missing or
    // other value reads as not seen.
    return !slug.empty() && device.get(vaultSeenKey(slug)).value_or("") == "1";
}

}  // namespace corvanta::web
