// The contacts area's pages: the list (/contacts) and the contact page (/contacts/:id) with
// their dialogs and the e-mail composers, registered with one call from app/modules.cpp:
//
//   web::contacts::installPages(pages, settings);
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::contacts {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::contacts
