/*
 * Holds the navigation model: fixed tables of entries, the user's preferences for where each entry
 * sits (bar, workspace or off) and in which order, the phone's tabs and order, and the changes
 * that edit these preferences. Stored JSON is read through normalise or fromDeviceJson, which fill
 * every gap from the defaults and leave at least one main entry in the bar. apply edits a copy and
 * commits it only when the change keeps that rule. The rest maps a path to its active entry, sorts
 * pages into kinds and picks a layout from the viewport.
 */
#include "app/navigation.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace corvanta::web::nav {

// The order here is the default desktop order. Entries whose last field is true are main and start
// in the bar; handovers is the only non-main entry and starts off.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> list = {
        {"showroom", "nav_showroom", "/showroom", true},
        {"stock", "nav_stock", "/stock", true},
        {"inbox", "nav_inbox", "/inbox", true},
        {"loans", "nav_loans", "/approvals", true},
        {"consign", "nav_consignments", "/consign", true},
        {"sales", "nav_sales", "/sales", true},
        {"market", "nav_zeltomarket", "/zeltomarket", true},
        {"handovers", "handover_nav", "/handovers", false},
    };
    return list;
}

// Searches entries() only, so keys of workspaceFixed or phoneFixed are not found here.
const Entry* findEntry(std::string_view key) {
    for (const auto& e : entries())
        if (e.key == key) return &e;
    return nullptr;
}

// These entries never take a place or an order; activeEntry uses them only to match paths.
const std::vector<Entry>& workspaceFixed() {
    static const std::vector<Entry> list = {
        {"contacts", "nav_contacts", "/contacts", false},
        {"analytics", "nav_analytics", "/analytics", false},
        {"workshop", "nav_workshop", "/workshop", false},
        {"archive", "nav_archive", "/archive", false},
        {"news", "ui_news_title", "/news", false},
        {"settings", "nav_settings", "/settings", false},
    };
    return list;
}

// Phone entries that are always present: isOff never reports them as off, and a phone "off"
// placement is refused for them.
const std::vector<Entry>& phoneFixed() {
    static const std::vector<Entry> list = {
        {"dashboard", "nav_dashboard", "/dashboard", false},
        {"contacts", "nav_contacts", "/contacts", false},
        {"analytics", "nav_analytics", "/analytics", false},
    };
    return list;
}

bool isPhoneFixed(std::string_view key) {
    for (const auto& e : phoneFixed())
        if (e.key == key) return true;
    return false;
}

// Lets a phone tab name either a movable entry or a fixed phone entry, such as "dashboard", which
// entries() lacks.
const Entry* findPhoneEntry(std::string_view key) {
    if (const Entry* e = findEntry(key)) return e;
    for (const auto& e : phoneFixed())
        if (e.key == key) return &e;
    return nullptr;
}

std::string_view placeName(Place p) {
    switch (p) {
        case Place::Bar:
            return "bar";
        case Place::Workspace:
            return "workspace";
        case Place::Off:
            return "off";
    }
    // Reached only for a value outside the enum; it falls back to "bar".
    return "bar";
}

std::optional<Place> parsePlace(std::string_view text) {
    if (text == "bar") return Place::Bar;
    if (text == "workspace") return Place::Workspace;
    if (text == "off") return Place::Off;
    return std::nullopt;
}

