// The invoice settings (/settings/invoices, admins): number prefixes, year, separator and
// digits with a live example, payment days, footer note, logo and QR switches. Thin: the
// rules are document_settings; this file reads the form, writes the compact record and
// renders.
#include <nlohmann/json.hpp>

#include "app/pages.h"
#include "app/texts.h"
#include "app/toast.h"
#include "auth/tenant_access.h"
#include "corvanta/time.h"
#include "documents/contract_settings.h"
#include "documents/document_settings.h"
#include "documents/invoice_settings_page.h"

namespace corvanta::web::documents {
namespace {

int currentYear() {
    return std::stoi(formatIso8601(nowUtc()).substr(0, 4));
}

Result<InvoiceDefaults> readInvoiceSettings(PageContext& c) {
    auto row = readTenantColumns(c, "invoice_defaults");
    if (!row) return row.error();
    return readInvoiceDefaults((*row)["invoice_defaults"]);
}

Json view(const InvoiceDefaults& d, const std::string& daysText, const std::string& daysError) {
    int year = currentYear();
    Json separators = Json::array();
    for (const char* s : {"-", "/", ".", ""})
        separators.push_back({{"value", s},
                              {"label", *s ? std::string(s) : t("invdoc_separator_none")},
                              {"selected", d.separator == s}});
    Json digits = Json::array();
    for (int n = 2; n <= 6; ++n) digits.push_back({{"value", n}, {"selected", d.digits == n}});
    std::string example = composeDocNo(numberScheme(d), d.invoicePrefix, year, 1);
    std::string contract = composeDocNo(serverScheme(), d.contractPrefix, year, 1);
    return {{"invoicePrefix", d.invoicePrefix},
            {"contractPrefix", d.contractPrefix},
            {"year", d.year},
            {"separators", std::move(separators)},
            {"digits", std::move(digits)},
            {"paymentDays", daysText},
            {"daysError", daysError},
            {"footerNote", d.footerNote},
            {"logo", d.logo},
            {"qr", d.qr},
            {"example", fill(t("invdoc_example"), {{"example", example}})},
            {"contractExample", fill(t("invdoc_contract_hint"), {{"s", contract}})}};
}

Result<PageResult> showPage(PageContext& c) {
    auto d = readInvoiceSettings(c);
    if (!d) return d.error();
    std::string days = d->paymentDays ? std::to_string(*d->paymentDays) : std::string();
    return c.render("documents/invoice_settings", view(*d, days, {}), t("invdoc_numbers"));
}

Result<PageResult> saveAction(PageContext& c) {
    InvoiceDefaults d;
    d.invoicePrefix = cleanPrefix(c.form("invoicePrefix", 64).value);
    d.contractPrefix = cleanPrefix(c.form("contractPrefix", 64).value);
    if (d.contractPrefix.empty()) d.contractPrefix = InvoiceDefaults{}.contractPrefix;
    d.year = c.form("year", 8).value == "1";
    d.separator = c.form("separator", 8).value;
    d = readInvoiceDefaults(writeInvoiceDefaults(d));  // a separator outside the list → "-"
    try {
        d.digits = std::stoi(c.form("digits", 8).value);
    } catch (...) {
    }
    std::string days = c.form("paymentDays", 8).value;
    if (!days.empty()) {
        std::size_t used = 0;
        int n = 0;
        try {
            n = std::stoi(days, &used);
        } catch (...) {
        }
        if (used != days.size() || n < 1 || n > 365)
            return c.fragment(
                "documents/invoice_settings_form",
                view(d, days, fill(t("ct_range_integer"), {{"min", "1"}, {"max", "365"}})));
        d.paymentDays = n;
    }
    d.footerNote = cleanFooterNote(c.form("footerNote", 2000).value);
    d.logo = c.form("logo", 8).value == "1";
    d.qr = c.form("qr", 8).value == "1";
    auto row = c.signInProvider.updateTenantRecord(
        c.session, Json{{"invoice_defaults", writeInvoiceDefaults(d)}});
    if (!row) return PageResult::outcome(Toast::failure(row.error(), "invoice settings save"));
    PageResult r = PageResult::outcome(Toast::success(t("invdoc_saved")));
    r.headers.set("HX-Trigger", auth::tenantUpdatedTrigger(*row));
    r.navigate("/settings/invoices");
    return r;
}

}  // namespace

void installInvoiceSettingsPage(Pages& pages) {
    pages.add("settings-invoices", showPage);
    pages.action("POST", "/_app/settings/invoices/save", saveAction, Guard::Admin);
}

}  // namespace corvanta::web::documents
