// Favourite instruments per user, kept on the device under `corvo.favorites.<user id>` as a
// JSON array of instrument ids. An older copy under `corvo.favorites` (no user id) is moved
// to the user's key on first read and deleted.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvanta::web::inventory {

inline constexpr std::string_view kFavoritesKey = "corvo.favorites";
// Page event announcing a change (every open list re-reads).
inline constexpr std::string_view kFavoritesEvent = "corvo:favorites-changed";

// Access to the device's persistent keys; failures are ignored (favourites then last only for
// the page).
struct FavoriteKeys {
    std::function<std::optional<std::string>(std::string_view key)> get;
    std::function<void(std::string_view key, std::string_view value)> set;
    std::function<void(std::string_view key)> remove;
};

std::string favoritesKey(std::string_view userId);
// Ids from stored text; anything unreadable gives none.
std::set<std::string> parseFavorites(std::string_view json);
std::string favoritesJson(const std::set<std::string>& ids);

// Reads the user's favourites, moving the legacy key when the user has none yet.
std::set<std::string> readFavorites(const FavoriteKeys& keys, std::string_view userId);
// Adds or removes one id; answers the new set.
std::set<std::string> toggleFavorite(const FavoriteKeys& keys, std::string_view userId,
                                     const std::string& instrumentId);

}  // namespace corvanta::web::inventory
