// The invoice settings (/settings/invoices, admins): number prefixes, year, separator and
// digits with a live example, payment days, footer note, logo and QR switches, the bank
// account, and the workspace's logo (upload, preview, removal; workspace_logo). Thin: the
// rules are document_settings; this file reads the form, writes the compact record and
// renders.
#include <nlohmann/json.hpp>

#include "app/error_text.h"
#include "app/pages.h"
#include "app/problem_report.h"
#include "app/texts.h"
#include "app/toast.h"
#include "auth/tenant_access.h"
#include "corvanta/time.h"
#include "documents/contract_settings.h"
#include "documents/document_settings.h"
#include "documents/invoice_rules.h"
#include "documents/invoice_settings_page.h"
#include "documents/workspace_logo.h"

namespace corvanta::web::documents {
namespace {

// Takes the year from the first four characters of the UTC timestamp, so around New Year it can
// differ from the local year.
int currentYear() {
    return std::stoi(formatIso8601(nowUtc()).substr(0, 4));
}

// The workspace's bank account as invoices and sales contracts print it (tenant columns).
struct Bank {
    std::string holder, bank, account, iban, bic;
};
// Read together with invoice_defaults and logo_url in one tenant read; the order of these columns
// matches the fields of Bank.
constexpr const char* kBankColumns =
    "bank_account_name,bank_name,bank_account_number,bank_iban,bank_bic";

struct InvoiceSettings {
    InvoiceDefaults defaults;
    Bank bank;
    std::string logoUrl;
};

// Same reading as elsewhere: a missing column, null or non-string gives "".
std::string column(const Json& row, const char* name) {
    auto it = row.find(name);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<InvoiceSettings> readInvoiceSettings(PageContext& c) {
    // One failed read fails the whole page; a malformed invoice_defaults value still yields usable
    // defaults.
    auto row = readTenantColumns(c, std::string("invoice_defaults,logo_url,") + kBankColumns);
    if (!row) return row.error();
    return InvoiceSettings{
        readInvoiceDefaults((*row)["invoice_defaults"]),
        {column(*row, "bank_account_name"), column(*row, "bank_name"),
         column(*row, "bank_account_number"), column(*row, "bank_iban"), column(*row, "bank_bic")},
        column(*row, "logo_url")};
}

// An empty error string means no error is shown for that field.
Json bankView(const Bank& b, const std::string& ibanError, const std::string& bicError) {
    return {{"holder", b.holder},  {"name", b.bank}, {"account", b.account},
            {"iban", b.iban},      {"bic", b.bic},   {"ibanError", ibanError},
            {"bicError", bicError}};
}

Json view(const InvoiceDefaults& d, const std::string& daysText, const std::string& daysError,
          Json bank) {
    int year = currentYear();
    Json separators = Json::array();
    // The four choices mirror the allowed separators; the empty one is labelled with a text,
    // because an empty label would be invisible.
    for (const char* s : {"-", "/", ".", ""})
        separators.push_back({{"value", s},
                              {"label", *s ? std::string(s) : t("invdoc_separator_none")},
                              {"selected", d.separator == s}});
    Json digits = Json::array();
    for (int n = 2; n <= 6; ++n) digits.push_back({{"value", n}, {"selected", d.digits == n}});
    // The example is running number 1 in the current year; with the defaults "RE", year, "-" and 3
    // digits it reads like RE-2026-001.
    std::string example = composeDocNo(numberScheme(d), d.invoicePrefix, year, 1);
    // The contract example always uses the fixed server scheme, so the form's year, separator and
    // digits never change it; only the prefix does.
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
            {"contractExample", fill(t("invdoc_contract_hint"), {{"s", contract}})},
            {"bank", std::move(bank)}};
}

Result<PageResult> showPage(PageContext& c) {
    auto s = readInvoiceSettings(c);
    if (!s) return s.error();
    const auto& d = s->defaults;
    // Unset payment days show as an empty field, not as a fallback number.
    std::string days = d.paymentDays ? std::to_string(*d.paymentDays) : std::string();
    Json v = view(d, days, {}, bankView(s->bank, {}, {}));
    v["hasLogo"] = !s->logoUrl.empty();
    return c.render("documents/invoice_settings", v, t("invdoc_numbers"));
}

// ---- the logo ----

PageResult logoSaved(const Result<Json>& row, const std::string& message) {
    // It dereferences row, so callers pass only a successful update; the trigger tells the page
    // that the tenant changed.
    PageResult r = PageResult::outcome(Toast::success(message));
    r.headers.set("HX-Trigger", auth::tenantUpdatedTrigger(*row));
    r.navigate("/settings/invoices");
    return r;
}

// POST multipart/form-data with the file in `logo`: PNG or JPEG by its bytes, at most 2 MiB.
Result<PageResult> uploadLogo(PageContext& c) {
    auto parts = parseMultipart(c.request.headers.getOr("Content-Type"), c.request.body);
    // A body that cannot be parsed is reported like a wrong file type.
    if (!parts) return PageResult::outcome(Toast::error(t("ui_set_logo_type")));
    const MultipartPart* file = nullptr;
    // If several non-empty "logo" parts arrive, the last one is used.
    for (const auto& p : *parts)
        if (p.name == "logo" && !p.data.empty()) file = &p;
    if (!file) return PageResult::outcome(Toast::error(t("ui_set_logo_type")));
    // The size is checked before the bytes are sniffed for their type.
    if (file->data.size() > kMaxLogoBytes)
        return PageResult::outcome(Toast::error(fill(t("ui_clip_err_size"), {{"s", "2 MB"}})));
    auto type = logoType(file->data);
    if (!type) return PageResult::outcome(Toast::error(t("ui_set_logo_type")));
    // A failed read does not stop the upload; it only means no earlier file is removed afterwards.
    auto before = readTenantColumns(c, "logo_url");
    auto url = storeLogo(c, file->data, *type);
    if (!url) return PageResult::outcome(Toast::failure(url.error(), "logo upload"));
    auto row = c.signInProvider.updateTenantRecord(c.session, Json{{"logo_url", *url}});
    // The new file is stored before the record changes, and it is dropped again if the record
    // update fails, so no stored file is left without a reference.
    if (!row) {
        dropLogoFile(c, *url);
        return PageResult::outcome(Toast::failure(row.error(), "logo save"));
    }
    // The old file goes only after the record points to the new one, so the record never refers to
    // a removed file.
    if (before && !column(*before, "logo_url").empty())
        dropLogoFile(c, column(*before, "logo_url"));
    return logoSaved(row, t("ui_set_logo_saved"));
}

Result<PageResult> removeLogo(PageContext& c) {
    auto before = readTenantColumns(c, "logo_url");
    // The earlier URL is needed to know which file to drop, so a failed read stops before anything
    // changes.
    if (!before) return PageResult::outcome(Toast::failure(before.error(), "logo removal"));
    // The record is cleared first; the file is dropped only once nothing refers to it.
    auto row = c.signInProvider.updateTenantRecord(c.session, Json{{"logo_url", nullptr}});
    if (!row) return PageResult::outcome(Toast::failure(row.error(), "logo removal"));
    if (!column(*before, "logo_url").empty()) dropLogoFile(c, column(*before, "logo_url"));
    return logoSaved(row, t("ui_set_logo_removed"));
}

// The stored logo for the settings page's preview.
Result<PageResult> logoImage(PageContext& c) {
    auto row = readTenantColumns(c, "logo_url");
    if (!row) return row.error();
    std::string url = column(*row, "logo_url");
    if (url.empty()) return notFoundError("ui_det_not_found");
    auto bytes = fetchLogo(c, url);
    if (!bytes) return bytes.error();
    // The type is taken from the stored bytes again; anything that is not a recognised PNG or JPEG
    // is answered as not found.
    auto type = logoType(*bytes);
    if (!type) return notFoundError("ui_det_not_found");
    std::string name = *type == "image/png" ? "logo.png" : "logo.jpg";
    return PageResult::download(std::move(*bytes), *type, name);
}

Result<PageResult> saveAction(PageContext& c) {
    InvoiceDefaults d;
    d.invoicePrefix = cleanPrefix(c.form("invoicePrefix", 64).value);
    // An empty or fully stripped contract prefix falls back to "KV", while an empty invoice prefix
    // is kept and then left out of the numbers.
    d.contractPrefix = cleanPrefix(c.form("contractPrefix", 64).value);
    if (d.contractPrefix.empty()) d.contractPrefix = InvoiceDefaults{}.contractPrefix;
    // A switch is on only for the value "1"; an unchecked box sends nothing and so means off.
    d.year = c.form("year", 8).value == "1";
    d.separator = c.form("separator", 8).value;
    d = readInvoiceDefaults(writeInvoiceDefaults(d));  // a separator outside the list → "-"
    try {
        // A value that does not parse leaves the 3 from the fresh defaults.
        d.digits = std::stoi(c.form("digits", 8).value);
    } catch (...) {
    }
    // The bank account: an IBAN must pass its check (stored compact, upper case), a BIC must
    // have the BIC's shape; empty fields clear the detail.
    Bank bank{c.form("bankHolder", 140).value, c.form("bankName", 140).value,
              c.form("bankAccount", 60).value, c.form("bankIban", 60).value,
              c.form("bankBic", 20).value};
    std::string ibanError, bicError;
    // A field of only spaces clears the IBAN; anything else must pass normalIban and is stored in
    // its compact, upper-case form.
    if (bank.iban.find_first_not_of(' ') != std::string::npos) {
        if (auto iban = normalIban(bank.iban))
            bank.iban = *iban;
        else
            ibanError = t("invdoc_iban_invalid");
    } else {
        bank.iban.clear();
    }
    if (bank.bic.find_first_not_of(' ') != std::string::npos) {
        // The empty result here can only mean a wrong shape, since blank input was handled above.
        std::string bic = normalBic(bank.bic);
        if (bic.empty())
            bicError = t("invdoc_bic_invalid");
        else
            bank.bic = bic;
    } else {
        bank.bic.clear();
    }
    std::string days = c.form("paymentDays", 8).value;
    // A bank error returns the form before the payment days are read, so nothing is saved and a
    // days error shows only once the bank details pass.
    if (!ibanError.empty() || !bicError.empty())
        return c.fragment("documents/invoice_settings_form",
                          view(d, days, {}, bankView(bank, ibanError, bicError)));
    // Empty days leave paymentDays unset, so invoices fall back to the sale default or 14.
    if (!days.empty()) {
        std::size_t used = 0;
        int n = 0;
        try {
            // The whole text must be consumed: "30x" stops with used = 2, not 3, and is refused
            // like "0" or "400".
            n = std::stoi(days, &used);
        } catch (...) {
        }
        if (used != days.size() || n < 1 || n > 365)
            return c.fragment(
                "documents/invoice_settings_form",
                view(d, days, fill(t("ct_range_integer"), {{"min", "1"}, {"max", "365"}}),
                     bankView(bank, {}, {})));
        d.paymentDays = n;
    }
    d.footerNote = cleanFooterNote(c.form("footerNote", 2000).value);
    d.logo = c.form("logo", 8).value == "1";
    d.qr = c.form("qr", 8).value == "1";
    // A blank bank field becomes JSON null, which clears that column.
    auto orNull = [](const std::string& v) {
        return v.find_first_not_of(' ') == std::string::npos ? Json() : Json(v);
    };
    // The invoice settings and all five bank columns are written in one update, so none of them is
    // saved without the others.
    auto row = c.signInProvider.updateTenantRecord(
        c.session, Json{{"invoice_defaults", writeInvoiceDefaults(d)},
                        {"bank_account_name", orNull(bank.holder)},
                        {"bank_name", orNull(bank.bank)},
                        {"bank_account_number", orNull(bank.account)},
                        {"bank_iban", orNull(bank.iban)},
                        {"bank_bic", orNull(bank.bic)}});
    if (!row) return PageResult::outcome(Toast::failure(row.error(), "invoice settings save"));
    PageResult r = PageResult::outcome(Toast::success(t("invdoc_saved")));
    r.headers.set("HX-Trigger", auth::tenantUpdatedTrigger(*row));
    r.navigate("/settings/invoices");
    return r;
}

}  // namespace

// Each action registers Guard::Admin; the page route itself is added without a guard argument
// here.
void installInvoiceSettingsPage(Pages& pages) {
    pages.add("settings-invoices", showPage);
    pages.action("POST", "/_app/settings/invoices/save", saveAction, Guard::Admin);
    pages.action("POST", "/_app/settings/invoices/logo", uploadLogo, Guard::Admin);
    pages.action("POST", "/_app/settings/invoices/logo/remove", removeLogo, Guard::Admin);
    pages.action("GET", "/_app/settings/invoices/logo", logoImage, Guard::Admin);
}

}  // namespace corvanta::web::documents
