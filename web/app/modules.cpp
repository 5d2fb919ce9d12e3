// The areas of the interface register their pages here, one line each:
//   <area>::installPages(pages, settings);   declared in "<area>/pages.h"
#include "app/pages.h"
#include "auth/pages.h"
#include "consignments/pages.h"
#include "contacts/pages.h"
#include "dashboard/pages.h"
#include "documents/pages.h"
#include "exports/pages.h"
#include "inventory/pages.h"
#include "sales/pages.h"
#include "signing/pages.h"
#include "vault/pages.h"

namespace corvanta::web {

void installModules(Pages& pages, const AppSettings& settings) {
    auth::installPages(pages, settings);
    inventory::installPages(pages, settings);
    dashboard::installPages(pages, settings);
    exports::installPages(pages, settings);
    contacts::installPages(pages, settings);
    documents::installPages(pages, settings);
    consignments::installPages(pages, settings);
    signing::installPages(pages, settings);
    sales::installPages(pages, settings);
    vault::installPages(pages, settings);
}

}  // namespace corvanta::web
