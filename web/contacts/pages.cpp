/*
 * Registers the contacts area's list, contact and mail pages with the app's pages.
 */
#include "contacts/pages.h"

#include <nlohmann/json.hpp>

#include "contacts/pages_internal.h"

namespace corvanta::web::contacts {

void installPages(Pages& pages, const AppSettings&) {
    installListPage(pages);
    installContactPage(pages);
    installMailPages(pages);
}

}  // namespace corvanta::web::contacts
