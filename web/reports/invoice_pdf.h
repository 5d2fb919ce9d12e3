// The sale's documents as A4 PDFs: the invoice (with the payment code beside the bank details
// for EUR invoices) and the sales contract (a draft mark and no number before the sale is
// recorded), drawn with the page kit.
//
//   InvoiceInput in;  in.invoiceNo = "RE-2026-001";  in.lines = {{"Violin", 425000}};
//   in.currency = "EUR";  in.taxCase = documents::TaxCase::Standard;  in.rateBp = 1900;
//   auto pdf = renderInvoicePdf(in);          // Result<PdfFile>
//   invoicePayment(in)                         // the EPC payload printed, or nullopt
//
// Figures come from documents/invoice_rules.h (cents, half up); money in the invoice money
// format, dates in the regional format of the document language. Plain functions; any thread
// (see page_kit.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/error.h"
#include "documents/invoice_rules.h"
#include "reports/contract_model.h"
#include "reports/contract_pdf.h"

namespace corvanta::web::reports {

struct BankDetails {
    std::string holder, bank, account, iban, bic;
    bool any() const {
        return !holder.empty() || !bank.empty() || !account.empty() || !iban.empty() ||
               !bic.empty();
    }
};

struct InvoiceLine {
    std::string description;
    std::int64_t cents = 0;
};

struct InvoiceInput {
    std::string language = "en";
    std::optional<i18n::Regional> regional;
    Company company;
    bool showLogo = true;  // the invoice settings' logo switch
    bool allowQr = true;   // the invoice settings' QR switch
    std::string sellerVatId, sellerTaxNo, footerNote;
    BankDetails bank;
    Party buyer;
    std::string buyerVat;
    std::string invoiceNo, invoiceDate, deliveryDate, dueDate, saleNo;  // days yyyy-MM-dd
    std::vector<InvoiceLine> lines;
    std::string currency = "EUR";
    documents::TaxCase taxCase = documents::TaxCase::Standard;
    int rateBp = 0;
    bool amountsAreNet = false;
    std::string taxNote, notes;
    bool cancelled = false, paid = false;
};

documents::InvoiceTotals invoiceTotalsOf(const InvoiceInput& input);
// The EPC payload the invoice carries: only when QR codes are allowed, the invoice is neither
// cancelled nor paid, the currency is EUR and the payload can be made.
std::optional<std::string> invoicePayment(const InvoiceInput& input);
Result<PdfFile> renderInvoicePdf(const InvoiceInput& input);

struct SaleContractInput {
    std::string language = "en";
    std::optional<i18n::Regional> regional;
    Company company;
    BankDetails bank;
    Party buyer;
    std::string saleNo;  // empty: not recorded yet, printed as a draft
    std::string itemText;
    std::int64_t priceCents = 0;
    std::string currency = "EUR";
    std::optional<std::int64_t> depositCents;
    std::string dueDate, signingDate, signingPlace, lawCountry;
    bool marginScheme = false, euClause = false;
    std::string terms;
    OwnTexts texts;  // approved own wording of sale clauses in the document language
};

Result<PdfFile> renderSaleContractPdf(const SaleContractInput& input);

// An amount in English words: "twelve thousand five hundred and 50/100".
std::string amountInWords(std::int64_t cents);

}  // namespace corvanta::web::reports
