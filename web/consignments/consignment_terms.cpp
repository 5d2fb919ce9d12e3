/*
 * Turns commission percentages and money amounts, given as JSON numbers or as text, into exact
 * integers (basis points and cents). It also works out net proceeds, rounding and calendar-month
 * arithmetic on those integers. Both text parsers normalise their input and hand it to
 * decimalHundredths, and both number paths share numberHundredths, so a value reads the same
 * whichever form it arrives in. readAgreementInput walks a posted agreement through these readers,
 * keeping each value or its default and appending a FieldError for each fault instead of stopping
 * at the first. proceedsByCurrency sums per-item prices and their netCents results into one entry
 * per currency.
 */
#include "consignments/consignment_terms.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/time.h"

namespace corvanta::web::consignments {
namespace {

// Applies to the raw text before blanks and group marks are removed, so "1 000 000,00" already
// spends 12 of its 16 characters.
constexpr std::size_t kMaxAmountText = 16;
constexpr std::size_t kMaxText = 2000;
// Limit for the short free texts (certificateBy, signingCity, an item's caseDescription); notes
// get kMaxText and item descriptions a fixed 300.
constexpr std::size_t kMaxShortText = 120;

// Strips only spaces, tabs, CR and LF at both ends; a string made only of these gives an empty
// string.
std::string trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// "123", "123.4", "123.45" (after separators were settled) → hundredths; nullopt otherwise.
std::optional<std::int64_t> decimalHundredths(std::string_view s) {
    // Takes only plain digits with an optional '.' and one or two decimals; signs, blanks and
    // commas are refused, so callers must normalise first.
    if (s.empty()) return std::nullopt;
    std::int64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != '.'; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        // Checked before multiplying, so an arbitrarily long digit run stops as soon as whole
        // passes kMaxCents, and whole * 10 + 9 stays far inside 64 bits.
        if (whole > kMaxCents) return std::nullopt;
        whole = whole * 10 + (s[i] - '0');
    }
    // At least one digit must precede the point, so ".5" is refused.
    if (i == 0) return std::nullopt;
    std::int64_t frac = 0;
    if (i < s.size()) {
        std::size_t digits = s.size() - i - 1;
        // Exactly one or two digits must follow a point: "12." and "12.345" both give nullopt.
        if (digits == 0 || digits > 2) return std::nullopt;
        for (std::size_t k = i + 1; k < s.size(); ++k) {
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
            frac = frac * 10 + (s[k] - '0');
        }
        // One decimal is tenths: "12.5" gives whole 12 and frac 5 → 50, so the result is 1250.
        if (digits == 1) frac *= 10;
    }
    // Final bound on the whole part: whole * 100 + frac then stays at most kMaxCents + 99, and
    // callers apply their own tighter limits.
    if (whole > kMaxCents / 100) return std::nullopt;
    return whole * 100 + frac;
}

// A JSON number with at most two decimals in hundredths; nullopt otherwise.
std::optional<std::int64_t> numberHundredths(const Json& v) {
    // Integers are scaled by 100 exactly; negatives and values above kMaxCents / 100 give nullopt.
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<unsigned long long>() > 1'000'000'000'000ULL)
            return std::nullopt;
        long long n = v.get<long long>();
        if (n < 0 || n > kMaxCents / 100) return std::nullopt;
        return static_cast<std::int64_t>(n) * 100;
    }
    // A float passes only when d * 100 lies within a relative 1e-6 of a whole number: 12.5 → 1250
    // passes and 12.345 → 1234.5 fails. The binary error of 0.1 (10.000000000000002 after scaling)
    // is absorbed, giving 10.
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMaxCents / 100)) return std::nullopt;
    double scaled = d * 100.0;
    double r = std::round(scaled);
    if (std::fabs(scaled - r) > 1e-6 * std::max(1.0, scaled)) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

// A missing key, a non-object or a non-string value all read as "", so a number sent for a text
// field counts as absent.
std::string textOf(const Json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return {};
    return trimmed(it->get<std::string>());
}

// True for any present value that is neither null nor blank text. Numbers, booleans and arrays
// count as given, so they reach the validators and fail there instead of taking a default.
bool given(const Json& o, const char* key) {
    if (!o.is_object()) return false;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    return !(it->is_string() && trimmed(it->get<std::string>()).empty());
}

