// The stock page (/stock) and its actions. Thin: the rules live in stock_filters, stock_bulk,
// stock_favorites, saved_views and stock_cache; this file reads the request, calls them and
// renders the templates.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/saved_views_menu.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "data/backend_errors.h"
#include "data/saved_views.h"
#include "inventory/stock_assist.h"
#include "inventory/stock_bulk.h"
#include "inventory/stock_cache.h"
#include "inventory/stock_favorites.h"
#include "inventory/stock_filters.h"
#include "inventory/stock_page.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
// The area's logic by its qualified name: several of this file's locals share a name with it.
namespace inv = corvanta::web::inventory;
namespace {

// Window-scoped key for the serialized filters. It is written by storeFilters and read back by
// storedFilters.
constexpr const char* kFiltersKey = "corvo.inventoryFilters";
constexpr const char* kSortKey = "corvo.view.stock.sort";
// Rows per page: stockResultsView takes the shown positions from offset to offset + kPageRows and
// reports the end as nextOffset.
constexpr std::size_t kPageRows = 50;
// Upper bound on rows read, both from the backend and from the offline copy.
constexpr std::size_t kStockLimit = 100000;
// The typed question: the filters it replaced (for Undo) and the strip shown once after it.
constexpr const char* kBeforeAskKey = "corvo.stock.beforeAsk";
// askView removes this key when it reads it, so the strip appears on one render only.
constexpr const char* kAskStripKey = "corvo.stock.askStrip";
// Device keys: the tenant's AI switch as last known, and whether the question was ever used.
constexpr const char* kAiEnabledKey = "corvo-ai-enabled";
// Once this is "1", askView stops offering example questions.
constexpr const char* kAskUsedKey = "corvo.aiAsk.used";

// ---- request helpers ----

// Longest text a field of the page's forms and filters carries.
constexpr std::size_t kFieldMax = 2048;

// The page address, the views action path and the results element that the saved-views menu works
// with.
const SavedViewsPlace kViewsPlace{"/stock", "/_app/stock/views", "#stock-results"};

std::string formValue(const PageContext& c, std::string_view name) {
    // Every form value is capped at kFieldMax characters.
    return c.form(name, kFieldMax).value;
}

std::vector<std::string> formValues(const http::Request& r, std::string_view name) {
    std::vector<std::string> out;
    for (auto& [k, v] : r.formParams())
        if (k == name && !v.empty() && out.size() < 5000) out.push_back(v);
    return out;
}

// Catalogue lookup for the logic modules: a key without text falls back to the English
// label the logic knows.
std::string label(std::string_view key) {
    std::string text = t(key);
    // A result that differs from the key means the catalogue had text for it.
    if (text != key) return text;
    for (const auto& ty : inv::instrumentTypes())
        if (ty.labelKey == key) return std::string(ty.value);
    for (const auto& s : inv::statuses())
        if (s.labelKey == key) return std::string(s.english);
    // With no catalogue text and no matching type or status, the key itself is returned.
    return text;
}

// ---- per-session state ----

struct StockSession {
    // Guards `undo`: every request of the session shares the same StockSession through its slot.
    std::mutex mutex;
    // Undo plans of bulk status changes by token.
    std::map<std::string, inv::BulkStatusPlan> undo;
};

std::shared_ptr<StockSession> stockSession(PageContext& c) {
    // One StockSession per session, stored under the slot name "stock".
    return c.session.slot<StockSession>("stock");
}

inv::FavoriteKeys favoriteKeys(PageContext& c) {
    KeyValueStore* store = &c.device;
    // The callbacks hold a raw pointer to the device store, so the returned FavoriteKeys must not
    // outlive `c`. Failed writes and removals are ignored.
    return {[store](std::string_view k) { return store->get(k); },
            [store](std::string_view k, std::string_view v) { (void)store->set(k, v); },
            [store](std::string_view k) { (void)store->remove(k); }};
}

// ---- saved views ----

data::ViewKind stockViewKind() {
    // The three texts are names the saved-views store uses for this kind. The first lambda passes
    // a saved state through cleanStockState; the second gives the state of default filters.
    return {"stock_view_", "corvo.stockViews.", "corvo-saved-views",
            [](const Json& s) { return inv::toJson(inv::cleanStockState(s)); },
            [] { return inv::toJson(inv::StockFilters{}); }};
}

data::SavedViews savedViews(PageContext& c) {
    return savedViewsOf(c, stockViewKind());
}

// ---- filters of this window ----

inv::StockFilters storedFilters(PageContext& c) {
    inv::StockFilters f;
    // Missing keys leave StockFilters' defaults in place.
    if (auto s = c.session.window().get(kFiltersKey)) inv::readSessionFilters(*s, f);
    // A stored sort is taken only if it names a known sort key.
    if (auto s = c.session.window().get(kSortKey); s && inv::isSortKeyName(*s)) f.sort = *s;
    // Anything other than "1" counts as off.
    if (auto s = c.session.window().get("corvo.stock.favoritesOnly")) f.favoritesOnly = *s == "1";
    return f;
}

void storeFilters(PageContext& c, const inv::StockFilters& f) {
    (void)c.session.window().set(kFiltersKey, inv::sessionFilters(f));
    (void)c.session.window().set(kSortKey, f.sort);
    // Favourites-only lasts for the page only; it is kept while the page's own requests run.
    (void)c.session.window().set("corvo.stock.favoritesOnly", f.favoritesOnly ? "1" : "0");
}

// The filter form's fields (GET /stock?f=1&…).
inv::StockFilters formFilters(const PageContext& c) {
    auto queryValue = [&c](std::string_view name) { return c.query(name, kFieldMax).value; };
    Json state = {
        {"activeStatus", queryValue("status")}, {"activeType", queryValue("type")},
        {"sort", queryValue("sort")},           {"search", queryValue("q")},
        {"maker", queryValue("maker")},         {"yearMin", queryValue("ymin")},
        {"yearMax", queryValue("ymax")},        {"priceMin", queryValue("pmin")},
        {"priceMax", queryValue("pmax")},       {"favoritesOnly", queryValue("fav") == "1"}};
    // The query goes through cleanWindowState, so raw query text becomes filters only in its
    // checked form.
    return inv::cleanWindowState(state);
}

// ---- the stock ----

// Keeps the tenant's change feed open with the newest token of a member.
void watchStock(PageContext& c, const std::string& tenantId) {
    // Runs on every load, so the feed is kept open with this member's current live source.
    inv::StockCache::shared().watch(tenantId, liveSource(c));
}

Result<std::shared_ptr<const inv::StockSnapshot>> loadStock(PageContext& c,
                                                            const std::string& tenantId) {
    auto backend = backendClient(c);
    watchStock(c, tenantId);
    // Demonstration rows come with the rest (the list shows them, marked).
    // With the vault open here the stock is read through it (and kept apart from the plain).
    auto sealer = entityHooks(c.session).sealer;
    auto load = [&]() -> Result<std::vector<Json>> {
        // Offline, the instruments come from the offline copy, with the changes still waiting.
        auto offline = offlineParts(c);
        // Reads live unless an offline copy exists and the monitor already reports offline.
        if (!offline.copy || !offline.monitor->isOffline()) {
            auto live = inv::readStockRows(*backend, tenantId, kStockLimit, sealer.get());
            // The live result is returned on success, when there is no offline copy, or when the
            // failure is not a network error. Only a network failure with a copy available is
            // reported to the monitor and falls through to the offline read.
            if (live || !offline.copy || !data::isNetworkError(live.error())) return live;
            offline.monitor->reportNetworkError();
        }
        auto instruments = entities(c, "Instrument");
        if (!instruments) return instruments.error();
        // Offline rows come newest first by created_at, capped at kStockLimit.
        return data::everyRow(*instruments, "-created_at", kStockLimit);
    };
    // `load` is handed to the cache together with the tenant, the current language, the label
    // lookup and the view.
    return inv::StockCache::shared().get(tenantId, currentLanguage(), load, label,
                                         inv::stockView(sealer.get()));
}

struct Shown {
    // Snapshot indices of the matching rows, in the filters' sort order.
    std::vector<std::size_t> positions;  // in list order
    // Every row of the snapshot before filtering, used for "n of total" and for the empty state.
    std::size_t total = 0;
};

Shown shownRows(const inv::StockSnapshot& snap, const inv::StockFilters& f,
                const std::set<std::string>& favorites) {
    Shown out;
    out.total = snap.size();
    inv::StockFilter filter(f, &favorites);
    // Match flags are computed once in snapshot order; the sorted order is then walked and only
    // flagged indices are kept.
    std::vector<char> keep(snap.size(), 0);
    for (std::size_t i = 0; i < snap.size(); ++i) keep[i] = filter.matches(snap.row(i)) ? 1 : 0;
    for (auto i : snap.order(inv::parseSortKey(f.sort)))
        if (keep[i]) out.positions.push_back(i);
    return out;
}

std::string statusSlug(std::string_view status) {
    std::string out;
    for (char ch : status)
        out += (ch == ' ') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::optional<double> number(const Json& r, const char* field) {
    auto it = r.find(field);
    // A missing or non-numeric value (a string price, for instance) gives nullopt, and the row
    // then shows no price.
    if (it == r.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

Json rowView(bool staff, const Json& r, const std::set<std::string>& favorites,
             const std::set<std::string>& own) {
    std::string id = inv::textField(r, "id");
    std::string status = inv::textField(r, "status");
    std::string type = inv::textField(r, "type");
    std::string city = inv::textField(r, "city");
    bool demo = r.value("isDemo", false);
    // External rows link to the external page and never offer editing.
    bool external = status == inv::kExternal;
    std::string yearText = r.contains("year") ? inv::yearText(r["year"]) : std::string();
    auto net = number(r, "priceAmount");
    auto gross = number(r, "priceAmountGross");
    std::string currency = inv::textField(r, "priceCurrency");
    std::string stockNo = inv::textField(r, "stockNo");
    // priceKey joins net and gross as text: net 1200 with no gross gives "1200.000000/". Rows edit
    // only for staff on non-demo, non-external records; copy needs a stock number; demo rows do
    // not open in a new tab.
    Json v = {
        {"id", id},
        {"href", (external ? "/external/instrument/" : "/instrument/") + id},
        {"stockNo", stockNo},
        {"favorite", favorites.contains(id)},
        {"demo", demo},
        {"listed", r.value("listedOnMarketplace", false)},
        {"maker", inv::textField(r, "maker")},
        {"name", inv::textField(r, "instrumentName")},
        {"typeLabel", inv::typeLabel(type, label)},
        {"city", city},
        {"year", yearText.empty() ? std::string("\u2014") : yearText},
        {"price", net ? formatAmount(net, currency) : std::string()},
        {"status", status},
        {"statusLabel", inv::statusLabel(status, label)},
        {"statusClass", statusSlug(status)},
        {"updated", inv::textField(r, "updatedAt")},
        {"priceKey",
         (net ? std::to_string(*net) : "") + "/" + (gross ? std::to_string(*gross) : "")},
        {"own", own.contains(id)},
        {"newTab", !demo},
        {"edit", staff && !demo && !external},
        {"copy", !stockNo.empty()},
    };
    return v;
}

}  // namespace

// Everything the results area shows: counts, views menu, rows (one page), bulk bar.
Json stockResultsView(const inv::StockSnapshot& snap, const inv::StockFilters& f,
                      const StockViewer& viewer, const Json& savedViewList, std::size_t offset) {
    const auto& favorites = viewer.favorites;
    Shown shown = shownRows(snap, f, favorites);
    Json rows = Json::array();
    // An offset past the list yields no rows, hasMore false, and nextOffset equal to the list
    // size.
    std::size_t end = std::min(shown.positions.size(), offset + kPageRows);
    for (std::size_t k = offset; k < end; ++k)
        rows.push_back(
            rowView(viewer.staff, snap.record(shown.positions[k]), favorites, viewer.own));
    Json v;
    v["hasRows"] = !rows.empty();
    v["rows"] = std::move(rows);
    v["hasMore"] = end < shown.positions.size();
    v["nextOffset"] = end;
    v["version"] = snap.version();
    // `empty` means the tenant has no stock at all; `noMatch` means stock exists but the filters
    // hide all of it.
    v["empty"] = shown.total == 0;
    v["noMatch"] = shown.total > 0 && shown.positions.empty();
    bool narrowed = f.narrows();
    std::string count = std::to_string(shown.total);
    // Narrowed filters show "shown of total" (for example "12 of 340 pieces"); otherwise a plural
    // message with the total.
    v["counts"] = narrowed ? std::to_string(shown.positions.size()) + " " + t("inventory_of") +
                                 " " + count + " " + t("inventory_pieces")
                           : tp("inventory_catalogued", static_cast<double>(shown.total));
    v["demoBanner"] = snap.hasDemo();
    Json statuses = Json::array();
    for (auto s : inv::settableStatuses())
        statuses.push_back({{"value", s}, {"label", inv::statusLabel(s, label)}});
    v["bulkStatuses"] = std::move(statuses);

    // The menu gets the current state and whether it equals the defaults.
    v["viewsMenu"] = savedViewsMenu(savedViewList, inv::toJson(f), f.isDefault(), kViewsPlace);
    return v;
}

namespace {

StockViewer viewerOf(PageContext& c) {
    StockViewer v;
    // Staff means a signed-in user who is a dealer; guests and others are not staff.
    v.staff = c.signIn.user && c.signIn.user->isDealer();
    v.favorites = inv::readFavorites(favoriteKeys(c), c.accountId());
    // Ids this member wrote recently, which the rows flag as `own`.
    v.own = ownWrites(c, "instruments")->recent();
    return v;
}

Json resultsView(PageContext& c, const inv::StockSnapshot& snap, const inv::StockFilters& f,
                 std::size_t offset) {
    return stockResultsView(snap, f, viewerOf(c), savedViews(c).list(), offset);
}

// The choices of a tab row or a select, the current one flagged with `flag`.
Json choicesView(std::span<const inv::Choice> choices, std::string_view current, const char* flag) {
    Json out = Json::array();
    for (const auto& ch : choices)
        out.push_back(
            {{"value", ch.value}, {"label", label(ch.labelKey)}, {flag, ch.value == current}});
    return out;
}

Json filtersView(const inv::StockFilters& f) {
    Json v = inv::toJson(f);
    v["tabs"] = choicesView(inv::statusTabs(), f.activeStatus, "active");
    v["types"] = choicesView(inv::typeChoices(), f.activeType, "selected");
    Json sorts = Json::array();
    for (auto name : inv::sortChoices(f.activeType, f.sort)) {
        std::string key;
        // Takes the label key of the sort key with this name. An unmatched name leaves the key
        // empty.
        for (const auto& k : inv::sortKeys())
            if (k.name == name) key = std::string(k.labelKey);
        sorts.push_back({{"value", name}, {"label", label(key)}, {"selected", name == f.sort}});
    }
    v["sorts"] = std::move(sorts);
    v["external"] = f.activeStatus == inv::kExternal;
    return v;
}

Result<std::string> tenantOf(PageContext& c) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    return scope->tenantId;
}

// Renders the results area for the stored filters (after an action).
Result<PageResult> resultsAnswer(PageContext& c) {
    auto tenant = tenantOf(c);
    if (!tenant) return tenant.error();
    auto snap = loadStock(c, *tenant);
    if (!snap) return snap.error();
    inv::StockFilters f = storedFilters(c);
    // Always starts at offset 0, so after an action the list is shown again from its first page.
    return c.fragment("inventory/stock_results", resultsView(c, **snap, f, 0));
}

// ---- the typed question ----

bool assistantOffered(PageContext& c) {
    // No stored value counts as on; only "0" turns the question mode off.
    return c.device.get(kAiEnabledKey).value_or("1") != "0";
}

// The search box's question mode and, once after a question, its strip.
void askView(PageContext& c, Json& view) {
    if (!assistantOffered(c)) return;
    view["ask"] = true;
    // Example questions are offered only until the question has been used on this device.
    if (c.device.get(kAskUsedKey).value_or("") != "1") {
        Json examples = Json::array();
        for (const char* key :
             {"ui_aisearch_ex_1", "ui_aisearch_ex_2", "ui_aisearch_ex_3", "ui_aisearch_ex_4"})
            examples.push_back(t(key));
        view["askExamples"] = examples.dump();
    }
    auto strip = c.session.window().get(kAskStripKey);
    if (!strip || strip->empty()) return;
    (void)c.session.window().remove(kAskStripKey);
    // The parse does not throw; a malformed strip is dropped after it has already been removed.
    Json s = Json::parse(*strip, nullptr, false);
    if (s.is_object()) view["askStrip"] = std::move(s);
}

// The tenant's switch, read fresh when it can be and kept on the device (off only when the
// record says false).
bool assistantEnabled(PageContext& c) {
    auto record = c.signInProvider.tenantRecord(c.session);
    if (record && record->is_object()) {
        auto on = record->find("ai_enabled");
        // Only an explicit boolean false disables the assistant; a missing or non-boolean field
        // counts as enabled. The result is saved on the device for assistantOffered.
        bool enabled = !(on != record->end() && on->is_boolean() && !on->get<bool>());
        (void)c.device.set(kAiEnabledKey, enabled ? "1" : "0");
        return enabled;
    }
    // Without a tenant record, the last value known on this device decides.
    return assistantOffered(c);
}

// ---- handlers ----

Result<PageResult> stockPage(PageContext& c) {
    const auto& req = c.request;
    inv::StockFilters f = storedFilters(c);
    std::string replaceUrl;
    std::string openDialog;
    // `f` marks a filter-form submit: its fields replace the stored filters wholesale. Otherwise
    // reset, clear, a saved view and the address parameters adjust the stored filters, in that
    // order.
    if (req.queryParam("f")) {
        f = formFilters(c);
    } else {
        if (req.queryParam("reset")) f.reset();
        if (req.queryParam("clear")) f.clearDetailFilters();
        if (auto id = req.queryParam("view")) {
            for (const auto& v : savedViews(c).list())
                if (v.value("id", "") == *id) f = inv::cleanStockState(v["state"]);
        }
        inv::AddressParams params{req.queryParam("status"), req.queryParam("sort"),
                                  req.queryParam("open")};
        auto out = inv::applyAddress(f, params);
        openDialog = out.openDialog;
        // One-shot parameters are dropped from the address. A valid status stays in it unless the
        // request was a reset.
        if (out.dropSort || out.dropOpen || req.queryParam("reset") || req.queryParam("clear") ||
            req.queryParam("view")) {
            replaceUrl = "/stock";
            if (params.status && inv::isStatusFilter(*params.status) && !req.queryParam("reset"))
                replaceUrl += "?status=" + *params.status;
        }
    }
    // Stored before loading, so later actions that go through resultsAnswer see the same filters.
    storeFilters(c, f);
    // Opening the list sends pending view changes and takes the account's list.
    if (!c.htmx || req.headers.has("HX-Boosted")) {
        if (!c.accountId().empty()) {
            auto account = accountMetadata(c);
            // A failed refresh is only logged, and the page renders anyway.
            if (auto st = savedViews(c).refresh(*account); !st)
                logFailure("saved views refresh", st.error());
        }
    }

    auto tenant = tenantOf(c);
    Json view = filtersView(f);
    view["title"] = t("inventory_title");
    view["overline"] = t("inventory_subtitle");
    view["replaceUrl"] = replaceUrl;
    view["openNew"] = openDialog == "new";
    askView(c, view);
    std::size_t offset = 0;
    // A non-numeric `o` parses as 0.
    if (auto o = req.queryParam("o")) offset = std::strtoul(o->c_str(), nullptr, 10);
    Result<std::shared_ptr<const inv::StockSnapshot>> snap =
        tenant ? loadStock(c, *tenant)
               : Result<std::shared_ptr<const inv::StockSnapshot>>(tenant.error());
    if (!snap) {
        logFailure("stock load", snap.error());
        view["loadFailed"] = true;
        // A partial request aimed at the results gets only the results fragment, flagged
        // loadFailed.
        if (c.htmx && req.headers.getOr("HX-Target") == "stock-results")
            return c.fragment("inventory/stock_results", view);
        return c.render("inventory/stock", view, t("inventory_title"));
    }
    Json results = resultsView(c, **snap, f, offset);
    std::string target = req.headers.getOr("HX-Target");
    // Later pages return only the rows fragment, for appending below the rows already shown.
    if (c.htmx && offset > 0) {
        auto r = c.fragment("inventory/stock_rows", results);
        return r;
    }
    if (c.htmx && target == "stock-results") {
        // The address follows the filters, but only while the list is still on screen: the
        // page applies it itself, since an answer that arrives after the user moved on must
        // not take the address back (a header would be applied regardless).
        if (req.queryParam("f"))
            results["replaceUrl"] = f.activeStatus != inv::kAllStatusesFilter
                                        ? "/stock?status=" + f.activeStatus
                                        : std::string("/stock");
        return c.fragment("inventory/stock_results", results);
    }
    view["results"] = std::move(results);
    return c.render("inventory/stock", view, t("inventory_title"));
}

Result<PageResult> favoriteAction(PageContext& c) {
    std::string id = formValue(c, "id");
    // Without an id or a signed-in account, nothing changes and nothing is rendered.
    if (id.empty() || c.accountId().empty()) return PageResult::nothing();
    inv::toggleFavorite(favoriteKeys(c), c.accountId(), id);
    auto r = resultsAnswer(c);
    // The trigger is added only when the results rendered.
    if (r) r->headers.set("HX-Trigger", std::string(inv::kFavoritesEvent));
    return r;
}

Result<PageResult> saveView(PageContext& c) {
    auto views = savedViews(c);
    return saveViewAction(c, views, inv::toJson(storedFilters(c)),
                          [&] { return resultsAnswer(c); });
}

Result<PageResult> deleteView(PageContext& c) {
    auto views = savedViews(c);
    return deleteViewAction(c, views, [&] { return resultsAnswer(c); });
}

// Sets `status` on every id at once (parallel calls); answers the ids that failed.
std::vector<std::string> setStatuses(
    const data::EntityClient& client,
    const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::future<bool>> calls;
    calls.reserve(changes.size());
    std::vector<std::string> failed;
    // Works in batches of eight. Each batch's updates run at once and are all awaited before the
    // next batch starts, so at most eight calls are in flight.
    constexpr std::size_t kParallel = 8;
    for (std::size_t start = 0; start < changes.size(); start += kParallel) {
        calls.clear();
        std::size_t end = std::min(changes.size(), start + kParallel);
        for (std::size_t i = start; i < end; ++i)
            calls.push_back(std::async(std::launch::async, [&client, &changes, i] {
                auto r = client.update(changes[i].first, {{"status", changes[i].second}});
                if (!r) logFailure("stock status update", r.error());
                return static_cast<bool>(r);
            }));
        for (std::size_t i = start; i < end; ++i)
            if (!calls[i - start].get()) failed.push_back(changes[i].first);
    }
    return failed;
}

std::vector<Json> recordsOf(const inv::StockSnapshot& snap, const std::vector<std::string>& ids) {
    std::vector<Json> out;
    // Ids missing from the snapshot are dropped, and duplicate ids collapse into one.
    std::set<std::string> wanted(ids.begin(), ids.end());
    for (std::size_t i = 0; i < snap.size(); ++i)
        if (wanted.contains(snap.row(i).id)) out.push_back(snap.record(i));
    return out;
}

Result<PageResult> bulkStatus(PageContext& c) {
    std::string status = formValue(c, "status");
    auto ids = formValues(c.request, "ids");
    if (!inv::isSettableStatus(status) || ids.empty()) return PageResult::nothing();
    auto tenant = tenantOf(c);
    if (!tenant) return tenant.error();
    auto snap = loadStock(c, *tenant);
    if (!snap) return snap.error();
    auto client = entities(c, "Instrument");
    if (!client) return client.error();
    // The plan decides which of the chosen records are changed; only its changes are written, each
    // to the requested status.
    auto plan = inv::planBulkStatus(recordsOf(**snap, ids), status);
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> written;
    for (const auto& ch : plan.changes) {
        changes.emplace_back(ch.id, status);
        written.push_back(ch.id);
    }
    ownWrites(c, "instruments")->wrote(written);
    auto failed = setStatuses(*client, changes);
    // The cache is invalidated even after partial failure, so the results show what was actually
    // written.
    inv::StockCache::shared().invalidate(*tenant);
    auto r = resultsAnswer(c);
    if (!r) return r;
    // When any update failed, an error toast is shown and no Undo is offered.
    if (!failed.empty()) {
        r->toast(Toast::error(t("toast_update_failed")));
        return r;
    }
    std::string token = randomToken(12);
    {
        auto s = stockSession(c);
        std::lock_guard lock(s->mutex);
        // Once more than 20 plans are held, one is erased before the new one is added: the first
        // in token order, since the map sorts by token text.
        if (s->undo.size() > 20) s->undo.erase(s->undo.begin());
        s->undo[token] = plan;
    }
    std::string statusText = inv::statusLabel(status, label);
    r->toast(Toast::success(tp("toast_bulk_status", static_cast<double>(plan.changes.size()),
                               {{"s", statusText}}))
                 .withUndo(t("action_undo"), "/_app/stock/bulk-undo", {{"token", token}})
                 .swapInto("#stock-results"));
    return r;
}

Result<PageResult> bulkUndo(PageContext& c) {
    std::string token = formValue(c, "token");
    inv::BulkStatusPlan plan;
    {
        auto s = stockSession(c);
        std::lock_guard lock(s->mutex);
        auto it = s->undo.find(token);
        // An unknown or already used token does nothing. A plan is erased when taken, so each Undo
        // runs once.
        if (it == s->undo.end()) return PageResult::nothing();
        plan = std::move(it->second);
        s->undo.erase(it);
    }
    auto client = entities(c, "Instrument");
    if (!client) return client.error();
    std::vector<std::string> ids;
    for (const auto& ch : plan.changes) ids.push_back(ch.id);
    // Read the instruments again: only those still as this window left them are restored.
    auto current = client->filter({{"id", ids}}, "-created_date");
    if (!current) return PageResult::outcome(Toast::failure(current.error(), "stock undo"));
    std::vector<Json> now(current->begin(), current->end());
    auto targets = inv::undoTargets(plan, now);
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> written;
    for (const auto& tg : targets) {
        changes.emplace_back(tg.id, tg.oldStatus);
        written.push_back(tg.id);
    }
    ownWrites(c, "instruments")->wrote(written);
    auto failed = setStatuses(*client, changes);
    auto tenant = tenantOf(c);
    // Without a tenant, only the cache invalidation is skipped.
    if (tenant) inv::StockCache::shared().invalidate(*tenant);
    auto r = resultsAnswer(c);
    if (r && !failed.empty()) r->toast(Toast::error(t("toast_update_failed")));
    return r;
}

Result<PageResult> bulkShowroom(PageContext& c) {
    auto ids = formValues(c.request, "ids");
    if (ids.empty()) return PageResult::nothing();
    auto tenant = tenantOf(c);
    if (!tenant) return tenant.error();
    auto snap = loadStock(c, *tenant);
    if (!snap) return snap.error();
    auto plan = inv::planShowroom(recordsOf(**snap, ids));
    // With nothing eligible, nothing is written; an info toast lists the skipped records when
    // there are any.
    if (plan.ids.empty()) {
        auto r = resultsAnswer(c);
        if (r)
            r->toast(Toast::info(t("bulk_showroom_none"),
                                 plan.skipped.empty()
                                     ? std::string()
                                     : fill(t("bulk_showroom_skipped"),
                                            {{"list", inv::skippedSummary(plan, label)}})));
        return r;
    }
    auto client = entities(c, "Instrument");
    if (!client) return client.error();
    std::vector<std::pair<std::string, std::string>> changes;
    // Every planned id is set to the showroom status.
    for (const auto& id : plan.ids) changes.emplace_back(id, std::string(inv::kShowroom));
    ownWrites(c, "instruments")->wrote(plan.ids);
    auto failed = setStatuses(*client, changes);
    inv::StockCache::shared().invalidate(*tenant);
    auto r = resultsAnswer(c);
    if (!r) return r;
    if (!failed.empty()) {
        r->toast(Toast::error(t("toast_update_failed")));
        return r;
    }
    std::string skipped = plan.skipped.empty() ? std::string()
                                               : fill(t("bulk_showroom_skipped"),
                                                      {{"list", inv::skippedSummary(plan, label)}});
    r->toast(Toast::success(fill(t("bulk_showroom_done"), {{"n", std::to_string(plan.ids.size())}}),
                            skipped));
    return r;
}

// Enter in the search box: the assistant reads the question; when it understood something its
// filters replace this window's (kept for Undo), and the page shows again with the strip.
Result<PageResult> askAssistant(PageContext& c) {
    std::string question(inv::detail::trim(formValue(c, "q")));
    // An empty question, or an assistant switched off, just renders the page.
    if (question.empty() || !assistantEnabled(c)) return stockPage(c);
    auto tenant = tenantOf(c);
    if (!tenant) return tenant.error();
    auto snap = loadStock(c, *tenant);
    if (!snap) return snap.error();
    std::vector<Json> places;
    places.reserve((*snap)->size());
    // Only the maker and city of each record are sent as places.
    for (std::size_t i = 0; i < (*snap)->size(); ++i) {
        const Json& r = (*snap)->record(i);
        places.push_back({{"maker", r.value("maker", Json())}, {"city", r.value("city", Json())}});
    }
    (void)c.device.set(kAskUsedKey, "1");
    Json strip = Json::object();
    auto reply = backendClient(c)->function(
        "ai-assist", inv::assistRequest(question, currentLanguage(), places), false);
    Result<inv::AssistOutcome> outcome =
        reply ? inv::acceptAssistReply(*reply) : Result<inv::AssistOutcome>(reply.error());
    if (!outcome) {
        logFailure("assistant search", outcome.error());
        strip["failed"] = true;
        // The backend says plainly when no assistant is set up; that is no lost connection.
        const std::string& code = outcome.error().code;
        // These two codes mean no assistant is available and get that text; any other error shows
        // its user text.
        strip["error"] =
            code == "assistant_not_configured" || code == "assistant_provider_unavailable"
                ? t("ui_aisearch_unavailable")
                : userErrorText(outcome.error());
    } else {
        strip["parts"] = outcome->summary;
        strip["unsupported"] = outcome->unsupported;
        strip["nothing"] = !outcome->understood;
        if (outcome->understood) {
            inv::StockFilters current = storedFilters(c);
            (void)c.session.window().set(kBeforeAskKey, inv::toJson(current).dump());
            inv::StockFilters next = outcome->filters;
            // The assistant's filters replace everything except the user's sort.
            next.sort = current.sort;
            storeFilters(c, next);
            strip["undo"] = true;
        }
    }
    if (!outcome || !outcome->understood) {
        // Nothing replaced the filters: the question stays in the box, as typed text does.
        inv::StockFilters f = storedFilters(c);
        // When nothing was understood, the question becomes the search text, cut to
        // kFilterTextLimit code points.
        f.search = std::string(inv::detail::firstCodePoints(question, inv::kFilterTextLimit));
        storeFilters(c, f);
    }
    (void)c.session.window().set(kAskStripKey, strip.dump());
    return stockPage(c);
}

// The strip's Undo: the filters from before the question come back.
Result<PageResult> undoAsk(PageContext& c) {
    // The saved filters are removed once used, so Undo works once. Unparsable state is only
    // removed.
    if (auto before = c.session.window().get(kBeforeAskKey); before && !before->empty()) {
        Json state = Json::parse(*before, nullptr, false);
        if (state.is_object()) storeFilters(c, inv::cleanWindowState(state));
        (void)c.session.window().remove(kBeforeAskKey);
    }
    return stockPage(c);
}

}  // namespace

Result<std::shared_ptr<const StockSnapshot>> workspaceStock(PageContext& c) {
    auto tenant = tenantOf(c);
    if (!tenant) return tenant.error();
    return loadStock(c, *tenant);
}

void installStockPage(Pages& pages) {
    pages.add("inventory", stockPage);
    // The page's actions are for the same people as the page: the dealer's team.
    pages.action("POST", "/_app/stock/favorite", favoriteAction, Guard::Dealer);
    pages.action("POST", "/_app/stock/views", saveView, Guard::Dealer);
    pages.action("POST", "/_app/stock/views/delete", deleteView, Guard::Dealer);
    pages.action("POST", "/_app/stock/bulk-status", bulkStatus, Guard::Dealer);
    pages.action("POST", "/_app/stock/bulk-undo", bulkUndo, Guard::Dealer);
    pages.action("POST", "/_app/stock/showroom", bulkShowroom, Guard::Dealer);
    addLiveList(pages, "instruments", Guard::Dealer);
    pages.action("POST", "/_app/stock/ask", askAssistant, Guard::Dealer);
    pages.action("POST", "/_app/stock/ask/undo", undoAsk, Guard::Dealer);
}

}  // namespace corvanta::web::inventory
