// What is due back or runs out soon: loan returns, repair hand-overs, workshop orders and
// reservations within the next seven days, and everything overdue. Plain logic on rows in the
// entity client's camelCase form; the dashboard reads the sources and renders the result.
//
//   DueSources s;
//   s.approvals = rows;        // open or not: closed ones are skipped here
//   s.reservations = ...;      // a source that does not exist yet stays nullopt
//   auto items = dueItems(s, "2026-12-15");
//   auto shown = visibleDueItems(items, /*showAll=*/false);
//
// Days are calendar days: a value starting "yyyy-MM-dd" is that day, an impossible date is
// left out, and days count whole days between the two days (never hours). Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::dashboard {

enum class DueKind { Loan, Handover, RepairOrder, Reservation };
enum class DueGroup { Overdue, Today, Soon };

struct DueItem {
    std::string key;   // kind and record id, unique in the list
    DueKind kind = DueKind::Loan;
    std::string id;
    std::string to;    // where the item opens
    std::string what;  // instrument summary
    std::string who;   // contact ("" when unknown or sealed)
    std::string no;    // loan number or stock number
    std::string date;  // yyyy-MM-dd
    long days = 0;     // from today; negative when overdue
    DueGroup group = DueGroup::Soon;
};

// Rows of each source; nullopt when the source's table does not exist (its items are simply
// absent). `instruments` lets workshop orders name their instrument.
struct DueSources {
    std::optional<std::vector<Json>> approvals;
    std::optional<std::vector<Json>> repairOrders;
    std::optional<std::vector<Json>> reservations;
    const std::vector<Json>* instruments = nullptr;
    bool loans = true;  // the tile's switches
    bool repairs = true;
    bool reservationsOn = true;
};

inline constexpr long kDueHorizonDays = 7;

// The calendar day a stored value names: "yyyy-MM-dd…" → that day when it exists.
std::optional<std::string> calendarDay(const Json& value);

// Everything due within the horizon, in the list's order: overdue, today, soon; then days
// ascending; then loan, hand-over, workshop order, reservation; then key.
std::vector<DueItem> dueItems(const DueSources& sources, std::string_view today);

// The tile shows five items unless the list has at most six, or the user asked for all.
inline constexpr std::size_t kDueShown = 5;
bool dueListFolds(std::size_t count);
std::vector<DueItem> visibleDueItems(const std::vector<DueItem>& items, bool showAll);

// The catalogue key and number of the days label: "ui_due_today", "ui_due_tomorrow",
// "ui_days_left" (n days), "ui_due_overdue_days" (n), or from 14 days overdue
// "ui_due_overdue_weeks" with the weeks rounded to the nearest whole number.
struct DaysLabel {
    std::string key;
    long n = 0;
};
DaysLabel dueDaysLabel(long days);

std::string_view dueKindLabelKey(DueKind kind);
std::string_view dueGroupName(DueGroup group);

}  // namespace corvanta::web::dashboard