// A whole number min..max as a number or text.
std::optional<int> wholeIn(const Json& v, int min, int max) {
    // Accepts an integer, a float without a fraction and at most 1e6 in size, or up to six plain
    // digits as text. 12, 12.0 and " 12 " all give 12, while "-3" as text is refused for its sign.
    long long n = 0;
    if (v.is_number_integer()) {
        n = v.get<long long>();
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 1e6) return std::nullopt;
        n = static_cast<long long>(d);
    } else if (v.is_string()) {
        std::string s = trimmed(v.get<std::string>());
        if (s.empty() || s.size() > 6) return std::nullopt;
        for (char c : s)
            if (c < '0' || c > '9') return std::nullopt;
        n = std::stoll(s);
    } else {
        return std::nullopt;
    }
    if (n < min || n > max) return std::nullopt;
    return static_cast<int>(n);
}

// Exact, case-sensitive match against kCurrencies, so "eur" is unknown.
bool knownCurrency(std::string_view c) {
    for (auto k : kCurrencies)
        if (c == k) return true;
    return false;
}

// The flag chooses the integer or the number wording; min and max become text placeholders for it.
FieldError rangeError(std::string field, bool whole, int min, int max) {
    return {std::move(field),
            whole ? "ct_range_integer" : "ct_range_number",
            {{"min", std::to_string(min)}, {"max", std::to_string(max)}}};
}

}  // namespace

// Every comma becomes a point and one trailing '%' is dropped; then hundredths of a percent are
// basis points: " 12,5 % " → "12.5" → 1250. A value that is neither a number nor a string leaves h
// empty and yields nullopt.
std::optional<int> percentToBasisPoints(const Json& value) {
    std::optional<std::int64_t> h;
    if (value.is_number()) {
        h = numberHundredths(value);
    } else if (value.is_string()) {
        std::string s = trimmed(value.get<std::string>());
        // The 8-character limit is measured on the trimmed text, '%' included.
        if (s.size() > 8) return std::nullopt;
        for (auto& c : s)
            if (c == ',') c = '.';
        if (!s.empty() && s.back() == '%') s = trimmed(s.substr(0, s.size() - 1));
        h = decimalHundredths(s);
    }
    // 10000 basis points is 100 %, the upper bound.
    if (!h || *h > 10000) return std::nullopt;
    return static_cast<int>(*h);
}

// Whole percent first, then one or two decimals with a trailing zero dropped: 1205 → "12.05", 1250
// → "12.5", 2000 → "20". The digit arithmetic assumes bp is not negative.
std::string basisPointsText(int bp) {
    std::string out = std::to_string(bp / 100);
    int frac = bp % 100;
    if (frac == 0) return out;
    out += '.';
    out += static_cast<char>('0' + frac / 10);
    if (frac % 10) out += static_cast<char>('0' + frac % 10);
    return out;
}

std::optional<std::int64_t> amountToCents(const Json& value) {
    std::optional<std::int64_t> cents;
    if (value.is_number()) {
        cents = numberHundredths(value);
    } else if (value.is_string()) {
        const auto& raw = value.get_ref<const std::string&>();
        if (raw.size() > kMaxAmountText) return std::nullopt;
        // Group separators (blanks, apostrophes) go; of '.' and ',' the last one is the decimal
        // mark when one or two digits follow it, any other is a group separator.
        std::string s;
        // Blanks, tabs and apostrophes are dropped, and so is the two-byte sequence 0xC2 0xA0,
        // taken as one unit.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(raw[i]);
            if (c == ' ' || c == '\'' || c == '\t') continue;
            if (c == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0xA0) {
                ++i;
                continue;
            }
            s += raw[i];
        }
        // "12 500,50" becomes "12500,50"; its last mark ',' has two digits after it, so it is the
        // decimal mark, giving "12500.50" → 1250050. In "1.250.000" the last '.' has three digits
        // after it, so both marks are group separators and the result is 125000000.
        auto mark = s.find_last_of(".,");
        std::string plain;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '.' || s[i] == ',') {
                bool decimal = i == mark && s.size() - i - 1 >= 1 && s.size() - i - 1 <= 2;
                if (decimal) {
                    plain += '.';
                    continue;
                }
                // A group separator stands before exactly three digits.
                auto next = s.find_first_of(".,", i + 1);
                // Digits are counted up to the next mark or the end: "12,34,567" fails at the
                // first comma, which has only two digits after it.
                if ((next == std::string::npos ? s.size() : next) - i - 1 != 3) return std::nullopt;
                continue;
            }
            plain += s[i];
        }
        cents = decimalHundredths(plain);
    }
    // Text cannot produce a negative here; the upper bound applies to both paths.
    if (!cents || *cents < 0 || *cents > kMaxCents) return std::nullopt;
    return cents;
}

