// The rules of a sale and its invoice that the interface and the backend share: the invoice
// arithmetic in cents, the tax cases, the states and their transitions, the lock of an issued
// invoice, and the bank details a payment code may carry (IBAN with its mod-97 check, BIC).
//
//   invoiceTotals({4250}, 1900, TaxCase::Standard, true)    → net 4250, VAT 808, gross 5058
//   invoiceTotals({100000, 19000}, 1900, Standard, false)    → net 100000, VAT 19000, gross 119000
//   saleTransitionAllowed("Invoiced", "Paid")                 → true
//   saleChangeRefusal(stored, written)      the backend's refusal of a locked change, or nullopt
//   normalIban("de89 3704 0044 0532 0130 00") → "DE89370400440532013000"
//
// Money is integer cents; rates are basis points (19 % = 1900). Division rounds half up: an
// exact half cent goes to the larger amount (42.50 × 19 % = 8.075 → 8.08).
// Plain functions without state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::documents {

enum class TaxCase { Standard, Margin, Eu, Export, None };
std::optional<TaxCase> taxCaseFrom(std::string_view name);
std::string_view taxCaseName(TaxCase taxCase);

// a / b rounded to the nearest whole number, an exact half towards positive infinity (b > 0).
std::int64_t divideHalfUp(std::int64_t a, std::int64_t b);

struct InvoiceTotals {
    std::int64_t net = 0, vat = 0, gross = 0;  // cents
    int rateBp = 0;                            // the rate applied (0 unless standard)
    // Net and VAT lines are printed only for standard VAT above 0.
    bool showsVat() const { return rateBp > 0; }
};
// Lines summed; the rate counts only for the standard case (negative taken as 0); amounts are
// net (VAT added) or gross (VAT taken out of the sum).
InvoiceTotals invoiceTotals(std::span<const std::int64_t> lineCents, int rateBp, TaxCase taxCase,
                            bool amountsAreNet);

// A stored VAT rate (number 0–100 with at most two decimals) in basis points; nullopt else.
std::optional<int> rateBasisPoints(const Json& rate);
// Basis points as the decimal number stored and printed (1900 → 19, 750 → 7.5).
double rateFromBasisPoints(int bp);

// Sale states: created Contracted; issuing the invoice makes it Invoiced; then Paid or
// Cancelled, both final. A sale may also be created Invoiced (an instrument sold without
// contract is invoiced directly).
inline constexpr std::string_view kContracted = "Contracted";
inline constexpr std::string_view kInvoiced = "Invoiced";
inline constexpr std::string_view kPaid = "Paid";
inline constexpr std::string_view kCancelled = "Cancelled";
bool isSaleStatus(std::string_view status);
bool saleTransitionAllowed(std::string_view from, std::string_view to);
// Whether a sale in this state has an issued invoice (its figures and number are locked).
bool invoiceIssued(std::string_view status);

// What the backend refuses of a sale row as it will be stored (snake_case columns): an
// unknown state, an issued state without a number, figures that are not the arithmetic of
// the stored lines. Figures held only sealed (null) are not checked.
std::optional<Error> saleRowRefusal(const Json& row);
// What the backend refuses of a change from `before` to `after` (both whole rows): a
// transition the states do not allow, and any change of an issued invoice's number or
// figures ("invoice_issued_locked"), of a paid date once paid, of the cancellation once made.
std::optional<Error> saleChangeRefusal(const Json& before, const Json& after);

// The IBAN without blanks in upper case when it is valid (country of the SEPA list, length,
// ISO 7064 mod 97 = 1); nullopt else.
std::optional<std::string> normalIban(std::string_view text);
// The BIC without blanks in upper case when it has the BIC shape (4 letters, 2 letters, 2
// letters or digits, optionally 3 more), else "".
std::string normalBic(std::string_view text);

}  // namespace corvanta::web::documents
