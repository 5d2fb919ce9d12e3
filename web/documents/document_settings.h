// The workspace's document settings: the invoice settings (`invoice_defaults`: number scheme,
// payment terms, footer, logo and QR switches) and the contract defaults
// (`contract_defaults`: consignment terms, sale payment days, the acknowledged wording notice),
// both JSON columns of the tenant row, plus the document-number rules built on them.
//
//   auto inv = readInvoiceDefaults(row["invoice_defaults"]);   // never fails; bad values
//                                                               // fall back to the defaults
//   composeDocNo(numberScheme(inv), inv.invoicePrefix, 2026, 1)   → "RE-2026-001"
//   trailingNumber("INV-0041 (copy)")                             → 41
//   proposeDocNo(numberScheme(inv), "INV", 2026, {"INV-0041"}, std::nullopt)
//   writeInvoiceDefaults(inv)   the compact JSON: only the values that differ from the defaults
//
// Plain functions without state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::documents {

struct InvoiceDefaults {
    std::string invoicePrefix = "RE";   // letters and digits, at most 8; may be empty
    std::string contractPrefix = "KV";  // the same rule; empty means the default
    bool year = true;
    std::string separator = "-";     // "-", "/", "." or ""
    int digits = 3;                  // 2–6
    std::optional<int> paymentDays;  // 1–365
    std::string footerNote;          // at most 300 characters, line breaks as "\n"
    bool logo = true;
    bool qr = true;
};

InvoiceDefaults readInvoiceDefaults(const Json& stored);
Json writeInvoiceDefaults(const InvoiceDefaults& defaults);

// The number prefix rule: letters and digits only, at most 8.
std::string cleanPrefix(std::string_view text);
// Line ends as "\n", trimmed, at most 300 characters.
std::string cleanFooterNote(std::string_view text);

struct ContractDefaults {
    // Consignments; absent values take the built-in ones below.
    std::optional<double> commissionPercent;  // 0–100
    std::optional<int> minTermMonths;         // 1–60
    std::optional<int> noticeMonths;          // 1–24
    std::string certificateBy;                // at most 120 characters
    std::optional<int> salePaymentDays;       // 1–365
    // The acknowledged wording notice: when and by whom (e-mail).
    std::string ackAt;
    std::string ackBy;  // at most 200 characters

    double commission() const { return commissionPercent.value_or(20); }
    int minTerm() const { return minTermMonths.value_or(6); }
    int notice() const { return noticeMonths.value_or(1); }
    bool acknowledged() const { return !ackAt.empty(); }
};

ContractDefaults readContractDefaults(const Json& stored);
Json writeContractDefaults(const ContractDefaults& defaults);

// Days until an invoice is due: the invoice settings', else the sale default, else 14.
int paymentDays(const InvoiceDefaults& invoice, const ContractDefaults& contract);

struct NumberScheme {
    bool year = true;
    std::string separator = "-";
    int digits = 3;
};
NumberScheme numberScheme(const InvoiceDefaults& defaults);
// The fixed scheme of server-assigned numbers (sales contracts): PREFIX-YEAR-001.
inline NumberScheme serverScheme() {
    return {};
}

// Prefix (left out when empty), year (when the scheme has it) and the running number padded
// with zeros to the scheme's digits, joined with the separator.
std::string composeDocNo(const NumberScheme& scheme, std::string_view prefix, int year,
                         long long running);
// The last run of digits of a text (only non-digits after it), when it has at most 9 digits.
std::optional<long long> trailingNumber(std::string_view text);
// The next number of a series: one above the highest running number among `used` numbers
// that begin like this scheme's numbers for prefix and year, and at least `atLeast` (the
// server's proposal) when given.
std::string proposeDocNo(const NumberScheme& scheme, std::string_view prefix, int year,
                         const std::vector<std::string>& used, std::optional<long long> atLeast);

}  // namespace corvanta::web::documents
