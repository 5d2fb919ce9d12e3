// Device storage: what a browser keeps in its local and per-tab storage, kept here by the
// program. Local keys persist in SQLite under the data directory; per-tab keys live as long
// as the window (desktop) or the browser session (browser mode). Secrets never go here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::web {

// Keys of device storage the frame reads and writes.
namespace key {
inline constexpr const char* workspace = "corvo.workspace";
inline constexpr const char* pendingImport = "corvo.pendingImport";
inline constexpr const char* postLoginRedirect = "corvo.postLoginRedirect";
inline constexpr const char* theme = "corvo-theme";
inline constexpr const char* design = "corvo-design";
inline constexpr const char* textSize = "corvo-text";
inline constexpr const char* density = "corvo-density";
inline constexpr const char* accent = "corvo-accent";
}  // namespace key

class KeyValueStore {
  public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    virtual Status set(std::string_view key, std::string_view value) = 0;
    virtual Status remove(std::string_view key) = 0;
};

// The per-window store: in memory, thread-safe.
class WindowStorage final : public KeyValueStore {
  public:
    std::optional<std::string> get(std::string_view key) const override;
    Status set(std::string_view key, std::string_view value) override;
    Status remove(std::string_view key) override;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

// The persistent store: one SQLite file shared by every window of the device.
class DeviceStorage final : public KeyValueStore {
  public:
    // Opens (creating when needed) `<dir>/device-storage.sqlite3`.
    static Result<std::unique_ptr<DeviceStorage>> open(const std::string& dir);
    ~DeviceStorage() override;

    std::optional<std::string> get(std::string_view key) const override;
    Status set(std::string_view key, std::string_view value) override;
    Status remove(std::string_view key) override;

  private:
    struct Impl;
    explicit DeviceStorage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether this device has seen a vault for the workspace (`corvo.vault.seen.<slug>` = "1"):
// then no readable copy of its data stays on the device, and a missing vault is suspicious.
// Written by the vault when it sees one; an empty slug has seen none.
std::string vaultSeenKey(std::string_view slug);
bool vaultSeenOnDevice(const KeyValueStore& device, std::string_view slug);

// A pending import (`corvo.pendingImport`): an import file address waiting for sign-in.
// Only backend storage addresses (same origin as the backend, path /storage/v1/object/…)
// count; it is valid for 30 minutes.
bool isBackendStorageAddress(std::string_view url, std::string_view backendUrl);
std::string pendingImportJson(std::string_view url, long long nowMs);
// The address of a stored pending import when it is still valid, else nullopt.
std::optional<std::string> validPendingImport(std::string_view storedJson,
                                              std::string_view backendUrl, long long nowMs);

}  // namespace corvanta::web
