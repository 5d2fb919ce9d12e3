/*
 * Turns the stock list's filter state into JSON and back, and compiles it into conditions matched
 * against rows computed once per instrument. Outside state passes through cleanStockState, which
 * keeps only known statuses, types and sort names and cuts texts to kFilterTextLimit code points;
 * cleanWindowState and readSessionFilters reuse it for the window's own copy. StockFilter parses
 * the search words and the year and price bounds once, and filterRows applies it to every row.
 * applyAddress folds the address parameters into the state and reports which of them the caller
 * should drop.
 */
#include "inventory/stock_filters.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "inventory/amount.h"
#include "inventory/instrument_search.h"
#include "inventory/instrument_sort.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// Tab order, each value paired with its label key.
constexpr Choice kStatusTabs[] = {
    {kAllStatusesFilter, "ui_list_all"}, {kShowroom, "ui_list_in_stock"},
    {kOnApproval, "ui_list_on_loan"},    {kInTransit, "ui_list_transit"},
    {kWorkshop, "ui_list_in_workshop"},  {kInPreparation, "ui_list_in_preparation"},
    {kReturnedToOwner, "ui_list_rto"},   {kExternal, "ui_list_external"},
};

constexpr Choice kTypeChoices[] = {
    {kAllTypesFilter, "showroom_all_types"},
    {"Violin", "type_violin"},
    {"Viola", "type_viola"},
    {"Cello", "type_cello"},
    {"Double Bass", "type_double_bass"},
    {kAllBowsFilter, kAllBowsLabelKey},
    {"Violin Bow", "type_violin_bow"},
    {"Viola Bow", "type_viola_bow"},
    {"Cello Bow", "type_cello_bow"},
    {"Bass Bow", "type_bass_bow"},
    {"Other", "type_other"},
};

// The text fields of the state, with their members.
struct TextField {
    std::string_view name;
    // Member pointers let toJson, cleanStockState and sessionFilters handle all six text fields in
    // one loop.
    std::string StockFilters::*member;
};
constexpr TextField kTextFields[] = {
    {"search", &StockFilters::search},     {"maker", &StockFilters::maker},
    {"yearMin", &StockFilters::yearMin},   {"yearMax", &StockFilters::yearMax},
    {"priceMin", &StockFilters::priceMin}, {"priceMax", &StockFilters::priceMax},
};

// A finite number as text: whole numbers without decimals, others in the shortest form
// that reads back the same.
std::string numberText(double v) {
    // Whole values below 1e15 print as integers, e.g. 1500.0 gives "1500", and the bound keeps the
    // cast in range; 1500.75 goes through to_chars and gives "1500.75".
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
}

// A state value taken as text: text cut to the limit, finite numbers as text, else none.
std::optional<std::string> textValue(const Json& v) {
    // Strings are cut after 120 code points, not bytes. Booleans, null, arrays and non-finite
    // numbers give none, so the field keeps its default.
    if (v.is_string())
        return std::string(
            detail::firstCodePoints(v.get_ref<const std::string&>(), kFilterTextLimit));
    if (v.is_number()) {
        double d = v.get<double>();
        if (std::isfinite(d)) return numberText(d);
    }
    return std::nullopt;
}

