// What the stock benchmarks share: the results area rendered as the stock page renders it,
// and the filter changes a warm benchmark cycles through (status, type and sort, text, price
// range and sort, year and sort). Header-only; one thread (a benchmark's).
//
//   std::string html = bench::renderStockResults(*snap, bench::stockFilterChanges()[2]);
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/templates.h"
#include "corvanta/embedded.h"
#include "inventory/stock_cache.h"
#include "inventory/stock_filters.h"
#include "inventory/stock_page.h"

const corvanta::embedded::Bundle& corvantaWebTemplates();

namespace corvanta::bench {

inline std::string renderStockResults(const web::inventory::StockSnapshot& snap,
                                      const web::inventory::StockFilters& f) {
    static embedded::Store store(corvantaWebTemplates());
    static web::Templates templates([](std::string_view p) { return store.read(p); });
    web::inventory::StockViewer viewer;
    auto view = web::inventory::stockResultsView(snap, f, viewer, Json::array(), 0);
    auto html = templates.render("inventory/stock_results", view);
    if (!html) throw std::runtime_error(html.error().message);
    return *html;
}

inline std::vector<web::inventory::StockFilters> stockFilterChanges() {
    std::vector<web::inventory::StockFilters> changes(5);
    changes[0].activeStatus = "Workshop";
    changes[1].activeType = "Bows";
    changes[1].sort = "price_desc";
    changes[2].search = "amati cremona";
    changes[3].priceMin = "50000";
    changes[3].priceMax = "150000";
    changes[3].sort = "maker_asc";
    changes[4].yearMin = "1700";
    changes[4].sort = "year_desc";
    return changes;
}

}  // namespace corvanta::bench
