/*
 * Keeps a user's favourite instrument ids as a JSON array in device key storage reached through
 * the FavoriteKeys callbacks. readFavorites prefers the per-user key and otherwise moves the older
 * shared key into it. toggleFavorite reads through that path, flips one id and writes the whole
 * set back.
 */
#include "inventory/stock_favorites.h"

#include <nlohmann/json.hpp>

namespace corvanta::web::inventory {

std::string favoritesKey(std::string_view userId) {
    return std::string(kFavoritesKey) + "." + std::string(userId);
}

std::set<std::string> parseFavorites(std::string_view json) {
    std::set<std::string> out;
    // Parsing with exceptions off turns bad text into a non-array value, so the result is empty.
    // Empty and non-string entries are dropped, and the set removes duplicates.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& v : j)
        if (v.is_string() && !v.get_ref<const std::string&>().empty())
            out.insert(v.get<std::string>());
    return out;
}

std::string favoritesJson(const std::set<std::string>& ids) {
    return nlohmann::json(ids).dump();
}

std::set<std::string> readFavorites(const FavoriteKeys& keys, std::string_view userId) {
    std::string own = favoritesKey(userId);
    if (auto v = keys.get(own)) return parseFavorites(*v);
    auto legacy = keys.get(kFavoritesKey);
    if (!legacy) return {};
    auto ids = parseFavorites(*legacy);
    // The copy is written under the user's key before the shared key is removed.
    keys.set(own, favoritesJson(ids));
    keys.remove(kFavoritesKey);
    return ids;
}

std::set<std::string> toggleFavorite(const FavoriteKeys& keys, std::string_view userId,
                                     const std::string& instrumentId) {
    auto ids = readFavorites(keys, userId);
    // erase gives 0 when the id was absent, and the id is then added.
    if (!ids.erase(instrumentId)) ids.insert(instrumentId);
    keys.set(favoritesKey(userId), favoritesJson(ids));
    return ids;
}

}  // namespace corvanta::web::inventory
