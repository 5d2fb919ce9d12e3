// The dashboard's tiles and each user's arrangement of them (order and hidden tiles).
//
//   auto prefs = normalizeTilePrefs(Json::parse(stored));   // any JSON, never fails
//   for (auto key : prefs.order) if (!prefs.isHidden(key)) …
//   prefs = moveTile(prefs, "stats", -1);                    // one place up
//
// Normalising drops keys that name no tile and repeated keys, appends missing tiles in the
// default order, and keeps hidden keys only when they name a tile. The arrangement is kept on
// the device (`corvo.dashTiles`) and in the account's metadata (`dash_tiles`). Plain values;
// safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::dashboard {

struct Tile {
    std::string_view key;
    std::string_view labelKey;
};

// Every tile in its default order.
std::span<const Tile> tiles();
const Tile* findTile(std::string_view key);

struct TilePrefs {
    std::vector<std::string> order;
    std::vector<std::string> hidden;
    bool isHidden(std::string_view key) const;
    bool operator==(const TilePrefs&) const = default;
};

inline constexpr const char* kTilePrefsKey = "corvo.dashTiles";
inline constexpr const char* kTilePrefsMetadata = "dash_tiles";

TilePrefs normalizeTilePrefs(const Json& value);
Json toJson(const TilePrefs& prefs);

// `key` moved by `by` places (clamped to the ends); unknown keys change nothing.
TilePrefs moveTile(TilePrefs prefs, std::string_view key, int by);
// `key` moved to sit before `before` ("" = to the end).
TilePrefs placeTile(TilePrefs prefs, std::string_view key, std::string_view before);
TilePrefs setHidden(TilePrefs prefs, std::string_view key, bool hidden);

}  // namespace corvanta::web::dashboard
