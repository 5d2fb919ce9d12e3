// The sales area's rules on the page side: typed amounts and VAT rates, the rows of the sales
// list (sales and instruments sold without a contract) with their tabs, search and totals,
// the invoice sheet's defaults and what issuing writes. The arithmetic itself is the shared
// one of documents/invoice_rules.h, which the backend checks again.
//
//   parseInvoiceAmount("1.234,50") → 123450     parseInvoiceAmount("") → 0
//   parseRateBasisPoints("7,5")    → 750        parseRateBasisPoints("101") → nullopt
//   auto rows = saleRows(sales, instruments);  // newest first, sold-without-contract rows too
//   invoiceCandidates(rows, "grancino")        // what a new invoice can be written for
//   auto draft = invoiceDraft(sale, "2026-03-01", 14, 1900, t);
//   Json patch;  auto issue = issueFields(draft, patch);   // the patch, or field errors
//
// Plain functions without state; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "documents/invoice_rules.h"

namespace corvanta::web::sales {

// A typed amount in cents: trimmed, a leading "-" kept, one trailing "." or "," dropped,
// blanks removed, empty = 0; the decimal and grouping rules of typed amounts; nullopt when
// invalid.
std::optional<std::int64_t> parseInvoiceAmount(std::string_view text);
// A typed VAT rate in basis points: empty = 0, "," as decimal mark, 0–100; nullopt else.
std::optional<int> parseRateBasisPoints(std::string_view text);
// The rate as typed back into the field (1900 → "19", 750 → "7.5").
std::string rateText(int bp);
// Cents as typed into an amount field ("1234.50"; "" for none).
std::string amountText(std::optional<std::int64_t> cents);

// A stored day plus `days` ("2026-03-01" + 14 → "2026-03-15"); text that is no day unchanged.
std::string addDays(std::string_view day, int days);

// The currencies of sales.
std::span<const std::string_view> saleCurrencies();
bool isSaleCurrency(std::string_view code);

// The note a tax case puts into the note field: its catalogue key, "" for none.
std::string_view taxNoteKey(documents::TaxCase taxCase);

// What a sale keeps of its instrument: maker, name and stock number joined by " · ".
std::string instrumentSummary(const Json& instrument);

// The sales contract's options as a company in `country` (name or code, as typed) starts them:
// the margin scheme for Germany, the EU-seller clause for a member of the EU (English or
// German name, or code).
struct ContractOptions {
    bool marginScheme = false, euClause = false;
};
ContractOptions contractOptions(std::string_view country);

enum class SalesTab { All, Unpaid, Paid };
SalesTab salesTab(std::string_view name);

struct SaleRow {
    std::string id;            // the sale's id; "" for an instrument sold without contract
    std::string instrumentId;  // the instrument of a row without contract
    std::string number, date, buyer, item, currency, invoiceNo, status;
    std::optional<std::int64_t> priceCents;
    bool paid = false, cancelled = false;
    std::string searchText;  // lower case: number, buyer, item, invoice number
};
// The sales, then instruments with status Sold that no sale names, newest first (signing
// date, else creation time).
std::vector<SaleRow> saleRows(std::span<const Json> sales, std::span<const Json> instruments);
bool inTab(const SaleRow& row, SalesTab tab);
bool matchesSearch(const SaleRow& row, std::string_view query);
// Price totals per currency in whole units, in the order the currencies first appear.
std::vector<std::pair<std::string, std::int64_t>> currencyTotals(std::span<const SaleRow> rows);

// What a new invoice can be written for, in the list's order: sales without an invoice number
// and instruments sold without a contract that match the typed text, at most `limit`.
inline constexpr std::size_t kInvoicePickLimit = 60;
std::vector<SaleRow> invoiceCandidates(std::span<const SaleRow> rows, std::string_view query,
                                       std::size_t limit = kInvoicePickLimit);

// The catalogue key naming an activity entry of a sale in its history ("invoice_paid" →
// "ch_sale_paid"); "" for an action the sales area does not write.
std::string_view saleEventLabelKey(std::string_view action);

// The invoice sheet as typed (texts as in the form).
struct InvoiceDraft {
    std::string invoiceNo, invoiceDate, deliveryDate, dueDate;
    std::vector<std::pair<std::string, std::string>> lines;  // description, amount text
    std::string currency = "EUR";
    std::string taxCase = "standard";
    std::string rate;  // typed VAT rate
    bool amountsAreNet = false;
    std::string taxNote, buyerVat, notes;
};
// The sheet prefilled from a sale: its stored invoice lines, else its items, else one line of
// its item text (else summary) at the sale price; dates from the sale, else today and today +
// payment days; the rate stored, else `defaultRateBp`; the case stored, else margin when the
// sale is under the margin scheme, else standard; the note stored, else the case's note.
InvoiceDraft invoiceDraft(const Json& sale, std::string_view today, int paymentDays,
                          int defaultRateBp,
                          const std::function<std::string(std::string_view)>& text);

struct IssueResult {
    std::map<std::string, std::string> errors;  // field → catalogue key
    documents::InvoiceTotals totals;
};
// What issuing writes into `fields` (the camelCase patch of the sale): lines with neither
// text nor amount dropped, the others trimmed and parsed; the totals; status Invoiced.
// Errors: no number, no line, an invalid amount or rate, a date that is no day.
IssueResult issueFields(const InvoiceDraft& draft, Json& fields);

}  // namespace corvanta::web::sales
