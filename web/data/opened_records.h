// Which records were opened on this device and when: the dashboard's "recently opened or
// edited" list reads it, the record pages add to it. Kept in device storage per workspace as a
// small JSON list, newest first, at most 50 entries.
//
//   std::string key = openedRecordsKey(slug);              // "corvo.recentlyOpened.<slug>"
//   store.set(key, noteOpened(store.get(key), id, nowMs));  // on opening a record
//   auto when = openedTimes(store.get(key));               // id → ms since the epoch
//
// Stored text that is not such a list reads as empty. Plain functions; safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::data {

inline constexpr std::size_t kOpenedRecordsKept = 50;

std::string openedRecordsKey(std::string_view workspaceSlug);
// The stored list with `id` moved to the front at `nowMs`.
std::string noteOpened(const std::optional<std::string>& stored, std::string_view id,
                       long long nowMs);
std::map<std::string, long long> openedTimes(const std::optional<std::string>& stored);

}  // namespace corvanta::data