namespace {

Place defaultPlace(const Entry& e) {
    return e.main ? Place::Bar : Place::Off;
}

std::map<std::string, Place> defaultPlaces() {
    std::map<std::string, Place> m;
    for (const auto& e : entries()) m[std::string(e.key)] = defaultPlace(e);
    return m;
}

std::vector<std::string> defaultOrder() {
    std::vector<std::string> v;
    for (const auto& e : entries()) v.emplace_back(e.key);
    return v;
}

const std::vector<std::string>& defaultTabs() {
    static const std::vector<std::string> v = {"dashboard", "stock", "loans", "contacts"};
    return v;
}

// Mixes the fixed phone keys (dashboard, contacts, analytics) with keys of entries(); keys found
// only in workspaceFixed do not appear.
const std::vector<std::string>& defaultMobileOrder() {
    static const std::vector<std::string> v = {"dashboard", "stock",     "loans",    "contacts",
                                               "inbox",     "showroom",  "consign",  "sales",
                                               "market",    "analytics", "handovers"};
    return v;
}

// The rule every committed placement keeps: at least one main entry sits in the bar. A key with no
// stored place counts as not in the bar.
bool anyMainInBar(const std::map<std::string, Place>& places) {
    for (const auto& e : entries()) {
        if (!e.main) continue;
        auto it = places.find(std::string(e.key));
        if (it != places.end() && it->second == Place::Bar) return true;
    }
    return false;
}

// Known keys of `list` in their order, without repeats, then the missing ones of `all`.
std::vector<std::string> completeOrder(const Json& list, const std::vector<std::string>& all) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (list.is_array()) {
        for (const auto& v : list) {
            if (!v.is_string()) continue;
            const auto& k = v.get_ref<const std::string&>();
            if (std::find(all.begin(), all.end(), k) == all.end() || !seen.insert(k).second)
                continue;
            out.push_back(k);
        }
    }
    for (const auto& k : all)
        if (seen.insert(k).second) out.push_back(k);
    return out;
}

std::vector<std::string> toList(const std::vector<std::string>& v) {
    return v;
}

Json listJson(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// When "tabs" is an array, only the first four distinct keys that findPhoneEntry knows are kept;
// an array holding none of them yields no tabs. The default tabs apply only when "tabs" is missing
// or not an array.
MobilePrefs normaliseMobile(const Json& mobile) {
    MobilePrefs m;
    m.order =
        completeOrder(mobile.is_object() && mobile.contains("order") ? mobile["order"] : Json(),
                      defaultMobileOrder());
    std::set<std::string> seen;
    if (mobile.is_object() && mobile.contains("tabs") && mobile["tabs"].is_array()) {
        for (const auto& v : mobile["tabs"]) {
            if (!v.is_string() || m.tabs.size() >= 4) continue;
            const auto& k = v.get_ref<const std::string&>();
            if (!findPhoneEntry(k) || !seen.insert(k).second) continue;
            m.tabs.push_back(k);
        }
    } else {
        m.tabs = toList(defaultTabs());
    }
    return m;
}

}  // namespace

MobilePrefs defaultMobile() {
    return MobilePrefs{toList(defaultTabs()), toList(defaultMobileOrder())};
}

Prefs defaults() {
    return Prefs{defaultPlaces(), defaultOrder(), defaultMobile()};
}

// Reads two stored forms. An array lists the keys in the bar. An object gives places by name
// (unknown keys or values keep their default) plus an order. Any other JSON keeps the desktop
// defaults. If the result has no main entry in the bar, all places fall back to the defaults,
// while the order read stays.
Prefs normalise(const Json& items, const Json& mobile) {
    Prefs p = defaults();
    if (items.is_array()) {
        // The older form: a plain list of the keys in the bar.
        std::set<std::string> listed;
        for (const auto& v : items)
            if (v.is_string()) listed.insert(v.get<std::string>());
        for (const auto& e : entries()) {
            std::string k(e.key);
            // In the array form, e.g. ["stock"] puts stock in the bar, every other main entry in
            // the workspace and handovers off.
            p.places[k] = listed.count(k) ? Place::Bar : e.main ? Place::Workspace : Place::Off;
        }
        p.order = completeOrder(items, defaultOrder());
    } else if (items.is_object()) {
        if (items.contains("places") && items["places"].is_object()) {
            for (const auto& e : entries()) {
                std::string k(e.key);
                auto it = items["places"].find(k);
                if (it == items["places"].end() || !it->is_string()) continue;
                if (auto place = parsePlace(it->get_ref<const std::string&>()))
                    p.places[k] = *place;
            }
        }
        p.order = completeOrder(items.contains("order") ? items["order"] : Json(), defaultOrder());
    }
    if (!anyMainInBar(p.places)) p.places = defaultPlaces();
    p.mobile = normaliseMobile(mobile);
    return p;
}

