/*
 * Holds the fixed tile catalogue and normalises and edits a user's tile arrangement. Every edit
 * function takes TilePrefs by value and returns the changed copy, so callers must reassign the
 * result. normalizeTilePrefs leaves each known tile once in order. moveTile and placeTile only
 * reorder keys already present, and setHidden only touches known keys.
 */
#include "dashboard/tiles.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace corvanta::web::dashboard {
namespace {

// The order here is the default order, and normalising appends missing tiles in it.
constexpr Tile kTiles[] = {
    {"inbox", "dash_tile_inbox"},
    {"onboarding", "onboarding_getting_started"},
    {"search", "dash_tile_search"},
    {"stats", "dash_tile_stats"},
    {"brief", "dash_tile_brief"},
    {"today", "dash_tile_today"},
    {"attention", "dash_tile_attention"},
    {"consignments", "dash_tile_consignments"},
    {"market", "nav_zeltomarket"},
    {"categories", "dash_tile_categories"},
    {"activity", "dash_tile_activity"},
};

bool contains(const std::vector<std::string>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Keeps only string entries that name a tile, and only the first occurrence of each. Any other
// value, or a non-array, yields an empty list.
std::vector<std::string> tileKeys(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (v.is_string() && findTile(v.get<std::string>()) && !contains(out, v.get<std::string>()))
            out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

std::span<const Tile> tiles() { return kTiles; }

const Tile* findTile(std::string_view key) {
    for (const auto& t : kTiles)
        if (t.key == key) return &t;
    return nullptr;
}

bool TilePrefs::isHidden(std::string_view key) const { return contains(hidden, key); }

TilePrefs normalizeTilePrefs(const Json& value) {
    TilePrefs p;
    if (value.is_object()) {
        p.order = tileKeys(value.value("order", Json()));
        p.hidden = tileKeys(value.value("hidden", Json()));
    }
    // Appends only the tiles the stored order lacks, in catalogue order: a stored order of just
    // "stats" becomes stats followed by the other ten tiles.
    for (const auto& t : kTiles)
        if (!contains(p.order, t.key)) p.order.emplace_back(t.key);
    return p;
}

Json toJson(const TilePrefs& p) { return Json{{"order", p.order}, {"hidden", p.hidden}}; }

TilePrefs moveTile(TilePrefs p, std::string_view key, int by) {
    auto it = std::find(p.order.begin(), p.order.end(), key);
    if (it == p.order.end()) return p;
    long from = it - p.order.begin();
    // The target index is clamped to the list. Among 11 keys, moving index 1 by -5 lands at 0, and
    // moving it by +20 lands at 10.
    long to = std::clamp<long>(from + by, 0, static_cast<long>(p.order.size()) - 1);
    std::string k = *it;
    p.order.erase(it);
    p.order.insert(p.order.begin() + to, std::move(k));
    return p;
}

TilePrefs placeTile(TilePrefs p, std::string_view key, std::string_view before) {
    auto it = std::find(p.order.begin(), p.order.end(), key);
    if (it == p.order.end() || key == before) return p;
    std::string k = *it;
    p.order.erase(it);
    // `before` is searched only after key is removed. When it is absent, including "", end() is
    // returned and key goes last.
    auto at = std::find(p.order.begin(), p.order.end(), before);
    p.order.insert(at, std::move(k));
    return p;
}

TilePrefs setHidden(TilePrefs p, std::string_view key, bool hidden) {
    // Unknown keys are never added to or removed from hidden.
    if (!findTile(key)) return p;
    auto it = std::find(p.hidden.begin(), p.hidden.end(), key);
    if (hidden && it == p.hidden.end()) p.hidden.emplace_back(key);
    if (!hidden && it != p.hidden.end()) p.hidden.erase(it);
    return p;
}

}  // namespace corvanta::web::dashboard
