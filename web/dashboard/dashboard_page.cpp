// The dashboard (/ and /dashboard) and its actions. Thin: the rules live in tiles, due_list and
// figures; this file reads the sources, calls them and renders the templates.
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include "app/data_access.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "dashboard/due_list.h"
#include "dashboard/figures.h"
#include "dashboard/pages.h"
#include "dashboard/tiles.h"
#include "data/backend_errors.h"
#include "data/opened_records.h"
#include "i18n/formats.h"
#include "inventory/instrument.h"
#include "inventory/stock_cache.h"
#include "inventory/stock_page.h"

namespace corvanta::web::dashboard {
namespace inv = corvanta::web::inventory;
namespace {

// The activity tile reads at most this many entries, newest first.
constexpr std::size_t kActivityShown = 20;
// At most this many rows are read from each optional source.
constexpr std::size_t kSourceLimit = 5000;

// Passed to inv::typeLabel and inv::statusLabel as their text lookup.
std::string label(std::string_view key) { return t(key); }

// ---- the user's arrangement ----

TilePrefs storedPrefs(PageContext& c) {
    // A stored value that is not valid JSON is parsed without throwing, and normalizeTilePrefs
    // gets that result; when nothing is stored it gets a null Json.
    auto s = c.device.get(kTilePrefsKey);
    return normalizeTilePrefs(s ? Json::parse(*s, nullptr, false) : Json());
}

void storePrefs(PageContext& c, const TilePrefs& prefs) {
    (void)c.device.set(kTilePrefsKey, toJson(prefs).dump());
    // The account keeps a copy for the user's other devices; a failure only costs that.
    auto account = accountMetadata(c);
    if (auto r = account->update(Json{{kTilePrefsMetadata, toJson(prefs)}}); !r)
        logFailure("dashboard tiles", r.error());
}

// On a full page load the account's arrangement replaces the device's when it differs.
void adoptAccountPrefs(PageContext& c) {
    auto account = accountMetadata(c)->current();
    if (!account) return;  // offline or signed out: the device's copy stands
    Json metadata = Json::parse(account->metadataJson, nullptr, false);
    if (!metadata.is_object() || !metadata.contains(kTilePrefsMetadata)) return;
    TilePrefs prefs = normalizeTilePrefs(metadata[kTilePrefsMetadata]);
    // The device is written only when the account's arrangement differs, so an unchanged
    // arrangement causes no write.
    if (prefs != storedPrefs(c)) (void)c.device.set(kTilePrefsKey, toJson(prefs).dump());
}

// ---- sources ----

// Rows of an optional source: nullopt when its table is not deployed; `failed` is set when
// it exists but could not be read.
std::optional<std::vector<Json>> optionalRows(PageContext& c, std::string_view entity,
                                              bool& failed) {
    // There are three outcomes. With no client or a failed read, `failed` is set and an empty list
    // is returned, which still counts as a present source. When listIfDeployed reports no table,
    // nullopt is returned. Otherwise the rows are moved into a plain vector.
    auto client = entities(c, entity);
    if (!client) {
        failed = true;
        return std::vector<Json>{};
    }
    auto rows = client->listIfDeployed({}, kSourceLimit);
    if (!rows) {
        logFailure(std::string("dashboard ") + std::string(entity), rows.error());
        failed = true;
        return std::vector<Json>{};
    }
    if (!*rows) return std::nullopt;
    std::vector<Json> out;
    for (auto& r : **rows) out.push_back(std::move(r));
    return out;
}

// "3 hours ago", "in 2 days", "now" in the current language (ICU).
std::string relativeTime(long long atMs, long long nowMs) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter fmt(icu::Locale(currentLanguage().c_str()), nullptr,
                                       UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    // A formatter that cannot be built for the language yields "".
    if (U_FAILURE(status)) return {};
    // Negative seconds mean the time lies in the past. For example, 10,800,000 ms before now gives
    // -10800 s; a is 10800, which is at least 3600, so the unit is hours, whole is 3, and the call
    // formats -3 hours ("3 hours ago").
    double seconds = static_cast<double>(atMs - nowMs) / 1000.0;
    double a = std::fabs(seconds);
    icu::UnicodeString out;
    // Any distance under 60 seconds, past or future, is shown as now.
    if (a < 60) {
        fmt.format(UDAT_DIRECTION_PLAIN, UDAT_ABSOLUTE_NOW, out, status);
    } else {
        URelativeDateTimeUnit unit = a >= 86400 ? UDAT_REL_UNIT_DAY
                                     : a >= 3600 ? UDAT_REL_UNIT_HOUR
                                                 : UDAT_REL_UNIT_MINUTE;
        double per = unit == UDAT_REL_UNIT_DAY ? 86400 : unit == UDAT_REL_UNIT_HOUR ? 3600 : 60;
        // Counts are floored, so 5399 s gives 1 hour rather than 1.5 or 2; the sign is put back
        // afterwards.
        double whole = std::floor(a / per);
        fmt.formatNumeric(seconds < 0 ? -whole : whole, unit, out, status);
    }
    if (U_FAILURE(status)) return {};
    std::string s;
    out.toUTF8String(s);
    return s;
}

// ---- view models ----

Json statsView(const std::vector<Json>& records) {
    // Four figures, each linking to the stock or workshop list that shows those pieces.
    KeyFigures f = keyFigures(records);
    return Json::array({
        {{"label", t("dashboard_total_pieces")}, {"value", f.total}, {"to", "/stock?status=All"}},
        {{"label", t("dash_fig_in_stock")}, {"value", f.inStock}, {"to", "/stock?status=Showroom"}},
        {{"label", t("dash_fig_on_loan")},
         {"value", f.onLoan},
         {"to", "/stock?status=On%20Approval"}},
        {{"label", t("dash_fig_workshop")}, {"value", f.workshop}, {"to", "/workshop"}},
    });
}

// Stock by category: the pieces, their amounts per currency and their total in the display
// currency. Amounts in a currency without a rate are shown but left out of the totals.
Json categoriesView(const std::vector<Json>& records, const data::ShownRates& rates) {
    std::string display = displayCurrency();
    Json rows = Json::array();
    double grand = 0;
    bool anyLeftOut = false;
    for (const auto& c : stockByCategory(records)) {
        Json amounts = Json::array();
        double total = 0;
        bool leftOut = false;
        for (const auto& [currency, cents] : c.centsByCurrency) {
            // Amounts are kept in cents; here 12345 cents becomes 123.45.
            double amount = static_cast<double>(cents) / 100.0;
            bool known = data::hasRate(rates.rates, currency);
            // A three-letter code is formatted as a currency amount; any other key shows as a bare
            // number in the regional format.
            std::string text =
                currency.size() == 3
                    ? formatAmount(amount, currency)
                    : i18n::formatNumber(currentLanguage(), currentRegional(), amount);
            amounts.push_back({{"text", text}, {"unknown", !known}});
            // Only amounts with a known rate are converted and added. The category totals are then
            // summed into the grand total, and leftOut records that something was skipped.
            if (known) total += data::toCurrency(amount, currency, display, rates.rates);
            else leftOut = true;
        }
        grand += total;
        anyLeftOut = anyLeftOut || leftOut;
        rows.push_back({{"type", inv::typeLabel(c.type, label)},
                        {"count", c.count},
                        {"amounts", amounts},
                        {"total", data::compactTotal(total, display)},
                        {"leftOut", leftOut}});
    }
    Json view = {{"rows", rows},
                 {"total", data::compactTotal(grand, display)},
                 {"leftOut", anyLeftOut},
                 {"ratesLine", data::ratesLine(display, rates.rates)},
                 {"ratesFallback", rates.fallback}};
    // Any non-empty rates source shows this one fixed label.
    if (!rates.source.empty()) view["ratesSource"] = t("currency_source_ecb");
    if (!rates.date.empty()) view["ratesDate"] = formatDay(rates.date);
    return view;
}

// The consignment tile: the figures in the display currency (an amount in a currency without a
// rate counts as it is), the consigned share in whole per cent, a ring of consigned against own
// value and the current consignments' owners.
Json consignmentsView(const std::vector<Json>& records, const std::vector<Json>& agreements,
                      const data::ShownRates& rates) {
    auto f = consignmentFigures(records, agreements);
    std::string display = displayCurrency();
    auto inDisplay = [&](const std::map<std::string, std::int64_t>& cents) {
        double sum = 0;
        for (const auto& [currency, c] : cents) {
            double amount = static_cast<double>(c) / 100.0;
            // Unlike categoriesView, an amount without a rate is added unconverted instead of
            // being left out.
            sum += data::hasRate(rates.rates, currency)
                       ? data::toCurrency(amount, currency, display, rates.rates)
                       : amount;
        }
        return sum;
    };
    double consigned = inDisplay(f.consignedCents), own = inDisplay(f.ownCents);
    double total = consigned + own;
    // For example, 300 consigned and 700 own make a total of 1000, and the share is llround(300 ×
    // 100 / 1000) = 30. A total of zero gives 0, so nothing is divided by zero.
    long long share = total > 0 ? std::llround(consigned * 100.0 / total) : 0;
    // The ring: parts of a circle whose circumference is 100, zero parts left out.
    long long consignedPart = std::llround(consigned), ownPart = std::llround(own);
    Json ring = Json::array();
    if (consignedPart + ownPart > 0) {
        double whole = static_cast<double>(consignedPart + ownPart);
        double at = 0;
        for (auto [value, cls] :
             {std::pair{consignedPart, "is-consigned"}, std::pair{ownPart, "is-own"}}) {
            if (value <= 0) continue;
            // With 300 and 700, the consigned part gets dash "30.000000 70.000000" and offset 25;
            // the own part gets dash "70.000000 30.000000" and offset 25 − 30 = −5. Each segment
            // therefore begins where the previous one ended.
            double part = static_cast<double>(value) * 100.0 / whole;
            ring.push_back({{"cls", cls},
                            {"dash", std::to_string(part) + " " + std::to_string(100.0 - part)},
                            {"offset", std::to_string(25.0 - at)}});
            at += part;
        }
    }
    Json owners = Json::array();
    for (const auto& o : f.owners)
        owners.push_back({{"name", o.name},
                          {"count", o.count},
                          {"date", o.latest.empty() ? "" : formatDay(o.latest.substr(0, 10))}});
    return {{"active", fill(t("dash_consign_active"), {{"n", std::to_string(f.activeAgreements)},
                                                       {"o", std::to_string(f.agreementOwners)}})},
            {"items", f.consignedItems},
            {"value", data::compactTotal(consigned, display)},
            {"share", fill(t("dash_consign_share"), {{"p", std::to_string(share)}})},
            {"ring", ring},
            {"hasRing", !ring.empty()},
            {"owners", owners},
            {"hasOwners", !owners.empty()}};
}

Json dueView(const std::vector<DueItem>& items, bool showAll) {
    Json list = Json::array();
    for (const auto& d : visibleDueItems(items, showAll)) {
        DaysLabel days = dueDaysLabel(d.days);
        // Today and tomorrow use fixed texts; the other keys use the plural lookup with n, as in
        // weeks or days overdue.
        std::string daysText = days.key == "ui_due_today" || days.key == "ui_due_tomorrow"
                                   ? t(days.key)
                                   : tp(days.key, static_cast<double>(days.n));
        list.push_back({{"key", d.key},
                        {"kind", t(dueKindLabelKey(d.kind))},
                        {"group", std::string(dueGroupName(d.group))},
                        {"to", d.to},
                        {"what", d.what},
                        {"who", d.who},
                        {"no", d.no},
                        {"date", formatDay(d.date)},
                        {"days", daysText}});
    }
    // `empty` and the fold's count use the full list, not just the visible items.
    Json view = {{"items", list}, {"empty", items.empty()}};
    if (dueListFolds(items.size()))
        view["fold"] = {{"showAll", showAll},
                        {"text", showAll ? t("today_show_less")
                                         : fill(t("today_show_all"),
                                                {{"n", std::to_string(items.size())}})}};
    return view;
}

Json recentView(PageContext& c, const std::vector<Json>& records, long long nowMs) {
    // Open times are read from this device, kept per workspace slug.
    auto opened = data::openedTimes(c.device.get(data::openedRecordsKey(c.slug)));
    Json out = Json::array();
    for (const auto& r : recentInstruments(records, opened)) {
        const Json& rec = *r.record;
        // Pieces with the external status link under /external.
        std::string external = inv::textField(rec, "status") == inv::kExternal ? "/external" : "";
        std::string when = relativeTime(r.at, nowMs);
        out.push_back(
            {{"to", external + "/instrument/" + r.id},
             {"title", inv::titleLine(rec)},
             {"stockNo", inv::textField(rec, "stockNo")},
             {"status", inv::statusLabel(inv::textField(rec, "status"), label)},
             {"when", fill(t(r.kind == RecentKind::Viewed ? "dash_recent_viewed"
                                                           : "dash_recent_edited"),
                           {{"s", when}})}});
    }
    return out;
}

Json activityView(PageContext& c, bool& failed) {
    Json out = Json::array();
    auto client = entities(c, "Activity");
    if (!client) {
        failed = true;
        return out;
    }
    auto rows = client->list("-timestamp", kActivityShown);
    if (!rows) {
        logFailure("dashboard activity", rows.error());
        failed = true;
        return out;
    }
    for (const auto& a : *rows) {
        std::string when;
        // A missing or unparsable timestamp leaves `when` empty; otherwise each entry is measured
        // against the current time.
        if (auto at = parseIso8601(a.value("timestamp", std::string())))
            when = relativeTime(toMillis(*at), toMillis(nowUtc()));
        std::string action = a.value("action", std::string());
        std::string text = t(action);
        // When the lookup returns the action unchanged, the entry shows no action text; the
        // description is still shown.
        out.push_back({{"action", text == action ? std::string() : text},
                       {"description", a.value("description", std::string())},
                       {"user", a.value("userName", std::string())},
                       {"when", when}});
    }
    return out;
}

// The day the page counts from: the browser's local day when it sent a real one (the page
// asks again when its day changes), else this machine's.
std::string requestDay(PageContext& c) {
    // At most 10 characters are read; anything that isDay rejects falls back to this machine's
    // local day.
    std::string day = c.query("day", 10).value;
    return isDay(day) ? day : localDay(nowUtc());
}

// Everything the tiles show; the sources are read in parallel.
Result<Json> tilesView(PageContext& c, bool customizing) {
    auto stock = inv::workspaceStock(c);
    // A static empty list keeps `records` a valid reference when the stock read failed.
    static const std::vector<Json> kNone;
    bool stockFailed = !stock;
    if (!stock) logFailure("dashboard stock", stock.error());
    const std::vector<Json>& records = stock ? (*stock)->records() : kNone;
    std::string today = requestDay(c);
    long long nowMs = toMillis(nowUtc());

    // The due sources and the activity log, at the same time (each is a round trip). The
    // scope is looked up first, so that the reads share the session's cached one; without
    // one (no workspace reachable) the tiles show that their figures could not be loaded.
    bool scoped = static_cast<bool>(entityScope(c));
    // Without a scope, due and activity start as failed and none of the sources are read.
    bool dueFailed = !scoped, activityFailed = !scoped;
    auto lang = currentLanguage();
    // Both settings are copied here so that each task can install them on its own thread.
    auto regional = currentRegional() ? std::optional<i18n::Regional>(*currentRegional())
                                      : std::nullopt;
    // Each task runs on another thread, so it sets the request's language and regional settings
    // there before calling fn.
    auto inRequest = [&](auto fn) {
        return std::async(std::launch::async, [&, fn] {
            RequestLocale locale(lang);
            setRequestRegional(regional);
            return fn();
        });
    };
    bool approvalsFailed = false, ordersFailed = false, reservationsFailed = false,
         agreementsFailed = false;
    std::optional<std::vector<Json>> agreements;
    DueSources sources;
    sources.instruments = &records;
    Json activity = Json::array();
    if (scoped) {
        auto approvals = inRequest([&] { return optionalRows(c, "Approval", approvalsFailed); });
        auto orders = inRequest([&] { return optionalRows(c, "RepairOrder", ordersFailed); });
        auto reservations =
            inRequest([&] { return optionalRows(c, "Reservation", reservationsFailed); });
        auto consignments =
            inRequest([&] { return optionalRows(c, "ConsignmentAgreement", agreementsFailed); });
        // The activity log is read on this thread while the four source tasks run.
        activity = activityView(c, activityFailed);
        // Each get waits for its task. Once these four calls return, every task has finished, and
        // the failure flags they set by reference can be read.
        sources.approvals = approvals.get();
        sources.repairOrders = orders.get();
        sources.reservations = reservations.get();
        agreements = consignments.get();
    }
    // Consignment failure is kept apart, because it affects only the consignments tile.
    dueFailed = dueFailed || approvalsFailed || ordersFailed || reservationsFailed;
    auto due = dueItems(sources, today);
    bool showAll = c.query("all", 1).value == "1";

    std::map<std::string, Json> body;
    body["search"] = Json::object();
    body["stats"] = stockFailed ? Json{{"failed", true}} : Json{{"figures", statsView(records)}};
    body["today"] = {{"due", dueView(due, showAll)},
                     {"failed", dueFailed},
                     {"day", today},
                     {"recent", recentView(c, records, nowMs)}};
    if (stockFailed) body["today"]["recentFailed"] = true;
    body["categories"] =
        stockFailed ? Json{{"failed", true}} : categoriesView(records, totalsRates(c));
    // The consignments tile exists only when its source was read and deployed; with no scope or no
    // table, the tile is absent.
    if (agreements)
        body["consignments"] = stockFailed || agreementsFailed
                                   ? Json{{"failed", true}}
                                   : consignmentsView(records, *agreements, totalsRates(c));
    body["activity"] = {{"entries", activity},
                        {"empty", activity.empty() && !activityFailed},
                        {"failed", activityFailed}};

    TilePrefs prefs = storedPrefs(c);
    Json tiles = Json::array();
    // Tiles follow the stored order. Hidden tiles are included only while customising, and keys
    // with no body are skipped.
    for (const auto& key : prefs.order) {
        auto it = body.find(key);
        if (it == body.end()) continue;  // the tile's feature is not there (yet)
        bool hidden = prefs.isHidden(key);
        if (hidden && !customizing) continue;
        const Tile* tile = findTile(key);
        Json v = it->second;
        v["key"] = key;
        v["label"] = t(tile->labelKey);
        v["hidden"] = hidden;
        // A per-key flag such as is_stats lets the template pick each tile's markup.
        v["is_" + key] = true;
        tiles.push_back(std::move(v));
    }
    auto version = liveVersion(c, "instruments");
    // Version 0 stands when liveVersion yields none.
    return Json{{"tiles", tiles},
                {"customizing", customizing},
                {"day", today},
                {"version", version ? *version : 0}};
}

Result<PageResult> dashboardPage(PageContext& c) {
    // Only full page loads adopt the account's arrangement; htmx requests keep the device's copy.
    if (!c.htmx) adoptAccountPrefs(c);
    auto view = tilesView(c, false);
    if (!view) return view.error();
    (*view)["title"] = t("nav_dashboard");
    return c.render("dashboard/dashboard", *view, t("nav_dashboard"));
}

// The tiles alone: live refresh, the day rolling over, "show all", customising.
Result<PageResult> tilesAction(PageContext& c) {
    // customize=1 in the query renders the tiles with their hide and move controls.
    auto view = tilesView(c, c.query("customize", 1).value == "1");
    if (!view) return view.error();
    return c.fragment("dashboard/dashboard_tiles", *view);
}

// Changes the arrangement: `move` (with `by` ±1 or `before`) or `hide`/`show`; answers the
// tiles in customising mode and announces the change to other windows.
Result<PageResult> arrangeAction(PageContext& c) {
    TilePrefs prefs = storedPrefs(c);
    std::string key = c.form("key", 40).value;
    std::string op = c.form("op", 10).value;
    // The key is read up to 40 characters and must name a known tile; an unknown key or op answers
    // 400 and stores nothing.
    if (!findTile(key)) return Error{"bad-request", "unknown tile", 400};
    if (op == "up") prefs = moveTile(prefs, key, -1);
    else if (op == "down") prefs = moveTile(prefs, key, 1);
    else if (op == "before") prefs = placeTile(prefs, key, c.form("before", 40).value);
    else if (op == "hide") prefs = setHidden(prefs, key, true);
    else if (op == "show") prefs = setHidden(prefs, key, false);
    else return Error{"bad-request", "unknown arrangement", 400};
    // The arrangement is stored before the tiles are rebuilt, because tilesView reads it back
    // through storedPrefs.
    storePrefs(c, prefs);
    auto view = tilesView(c, true);
    if (!view) return view.error();
    auto r = c.fragment("dashboard/dashboard_tiles", *view);
    // The trigger header is added only to a successful fragment.
    if (r) r->headers.set("HX-Trigger", "corvo-dash-prefs");
    return r;
}

}  // namespace

// The dashboard page plus two actions that Guard::Dealer restricts: the tiles fragment (GET) and
// arrangement changes (POST).
void installPages(Pages& pages, const AppSettings&) {
    pages.add("dashboard", dashboardPage);
    pages.action("GET", "/_app/dashboard/tiles", tilesAction, Guard::Dealer);
    pages.action("POST", "/_app/dashboard/arrange", arrangeAction, Guard::Dealer);
}

}  // namespace corvanta::web::dashboard