Prefs fromDeviceJson(const Json& stored) {
    if (!stored.is_object()) return defaults();
    // One device object holds the desktop places and order at the top level and the phone
    // preferences under "mobile", the shape toDeviceJson writes.
    return normalise(stored, stored.contains("mobile") ? stored["mobile"] : Json());
}

Json itemsJson(const Prefs& prefs) {
    Json places = Json::object();
    for (const auto& [k, v] : prefs.places) places[k] = std::string(placeName(v));
    return {{"places", places}, {"order", listJson(prefs.order)}};
}

Json mobileJson(const Prefs& prefs) {
    return {{"tabs", listJson(prefs.mobile.tabs)}, {"order", listJson(prefs.mobile.order)}};
}

Json toDeviceJson(const Prefs& prefs) {
    Json j = itemsJson(prefs);
    j["mobile"] = mobileJson(prefs);
    return j;
}

// Fixed phone keys are never off, and neither is a key with no stored place.
bool isOff(const Prefs& prefs, std::string_view key) {
    if (isPhoneFixed(key)) return false;
    auto it = prefs.places.find(std::string(key));
    return it != prefs.places.end() && it->second == Place::Off;
}

// Takes up to four stored tabs that are phone-known, not off and not repeated. If none remain, it
// uses the default tabs that are not off. Dashboard and contacts are always among these, because
// fixed phone keys are never off.
std::vector<std::string> effectiveTabs(const Prefs& prefs) {
    std::vector<std::string> tabs;
    for (const auto& k : prefs.mobile.tabs) {
        if (tabs.size() >= 4) break;
        if (findPhoneEntry(k) && !isOff(prefs, k) &&
            std::find(tabs.begin(), tabs.end(), k) == tabs.end())
            tabs.push_back(k);
    }
    if (!tabs.empty()) return tabs;
    for (const auto& k : defaultTabs())
        if (!isOff(prefs, k)) tabs.push_back(k);
    return tabs;
}

// ---- changes --------------------------------------------------------------------------

std::optional<Change::Op> parseOp(std::string_view text) {
    using Op = Change::Op;
    if (text == "place") return Op::Place;
    if (text == "order") return Op::Order;
    if (text == "resetDesktop") return Op::ResetDesktop;
    if (text == "mobilePlace") return Op::MobilePlace;
    if (text == "mobileOrder") return Op::MobileOrder;
    if (text == "resetMobile") return Op::ResetMobile;
    return std::nullopt;
}

std::string_view opName(Change::Op op) {
    using Op = Change::Op;
    switch (op) {
        case Op::Place:
            return "place";
        case Op::Order:
            return "order";
        case Op::ResetDesktop:
            return "resetDesktop";
        case Op::MobilePlace:
            return "mobilePlace";
        case Op::MobileOrder:
            return "mobileOrder";
        case Op::ResetMobile:
            return "resetMobile";
    }
    return "place";
}

// Whether the change can alter the desktop places or order: every desktop op, and a phone
// placement that turns an entry off or may revive it.
bool Change::concernsItems() const {
    return op == Op::Place || op == Op::Order || op == Op::ResetDesktop ||
           (op == Op::MobilePlace && (place == "off" || revive));
}

bool Change::concernsMobile() const {
    return op == Op::MobilePlace || op == Op::MobileOrder || op == Op::ResetMobile;
}

// key and place are written only for the two placement ops, revive only when it is true on a phone
// placement, and list only for the two order ops.
Json toJson(const Change& c) {
    Json j = {{"op", std::string(opName(c.op))}, {"accountId", c.accountId}, {"id", c.id}};
    if (c.op == Change::Op::Place || c.op == Change::Op::MobilePlace) {
        j["key"] = c.key;
        j["place"] = c.place;
    }
    if (c.op == Change::Op::MobilePlace && c.revive) j["revive"] = true;
    if (c.op == Change::Op::Order || c.op == Change::Op::MobileOrder) j["list"] = listJson(c.list);
    return j;
}

