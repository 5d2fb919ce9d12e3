/*
 * Plans bulk status changes and showroom moves for a selection of stock records. planBulkStatus
 * records each record's old status so that undoTargets can later revert only records still
 * carrying the new status. planShowroom sorts the selection into ids to move and counts of skipped
 * statuses, which skippedSummary turns into one line of text.
 */
#include "inventory/stock_bulk.h"

#include <map>
#include <nlohmann/json.hpp>

namespace corvanta::web::inventory {
namespace {

// Statuses that never go to the showroom in bulk, in the order the summary lists them.
constexpr std::string_view kShowroomSkips[] = {kShowroom,        kOnApproval, kSold,
                                               kReturnedToOwner, kExternal,   kInPreparation};

}  // namespace

BulkStatusPlan planBulkStatus(const std::vector<Json>& selected, std::string_view status) {
    BulkStatusPlan plan;
    plan.status = std::string(status);
    for (const auto& r : selected) {
        std::string id = textField(r, "id");
        // Records without an id are left out of the plan.
        if (id.empty()) continue;
        plan.changes.push_back({id, textField(r, "status")});
    }
    return plan;
}

std::vector<StatusChange> undoTargets(const BulkStatusPlan& plan,
                                      const std::vector<Json>& current) {
    std::map<std::string, std::string> now;
    // With duplicate ids in `current`, the last row's status wins.
    for (const auto& r : current) now[textField(r, "id")] = textField(r, "status");
    std::vector<StatusChange> out;
    for (const auto& c : plan.changes) {
        auto it = now.find(c.id);
        if (it == now.end()) continue;
        // Example: a plan to "sold" whose record was "showroom" is reverted while still "sold",
        // but not after being set to something else or when it was already "sold" before.
        if (it->second == plan.status && it->second != c.oldStatus) out.push_back(c);
    }
    return out;
}

ShowroomPlan planShowroom(const std::vector<Json>& selected) {
    ShowroomPlan plan;
    std::map<std::string_view, int> counts;
    for (const auto& r : selected) {
        std::string status = textField(r, "status");
        bool skip = false;
        for (auto s : kShowroomSkips)
            if (status == s) {
                ++counts[s];
                skip = true;
            }
        // Records with a skipped status are never moved, even with an id; records without an id
        // are dropped without being counted.
        if (!skip) {
            std::string id = textField(r, "id");
            if (!id.empty()) plan.ids.push_back(id);
        }
    }
    // Skipped statuses are listed in kShowroomSkips order, not the map's order.
    for (auto s : kShowroomSkips)
        if (auto it = counts.find(s); it != counts.end())
            plan.skipped.emplace_back(std::string(s), it->second);
    return plan;
}

std::string skippedSummary(const ShowroomPlan& plan, const Translate& t) {
    std::string out;
    for (const auto& [status, n] : plan.skipped) {
        if (!out.empty()) out += " · ";
        // Each part reads "label ×n"; parts are joined with " · ".
        out += statusLabel(status, t) + " ×" + std::to_string(n);
    }
    return out;
}

}  // namespace corvanta::web::inventory