std::int64_t netCents(std::int64_t priceCents, int commissionBp) {
    // price × (10000 − bp) / 10000, half up; price ≤ 10^11 keeps the product within 64 bits.
    std::int64_t keep = 10000 - commissionBp;
    // 1999 cents at 1250 bp keeps 8750: (1999 * 8750 + 5000) / 10000 = 1749, which is 17.49125
    // rounded down; the added 5000 pushes exact halves up.
    return (priceCents * keep + 5000) / 10000;
}

std::int64_t roundToUnits(std::int64_t cents) {
    // (1250 + 50) / 100 = 13 and (1249 + 50) / 100 = 12; integer division truncates, so the
    // half-up result holds for non-negative cents.
    return (cents + 50) / 100;
}

std::string addMonths(std::string_view day, int months) {
    // Anything that is not a day yields "" before the fixed-position fields are read.
    if (!isDay(day)) return {};
    int y = std::stoi(std::string(day.substr(0, 4)));
    int m = std::stoi(std::string(day.substr(5, 2)));
    int d = std::stoi(std::string(day.substr(8, 2)));
    // Counting months from year 0 lets carries pass into the year: 2023-11-15 plus 3 gives total
    // 24289, so year 2024 and month 2, i.e. 2024-02-15.
    int total = y * 12 + (m - 1) + months;
    int ny = total / 12, nm = total % 12 + 1;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (ny % 4 == 0 && ny % 100 != 0) || ny % 400 == 0;
    int last = nm == 2 && leap ? 29 : kDays[nm - 1];
    // The day is clamped to the target month's length: 2024-01-31 plus 1 gives 2024-02-29 in that
    // leap year.
    if (d > last) d = last;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", ny, nm, d);
    return out;
}

