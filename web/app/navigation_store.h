// Where each user's navigation preferences live: the device copy (`corvo.navItems` with its
// owner), the changes not yet written to the account (`corvo.navItems.pendingByUser`), and the
// account's profile data (`nav_items`, `nav_mobile`). A change shows at once, survives reloads
// and offline periods, and is written to the account exactly once; it belongs to the account
// that made it. Plain logic over a key-value store and an account gateway; no HTML.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/navigation.h"
#include "app/storage.h"
#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::nav {

namespace storeKey {
inline constexpr const char* items = "corvo.navItems";
inline constexpr const char* owner = "corvo.navItems.owner";
inline constexpr const char* pendingByUser = "corvo.navItems.pendingByUser";
inline constexpr const char* obsoletePending = "corvo.navItems.pending";
inline constexpr const char* obsoletePendingOps = "corvo.navItems.pendingOps";
}  // namespace storeKey

// The signed-in account's profile data on the backend.
class AccountProfile {
  public:
    virtual ~AccountProfile() = default;
    // The account's profile data (an object), read fresh.
    virtual Result<Json> read() = 0;
    // Merges top-level fields into the profile data.
    virtual Status write(const Json& fields) = 0;
};

class Store {
  public:
    using Clock = std::function<long long()>;  // milliseconds
    Store(KeyValueStore& device, Clock clock = {});
    ~Store();

    // The device copy when it belongs to `accountId` (pending changes included), else defaults.
    Prefs read(const std::string& accountId) const;
    // A monotonically growing number, bumped whenever the device copy is written.
    unsigned long long version() const;

    // Applies a change locally, stores it and queues it for the account; nullopt when refused.
    // Call flush() afterwards to write it.
    std::optional<Prefs> change(const std::string& accountId, Change change);
    // Writes the account's pending changes (one writer at a time) and stores the result as the
    // device copy; `accountId` is the current account. An error leaves them pending.
    Status flush(const std::string& accountId, AccountProfile& account);
    // Brings the device copy up to date with the account (see the frame's refresh rules).
    Prefs refresh(const std::string& accountId, AccountProfile& account);

    // The pending changes of one account (for tests and the settings page).
    std::vector<Change> pending(const std::string& accountId) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::web::nav
