// The signing area's pages: the short link's entry (/s/:kind/:token), the public consignment
// signing page (/public/sign-consignment/:id) and the dealer's action that sends a document
// for signing (POST /_app/signing/send with kind and id), registered with one call from
// app/modules.cpp:
//
//   web::signing::installPages(pages, settings);
//
// Handlers run on the transport's worker threads; the links a visitor opened live in the
// visitor's session.
#pragma once

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::signing {

void installPages(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web::signing