AgreementInput readAgreementInput(const Json& in, int defaultCommissionBp, int defaultMinTerm,
                                  int defaultNotice, std::string_view today) {
    // Every field is read even after a fault, so all faults come back together; only a missing,
    // empty or oversized items list returns early.
    AgreementInput a;
    auto& errors = a.errors;
    a.contactId = textOf(in, "contactId");
    if (a.contactId.empty()) errors.push_back({"contactId", "toast_select_owner", {}});

    a.commissionBp = defaultCommissionBp;
    if (given(in, "commission")) {
        auto bp = percentToBasisPoints(in["commission"]);
        if (!bp)
            errors.push_back(rangeError("commission", false, 0, 100));
        else
            a.commissionBp = *bp;
    }
    a.minTermMonths = defaultMinTerm;
    if (given(in, "minTermMonths")) {
        auto n = wholeIn(in["minTermMonths"], 1, 60);
        if (!n)
            errors.push_back(rangeError("minTermMonths", true, 1, 60));
        else
            a.minTermMonths = *n;
    }
    a.noticeMonths = defaultNotice;
    if (given(in, "noticeMonths")) {
        auto n = wholeIn(in["noticeMonths"], 1, 24);
        if (!n)
            errors.push_back(rangeError("noticeMonths", true, 1, 24));
        else
            a.noticeMonths = *n;
    }

    a.startDate = textOf(in, "startDate");
    // An absent start date is today. An end date is derived below only when none was given and the
    // start is a valid day.
    if (a.startDate.empty()) a.startDate = std::string(today);
    if (!isDay(a.startDate)) errors.push_back({"startDate", "consign_err_day", {}});
    a.endDate = textOf(in, "endDate");
    if (a.endDate.empty() && isDay(a.startDate)) {
        int months = a.minTermMonths;
        // months (1–120) sets the period when given; otherwise the minimum term does.
        if (given(in, "months")) {
            auto n = wholeIn(in["months"], 1, 120);
            if (!n)
                errors.push_back(rangeError("months", true, 1, 120));
            else
                months = *n;
        }
        a.endDate = addMonths(a.startDate, months);
    }
    // yyyy-MM-dd strings compare as dates, so plain string order checks end ≥ start. With an
    // invalid start, no end-before-start fault is raised.
    if (!a.endDate.empty() && !isDay(a.endDate)) {
        errors.push_back({"endDate", "consign_err_day", {}});
    } else if (isDay(a.startDate) && a.endDate < a.startDate) {
        errors.push_back({"endDate", "consign_err_end_before_start", {}});
    }

    auto text = [&](const char* key, std::size_t cap, std::string& out) {
        out = textOf(in, key);
        if (out.size() > cap) errors.push_back({key, "consign_err_too_long", {}});
    };
    text("certificateBy", kMaxShortText, a.certificateBy);
    text("signingCity", kMaxShortText, a.signingCity);
    text("notes", kMaxText, a.notes);
    a.contractLanguage = textOf(in, "contractLanguage");
    // An over-long language code is dropped without a fault.
    if (a.contractLanguage.size() > 5) a.contractLanguage.clear();

    // A missing or non-array items value counts the same as an empty list.
    const Json* items =
        in.is_object() && in.contains("items") && in["items"].is_array() ? &in["items"] : nullptr;
    if (!items || items->empty()) {
        errors.push_back({"items", "toast_add_one_instrument", {}});
        return a;
    }
    if (items->size() > kMaxItems) {
        errors.push_back({"items", "consign_err_item_limit", {}});
        return a;
    }
    // Ids are lower-cased before insertion, so "AB12" and "ab12" are the same instrument and the
    // second is reported as given twice.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Json& it = (*items)[i];
        std::string at = "items." + std::to_string(i) + ".";
        ItemInput item;
        item.instrumentId = textOf(it, "instrumentId");
        for (auto& c : item.instrumentId)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (item.instrumentId.empty())
            errors.push_back({at + "instrumentId", "consign_err_instrument_unknown", {}});
        else if (!seen.insert(item.instrumentId).second)
            errors.push_back({at + "instrumentId", "consign_err_item_twice", {}});
        item.description = textOf(it, "description");
        if (item.description.size() > 300)
            errors.push_back({at + "description", "consign_err_too_long", {}});
        item.caseDescription = textOf(it, "caseDescription");
        if (item.caseDescription.size() > kMaxShortText)
            errors.push_back({at + "caseDescription", "consign_err_too_long", {}});
        item.caseIncluded = it.is_object() && it.value("caseIncluded", false) == true;
        // A price is optional: when it is not given, priceCents stays empty without a fault.
        if (given(it, "price")) {
            item.priceCents = amountToCents(it["price"]);
            if (!item.priceCents) errors.push_back({at + "price", "consign_err_amount", {}});
        }
        item.currency = textOf(it, "currency");
        // A missing currency is EUR, which is then checked against kCurrencies like any other.
        if (item.currency.empty()) item.currency = "EUR";
        if (!knownCurrency(item.currency))
            errors.push_back({at + "currency", "consign_err_currency", {}});
        if (given(it, "commission")) {
            // An item commission left empty means the agreement's rate applies.
            item.commissionBp = percentToBasisPoints(it["commission"]);
            if (!item.commissionBp) errors.push_back(rangeError(at + "commission", false, 0, 100));
        }
        item.returnDate = textOf(it, "returnDate");
        // The return date inherits the agreement's end, and with it the same checks; an end left
        // empty leaves the return date empty and unchecked.
        if (item.returnDate.empty()) item.returnDate = a.endDate;
        if (!item.returnDate.empty() && !isDay(item.returnDate))
            errors.push_back({at + "returnDate", "consign_err_day", {}});
        else if (isDay(a.startDate) && !item.returnDate.empty() && item.returnDate < a.startDate)
            errors.push_back({at + "returnDate", "consign_err_end_before_start", {}});
        a.items.push_back(std::move(item));
    }
    return a;
}

// Slots are found by linear search, which keeps first-occurrence order; unpriced and zero-priced
// items add nothing. EUR 100000 at 2000 bp plus EUR 50000 at 1000 bp give target 150000 and net
// 80000 + 45000 = 125000.
std::vector<CurrencyProceeds> proceedsByCurrency(std::span<const PricedItem> items) {
    std::vector<CurrencyProceeds> out;
    for (const auto& i : items) {
        if (!i.priceCents || *i.priceCents == 0) continue;
        CurrencyProceeds* slot = nullptr;
        for (auto& p : out)
            if (p.currency == i.currency) slot = &p;
        if (!slot) slot = &out.emplace_back(CurrencyProceeds{i.currency, 0, 0});
        slot->targetCents += *i.priceCents;
        slot->netCents += netCents(*i.priceCents, i.commissionBp);
    }
    return out;
}

bool isContractLayout(std::string_view layout) {
    for (auto l : kContractLayouts)
        if (layout == l) return true;
    return false;
}

bool isActiveOwnerRefusal(const Error& error) {
    // Both the code and the message prefix must match.
    return error.code == kActiveOwnerCode && error.message.starts_with(kActiveOwnerWord);
}

}  // namespace corvanta::web::consignments
