/*
 * Validates and orders an instrument's value entries and lays them out as chart points.
 * normaliseValuations filters stored rows into Valuation records sorted newest first.
 * currentInsurance and valuationChart both depend on that order: the first takes the newest
 * insurance entry, the second the newest entry's currency. checkValuation checks typed form input
 * on its own and writes the row to store only when every field passes.
 */
#include "inventory/valuations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "corvanta/time.h"
#include "inventory/amount.h"
#include "inventory/instrument.h"
#include "inventory/instrument_defaults.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

constexpr double kWidth = 320, kHeight = 88, kMarginX = 8, kMarginY = 12;
// Exclusive upper bound for a typed amount in checkValuation.
constexpr double kAmountLimit = 1e12;

bool isKind(std::string_view kind) {
    const auto& kinds = valuationKinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

long long dayNumber(std::string_view day) {
    auto num = [&](std::size_t at, std::size_t n) {
        // Reads fixed yyyy-MM-dd positions; std::stoll throws on a non-numeric field.
        return std::stoll(std::string(day.substr(at, n)));
    };
    return daysFromCivil(num(0, 4), static_cast<unsigned>(num(5, 2)),
                         static_cast<unsigned>(num(8, 2)));
}

double oneDecimal(double v) {
    return std::round(v * 10) / 10;
}

// Position of `v` between lo and hi on [from, to]; the middle when lo == hi.
double scale(double v, double lo, double hi, double from, double to) {
    // A single date or amount would divide by zero, so that axis is centred: x 160, y 44.
    if (hi == lo) return (from + to) / 2;
    return from + (v - lo) / (hi - lo) * (to - from);
}

}  // namespace

std::string chartNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    // snprintf rounds to one place and a trailing ".0" is cut, so 312.0 gives "312" and 75.96
    // gives "76".
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

const std::vector<std::string_view>& valuationKinds() {
    static const std::vector<std::string_view> kinds = {"purchase", "appraisal", "insurance"};
    return kinds;
}

