// The export area: the data export dialog, the stock and contacts spreadsheets and the
// workspace archive, registered with one call from app/modules.cpp:
//
//   web::exports::installPages(pages, settings);
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::exports {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::exports
