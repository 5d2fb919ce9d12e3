/*
 * Registers the consignments area's list, new, agreement and preview pages with their actions; the
 * settings are not read.
 */
#include "consignments/pages.h"

#include "consignments/page_support.h"

namespace corvanta::web::consignments {

void installPages(Pages& pages, const AppSettings&) {
    installListPage(pages);
    installNewPage(pages);
    installAgreementPage(pages);
    installPreviewPage(pages);
}

}  // namespace corvanta::web::consignments
