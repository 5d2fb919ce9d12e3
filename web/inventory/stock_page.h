// The stock page (/stock, page id "inventory") and its /_app/stock/… actions.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "corvanta/json.h"

namespace corvanta::web::inventory {
class StockSnapshot;
struct StockFilters;
}  // namespace corvanta::web::inventory

namespace corvanta::web {
class Pages;
}

namespace corvanta::web::inventory {

void installStockPage(Pages& pages);

// Who looks at the list: what their rows show.
struct StockViewer {
    bool staff = false;               // admins and staff see "Edit"
    std::set<std::string> favorites;  // their favourite instrument ids
    std::set<std::string> own;        // ids this window wrote lately (not highlighted)
};

// The view model of the results area (counts, saved views, one page of rows from `offset`)
// for the template "inventory/stock_results". Texts are in the current request's language.
Json stockResultsView(const corvanta::web::inventory::StockSnapshot& snapshot,
                      const corvanta::web::inventory::StockFilters& filters,
                      const StockViewer& viewer, const Json& savedViewList, std::size_t offset);

}  // namespace corvanta::web::inventory
