// Value entries of one instrument (purchase, appraisal and insurance values): reading stored
// rows, their order, the current insurance value, the checks of the "New value entry" form
// and the layout of the value chart. Plain logic, no HTML; any thread.
//
//   auto entries = normaliseValuations(rows);            // bad rows dropped, newest first
//   const Valuation* insured = currentInsurance(entries);
//   Json row;
//   auto errors = checkValuation({.kind = "insurance", .amount = "1.234,50",
//                                 .currency = "EUR", .valuedAt = "2026-03-01"}, today, row);
//   if (errors.empty()) valuations.create(row);
//   auto chart = valuationChart(entries);                // nullopt below two points
//
// Entries are never edited: a correction is a delete followed by a new entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::inventory {

inline constexpr std::size_t kValuationSourceMax = 200;
inline constexpr std::size_t kValuationNoteMax = 2000;

struct Valuation {
    std::string id;
    std::string kind;      // purchase, appraisal, insurance
    double amount = 0;     // > 0
    std::string currency;  // three upper-case letters
    std::string valuedAt;  // yyyy-MM-dd
    std::string source;
    std::string note;
    std::string createdAt;
};

// The kinds in the form's order.
const std::vector<std::string_view>& valuationKinds();

// Stored rows (camelCase) → entries: rows with `deletedAt`, an unknown kind, an amount that is
// not a positive finite number, a `valuedAt` whose first ten characters are no real date or
// a currency that is not three letters are dropped. Ordered by `valuedAt`, then `createdAt`,
// then id, each descending.
std::vector<Valuation> normaliseValuations(const Json& rows);

// The first insurance entry of the ordered entries, or nullptr.
const Valuation* currentInsurance(const std::vector<Valuation>& ordered);

struct ValuationInput {
    std::string kind;
    std::string amount;  // as typed
    std::string currency;
    std::string valuedAt;
    std::string source;
    std::string note;
};
struct ValuationFieldError {
    std::string field;  // kind, amount, currency, valuedAt, source, note
    std::string key;    // catalogue key of the message
};
// The field errors of the form; none: `row` is {kind, amount, currency, valuedAt, source,
// note} to create. `today` is the local day (yyyy-MM-dd); a date more than two years after it
// is refused. Blank source and note become null.
std::vector<ValuationFieldError> checkValuation(const ValuationInput& input, std::string_view today,
                                                Json& row);

// The last day a value entry may carry: the same day two years on (28 February for a
// 29 February), or "" when `today` is no date.
std::string latestValuationDay(std::string_view today);

// The value chart: a 320 × 88 box with margins of 8 left and right and 12 top and bottom.
struct ChartPoint {
    double x = 0;
    double y = 0;
    std::string kind;
};
struct ValuationChart {
    std::string currency;            // the newest entry's currency
    std::vector<ChartPoint> points;  // oldest first
    bool omitted = false;            // entries in other currencies were left out
    std::string path() const;        // the SVG polyline's points ("8,76 312,12")
};
// A coordinate as the chart writes it: one decimal, none when whole ("160.2", "8").
std::string chartNumber(double v);
// Only entries in the newest entry's currency are drawn, oldest to newest, x by date and y by
// amount, rounded to one decimal; a single date or amount centres that axis. nullopt when
// fewer than two points remain.
std::optional<ValuationChart> valuationChart(const std::vector<Valuation>& ordered);

}  // namespace corvanta::web::inventory
