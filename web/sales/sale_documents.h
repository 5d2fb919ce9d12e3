// The sale's printed documents from the stored records: the workspace's details (company,
// bank, VAT ids, invoice settings, regional style) read fresh from the tenant row, and the
// inputs of the invoice and sales-contract layouts (reports/invoice_pdf.h) made from a sale.
//
//   auto house = readHouse(c);                       // Result<House>
//   loadLogo(c, *house);                             // only for a document: fetches the image
//   auto pdf = renderInvoicePdf(invoiceInput(*house, sale, currentLanguage()));
//
// Threads: called from the page handlers on the request's worker thread.
#pragma once

#include <string>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "documents/contract_texts.h"
#include "documents/document_settings.h"
#include "reports/invoice_pdf.h"

namespace corvanta::web {
struct PageContext;
}

namespace corvanta::web::sales {

struct House {
    reports::Company company;
    reports::BankDetails bank;
    std::string vatId, taxNo;
    documents::InvoiceDefaults invoice;
    documents::ContractDefaults contract;
    std::optional<i18n::Regional> regional;
    std::string country;             // the company country as typed
    documents::ContractTexts texts;  // the workspace's own contract wording
    std::string logoUrl;             // the stored logo's address; its bytes by loadLogo
};

Result<House> readHouse(PageContext& c);
// Puts the workspace's logo into `house.company` for a printed document; a logo that cannot
// be read is left out (and logged): the document then shows the company name alone.
void loadLogo(PageContext& c, House& house);
// The default VAT rate of a new invoice: the regional style's, else the rate last typed in
// this window, else the company country's, else 19 %.
int defaultRateBasisPoints(const House& house, std::optional<int> windowRateBp);

reports::InvoiceInput invoiceInput(const House& house, const Json& sale, const std::string& lang);
reports::SaleContractInput contractInput(const House& house, const Json& sale,
                                         const std::string& lang);

}  // namespace corvanta::web::sales
