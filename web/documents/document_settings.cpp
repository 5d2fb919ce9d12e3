/*
 * Reads and writes the invoice and contract defaults stored as JSON on the tenant row, and builds
 * document numbers from them. The readers take any stored JSON and keep only well-typed values in
 * range, falling back to defaults or to nullopt. The writers store only what differs from the
 * defaults. composeDocNo builds a number from a NumberScheme, and proposeDocNo uses it to find the
 * series' head and suggest the next free number after those already used.
 */
#include "documents/document_settings.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "documents/text_rules.h"

namespace corvanta::web::documents {
namespace {

// Default-constructed defaults: the values missing fields fall back to, and what
// writeInvoiceDefaults compares against.
const InvoiceDefaults kInvoice{};

// Non-numbers, NaN, infinities and values outside the inclusive bounds give nullopt.
std::optional<double> numberIn(const Json& v, double lo, double hi) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d) || d < lo || d > hi) return std::nullopt;
    return d;
}

std::optional<int> wholeIn(const Json& v, int lo, int hi) {
    auto d = numberIn(v, lo, hi);
    // Fractions are refused: 3.0 gives 3, 3.5 gives nullopt.
    if (!d || std::floor(*d) != *d) return std::nullopt;
    return static_cast<int>(*d);
}

// A null for a non-object or a missing name, so nested lookups chain: field(field(stored, "sale"),
// "paymentDays") gives null when "sale" is absent.
const Json& field(const Json& object, const char* name) {
    static const Json none;
    if (!object.is_object()) return none;
    auto it = object.find(name);
    return it == object.end() ? none : *it;
}

std::string text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Only an explicit false turns an option off; a missing value, null or "no" all leave it on.
bool onUnlessFalse(const Json& v) {
    return !(v.is_boolean() && !v.get<bool>());
}

std::string cutTrimmed(const Json& v, std::size_t max) {
    return detail::firstCodePoints(detail::trim(text(v)), max);
}

}  // namespace

std::string cleanPrefix(std::string_view raw) {
    // Letters and digits only, at most 8 code points: "IN V-2026!" becomes "INV2026".
    return detail::firstCodePoints(detail::lettersAndDigits(raw), 8);
}

// "\r\n" and a lone "\r" both become "\n": "a\r\nb\rc" becomes "a\nb\nc", which is then trimmed
// and cut to 300 code points.
std::string cleanFooterNote(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            s += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            s += raw[i];
        }
    }
    return detail::firstCodePoints(detail::trim(s), 300);
}

InvoiceDefaults readInvoiceDefaults(const Json& stored) {
    InvoiceDefaults d;
    if (const Json& v = field(stored, "invoicePrefix"); v.is_string())
        d.invoicePrefix = cleanPrefix(v.get<std::string>());
    if (const Json& v = field(stored, "contractPrefix"); v.is_string()) {
        std::string p = cleanPrefix(v.get<std::string>());
        // Unlike the invoice prefix, which may be cleaned to empty, an empty contract prefix keeps
        // the default.
        if (!p.empty()) d.contractPrefix = p;
    }
    d.year = onUnlessFalse(field(stored, "year"));
    if (const Json& v = field(stored, "separator"); v.is_string()) {
        std::string s = v.get<std::string>();
        // Only "-", "/", "." or no separator are taken; anything else keeps the default.
        if (s == "-" || s == "/" || s == "." || s.empty()) d.separator = s;
    }
    d.digits = wholeIn(field(stored, "digits"), 2, 6).value_or(kInvoice.digits);
    // No default here: an absent or out-of-range value stays nullopt, and paymentDays() then
    // decides.
    d.paymentDays = wholeIn(field(stored, "paymentDays"), 1, 365);
    d.footerNote = cleanFooterNote(text(field(stored, "footerNote")));
    d.logo = onUnlessFalse(field(stored, "logo"));
    d.qr = onUnlessFalse(field(stored, "qr"));
    return d;
}

Json writeInvoiceDefaults(const InvoiceDefaults& given) {
    // Written as read back, so that what is stored is what documents use.
    InvoiceDefaults d = readInvoiceDefaults(Json{{"invoicePrefix", given.invoicePrefix},
                                                 {"contractPrefix", given.contractPrefix},
                                                 {"year", given.year},
                                                 {"separator", given.separator},
                                                 {"digits", given.digits},
                                                 {"footerNote", given.footerNote},
                                                 {"logo", given.logo},
                                                 {"qr", given.qr}});
    // paymentDays is not in the JSON above, so it is range-checked here; 400 becomes nullopt.
    if (given.paymentDays) d.paymentDays = wholeIn(*given.paymentDays, 1, 365);
    Json out = Json::object();
    // Only values that differ from the defaults are written, so all-default settings store {}.
    if (d.invoicePrefix != kInvoice.invoicePrefix) out["invoicePrefix"] = d.invoicePrefix;
    if (d.contractPrefix != kInvoice.contractPrefix) out["contractPrefix"] = d.contractPrefix;
    if (!d.year) out["year"] = false;
    if (d.separator != kInvoice.separator) out["separator"] = d.separator;
    if (d.digits != kInvoice.digits) out["digits"] = d.digits;
    if (d.paymentDays) out["paymentDays"] = *d.paymentDays;
    if (!d.footerNote.empty()) out["footerNote"] = d.footerNote;
    if (!d.logo) out["logo"] = false;
    if (!d.qr) out["qr"] = false;
    return out;
}

