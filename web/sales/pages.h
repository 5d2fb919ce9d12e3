// The sales area's pages: the sales list (/sales), the sales-contract sheet (/sales/new) and
// the sale with its invoice (/sale/:id), with their actions and PDF downloads, registered with
// one call from app/modules.cpp:
//
//   web::sales::installPages(pages, settings);
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::sales {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::sales
