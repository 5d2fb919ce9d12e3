// Where the backend session of a workspace lives: the desktop's secret store (libsecret)
// when one answers, else memory for the life of the process. Never a plain file or device
// storage. The stored-session lock is a file lock shared by the user's processes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvanta/error.h"

namespace corvanta::web::auth {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    virtual std::optional<std::string> get(const std::string& key) = 0;
    virtual Status set(const std::string& key, const std::string& value) = 0;
    virtual void remove(const std::string& key) = 0;
};

// Memory only (browser mode keeps one per browser session; tests).
std::unique_ptr<SecretStore> makeMemorySecretStore();
// The desktop's secret service; when it does not answer, memory, said once on stderr.
std::shared_ptr<SecretStore> systemSecretStore();
// The desktop's secret service, or null when none answers (for what must not fall back to
// memory: a key remembered "on this device" is remembered there or not at all).
std::shared_ptr<SecretStore> systemSecretServiceOrNull();

// The key of a workspace's session: "corvo-auth-" + slug.
inline std::string sessionKey(const std::string& slug) {
    return "corvo-auth-" + slug;
}

// An exclusive lock on "<dir>/<name>.lock" (flock), given up after `limit`.
class FileLock {
  public:
    static Result<std::unique_ptr<FileLock>> acquire(
        const std::string& dir, const std::string& name,
        std::chrono::milliseconds limit = std::chrono::milliseconds(8000));
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace corvanta::web::auth
