// Saved views of a list (named filter states), for any kind of list.
//
// The master copy lives in the signed-in account's metadata: one key per view, the kind's
// prefix plus the view id reduced to [A-Za-z0-9], holding {n: name, f: the state fields that
// differ from the defaults, t: creation time in ms}; deleting writes the key with null.
// The device keeps a local copy under the kind's local prefix plus the user id:
// {base: the list last read from the account, ops: pending operations}, each operation
// either {k: "add", view} or {k: "del", id}. The visible list is `base` with `ops` applied.
// Saving and deleting change the local copy at once; `flush` writes the operations to the
// account one at a time (stopping and keeping them when the account cannot be written), so
// a view added and deleted while offline never reaches the account.
//
// A view is {id, name, state, at} as JSON. Kinds supply the state's cleaning and defaults:
//
//   data::ViewKind kind{"stock_view_", "corvo.stockViews.", "corvo-saved-views",
//                       cleanState, defaultState};
//   data::SavedViews views(kind, keys, userId);
//   auto saved = views.save(name, state, nowMs, random);   // local at once
//   views.flush(account);                                   // to the account
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::data {

inline constexpr std::size_t kMaxSavedViews = 12;
inline constexpr std::size_t kMaxViewNameLength = 40;

struct ViewKind {
    std::string metaPrefix;   // "stock_view_"
    std::string localPrefix;  // "corvo.stockViews."
    std::string event;        // page event announcing a new list ("corvo-saved-views")
    std::function<Json(const Json& state)> clean;  // any input → a complete, safe state
    std::function<Json()> defaults;                // the state nothing narrows
};

// White space runs collapsed to single blanks, trimmed.
std::string collapseName(std::string_view name);
// The form names are compared in: collapsed and case-folded.
std::string nameKey(std::string_view name);
// Creation time in base 36 followed by four random base-36 characters.
std::string makeViewId(long long nowMs, const std::function<std::uint32_t()>& random);
std::string metadataKey(const ViewKind& kind, std::string_view id);
// {n, f, t} of a view.
Json metadataValue(const ViewKind& kind, const Json& view);
// The account's views: objects under the prefix with a name of 1–40 characters, by `t`
// then id, at most 12, later repeats of a name skipped.
Json viewsFromMetadata(const ViewKind& kind, const Json& metadata);
// `base` with `ops` applied in order.
Json applyOps(const Json& base, const Json& ops);
// Do two states match (texts compared case-insensitively, lists element by element)?
bool sameState(const Json& a, const Json& b);

// The account's metadata, as the sign-in backend serves it.
class AccountMetadata {
  public:
    virtual ~AccountMetadata() = default;
    // Writes the keys (null deletes one); answers the account's metadata after the write.
    virtual Result<Json> update(const Json& keys) = 0;
    // The signed-in account now: its id and metadata.
    struct Account {
        std::string userId;
        std::string metadataJson;
    };
    virtual Result<Account> current() = 0;
};

// Device keys (local storage). A failing store is tolerated: views then last for the page.
struct LocalKeys {
    std::function<std::optional<std::string>(std::string_view key)> get;
    std::function<void(std::string_view key, std::string_view value)> set;
};

enum class SaveOutcome { Ignored, Duplicate, Limit, Saved };

struct SaveResult {
    SaveOutcome outcome = SaveOutcome::Ignored;
    std::string id;
    std::string name;  // the name as stored
};

class SavedViews {
  public:
    SavedViews(ViewKind kind, LocalKeys keys, std::string userId);

    const ViewKind& kind() const { return kind_; }
    std::string localKey() const;

    // The visible list (array of views).
    Json list() const;
    // Adds a view of `state` under `name`: a blank name does nothing; a name that repeats
    // one (ignoring case and spacing) or a thirteenth view is refused.
    SaveResult save(std::string_view name, const Json& state, long long nowMs,
                    const std::function<std::uint32_t()>& random);
    // Removes a view; false when there is no such view.
    bool remove(std::string_view id);
    // Writes pending operations in order; stops at the first failure and keeps the rest.
    // One flush at a time per user and kind.
    Status flush(AccountMetadata& account);
    // Flushes, then (with nothing pending) takes the account's list as `base` when the account
    // is this user's and nothing changed locally meanwhile.
    Status refresh(AccountMetadata& account);
    bool pending() const;

  private:
    ViewKind kind_;
    LocalKeys keys_;
    std::string userId_;
};

}  // namespace corvanta::data
