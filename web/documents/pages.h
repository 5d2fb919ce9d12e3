// The documents area's pages: the contract wording editor (/settings/contracts) and the
// invoice settings (/settings/invoices), both for admins only,
// registered with one call from app/modules.cpp, as every area does:
//
//   web::documents::installPages(pages, settings);
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::documents {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::documents
