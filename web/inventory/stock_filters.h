// The stock list's filter state and its rules, without HTML.
//
//   StockFilters                    the page's filter state (defaults: status "All", type
//                                   "All Types", sort "status", texts empty, favourites off)
//   cleanStockState(json)           a stored or received state made safe (saved views):
//                                   unknown status/type/sort → default, "Bows" → "All Types",
//                                   texts cut to 120 characters, numbers turned into text
//   cleanWindowState(json)          the same for the window's own copies, keeping "Bows"
//   toJson / changedFields          the whole state / only the fields that differ from defaults
//   StockRow / stockRow(record, t)  the filter keys of one instrument, computed once
//   StockFilter(filters, favs)      the compiled conditions; matches(row) applies rules 1–7
//   filterRows(rows, filters, favs) positions of matching rows in input order
//   applyAddress(filters, params)   the `status`, `sort` and `open` address parameters
//   sessionFilters / readSessionFilters
//                                   the per-window copy (favourites-only is never kept)
//   statusTabs() / typeChoices()    the tabs and type choices in order, with label keys
//   sortChoices(type, current)      sort keys offered for a type filter
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "inventory/instrument.h"

namespace corvanta::web::inventory {

inline constexpr std::string_view kAllStatusesFilter = "All";
inline constexpr std::string_view kAllTypesFilter = "All Types";
inline constexpr std::string_view kDefaultStockSort = "status";
inline constexpr std::size_t kFilterTextLimit = 120;

struct StockFilters {
    std::string activeStatus{kAllStatusesFilter};
    std::string activeType{kAllTypesFilter};
    std::string sort{kDefaultStockSort};
    std::string search;
    std::string maker;
    std::string yearMin;
    std::string yearMax;
    std::string priceMin;
    std::string priceMax;
    bool favoritesOnly = false;

    bool operator==(const StockFilters&) const = default;
    // Every field at its default (the sort included).
    bool isDefault() const { return *this == StockFilters{}; }
    // Any condition narrowing the list (the sort does not count).
    bool narrows() const;
    // Empties maker, years and prices ("Clear filters").
    void clearDetailFilters();
    // Back to the defaults but for the sort (the full reset).
    void reset();
};

// Is `status` a value the status filter accepts ("All", the seven settable ones, "External")?
bool isStatusFilter(std::string_view status);
// Is `type` a value the type filter accepts ("All Types", "Bows", the nine types)?
bool isTypeFilter(std::string_view type);
bool isSortKeyName(std::string_view name);

StockFilters cleanStockState(const Json& state);
// The same for a state this window kept itself: "Bows" stays, since it is a per-window choice.
StockFilters cleanWindowState(const Json& state);
Json toJson(const StockFilters& filters);
// Only the fields that differ from the defaults ({} for the defaults).
Json changedFields(const StockFilters& filters);

// Filter keys of one instrument.
struct StockRow {
    std::string id;
    std::string status;
    std::string type;
    std::string makerLower;       // lower-cased maker
    std::string searchText;       // folded search text with owner
    std::optional<int> year;      // first four-digit run of the year
    std::optional<double> price;  // gross, else net
};

StockRow stockRow(const Json& record, const Translate& t);
// Gross price if a number, else net; none when neither is a number.
std::optional<double> filterPrice(const Json& record);
// Lower-cased text (full Unicode case mapping).
std::string lowerText(std::string_view text);

class StockFilter {
  public:
    StockFilter(const StockFilters& filters, const std::set<std::string>* favorites);
    bool matches(const StockRow& row) const;

  private:
    bool favoritesOnly_;
    const std::set<std::string>* favorites_;
    std::string status_;  // empty: any
    std::string type_;    // empty: any; "Bows": every bow type
    std::vector<std::string> words_;
    std::string maker_;
    std::optional<int> yearMin_, yearMax_;
    std::optional<double> priceMin_, priceMax_;
};

std::vector<std::size_t> filterRows(std::span<const StockRow> rows, const StockFilters& filters,
                                    const std::set<std::string>& favorites);

// Address parameters of /stock.
struct AddressParams {
    std::optional<std::string> status;
    std::optional<std::string> sort;
    std::optional<std::string> open;
};
struct AddressOutcome {
    bool changed = false;    // the filters were changed
    bool dropSort = false;   // remove `sort` from the address
    bool dropOpen = false;   // remove `open` from the address
    std::string openDialog;  // "new" or "import" when asked
};
AddressOutcome applyAddress(StockFilters& filters, const AddressParams& params);

// The per-window copy: status, type, search, maker, years and prices as JSON text.
std::string sessionFilters(const StockFilters& filters);
// Unreadable text counts as empty; the sort and favourites are left as they are.
void readSessionFilters(std::string_view text, StockFilters& filters);

struct Choice {
    std::string_view value;
    std::string_view labelKey;
};
std::span<const Choice> statusTabs();
std::span<const Choice> typeChoices();
// Sort key names offered: the weight keys only for a bow filter, or when one is current.
std::vector<std::string_view> sortChoices(std::string_view typeFilter, std::string_view current);

}  // namespace corvanta::web::inventory
