// Bulk status changes on the stock list, without I/O.
//
//   planBulkStatus(records, status)   what changes: each selected id with its old status
//   undoTargets(plan, current)        the instruments Undo may restore: those whose current
//                                     status still equals the status that was set and differs
//                                     from the old one (someone else's later change wins)
//   planShowroom(records)             which selected instruments go to the showroom and how
//                                     many of each status were skipped
//   skippedSummary(plan, t)           "On Loan ×2 · Sold ×1"
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corvanta/json.h"
#include "inventory/instrument.h"

namespace corvanta::web::inventory {

struct StatusChange {
    std::string id;
    std::string oldStatus;
};

struct BulkStatusPlan {
    std::string status;  // the status set
    std::vector<StatusChange> changes;
};

BulkStatusPlan planBulkStatus(const std::vector<Json>& selected, std::string_view status);

// `current` holds the instruments as re-read now (any order; missing ones are skipped).
std::vector<StatusChange> undoTargets(const BulkStatusPlan& plan, const std::vector<Json>& current);

struct ShowroomPlan {
    std::vector<std::string> ids;                      // to be set to Showroom
    std::vector<std::pair<std::string, int>> skipped;  // status → count, in rule order
};

ShowroomPlan planShowroom(const std::vector<Json>& selected);
std::string skippedSummary(const ShowroomPlan& plan, const Translate& t);

}  // namespace corvanta::web::inventory
