/*
 * Generates stock numbers for new instrument records. A typed number is returned as it is.
 * Otherwise the code builds either a sequence number (the prefix plus one more than the highest
 * all-digit suffix) or an auto code from type, maker and year, appending "-2", "-3", … until the
 * result is absent from `existing`. Suffixes are compared and incremented as digit text, so
 * numbers of any length work without integer overflow. After a refused insert, nextAfterCollision
 * adds the refused number to its own copy of the set and generates again, so each retry moves one
 * step further.
 */
#include "inventory/stock_numbers.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "inventory/instrument.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// Empty text is not a number, so a stock number equal to the bare prefix is ignored by the
// sequence scan.
bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view stripLeadingZeros(std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
}

// Compares two digit strings by value (any length).
bool lessNumber(std::string_view a, std::string_view b) {
    a = stripLeadingZeros(a);
    b = stripLeadingZeros(b);
    // Without leading zeros, the longer digit string is the larger: "0099" against "100" compares
    // "99" (2 digits) with "100" (3 digits).
    if (a.size() != b.size()) return a.size() < b.size();
    // For equal lengths, byte order of '0'–'9' matches numeric order.
    return a < b;
}

// Adds one to decimal text. Trailing nines turn to zeros and the first other digit goes up: "199"
// becomes "200". When every digit was a nine, a leading "1" is inserted: "999" becomes "1000".
std::string plusOne(std::string_view digits) {
    std::string s(stripLeadingZeros(digits));
    int i = static_cast<int>(s.size()) - 1;
    while (i >= 0 && s[static_cast<std::size_t>(i)] == '9') s[static_cast<std::size_t>(i--)] = '0';
    if (i < 0)
        s.insert(s.begin(), '1');
    else
        ++s[static_cast<std::size_t>(i)];
    return s;
}

}  // namespace

std::string_view typeCode(std::string_view type) {
    const auto* t = findType(type);
    // Unknown or empty types get "INS".
    return t ? t->code : std::string_view("INS");
}

std::string makerCode(std::string_view maker) {
    auto trimmed = detail::trim(maker);
    if (trimmed.empty()) return "UNK";
    auto ws = detail::words(trimmed);
    // If words() finds nothing, the whole trimmed text stands in for the last word.
    std::string_view last = ws.empty() ? trimmed : ws.back();
    // Takes four code points before upper-casing and then drops everything outside A–Z, so the
    // code may have fewer than four letters.
    std::string upper = detail::toUpper(detail::firstCodePoints(last, 4));
    std::string code;
    for (char c : upper)
        if (c >= 'A' && c <= 'Z') code += c;
    return code.empty() ? "UNK" : code;
}

std::string yearCode(const Json& year) {
    auto trimmed = detail::trim(yearText(year));
    if (trimmed.empty()) return "XX";
    // "1985" gives "85"; a one-character year stays one character.
    return std::string(detail::lastCodePoints(trimmed, 2));
}

std::string autoStockNumber(std::string_view type, std::string_view maker, const Json& year,
                            const StockNumbers& existing) {
    std::string base = std::string(typeCode(type)) + "-" + makerCode(maker) + yearCode(year);
    if (!existing.contains(base)) return base;
    // Counting starts at 2 because the bare base counts as the first. The loop ends because the
    // set is finite.
    for (std::size_t n = 2;; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!existing.contains(candidate)) return candidate;
    }
}

std::string sequenceStockNumber(std::string_view prefix, int digits, const StockNumbers& existing) {
    std::string highest = "0";
    for (const auto& s : existing) {
        if (!std::string_view(s).starts_with(prefix)) continue;
        std::string_view rest = std::string_view(s).substr(prefix.size());
        // `highest` starts at "0", so with no matching number the sequence begins at "1".
        if (allDigits(rest) && lessNumber(highest, rest)) highest = std::string(rest);
    }
    std::string next = plusOne(highest);
    // A `digits` of zero or less means no padding, and a number longer than `digits` is kept
    // whole. Example: prefix "A-", highest "12", digits 4: "13" is padded to "0013", giving
    // "A-0013".
    if (next.size() < static_cast<std::size_t>(std::max(digits, 0)))
        next.insert(0, static_cast<std::size_t>(digits) - next.size(), '0');
    return std::string(prefix) + next;
}

std::string typedStockNumber(const Json& record) {
    return std::string(detail::trim(textField(record, "stockNo")));
}

std::string stockNumberForCreate(const InstrumentDefaults& settings, const Json& record,
                                 const StockNumbers& existing) {
    // A typed number is returned even when it already exists; a duplicate is left for the insert
    // to refuse.
    if (auto typed = typedStockNumber(record); !typed.empty()) return typed;
    // Sequence numbering needs a prefix; with an empty prefix the auto scheme is used.
    if (settings.numbering == "sequence" && !settings.prefix.empty())
        return sequenceStockNumber(settings.prefix, settings.digits, existing);
    // A record without a year passes a null Json.
    Json year = record.is_object() && record.contains("year") ? record["year"] : Json();
    return autoStockNumber(textField(record, "type"), textField(record, "maker"), year, existing);
}

std::optional<std::string> nextAfterCollision(const InstrumentDefaults& settings,
                                              const Json& record, StockNumbers existing,
                                              const std::string& collided) {
    // Typed numbers are never replaced: the collision is reported to the user instead.
    if (!typedStockNumber(record).empty()) return std::nullopt;
    // `existing` is a copy, so the caller's set stays as it was. For example, a refused
    // "VLN-WORK50" now counts as taken, and the next call yields "VLN-WORK50-2".
    existing.insert(collided);
    return stockNumberForCreate(settings, record, existing);
}

}  // namespace corvanta::web::inventory