// Missing or non-string fields read as empty, and list items that are not strings are skipped. An
// unknown op, or an empty accountId or id, rejects the change.
std::optional<Change> changeFromJson(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* name) {
        auto it = j.find(name);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto op = parseOp(text("op"));
    if (!op) return std::nullopt;
    Change c;
    c.op = *op;
    c.key = text("key");
    c.place = text("place");
    c.accountId = text("accountId");
    c.id = text("id");
    auto rv = j.find("revive");
    c.revive = rv != j.end() && rv->is_boolean() && rv->get<bool>();
    auto list = j.find("list");
    if (list != j.end() && list->is_array())
        for (const auto& v : *list)
            if (v.is_string()) c.list.push_back(v.get<std::string>());
    if (c.accountId.empty() || c.id.empty()) return std::nullopt;
    return c;
}

// Both parts are written in base 36. For example, nowMs 1000 and counter 37 give "rs-11", since
// 1000 = 27·36 + 28 and 37 = 1·36 + 1. A negative time counts as 0.
std::string changeId(long long nowMs, unsigned long long counter) {
    auto base36 = [](unsigned long long v) {
        static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string s;
        do {
            s.insert(s.begin(), digits[v % 36]);
            v /= 36;
        } while (v > 0);
        return s;
    };
    return base36(nowMs < 0 ? 0 : static_cast<unsigned long long>(nowMs)) + "-" + base36(counter);
}

namespace {

// Moves an entry on the phone. "off" removes the tab and sets the desktop place to off; it is
// refused for fixed phone keys, for the last main entry in the bar and for the only remaining tab.
// "tab" appends unless four tabs exist; "list" removes the tab unless it is the only one. With
// revive, an entry that was off returns to the bar. Any other place value is refused.
bool applyMobilePlace(Prefs& p, const Change& c, bool* touchedItems) {
    const Entry* e = findPhoneEntry(c.key);
    if (!e) return false;
    const std::string& k = c.key;
    auto& tabs = p.mobile.tabs;
    bool isTab = std::find(tabs.begin(), tabs.end(), k) != tabs.end();
    auto removeTab = [&] { tabs.erase(std::remove(tabs.begin(), tabs.end(), k), tabs.end()); };
    if (c.place == "off") {
        if (isPhoneFixed(k)) return false;
        auto it = p.places.find(k);
        if (it != p.places.end() && it->second == Place::Bar && e->main) {
            auto others = p.places;
            others[k] = Place::Off;
            if (!anyMainInBar(others)) return false;
        }
        if (isTab && tabs.size() == 1) return false;
        removeTab();
        if (!isOff(p, k)) {
            p.places[k] = Place::Off;
            if (touchedItems) *touchedItems = true;
        }
        return true;
    }
    if (c.place != "tab" && c.place != "list") return false;
    if (c.place == "tab" && !isTab && tabs.size() >= 4) return false;
    if (c.place == "list" && isTab && tabs.size() == 1) return false;
    if (isOff(p, k) && c.revive) {
        p.places[k] = Place::Bar;
        if (touchedItems) *touchedItems = true;
    }
    if (c.place == "tab" && !isTab) tabs.push_back(k);
    if (c.place == "list") removeTab();
    return true;
}

}  // namespace

// Works on a copy and assigns it back only on success, so a refused change leaves both prefs and
// *touchedItems untouched. touchedItems then reports whether the desktop places or order changed;
// for phone ops it stays false unless applyMobilePlace changed a place.
bool apply(Prefs& prefs, const Change& change, bool* touchedItems) {
    using Op = Change::Op;
    Prefs p = prefs;
    bool touched = false;
    switch (change.op) {
        case Op::Place: {
            auto place = parsePlace(change.place);
            if (!findEntry(change.key) || !place) return false;
            p.places[change.key] = *place;
            // Refuses a placement that would leave no main entry in the bar, e.g. moving the last
            // main entry in the bar to the workspace.
            if (!anyMainInBar(p.places)) return false;
            touched = true;
            break;
        }
        case Op::Order:
            // Unknown and repeated keys are dropped and missing ones appended, as completeOrder
            // does.
            p.order = completeOrder(listJson(change.list), defaultOrder());
            touched = true;
            break;
        case Op::ResetDesktop:
            p.places = defaultPlaces();
            p.order = defaultOrder();
            touched = true;
            break;
        case Op::MobilePlace:
            if (!applyMobilePlace(p, change, &touched)) return false;
            break;
        case Op::MobileOrder:
            p.mobile.order = completeOrder(listJson(change.list), defaultMobileOrder());
            break;
        case Op::ResetMobile:
            p.mobile = defaultMobile();
            break;
    }
    prefs = std::move(p);
    if (touchedItems) *touchedItems = touched;
    return true;
}