std::vector<Valuation> normaliseValuations(const Json& rows) {
    std::vector<Valuation> out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        if (auto d = row.find("deletedAt"); d != row.end() && !d->is_null()) continue;
        Valuation v;
        v.kind = textField(row, "kind");
        if (!isKind(v.kind)) continue;
        auto amount = row.find("amount");
        if (amount == row.end() || !amount->is_number()) continue;
        v.amount = amount->get<double>();
        if (!std::isfinite(v.amount) || v.amount <= 0) continue;
        // Only the date part is kept, so "2026-03-01T09:30:00Z" becomes "2026-03-01".
        v.valuedAt = textField(row, "valuedAt").substr(0, 10);
        if (!isDay(v.valuedAt)) continue;
        v.currency = textField(row, "currency");
        if (v.currency.size() != 3 ||
            !std::all_of(v.currency.begin(), v.currency.end(),
                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            continue;
        // After the letter check, "eur" is stored as "EUR".
        std::transform(v.currency.begin(), v.currency.end(), v.currency.begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
        v.id = textField(row, "id");
        v.source = textField(row, "source");
        v.note = textField(row, "note");
        v.createdAt = textField(row, "createdAt");
        out.push_back(std::move(v));
    }
    // createdAt compares as text: the backend writes one ISO-8601 form.
    std::stable_sort(out.begin(), out.end(), [](const Valuation& a, const Valuation& b) {
        // yyyy-MM-dd compares chronologically as text, so '>' puts the newest day first.
        if (a.valuedAt != b.valuedAt) return a.valuedAt > b.valuedAt;
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.id > b.id;
    });
    return out;
}

const Valuation* currentInsurance(const std::vector<Valuation>& ordered) {
    // The first match is the newest because of normaliseValuations' order; the pointer is valid
    // only while `ordered` is unchanged.
    for (const auto& v : ordered)
        if (v.kind == "insurance") return &v;
    return nullptr;
}

std::string latestValuationDay(std::string_view today) {
    if (!isDay(today)) return {};
    int year = std::stoi(std::string(today.substr(0, 4))) + 2;
    std::string rest(today.substr(4));
    std::string later = std::to_string(year) + rest;
    // Two years on from 29 February is no real day, e.g. "2024-02-29" gives "2026-02-29", which
    // falls back to "2026-02-28".
    if (!isDay(later)) later = std::to_string(year) + "-02-28";
    return later;
}

std::vector<ValuationFieldError> checkValuation(const ValuationInput& in, std::string_view today,
                                                Json& row) {
    std::vector<ValuationFieldError> errors;
    // Every failing field is recorded, not just the first, so all errors are returned together.
    auto fail = [&](std::string field, std::string key) {
        errors.push_back({std::move(field), std::move(key)});
    };
    if (!isKind(in.kind)) fail("kind", "valuation_err_kind");
    auto amount = parseAmount(in.amount);
    if (!amount || *amount <= 0 || *amount >= kAmountLimit) fail("amount", "valuation_err_amount");
    if (!isCurrency(in.currency)) fail("currency", "valuation_err_currency");
    std::string day = std::string(detail::trim(in.valuedAt));
    std::string latest = latestValuationDay(today);
    // Days compare as text; when `today` is no day, latest is empty and only the format is
    // checked.
    if (!isDay(day) || (!latest.empty() && day > latest)) fail("valuedAt", "valuation_err_date");
    std::string source(detail::trim(in.source)), note(detail::trim(in.note));
    // Lengths are counted in code points after trimming, so 200 accented letters pass though they
    // take more bytes.
    if (detail::codePoints(source) > kValuationSourceMax) fail("source", "valuation_err_long");
    if (detail::codePoints(note) > kValuationNoteMax) fail("note", "valuation_err_long");
    if (!errors.empty()) return errors;
    // `row` is written only here; with errors it keeps whatever the caller passed. Kind and
    // currency go in as given, the amount as the parsed number.
    row = {{"kind", in.kind},
           {"amount", *amount},
           {"currency", in.currency},
           {"valuedAt", day},
           {"source", source.empty() ? Json() : Json(source)},
           {"note", note.empty() ? Json() : Json(note)}};
    return errors;
}

std::string ValuationChart::path() const {
    std::string s;
    for (const auto& p : points) {
        // Points are separated by single spaces, x and y by a comma.
        if (!s.empty()) s += ' ';
        s += chartNumber(p.x) + "," + chartNumber(p.y);
    }
    return s;
}

std::optional<ValuationChart> valuationChart(const std::vector<Valuation>& ordered) {
    if (ordered.empty()) return std::nullopt;
    ValuationChart chart;
    chart.currency = ordered.front().currency;
    std::vector<const Valuation*> drawn;
    // Walking backwards yields oldest first; entries in another currency are skipped and flagged.
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
        if (it->currency == chart.currency)
            drawn.push_back(&*it);
        else
            chart.omitted = true;
    }
    // A lone entry, or a single entry left after dropping other currencies, draws no line.
    if (drawn.size() < 2) return std::nullopt;
    long long firstDay = dayNumber(drawn.front()->valuedAt), lastDay = firstDay;
    double low = drawn.front()->amount, high = low;
    for (const auto* v : drawn) {
        long long d = dayNumber(v->valuedAt);
        firstDay = std::min(firstDay, d);
        lastDay = std::max(lastDay, d);
        low = std::min(low, v->amount);
        high = std::max(high, v->amount);
    }
    for (const auto* v : drawn) {
        double x = scale(static_cast<double>(dayNumber(v->valuedAt)), static_cast<double>(firstDay),
                         static_cast<double>(lastDay), kMarginX, kWidth - kMarginX);
        // Larger amounts sit higher: SVG's y grows downwards.
        double y = scale(v->amount, low, high, kHeight - kMarginY, kMarginY);
        // Example: 1000 on the earliest day and 2000 on the latest give (8, 76) and (312, 12).
        chart.points.push_back({oneDecimal(x), oneDecimal(y), v->kind});
    }
    return chart;
}

}  // namespace corvanta::web::inventory
