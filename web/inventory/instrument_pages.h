// The instrument record's pages: the "New Instrument" dialog, the instrument page with its edit
// form, and deleting with Undo. Other pages open the dialog with
//
//   <button class="button button-primary" hx-get="/_app/instrument/new" hx-target="body"
//           hx-swap="beforeend">…</button>
//
// (the dialog opens itself and is removed when closed).
#pragma once

namespace corvanta::web {
class Pages;
}  // namespace corvanta::web

namespace corvanta::web::inventory {

void installInstrumentPages(Pages& pages);

}  // namespace corvanta::web::inventory
