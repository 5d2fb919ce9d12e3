// The dealer frame's navigation, as plain rules: the entries, each user's choice of where they
// appear (`places`, `order`, `mobile`) with the normalisation of stored forms, the changes a
// user can make (and the phone's refusals), the active entry, the top-level pages that Escape
// never leaves, and the layout a window of a given size and pointer uses. No HTML here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::nav {

struct Entry {
    std::string_view key;       // "stock"
    std::string_view labelKey;  // catalogue key of the label
    std::string_view path;      // "/stock"
    bool main = true;           // one of the seven main entries (handovers is optional)
};

// The eight entries in table order.
const std::vector<Entry>& entries();
const Entry* findEntry(std::string_view key);
// Fixed entries of the workspace menu after the placed ones, in order (settings last).
const std::vector<Entry>& workspaceFixed();
// Entries the phone also knows; they cannot be turned off.
const std::vector<Entry>& phoneFixed();
// Any entry the phone's list may name (the eight and the phone's fixed ones).
const Entry* findPhoneEntry(std::string_view key);
bool isPhoneFixed(std::string_view key);

enum class Place { Bar, Workspace, Off };
std::string_view placeName(Place p);
std::optional<Place> parsePlace(std::string_view text);

struct MobilePrefs {
    std::vector<std::string> tabs;   // at most 4
    std::vector<std::string> order;  // the phone's entry list
    bool operator==(const MobilePrefs&) const = default;
};

struct Prefs {
    std::map<std::string, Place> places;  // every one of the eight keys
    std::vector<std::string> order;       // the eight keys
    MobilePrefs mobile;
    bool operator==(const Prefs&) const = default;
};

Prefs defaults();
MobilePrefs defaultMobile();

// Reads stored forms. `items` is the `nav_items` value: {places, order} or the older plain list
// of keys (listed keys in the bar, other main entries in the workspace menu); `mobile` is the
// `nav_mobile` value {tabs, order}. Anything unreadable falls back to the defaults, stray keys
// are dropped and missing ones added.
Prefs normalise(const Json& items, const Json& mobile);
// The device copy's form {places, order, mobile}.
Prefs fromDeviceJson(const Json& stored);
Json toDeviceJson(const Prefs& prefs);
Json itemsJson(const Prefs& prefs);   // nav_items
Json mobileJson(const Prefs& prefs);  // nav_mobile

// Tabs the phone shows: named entries that are not off, at most four; the default tabs (minus
// those turned off) when none is valid.
std::vector<std::string> effectiveTabs(const Prefs& prefs);
// True when `key` is turned off (fixed phone entries never are).
bool isOff(const Prefs& prefs, std::string_view key);

// A change a user makes to the preferences.
struct Change {
    enum class Op { Place, Order, ResetDesktop, MobilePlace, MobileOrder, ResetMobile };
    Op op = Op::Place;
    std::string key;                // Place, MobilePlace
    std::string place;              // Place: bar/workspace/off; MobilePlace: tab/list/off
    bool revive = false;            // MobilePlace
    std::vector<std::string> list;  // Order, MobileOrder
    std::string accountId;
    std::string id;  // unique: time in base 36, "-", a counter in base 36

    bool concernsItems() const;   // nav_items is written
    bool concernsMobile() const;  // nav_mobile is written
};
std::optional<Change::Op> parseOp(std::string_view text);
std::string_view opName(Change::Op op);
Json toJson(const Change& c);
std::optional<Change> changeFromJson(const Json& j);
// "<ms in base 36>-<counter in base 36>"
std::string changeId(long long nowMs, unsigned long long counter);

// Applies `change` to `prefs`. False (and `prefs` untouched) when the change is refused: it
// names no entry, would leave no main entry in the desktop bar, turns off a fixed phone entry,
// adds a fifth tab or removes the last one. `touchedItems` tells whether places changed.
bool apply(Prefs& prefs, const Change& change, bool* touchedItems = nullptr);

// The entry key that is active at `path` ("dashboard" for / and /dashboard), or "".
std::string activeEntry(std::string_view path);
// Pages on which Escape does not go back.
bool isTopLevel(std::string_view path);
// Document pages shown on a paper-white ground (previews and the loan contract view).
bool isDocumentPage(std::string_view path);

enum class Layout { Bar, Phone, Menu, Rail, Side };
std::string_view layoutName(Layout l);
// From the window's inner width and pointer; a width that is not a positive number gives Bar.
Layout layoutFor(double width, bool coarsePointer, bool tablet);

}  // namespace corvanta::web::nav
