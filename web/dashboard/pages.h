// The dashboard area: the dealer's start page (/ and /dashboard) with its tiles, registered
// with one call from app/modules.cpp:
//
//   web::dashboard::installPages(pages, settings);
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::dashboard {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::dashboard
