/*
 * Gathers the dashboard's due dates from approvals, repair orders and reservations into one sorted
 * list, and supplies the texts and folding rules for showing it. dueItems filters each source's
 * open rows and turns a date into a DueItem through item(), which measures the date against today
 * and drops anything past kDueHorizonDays. Repair orders and reservations look up their piece in
 * the instrument rows. The list is sorted by group, then days, then kind, then key, so equal
 * inputs always give the same order.
 */
#include "dashboard/due_list.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "corvanta/time.h"

namespace corvanta::web::dashboard {
namespace {

std::string text(const Json& row, const char* field) {
    auto it = row.find(field);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A field counts as present when it exists and is neither null nor an empty string.
bool present(const Json& row, const char* field) {
    auto it = row.find(field);
    return it != row.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

int kindOrder(DueKind k) { return static_cast<int>(k); }

std::optional<DueItem> item(DueKind kind, const Json& row, const Json& dateValue,
                            std::string_view today) {
    auto day = calendarDay(dateValue);
    if (!day) return std::nullopt;
    auto days = daysBetween(today, *day);
    // Past dates of any age are kept, because only the forward horizon is cut.
    if (!days || *days > kDueHorizonDays) return std::nullopt;
    DueItem d;
    d.kind = kind;
    d.id = text(row, "id");
    d.date = *day;
    d.days = *days;
    // Negative days mean overdue, zero means today, and any positive number up to the horizon
    // means soon.
    d.group = *days < 0 ? DueGroup::Overdue : *days == 0 ? DueGroup::Today : DueGroup::Soon;
    return d;
}

// An approval is open when it is not deleted, has not come back and was not handed on.
bool openApproval(const Json& row) {
    if (present(row, "deletedAt") || present(row, "returnedAt")) return false;
    std::string status = text(row, "status");
    // Both the status and the returnedAt/deletedAt fields are checked, so either one closes the
    // approval.
    return status != "Returned" && status != "Transferred";
}

const Json* findInstrument(const std::vector<Json>* instruments, const std::string& id) {
    if (!instruments) return nullptr;
    // A linear scan that returns the first row whose id matches.
    for (const auto& i : *instruments)
        if (text(i, "id") == id) return &i;
    return nullptr;
}

}  // namespace

std::optional<std::string> calendarDay(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    // Only the first ten characters are kept, and only when isDay accepts them; trailing time
    // parts are ignored.
    if (s.size() < 10) return std::nullopt;
    std::string day = s.substr(0, 10);
    if (!isDay(day)) return std::nullopt;
    return day;
}

std::vector<DueItem> dueItems(const DueSources& s, std::string_view today) {
    std::vector<DueItem> out;
    // Each source needs both its rows and its flag in DueSources; when either is missing, that
    // source adds nothing.
    if (s.approvals && s.loans) {
        for (const auto& row : *s.approvals) {
            if (!row.is_object() || !openApproval(row)) continue;
            bool repair = text(row, "kind") == "repair";
            auto d = item(repair ? DueKind::Handover : DueKind::Loan, row,
                          row.value("returnDate", Json()), today);
            if (!d) continue;
            d->key = std::string(repair ? "handover:" : "loan:") + d->id;
            d->to = "/loan/" + d->id;
            d->what = text(row, "instrumentSummary");
            d->who = text(row, "contactName");
            // The contact's name wins over the client's name.
            if (d->who.empty()) d->who = text(row, "clientName");
            d->no = text(row, "approvalNo");
            out.push_back(std::move(*d));
        }
    }
    if (s.repairOrders && s.repairs) {
        for (const auto& row : *s.repairOrders) {
            if (!row.is_object() || present(row, "deletedAt")) continue;
            std::string status = text(row, "status");
            if (status == "ready" || status == "collected") continue;
            const Json* instrument = findInstrument(s.instruments, text(row, "instrumentId"));
            // Orders whose piece is not among the instrument rows are skipped.
            if (!instrument) continue;
            auto d = item(DueKind::RepairOrder, row, row.value("dueDate", Json()), today);
            if (!d) continue;
            d->key = "repairOrder:" + d->id;
            d->to = "/instrument/" + text(*instrument, "id") + "#repairs";
            d->what = text(row, "instrumentSummary");
            // Without a summary, the maker and name give `maker "name"`; a name alone gives
            // `"name"`.
            if (d->what.empty()) {
                d->what = text(*instrument, "maker");
                std::string name = text(*instrument, "instrumentName");
                if (!name.empty())
                    d->what += (d->what.empty() ? "\"" : " \"") + name + "\"";
            }
            d->who = text(row, "contactName");
            d->no = text(*instrument, "stockNo");
            out.push_back(std::move(*d));
        }
    }
    if (s.reservations && s.reservationsOn) {
        for (const auto& row : *s.reservations) {
            if (!row.is_object() || present(row, "deletedAt")) continue;
            std::string status = text(row, "status");
            // An empty status is treated as Active.
            if (!status.empty() && status != "Active") continue;
            auto d = item(DueKind::Reservation, row, row.value("expiresOn", Json()), today);
            if (!d) continue;
            d->key = "reservation:" + d->id;
            std::string instrumentId = text(row, "instrumentId");
            const Json* instrument = findInstrument(s.instruments, instrumentId);
            // Without a known piece, the link goes to the reservations list and no stock number is
            // shown.
            d->to = instrument ? "/instrument/" + instrumentId : "/reservations";
            d->what = text(row, "instrumentSummary");
            d->who = text(row, "contactName");
            if (instrument) d->no = text(*instrument, "stockNo");
            out.push_back(std::move(*d));
        }
    }
    std::sort(out.begin(), out.end(), [](const DueItem& a, const DueItem& b) {
        if (a.group != b.group) return a.group < b.group;
        if (a.days != b.days) return a.days < b.days;
        if (a.kind != b.kind) return kindOrder(a.kind) < kindOrder(b.kind);
        return a.key < b.key;
    });
    return out;
}

// A list only one longer than kDueShown is shown whole, so folding never hides a single item.
bool dueListFolds(std::size_t count) { return count > kDueShown + 1; }

std::vector<DueItem> visibleDueItems(const std::vector<DueItem>& items, bool showAll) {
    if (showAll || !dueListFolds(items.size())) return items;
    return {items.begin(), items.begin() + kDueShown};
}

DaysLabel dueDaysLabel(long days) {
    if (days == 0) return {"ui_due_today", 0};
    if (days == 1) return {"ui_due_tomorrow", 1};
    if (days > 0) return {"ui_days_left", days};
    long overdue = -days;
    // Two weeks or more overdue is shown in rounded weeks: 20 days gives lround(20 / 7.0) = 3,
    // while 10 days stays 10 days.
    if (overdue >= 14) return {"ui_due_overdue_weeks", std::lround(overdue / 7.0)};
    return {"ui_due_overdue_days", overdue};
}

std::string_view dueKindLabelKey(DueKind kind) {
    switch (kind) {
        case DueKind::Loan: return "today_kind_loan";
        case DueKind::Handover: return "today_kind_handover";
        case DueKind::RepairOrder: return "today_kind_order";
        case DueKind::Reservation: return "today_kind_reservation";
    }
    return "today_kind_loan";
}

std::string_view dueGroupName(DueGroup group) {
    switch (group) {
        case DueGroup::Overdue: return "overdue";
        case DueGroup::Today: return "today";
        case DueGroup::Soon: return "soon";
    }
    return "soon";
}

}  // namespace corvanta::web::dashboard
