// The stock page (/stock, page id "inventory") and its /_app/stock/… actions.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::inventory {
class StockSnapshot;
struct StockFilters;
}  // namespace corvanta::web::inventory

namespace corvanta::web {
class Pages;
struct PageContext;
}

namespace corvanta::web::inventory {

void installStockPage(Pages& pages);

// The signed-in member's workspace stock from the shared per-workspace cache (loaded when
// missing or out of date, and followed through the change feed from then on). Other pages
// that show figures of the whole stock read it here instead of reading the table again.
Result<std::shared_ptr<const StockSnapshot>> workspaceStock(PageContext& c);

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
