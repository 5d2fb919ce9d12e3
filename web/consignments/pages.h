// The consignments area's pages: the list (/consign), the new agreement (/new-consignment)
// and the agreement page (/consignment/:id) with in-person signing, extension, ending, return
// to the owner and the contract document, registered with one call from app/modules.cpp:
//
//   web::consignments::installPages(pages, settings);
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::consignments {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::consignments
