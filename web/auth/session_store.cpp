/*
 * Keeps workspace session secrets in one of two SecretStore backends: a mutex-guarded in-memory
 * map, or the desktop secret service reached through libsecret's synchronous calls under a
 * one-attribute schema. A probe decides which backend the process uses. systemSecretServiceOrNull
 * and systemSecretStore cache their choice in function-local statics, so the probe and its log
 * line happen once and every caller shares the same instance. FileLock serialises access across
 * processes with an advisory flock on a lock file, polled until a deadline.
 */
#include "auth/session_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "corvanta/log.h"

namespace corvanta::web::auth {
namespace {

class MemoryStore final : public SecretStore {
  public:
    std::optional<std::string> get(const std::string& key) override {
        std::lock_guard lock(m_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    Status set(const std::string& key, const std::string& value) override {
        std::lock_guard lock(m_);
        values_[key] = value;
        return {};
    }
    void remove(const std::string& key) override {
        std::lock_guard lock(m_);
        values_.erase(key);
    }

  private:
    std::mutex m_;
    std::map<std::string, std::string> values_;
};

// Built once and reused by every libsecret call, so lookups, stores and clears all match items on
// the same schema name and its single string attribute "key". The entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        CORVANTA_APP_ID ".session",
        SECRET_SCHEMA_NONE,
        {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

class LibsecretStore final : public SecretStore {
  public:
    // A failed lookup is logged and answered like a missing item, so callers see nullopt in both
    // cases. The password is copied into a std::string before secret_password_free releases
    // libsecret's buffer.
    std::optional<std::string> get(const std::string& key) override {
        GError* err = nullptr;
        gchar* v =
            secret_password_lookup_sync(schema(), nullptr, &err, "key", key.c_str(), nullptr);
        if (err) {
            logFailure("secret store read", err->message);
            g_error_free(err);
            return std::nullopt;
        }
        if (!v) return std::nullopt;
        std::string out(v);
        secret_password_free(v);
        return out;
    }
    Status set(const std::string& key, const std::string& value) override {
        GError* err = nullptr;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, ("Corvanta " + key).c_str(),
                                   value.c_str(), nullptr, &err, "key", key.c_str(), nullptr);
        if (err) {
            Error e{"secret-store", err->message, 500};
            g_error_free(err);
            return e;
        }
        return {};
    }
    void remove(const std::string& key) override {
        GError* err = nullptr;
        secret_password_clear_sync(schema(), nullptr, &err, "key", key.c_str(), nullptr);
        if (err) {
            logFailure("secret store remove", err->message);
            g_error_free(err);
        }
    }
};

// Whether a secret service answers: a lookup of a key nobody stores.
bool secretServiceAnswers(std::string* why) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        *why = "no session bus";
        return false;
    }
    GError* err = nullptr;
    // Any answer counts, found or not: only a GError marks the service as unreachable. An item
    // stored under the probe key is freed and ignored.
    gchar* v = secret_password_lookup_sync(schema(), nullptr, &err, "key", "corvo-probe", nullptr);
    if (v) secret_password_free(v);
    if (err) {
        *why = err->message;
        g_error_free(err);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<SecretStore> makeMemorySecretStore() {
    return std::make_unique<MemoryStore>();
}

std::shared_ptr<SecretStore> systemSecretServiceOrNull() {
    // The lambda runs once per process, through function-local static initialisation, so the
    // probe's cost and its log line are paid once. Later calls return the cached pointer, which
    // stays null when the probe failed.
    static std::shared_ptr<SecretStore> store = []() -> std::shared_ptr<SecretStore> {
        std::string why;
        if (secretServiceAnswers(&why)) return std::make_shared<LibsecretStore>();
        logFailure("secret store",
                   "no secret service answers (" + why +
                       "); sign-in sessions are kept in memory for as long as this window is "
                       "open, and no vault key is remembered on this device");
        return nullptr;
    }();
    return store;
}

std::shared_ptr<SecretStore> systemSecretStore() {
    static std::shared_ptr<SecretStore> store = []() -> std::shared_ptr<SecretStore> {
        // Reuses the LibsecretStore instance held by systemSecretServiceOrNull. Otherwise one
        // MemoryStore is created and shared for the rest of the process.
        if (auto service = systemSecretServiceOrNull()) return service;
        return std::make_shared<MemoryStore>();
    }();
    return store;
}

Result<std::unique_ptr<FileLock>> FileLock::acquire(const std::string& dir, const std::string& name,
                                                    std::chrono::milliseconds limit) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string path = dir + "/" + name + ".lock";
    // O_CREAT makes the lock file on first use with owner-only mode 0600. O_CLOEXEC closes the
    // descriptor, and with it this hold on the lock, in programs started by exec.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error{"lock", "cannot open " + path, 500};
    auto until = std::chrono::steady_clock::now() + limit;
    // Polls a non-blocking flock every 20 ms rather than blocking, so the wait can end at the
    // deadline: the default 8000 ms limit gives at most about 400 attempts. EWOULDBLOCK and EINTR
    // retry. Any other errno leaves the loop at once and, like the deadline, closes the descriptor
    // and returns lock-timeout with status 503.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<FileLock>(new FileLock(fd));
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    return Error{"lock-timeout",
                 "the stored session stayed locked for " + std::to_string(limit.count()) + " ms",
                 503};
}

// Releases the lock held through fd_ and then closes it; the descriptor was handed over by acquire
// on success.
FileLock::~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace corvanta::web::auth
