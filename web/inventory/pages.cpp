/*
 * Registers the inventory area's pages: the instrument record's pages first, then the stock page.
 */
#include "inventory/pages.h"

#include "inventory/instrument_pages.h"
#include "inventory/stock_page.h"

namespace corvanta::web::inventory {

void installPages(Pages& pages, const AppSettings&) {
    installInstrumentPages(pages);
    installStockPage(pages);
}

}  // namespace corvanta::web::inventory