// ---- where the window is ---------------------------------------------------------------

namespace {
// Matches `base` only as a whole segment: "/stock" matches "/stock", "/stock/5" and "/stock?x",
// but not "/stocks".
bool startsWithPath(std::string_view path, std::string_view base) {
    if (path.rfind(base, 0) != 0) return false;
    return path.size() == base.size() || path[base.size()] == '/' || path[base.size()] == '?';
}
}  // namespace

// Special cases come first: "/" and /dashboard, /stock together with any path starting
// "/instrument", and /showroom. The two loops then use a plain prefix test, e.g. "/approvals/7"
// gives "loans". A path that matches nothing gives "".
std::string activeEntry(std::string_view path) {
    if (path == "/" || startsWithPath(path, "/dashboard")) return "dashboard";
    if (startsWithPath(path, "/stock") || path.rfind("/instrument", 0) == 0) return "stock";
    if (startsWithPath(path, "/showroom")) return "showroom";
    for (const auto& e : entries())
        if (path.rfind(e.path, 0) == 0) return std::string(e.key);
    for (const auto& e : workspaceFixed())
        if (path.rfind(e.path, 0) == 0) return std::string(e.key);
    return "";
}

bool isTopLevel(std::string_view path) {
    static const std::set<std::string_view> pages = {"/",
                                                     "/dashboard",
                                                     "/stock",
                                                     "/approvals",
                                                     "/consign",
                                                     "/zeltomarket",
                                                     "/contacts",
                                                     "/analytics",
                                                     "/settings",
                                                     "/showroom",
                                                     "/trash",
                                                     "/archive",
                                                     "/requests",
                                                     "/loan-calendar",
                                                     "/market-inquiries",
                                                     "/reservations",
                                                     "/sales",
                                                     "/inbox",
                                                     "/workshop"};
    // One trailing slash is ignored, so "/stock/" counts as "/stock"; a query string makes the
    // path fail the exact match.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return pages.count(path) > 0;
}

// True for the two preview pages, and for exactly /loan/<id>/contract with a non-empty id that
// holds no '/'. For example, "/loan/42/contract" passes, while "/loan//contract" and
// "/loan/4/2/contract" do not.
bool isDocumentPage(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/approval-preview" || path == "/consignment-preview") return true;
    constexpr std::string_view loan = "/loan/", contract = "/contract";
    if (path.rfind(loan, 0) != 0 || path.size() <= loan.size() + contract.size()) return false;
    if (path.substr(path.size() - contract.size()) != contract) return false;
    auto id = path.substr(loan.size(), path.size() - loan.size() - contract.size());
    return !id.empty() && id.find('/') == std::string_view::npos;
}

std::string_view layoutName(Layout l) {
    switch (l) {
        case Layout::Bar:
            return "bar";
        case Layout::Phone:
            return "phone";
        case Layout::Menu:
            return "menu";
        case Layout::Rail:
            return "rail";
        case Layout::Side:
            return "side";
    }
    return "bar";
}

// Width bands: a non-finite or non-positive width gives bar, below 640 gives phone, below 1024
// gives menu. From 1024, a coarse pointer or a tablet gives rail below 1180 and side from 1180;
// otherwise the layout is bar. For example, 1100 on a tablet gives rail, and 1100 with neither
// gives bar.
Layout layoutFor(double width, bool coarsePointer, bool tablet) {
    if (!std::isfinite(width) || width <= 0) return Layout::Bar;
    if (width < 640) return Layout::Phone;
    if (width < 1024) return Layout::Menu;
    if (coarsePointer || tablet) return width < 1180 ? Layout::Rail : Layout::Side;
    return Layout::Bar;
}

}  // namespace corvanta::web::nav