ContractDefaults readContractDefaults(const Json& stored) {
    ContractDefaults d;
    const Json& consign = field(stored, "consign");
    d.commissionPercent = numberIn(field(consign, "commissionPercent"), 0, 100);
    d.minTermMonths = wholeIn(field(consign, "minTermMonths"), 1, 60);
    d.noticeMonths = wholeIn(field(consign, "noticeMonths"), 1, 24);
    d.certificateBy = cutTrimmed(field(consign, "certificateBy"), 120);
    d.salePaymentDays = wholeIn(field(field(stored, "sale"), "paymentDays"), 1, 365);
    const Json& ack = field(stored, "ack");
    d.ackAt = text(field(ack, "at"));
    // The acknowledging user is read only together with a time, so a stored "by" without "at" is
    // ignored.
    if (!d.ackAt.empty()) d.ackBy = cutTrimmed(field(ack, "by"), 200);
    return d;
}

Json writeContractDefaults(const ContractDefaults& d) {
    Json consign = Json::object();
    // Values out of range are not written, and an empty consign group is left out.
    if (auto v = d.commissionPercent; v && *v >= 0 && *v <= 100) consign["commissionPercent"] = *v;
    if (auto v = d.minTermMonths; v && *v >= 1 && *v <= 60) consign["minTermMonths"] = *v;
    if (auto v = d.noticeMonths; v && *v >= 1 && *v <= 24) consign["noticeMonths"] = *v;
    if (std::string c = detail::firstCodePoints(detail::trim(d.certificateBy), 120); !c.empty())
        consign["certificateBy"] = c;
    Json out = Json::object();
    if (!consign.empty()) out["consign"] = consign;
    if (auto v = d.salePaymentDays; v && *v >= 1 && *v <= 365) out["sale"] = {{"paymentDays", *v}};
    if (!d.ackAt.empty())
        out["ack"] = {{"at", d.ackAt}, {"by", detail::firstCodePoints(detail::trim(d.ackBy), 200)}};
    return out;
}

// The invoice's own term wins, then the contract's sale term, then 14 days.
int paymentDays(const InvoiceDefaults& invoice, const ContractDefaults& contract) {
    if (invoice.paymentDays) return *invoice.paymentDays;
    if (contract.salePaymentDays) return *contract.salePaymentDays;
    return 14;
}

NumberScheme numberScheme(const InvoiceDefaults& d) {
    return {d.year, d.separator, d.digits};
}

std::string composeDocNo(const NumberScheme& scheme, std::string_view prefix, int year,
                         long long running) {
    // Negative running numbers print as 0. Shorter numbers are padded with zeros to the width and
    // longer ones are kept whole: digits 4 makes 7 "0007" and 12345 "12345".
    std::string number = std::to_string(running < 0 ? 0 : running);
    std::size_t width = static_cast<std::size_t>(scheme.digits < 1 ? 1 : scheme.digits);
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    std::string out;
    auto join = [&](std::string_view part) {
        if (!out.empty()) out += scheme.separator;
        out += part;
    };
    // With prefix "INV", separator "-" and the year shown, 2026 and 7 give "INV-2026-0007"; with
    // no separator they give "INV20260007".
    if (!prefix.empty()) join(prefix);
    if (scheme.year) join(std::to_string(year));
    join(number);
    return out;
}

std::optional<long long> trailingNumber(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && !(text[end - 1] >= '0' && text[end - 1] <= '9')) --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    // Runs of more than 9 digits give nullopt and are not counted.
    if (end - begin > 9) return std::nullopt;
    return std::stoll(std::string(text.substr(begin, end - begin)));
}

std::string proposeDocNo(const NumberScheme& scheme, std::string_view prefix, int year,
                         const std::vector<std::string>& used, std::optional<long long> atLeast) {
    // Every number of the series begins with the composition's head: "INV-2026-".
    std::string sample = composeDocNo(scheme, prefix, year, 0);
    std::size_t width = static_cast<std::size_t>(scheme.digits < 1 ? 1 : scheme.digits);
    // Padding 0 to the width makes the number exactly width characters long, so cutting them off
    // leaves the head; "INV-2026-0000" gives "INV-2026-".
    std::string head = sample.substr(0, sample.size() - width);
    long long next = 1;
    for (const auto& number : used) {
        // Numbers of other prefixes or years are skipped; with an empty head every used number
        // counts.
        if (number.compare(0, head.size(), head) != 0) continue;
        if (auto n = trailingNumber(std::string_view(number).substr(head.size())); n)
            next = std::max(next, *n + 1);
    }
    // atLeast only raises the next number: used "INV-2026-0041" gives 42, and atLeast 100 gives
    // 100.
    if (atLeast) next = std::max(next, *atLeast);
    return composeDocNo(scheme, prefix, year, next);
}

}  // namespace corvanta::web::documents
