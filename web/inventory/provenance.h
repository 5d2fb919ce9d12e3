// The provenance file of one instrument: owners, appraisals, restorations, exhibitions and
// publications. The checks of the entry form, the display order, dates as the interface
// language writes them, and the public projection the public instrument page shows. Plain
// logic, no HTML; any thread.
//
//   Json row;
//   auto errors = checkProvenance({.kind = "owner", .year = "1890", .month = "2",
//                                  .title = "Bought by the Hill family"}, row);
//   // row["eventDate"] == "1890-02"
//   auto shown = orderProvenance(rows);           // newest event first
//   provenanceDateText("1890-02", "de");         // "Februar 1890"
//   Json outside = publicProvenance(rows);        // never owners, never documents
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::inventory {

// owner, appraisal, restoration, exhibition, publication: the kind order.
const std::vector<std::string_view>& provenanceKinds();
bool isProvenanceKind(std::string_view kind);

struct ProvenanceInput {
    std::string kind;
    std::string year;
    std::string month;  // optional, one or two digits
    std::string day;    // optional, only with a month
    std::string title;
    std::string party;
    std::string note;
    std::string document;  // a reference to one of the instrument's attachments, or ""
    bool isPublic = false;
};
struct ProvenanceFieldError {
    std::string field;  // kind, year, title
    std::string key;    // catalogue key of the message
};
// The field errors of the form; none: `row` is {kind, eventDate, title, party, note,
// documentUrl, isPublic}. Blank party, note and document are null; owners are never public.
std::vector<ProvenanceFieldError> checkProvenance(const ProvenanceInput& input, Json& row);

// "1890", "1890-02" or "1890-02-14" when the text is such a date with a real month and day
// (year 0000 is no date), else nullopt.
struct EventDate {
    int year = 0;
    int month = 0;  // 0 when absent
    int day = 0;    // 0 when absent
};
std::optional<EventDate> parseEventDate(std::string_view text);

// Display order: by date descending (missing month and day count as January and 1), then
// the date text descending, then creation time descending. Rows are camelCase records.
std::vector<Json> orderProvenance(const Json& rows);

// The year alone, month name and year, or day, month name and year in `lang`; text that is
// no event date is returned as it is.
std::string provenanceDateText(std::string_view eventDate, std::string_view lang);

// What the public page may show: entries marked public (or unmarked), not owners, with a
// valid date and a title; only kind, date, title, party and note, in display order.
Json publicProvenance(const Json& rows);

}  // namespace corvanta::web::inventory
