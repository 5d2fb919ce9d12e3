/*
 * Turns stored records into the inputs of the printed sale documents. readHouse reads the
 * workspace's tenant row once and maps it into a House. loadLogo adds the logo bytes only when a
 * document is printed. invoiceInput and contractInput copy the House and the sale's JSON fields
 * into the layout inputs. A missing or wrongly typed field becomes an empty string or zero rather
 * than an error, so only the tenant read can fail.
 */
#include "sales/sale_documents.h"

#include <nlohmann/json.hpp>

#include "corvanta/log.h"
#include "corvanta/money.h"
#include "documents/contract_settings.h"
#include "documents/workspace_logo.h"
#include "i18n/formats.h"

namespace corvanta::web::sales {
namespace {

// Every key readHouse reads must be listed here; a column left out comes back absent, and its
// field stays empty or at its default.
constexpr const char* kHouseColumns =
    "name,company_street,company_postcode,company_city,company_country,company_phone,vat_id,"
    "tax_no,bank_account_name,bank_name,bank_account_number,bank_iban,bank_bic,invoice_defaults,"
    "contract_defaults,regional,contract_texts,logo_url";

// A missing key or a non-string value gives an empty string, so a number stored under a text key
// reads as blank.
std::string text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key, or a value toCents rejects, counts as 0 cents instead of failing.
std::int64_t centsOf(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end()) return 0;
    return toCents(*it).value_or(0);
}

reports::Party buyerOf(const Json& sale) {
    return {text(sale, "buyerName"), text(sale, "buyerAddress"), text(sale, "buyerPhone"),
            text(sale, "buyerEmail")};
}

}  // namespace

Result<House> readHouse(PageContext& c) {
    auto row = documents::readTenantColumns(c, kHouseColumns);
    if (!row) return row.error();
    const Json& r = *row;
    House h;
    h.company.name = text(r, "name");
    h.company.street = text(r, "company_street");
    h.company.postcode = text(r, "company_postcode");
    h.company.city = text(r, "company_city");
    // The country is kept twice: House.country feeds the standard-rate lookup in
    // defaultRateBasisPoints, and the company block carries it onto the documents.
    h.country = text(r, "company_country");
    h.company.country = h.country;
    h.company.phone = text(r, "company_phone");
    h.bank = {text(r, "bank_account_name"), text(r, "bank_name"), text(r, "bank_account_number"),
              text(r, "bank_iban"), text(r, "bank_bic")};
    h.vatId = text(r, "vat_id");
    h.taxNo = text(r, "tax_no");
    h.invoice = documents::readInvoiceDefaults(r.value("invoice_defaults", Json()));
    h.contract = documents::readContractDefaults(r.value("contract_defaults", Json()));
    // Set only when the column holds an object; otherwise it stays empty, and
    // defaultRateBasisPoints moves on to the window rate.
    if (auto reg = r.find("regional"); reg != r.end() && reg->is_object())
        h.regional = i18n::parseRegional(*reg);
    h.texts = documents::readContractTexts(r.value("contract_texts", Json()));
    h.logoUrl = text(r, "logo_url");
    return h;
}

// No stored address means no fetch. On a failed fetch the error is logged and company.logo is left
// as it was, so the document still prints.
void loadLogo(PageContext& c, House& h) {
    if (h.logoUrl.empty()) return;
    auto bytes = documents::fetchLogo(c, h.logoUrl);
    if (!bytes) {
        logFailure("workspace logo", bytes.error());
        return;
    }
    h.company.logo = std::move(*bytes);
}

// Worked cases: a regional rate of 20 gives 2000 whatever the window holds. With no regional rate,
// a window rate of 700 is returned as is. With neither, the country's standard rate is used, and a
// country without one gives 19, which becomes 1900; a failed conversion also ends at 1900.
int defaultRateBasisPoints(const House& h, std::optional<int> windowRateBp) {
    std::optional<double> rate;
    if (h.regional && h.regional->vatRate) rate = h.regional->vatRate;
    if (!rate && windowRateBp) return *windowRateBp;
    if (!rate) rate = i18n::standardVatRate(h.country);
    auto bp = toCents(rate.value_or(19));
    return static_cast<int>(bp.value_or(1900));
}

reports::InvoiceInput invoiceInput(const House& h, const Json& sale, const std::string& lang) {
    reports::InvoiceInput in;
    in.language = lang;
    in.regional = h.regional;
    in.company = h.company;
    in.showLogo = h.invoice.logo;
    in.allowQr = h.invoice.qr;
    in.sellerVatId = h.vatId;
    in.sellerTaxNo = h.taxNo;
    in.footerNote = h.invoice.footerNote;
    in.bank = h.bank;
    in.buyer = buyerOf(sale);
    in.buyerVat = text(sale, "invoiceBuyerVat");
    in.invoiceNo = text(sale, "invoiceNo");
    in.invoiceDate = text(sale, "invoiceDate");
    in.deliveryDate = text(sale, "invoiceDeliveryDate");
    in.dueDate = text(sale, "invoiceDueDate");
    in.saleNo = text(sale, "saleNo");
    if (auto items = sale.find("invoiceItems"); items != sale.end() && items->is_array())
        for (const auto& l : *items)
            if (l.is_object()) in.lines.push_back({text(l, "description"), centsOf(l, "amount")});
    in.currency = text(sale, "priceCurrency");
    in.taxCase =
        documents::taxCaseFrom(text(sale, "invoiceTaxCase")).value_or(documents::TaxCase::Standard);
    // A missing or unreadable stored rate prints as 0 here; no default rate is applied when
    // printing.
    in.rateBp = documents::rateBasisPoints(sale.value("invoiceVatRate", Json())).value_or(0);
    in.amountsAreNet = sale.value("invoiceAmountsAreNet", false);
    in.taxNote = text(sale, "invoiceTaxNote");
    in.notes = text(sale, "invoiceNotes");
    std::string status = text(sale, "status");
    in.cancelled = status == documents::kCancelled;
    // Either a paid status or a recorded payment date is enough, so a cancelled sale with a
    // payment date is both cancelled and paid.
    in.paid = status == documents::kPaid || !text(sale, "invoicePaidAt").empty();
    return in;
}

reports::SaleContractInput contractInput(const House& h, const Json& sale,
                                         const std::string& lang) {
    reports::SaleContractInput in;
    in.language = lang;
    in.regional = h.regional;
    in.company = h.company;
    in.bank = h.bank;
    in.buyer = buyerOf(sale);
    in.saleNo = text(sale, "saleNo");
    in.itemText = text(sale, "itemText");
    if (in.itemText.empty()) in.itemText = text(sale, "instrumentSummary");
    in.priceCents = centsOf(sale, "priceAmount");
    in.currency = text(sale, "priceCurrency");
    // Taken only from a numeric value; otherwise depositCents stays at its default.
    if (auto d = sale.find("depositAmount"); d != sale.end() && d->is_number())
        in.depositCents = toCents(*d);
    in.dueDate = text(sale, "dueDate");
    in.signingDate = text(sale, "signingDate");
    in.signingPlace = text(sale, "signingPlace");
    in.lawCountry = text(sale, "lawCountry");
    in.marginScheme = sale.value("marginScheme", false);
    in.euClause = sale.value("euClause", false);
    in.terms = text(sale, "terms");
    for (auto& [key, body] : documents::approvedTexts(h.texts, documents::ContractType::Sale,
                                                      reports::contractLanguage(lang)))
        in.texts.emplace(key, std::move(body));
    return in;
}

}  // namespace corvanta::web::sales
