// The event timeline of one instrument, computed (never stored) from its loans, its last
// workshop visit, its history entries, its provenance file and its creation. Plain logic; any
// thread.
//
//   auto items = buildTimeline(instrument, loans, provenance, t);  // hidden ones left out
//   auto owners = filterTimeline(items, "owner");  // owners and history entries
//
// Keys: "loan-created:<id>", "loan-signed:<id>", "loan-returned:<id>", "repair:<date>",
// "provenance:<index in history>", "prov:<provenance id>" and "origin". Items whose key is in
// the instrument's `hiddenTimelineEvents` are left out; the rest are newest first. The origin
// cannot be removed; a provenance item is removed by deleting the entry, a history item by
// taking it out of `history`, any other (derived) item by hiding its key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "inventory/instrument.h"

namespace corvanta::web::inventory {

enum class TimelineRemoval { None, Provenance, History, Hide };

struct TimelineItem {
    std::string key;
    std::string when;   // ISO-8601 time or yyyy-MM-dd, as stored
    std::string group;  // loan, repair, history, origin, or the provenance kind
    std::string title;
    std::string meta;
    std::string link;     // "/loan/<id>" or ""
    std::string eyebrow;  // the provenance kind's label
    bool isPublic = false;
    TimelineRemoval removal = TimelineRemoval::None;
    std::string eventDate;  // a provenance entry's date as stored ("1890-02"), else ""
};

// `loans` (camelCase approvals listing the instrument) and `provenance` may be empty arrays.
std::vector<TimelineItem> buildTimeline(const Json& instrument, const Json& loans,
                                        const Json& provenance, const Translate& t);

// "" or "all": every item; "owner": owners and history entries; another kind: that kind.
std::vector<TimelineItem> filterTimeline(const std::vector<TimelineItem>& items,
                                         std::string_view kind);

// The instrument's `hiddenTimelineEvents` with `key` added (once) or removed.
Json hiddenWith(const Json& instrument, std::string_view key, bool hidden);

}  // namespace corvanta::web::inventory
