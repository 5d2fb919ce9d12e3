// The inventory area's pages: the instrument record's pages and the stock page, registered with
// one call from app/modules.cpp, as every area does:
//
//   web::inventory::installPages(pages, settings);
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::inventory {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::inventory
