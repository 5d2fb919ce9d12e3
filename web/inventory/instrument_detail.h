// The instrument page's sections below the record: "Provenance & History", the value entries
// with their chart and the currency rates, the provenance file, the event timeline, the
// workshop record and "Mark as sold". The sections render as one fragment
// (`#instr-sections`, refreshed by GET /_app/instrument/sections?id=…, also when the body
// hears `corvo-instrument-sections`); their forms post to /_app/instrument/… and answer the
// fragment again, with field errors in place. Writes that change the instrument record itself
// (workshop record, sale, history and hidden timeline items) reload the page so that the edit
// form's base stays the stored record. The logic lives in valuations, provenance, timeline,
// history_text and data/fx_rates; handlers run on the request's thread.
#pragma once

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web {
class Pages;
struct PageContext;
}  // namespace corvanta::web

namespace corvanta::web::inventory {

// The sections' view for `record` (the stored instrument, camelCase).
Json detailSectionsView(PageContext& c, const Json& record);

// The value of the `open` query parameter the page acts on once ("edit", "reserve",
// "passport", "qr"), or "" for one it ignores or a caller who may not use it.
std::string openParameter(PageContext& c, const Json& record);

void installInstrumentDetail(Pages& pages);

}  // namespace corvanta::web::inventory