// The text is trimmed and may hold at most six characters: " 1780 " gives 1780, while "17a0" gives
// none because from_chars stops at the "a". Blank text means no bound.
std::optional<int> yearBound(std::string_view text) {
    auto t = detail::trim(text);
    if (t.empty() || t.size() > 6) return std::nullopt;
    int v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<double> priceBound(std::string_view text) {
    auto t = detail::trim(text);
    if (t.empty()) return std::nullopt;
    if (auto v = parseAmount(t)) return v;
    // Plain decimals with a point ("1500.75") that the amount grammar reads as groups.
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // "1500.75" reads back whole as 1500.75; text with anything left over gives no bound.
    if (ec == std::errc() && end == t.data() + t.size() && std::isfinite(v)) return v;
    return std::nullopt;
}

// Only finite JSON numbers count; a string such as "1500" gives none.
std::optional<double> numberOf(const Json& record, const char* field) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(field);
    if (it == record.end()) return std::nullopt;
    if (it->is_number()) {
        double v = it->get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool StockFilters::narrows() const {
    // The comparison state carries the same sort, so a changed sort alone returns false.
    StockFilters plain;
    plain.sort = sort;
    return *this != plain;
}

void StockFilters::clearDetailFilters() {
    maker.clear();
    yearMin.clear();
    yearMax.clear();
    priceMin.clear();
    priceMax.clear();
}

void StockFilters::reset() {
    std::string keep = sort;
    *this = StockFilters{};
    sort = std::move(keep);
}

bool isStatusFilter(std::string_view status) {
    return status == kAllStatusesFilter || status == kExternal || isSettableStatus(status);
}

bool isTypeFilter(std::string_view type) {
    return type == kAllTypesFilter || type == kAllBowsFilter || findType(type) != nullptr;
}

bool isSortKeyName(std::string_view name) {
    for (const auto& k : sortKeys())
        if (k.name == name) return true;
    return false;
}

StockFilters cleanStockState(const Json& state) {
    StockFilters out;
    if (!state.is_object()) return out;
    // A missing or non-string value gives none, and the field keeps its default.
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto it = state.find(name);
        if (it == state.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto s = text("activeStatus"); s && isStatusFilter(*s)) out.activeStatus = *s;
    // A stored "Bows" is not restored: views keep one concrete type or all of them.
    if (auto s = text("activeType"); s && *s != kAllBowsFilter && isTypeFilter(*s))
        out.activeType = *s;
    // An unknown sort name keeps the default "status".
    if (auto s = text("sort"); s && isSortKeyName(*s)) out.sort = *s;
    for (const auto& f : kTextFields) {
        auto it = state.find(f.name);
        if (it == state.end()) continue;
        if (auto v = textValue(*it)) out.*f.member = *v;
    }
    auto fav = state.find("favoritesOnly");
    // Only a boolean true turns it on; the string "true" leaves it off.
    out.favoritesOnly = fav != state.end() && fav->is_boolean() && fav->get<bool>();
    return out;
}

Json toJson(const StockFilters& f) {
    Json out = Json::object();
    out["activeStatus"] = f.activeStatus;
    out["activeType"] = f.activeType;
    out["sort"] = f.sort;
    for (const auto& tf : kTextFields) out[std::string(tf.name)] = f.*tf.member;
    out["favoritesOnly"] = f.favoritesOnly;
    return out;
}

Json changedFields(const StockFilters& f) {
    // Both sides come from toJson, so every key exists in the defaults; a state that differs only
    // in search "strad" gives {"search":"strad"}.
    Json all = toJson(f);
    Json defaults = toJson(StockFilters{});
    Json out = Json::object();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (defaults[it.key()] != it.value()) out[it.key()] = it.value();
    return out;
}

std::string lowerText(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // The root locale gives language-neutral case mapping.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::optional<double> filterPrice(const Json& record) {
    if (auto g = numberOf(record, "priceAmountGross")) return g;
    return numberOf(record, "priceAmount");
}

StockRow stockRow(const Json& record, const Translate& t) {
    StockRow r;
    r.id = textField(record, "id");
    r.status = textField(record, "status");
    r.type = textField(record, "type");
    r.makerLower = lowerText(textField(record, "maker"));
    r.searchText = searchText(record, t, true);
    if (record.is_object())
        if (auto it = record.find("year"); it != record.end()) r.year = filterYear(*it);
    r.price = filterPrice(record);
    return r;
}

StockFilter::StockFilter(const StockFilters& f, const std::set<std::string>* favorites)
    : favoritesOnly_(f.favoritesOnly), favorites_(favorites) {
    // "All" and "All Types" become empty, which means no condition.
    if (f.activeStatus != kAllStatusesFilter) status_ = f.activeStatus;
    if (f.activeType != kAllTypesFilter) type_ = f.activeType;
    words_ = searchWords(f.search);
    maker_ = lowerText(detail::trim(f.maker));
    yearMin_ = yearBound(f.yearMin);
    yearMax_ = yearBound(f.yearMax);
    priceMin_ = priceBound(f.priceMin);
    priceMax_ = priceBound(f.priceMax);
}

bool StockFilter::matches(const StockRow& r) const {
    // With favourites-only on and no set given, every row is excluded.
    if (favoritesOnly_ && (!favorites_ || !favorites_->contains(r.id))) return false;
    if (!status_.empty() && r.status != status_) return false;
    if (!type_.empty() && !matchesTypeFilter(r.type, type_)) return false;
    if (!words_.empty() && !matchesWords(r.searchText, words_)) return false;
    if (!maker_.empty() && r.makerLower.find(maker_) == std::string::npos) return false;
    // Once either year bound is set, rows without a year are excluded; with bounds 1700 and 1750,
    // year 1720 passes and 1760 fails.
    if (yearMin_ || yearMax_) {
        if (!r.year) return false;
        if (yearMin_ && *r.year < *yearMin_) return false;
        if (yearMax_ && *r.year > *yearMax_) return false;
    }
    if (priceMin_ || priceMax_) {
        // With a price bound set, a missing price or a price of 0 excludes the row.
        if (!r.price || *r.price == 0) return false;
        if (priceMin_ && *r.price < *priceMin_) return false;
        if (priceMax_ && *r.price > *priceMax_) return false;
    }
    return true;
}

std::vector<std::size_t> filterRows(std::span<const StockRow> rows, const StockFilters& filters,
                                    const std::set<std::string>& favorites) {
    // Built once per call; positions come out in ascending input order.
    StockFilter filter(filters, &favorites);
    std::vector<std::size_t> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (filter.matches(rows[i])) out.push_back(i);
    return out;
}

AddressOutcome applyAddress(StockFilters& filters, const AddressParams& params) {
    AddressOutcome out;
    bool statusGiven = params.status && isStatusFilter(*params.status);
    // A sort parameter is always marked for removal. A known sort that is not bow-only replaces
    // the sort, and it resets the other filters unless a valid status came along.
    if (params.sort) {
        out.dropSort = true;
        const SortKeyInfo* info = nullptr;
        for (const auto& k : sortKeys())
            if (k.name == *params.sort) info = &k;
        if (info && !info->bowListsOnly) {
            if (!statusGiven) {
                bool fav = false;  // the reset clears favourites too
                filters.reset();
                filters.favoritesOnly = fav;
            }
            filters.sort = std::string(info->name);
            out.changed = true;
        }
    }
    // A status is applied only when it is valid and differs from the current one.
    if (statusGiven && filters.activeStatus != *params.status) {
        filters.activeStatus = *params.status;
        out.changed = true;
    }
    if (params.open) {
        out.dropOpen = true;
        // Other open values are dropped from the address but open no dialog.
        if (*params.open == "new" || *params.open == "import") out.openDialog = *params.open;
    }
    return out;
}

StockFilters cleanWindowState(const Json& state) {
    StockFilters clean = cleanStockState(state);
    // cleanStockState turned "Bows" into the default type; a "Bows" the window kept itself is put
    // back here.
    auto type = state.is_object() ? state.find("activeType") : state.end();
    if (type != state.end() && type->is_string() && *type == kAllBowsFilter)
        clean.activeType = std::string(kAllBowsFilter);
    return clean;
}

std::string sessionFilters(const StockFilters& f) {
    Json j = Json::object();
    j["activeStatus"] = f.activeStatus;
    j["activeType"] = f.activeType;
    for (const auto& tf : kTextFields) j[std::string(tf.name)] = f.*tf.member;
    return j.dump();
}

void readSessionFilters(std::string_view text, StockFilters& f) {
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    // The stored copy is treated like any other outside state.
    Json merged = toJson(f);
    // The stored keys overlay the current state, minus sort and favoritesOnly; keys absent from
    // the text keep their current values, and the merged result is cleaned like outside state.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "sort" && it.key() != "favoritesOnly") merged[it.key()] = it.value();
    StockFilters clean = cleanWindowState(merged);
    clean.sort = f.sort;
    clean.favoritesOnly = f.favoritesOnly;
    f = std::move(clean);
}

std::span<const Choice> statusTabs() {
    return kStatusTabs;
}

std::span<const Choice> typeChoices() {
    return kTypeChoices;
}

std::vector<std::string_view> sortChoices(std::string_view typeFilter, std::string_view current) {
    // A bow filter is "Bows" or any bow type.
    bool bows = typeFilter == kAllBowsFilter || isBowType(typeFilter);
    std::vector<std::string_view> out;
    for (const auto& k : sortKeys())
        if (!k.bowListsOnly || bows || k.name == current) out.push_back(k.name);
    return out;
}

}  // namespace corvanta::web::inventory
