/*
 * Implements the shared sale and invoice rules declared in invoice_rules.h. Tax case names map
 * both ways through one fixed table, and money is summed in integer cents with half-up division.
 * saleRowRefusal rebuilds the expected totals from the row's own lines, rate and tax case through
 * invoiceTotals, then compares them with the stored figures. saleChangeRefusal checks the locked
 * columns of an issued invoice before it checks the state transition. Both return only the first
 * rule that fails. The IBAN and BIC helpers first compact the text, then check its shape.
 */
#include "documents/invoice_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "corvanta/money.h"

namespace corvanta::web::documents {
namespace {

// One table serves both directions: taxCaseFrom matches names exactly and case-sensitively, so
// "Standard" gives nullopt, while taxCaseName falls back to "standard" for a value not listed.
constexpr std::array<std::pair<TaxCase, std::string_view>, 5> kTaxCases{{
    {TaxCase::Standard, "standard"},
    {TaxCase::Margin, "margin"},
    {TaxCase::Eu, "eu"},
    {TaxCase::Export, "export"},
    {TaxCase::None, "none"},
}};

// The columns an issued invoice keeps as they were issued.
constexpr std::string_view kLockedColumns[] = {
    "invoice_no",       "invoice_date",     "invoice_due_date",
    "invoice_items",    "invoice_tax_case", "invoice_amounts_are_net",
    "invoice_vat_rate", "invoice_net",      "invoice_vat_amount",
    "invoice_gross",    "invoice_tax_note", "invoice_buyer_vat",
    "price_currency",
};

// Only these country codes are accepted; an IBAN with a correct checksum but another country
// prefix is refused.
constexpr std::string_view kIbanCountries[] = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU",
    "IS", "IE", "IT", "LV", "LI", "LT", "LU", "MT", "NL", "NO", "PL", "PT", "RO",
    "SK", "SI", "ES", "SE", "CH", "GB", "MC", "SM", "VA", "AD", "GI"};

// A missing column, null or any non-string gives "", so a row without "status" fails as the
// unknown state "".
std::string text(const Json& row, const char* column) {
    auto it = row.find(column);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing column and an explicit null both come back as null, so the before/after comparisons
// treat them as equal.
const Json& value(const Json& row, std::string_view column) {
    static const Json null;
    auto it = row.find(column);
    return it == row.end() ? null : *it;
}

// The message is "word: detail", e.g. "invoice_no_missing: an issued invoice needs its number".
Error refusal(std::string code, std::string word, std::string detail, int status) {
    return Error{std::move(code), word + ": " + detail, status};
}

// Drops every whitespace character, not just blanks, and upper-cases: "de89 3704" becomes
// "DE893704".
std::string compact(std::string_view s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// ASCII-only tests, independent of the locale that std::isupper would consult.
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<TaxCase> taxCaseFrom(std::string_view name) {
    for (const auto& [c, n] : kTaxCases)
        if (n == name) return c;
    return std::nullopt;
}

std::string_view taxCaseName(TaxCase taxCase) {
    for (const auto& [c, n] : kTaxCases)
        if (c == taxCase) return n;
    return "standard";
}

std::int64_t divideHalfUp(std::int64_t a, std::int64_t b) {
    // floor((2a + b) / 2b): the half goes up, for negative amounts too.
    std::int64_t n = 2 * a + b, d = 2 * b;
    std::int64_t q = n / d;
    // C++ division truncates towards zero; when the remainder is non-zero and the signs differ,
    // stepping down turns it into a floor (a = −2, b = 3: n = −1, d = 6, q = 0 → −1).
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return q;
}

InvoiceTotals invoiceTotals(std::span<const std::int64_t> lineCents, int rateBp, TaxCase taxCase,
                            bool amountsAreNet) {
    InvoiceTotals t;
    std::int64_t sum = 0;
    for (auto c : lineCents) sum += c;
    // Margin, Eu, Export and None always get rate 0, which makes net equal gross with no VAT.
    t.rateBp = taxCase == TaxCase::Standard ? std::max(rateBp, 0) : 0;
    if (t.rateBp == 0) {
        t.net = t.gross = sum;
    } else if (amountsAreNet) {
        t.net = sum;
        t.vat = divideHalfUp(sum * t.rateBp, 10000);
        t.gross = t.net + t.vat;
    } else {
        t.gross = sum;
        // VAT is taken as the difference, so net + VAT equals the line sum exactly: 119000 at 1900
        // gives net 100000, VAT 19000.
        t.net = divideHalfUp(sum * 10000, 10000 + t.rateBp);
        t.vat = sum - t.net;
    }
    return t;
}

std::optional<int> rateBasisPoints(const Json& rate) {
    // A missing rate counts as 0 %, not as an error.
    if (rate.is_null()) return 0;
    if (!rate.is_number()) return std::nullopt;
    auto bp = toCents(rate);
    // The rate goes through the money conversion toCents; a failed conversion or a result outside
    // 0–10000 basis points is refused.
    if (!bp || *bp < 0 || *bp > 10000) return std::nullopt;
    return static_cast<int>(*bp);
}

double rateFromBasisPoints(int bp) {
    return static_cast<double>(bp) / 100.0;
}

bool isSaleStatus(std::string_view status) {
    return status == kContracted || status == kInvoiced || status == kPaid || status == kCancelled;
}

// Re-saving an unchanged state is allowed only for a known state. Contracted may move only to
// Invoiced, and Invoiced to Paid or Cancelled. Paid, Cancelled and unknown states have no way out.
bool saleTransitionAllowed(std::string_view from, std::string_view to) {
    if (from == to) return isSaleStatus(from);
    if (from == kContracted) return to == kInvoiced;
    if (from == kInvoiced) return to == kPaid || to == kCancelled;
    return false;
}

bool invoiceIssued(std::string_view status) {
    return status == kInvoiced || status == kPaid || status == kCancelled;
}

std::optional<Error> saleRowRefusal(const Json& row) {
    std::string status = text(row, "status");
    if (!isSaleStatus(status))
        return refusal("23514", "sale_status_invalid", "unknown state \"" + status + "\"", 400);
    // A number made only of blanks or tabs counts as missing.
    bool hasNo = text(row, "invoice_no").find_first_not_of(" \t") != std::string::npos;
    if (invoiceIssued(status) && !hasNo)
        return refusal("23514", "invoice_no_missing", "an issued invoice needs its number", 400);
    const Json& gross = value(row, "invoice_gross");
    // A missing or null gross skips every figure check below, including the check of the lines.
    if (!gross.is_number()) return std::nullopt;  // no invoice yet, or its figures are sealed
    const Json& items = value(row, "invoice_items");
    std::vector<std::int64_t> lines;
    // Items that are not an array give no lines, so every stored figure must then be 0.
    if (items.is_array()) {
        for (const auto& line : items) {
            auto cents = line.is_object() ? toCents(value(line, "amount")) : std::nullopt;
            if (!cents)
                return refusal("23514", "invoice_totals_mismatch", "a line has no amount", 400);
            lines.push_back(*cents);
        }
    }
    auto taxCase = taxCaseFrom(text(row, "invoice_tax_case"));
    auto rate = rateBasisPoints(value(row, "invoice_vat_rate"));
    if (!taxCase || !rate)
        return refusal("23514", "invoice_totals_mismatch", "unknown tax case or rate", 400);
    const Json& net = value(row, "invoice_amounts_are_net");
    // Only a real boolean true means net amounts; a missing value or the string "true" means
    // gross.
    auto expected = invoiceTotals(lines, *rate, *taxCase, net.is_boolean() && net.get<bool>());
    auto stored = [&](const char* column) { return toCents(value(row, column)); };
    // A stored figure that toCents rejects is nullopt and never equals the expected cents, so it
    // counts as a mismatch.
    if (stored("invoice_net") != expected.net || stored("invoice_vat_amount") != expected.vat ||
        stored("invoice_gross") != expected.gross)
        return refusal("23514", "invoice_totals_mismatch",
                       "net, VAT and gross are not the sum of the lines at the rate", 400);
    return std::nullopt;
}

std::optional<Error> saleChangeRefusal(const Json& before, const Json& after) {
    std::string from = text(before, "status"), to = text(after, "status");
    // The lock follows the state before the change, so the write that moves Contracted to Invoiced
    // may still set the number and figures.
    if (invoiceIssued(from)) {
        for (auto column : kLockedColumns)
            if (value(before, column) != value(after, column))
                return refusal("42501", "invoice_issued_locked",
                               "an issued invoice is not changed (" + std::string(column) + ")",
                               403);
        // An Invoiced sale may still set its paid or cancellation fields on the way to Paid or
        // Cancelled; they freeze once that state is stored.
        if ((from == kPaid &&
             value(before, "invoice_paid_at") != value(after, "invoice_paid_at")) ||
            (from == kCancelled &&
             (value(before, "invoice_cancelled_at") != value(after, "invoice_cancelled_at") ||
              value(before, "invoice_cancel_reason") != value(after, "invoice_cancel_reason"))))
            return refusal("42501", "invoice_issued_locked",
                           "a paid or cancelled invoice is not changed", 403);
    }
    // Lock violations are checked first, so they are reported as 403 even when the transition is
    // also invalid.
    if (!saleTransitionAllowed(from, to))
        return refusal("23514", "sale_status_transition", from + " → " + to, 400);
    return std::nullopt;
}

std::optional<std::string> normalIban(std::string_view textIn) {
    std::string iban = compact(textIn);
    // The length is checked after compacting, so blanks in the input do not count.
    if (iban.size() < 15 || iban.size() > 34) return std::nullopt;
    if (!isUpper(iban[0]) || !isUpper(iban[1]) || !isDigit(iban[2]) || !isDigit(iban[3]))
        return std::nullopt;
    std::string_view country(iban.data(), 2);
    if (std::find(std::begin(kIbanCountries), std::end(kIbanCountries), country) ==
        std::end(kIbanCountries))
        return std::nullopt;
    for (std::size_t i = 4; i < iban.size(); ++i)
        if (!isUpper(iban[i]) && !isDigit(iban[i])) return std::nullopt;
    // ISO 7064 mod 97: the first four characters moved to the end, letters as 10–35.
    std::string moved = iban.substr(4) + iban.substr(0, 4);
    // A running remainder keeps the number small; a letter (10–35) adds two decimal digits, hence
    // × 100 instead of × 10.
    int rest = 0;
    for (char c : moved) {
        int v = isDigit(c) ? c - '0' : c - 'A' + 10;
        rest = v >= 10 ? (rest * 100 + v) % 97 : (rest * 10 + v) % 97;
    }
    if (rest != 1) return std::nullopt;
    return iban;
}

std::string normalBic(std::string_view textIn) {
    std::string bic = compact(textIn);
    // Any failure, and also empty input, gives "", so callers must test for an empty field before
    // calling.
    if (bic.size() != 8 && bic.size() != 11) return {};
    for (std::size_t i = 0; i < bic.size(); ++i) {
        // The first six characters must be letters, the rest letters or digits.
        bool ok = i < 6 ? isUpper(bic[i]) : (isUpper(bic[i]) || isDigit(bic[i]));
        if (!ok) return {};
    }
    return bic;
}

}  // namespace corvanta::web::documents
