// The areas of the interface register their pages here, one line each, e.g.
//   inventory::installPages(pages, settings);
#include "inventory/instrument_pages.h"
#include "inventory/stock_page.h"
#include "pages.h"
#include "provider.h"

namespace corvanta::web {

void installModules(Pages& pages, const AppSettings& settings) {
    auth::installPages(pages, settings);
    instruments::installPages(pages, settings);
    inventory::installStockPage(pages);
}

}  // namespace corvanta::web
