// The sign-in area's pages: the sign-in page, its actions and the provider the route table
// reads, registered with one call from app/modules.cpp.
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::auth {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::auth
