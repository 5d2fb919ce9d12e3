/*
 * Reads consignment agreements, their items and the workspace's record through the page context's
 * clients, and turns them into what the consignments pages show: field error texts, per-currency
 * proceeds with a converted total, the language and layout pickers, and status texts. Every item
 * read goes through itemsWhere, which pins the workspace's tenant from the entity scope and orders
 * by position, so loadAgreement, loadAllItems and stockInUse see only that workspace's items in
 * position order. Each loader returns the first error it meets and gives back no partial result.
 */
#include "consignments/page_support.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "inventory/instrument.h"

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/pages.h"
#include "app/texts.h"
#include "corvanta/uuid.h"
#include "data/rest_names.h"
#include "documents/contract_texts.h"
#include "i18n/catalogue.h"

namespace corvanta::web::consignments {
namespace {

// True when the row's text under `key` is non-empty; signedStateText uses it for the signing
// timestamps and the stored contract.
bool set(const Json& row, const char* key) {
    return !inventory::textField(row, key).empty();
}

Result<std::vector<Json>> itemsWhere(PageContext& c, data::QueryParams filters) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    data::TableQuery q;
    q.table = "consignment_items";
    q.filters = std::move(filters);
    // The tenant filter goes in front of the caller's filters and is added for every call, so an
    // empty filter list (loadAllItems) still reads one workspace only.
    q.filters.insert(q.filters.begin(), {"tenant_id", "eq." + scope->tenantId});
    q.order = data::OrderBy{"position", true};
    auto rows = backendClient(c)->selectPaged(q, 20000);
    if (!rows) return rows.error();
    std::vector<Json> out;
    // Rows are turned into the camelCase fields that the pages and proceedsView read.
    for (auto& r : *rows) out.push_back(data::rowToFields(std::move(r)));
    return out;
}

}  // namespace

Result<LoadedAgreement> loadAgreement(PageContext& c, const std::string& id) {
    // An address that cannot name an agreement is answered like one that names none.
    if (!isUuid(id)) return notFoundError("consign_not_found");
    // A failing entity client or filter call is passed on as its own error, not as not-found.
    auto agreements = entities(c, "ConsignmentAgreement");
    if (!agreements) return agreements.error();
    auto rows = agreements->filter(Json{{"id", id}});
    if (!rows) return rows.error();
    // A non-array answer counts as no agreement; only the first matching row is kept.
    if (!rows->is_array() || rows->empty()) return notFoundError("consign_not_found");
    LoadedAgreement out;
    out.agreement = (*rows)[0];
    // The items are read only after the agreement is found, and a failed item read fails the whole
    // load.
    auto items = itemsWhere(c, {{"agreement_id", "eq." + id}});
    if (!items) return items.error();
    out.items = std::move(*items);
    return out;
}

Result<PageResult> missingAgreementPage(PageContext& c, const char* key) {
    Json view = {{"text", t(key)}, {"backHref", "/consign"}, {"backLabel", t("nav_consignments")}};
    // The same text serves as the page text and the title, answered with status 404.
    return c.render("app/record_missing", view, t(key), 404);
}

Result<std::vector<Json>> loadAllItems(PageContext& c) {
    return itemsWhere(c, {});
}

Result<StockInUse> stockInUse(PageContext& c, const char* order) {
    StockInUse out;
    auto instruments = entities(c, "Instrument");
    if (!instruments) return instruments.error();
    auto stock = instruments->list(order);
    if (!stock) return stock.error();
    out.instruments = std::move(*stock);
    auto items = loadAllItems(c);
    if (!items) return items.error();
    // Only items whose `active` is true mark their instrument as busy; ended or returned
    // agreements free it.
    for (const auto& i : *items)
        if (i.value("active", false) == true)
            out.busy.insert(inventory::textField(i, "instrumentId"));
    return out;
}

Result<Json> loadTenant(PageContext& c) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    data::TableQuery q;
    q.table = "tenants";
    q.filters = {{"id", "eq." + scope->tenantId}};
    auto row = backendClient(c)->selectOne(q);
    if (!row) return row.error();
    // A missing tenant row gives an empty object rather than an error.
    return *row ? data::rowToFields(**row) : Json::object();
}

// Each `{name}` mark is replaced with its value. The search resumes after the inserted value, so a
// value that contains its own mark is not replaced again. Example: "between {min} and {max}" with
// min 0 and max 100 gives "between 0 and 100".
std::string fieldErrorText(const FieldError& e) {
    std::string out = t(e.key);
    for (const auto& [name, value] : e.values) {
        std::string mark = "{" + name + "}";
        for (auto at = out.find(mark); at != std::string::npos;
             at = out.find(mark, at + value.size()))
            out.replace(at, mark.size(), value);
    }
    return out;
}

std::optional<FieldError> backendFieldError(const Error& error) {
    // A field error needs code 22023 and both parts: details names the field and hint the text
    // key; anything else stays a plain error.
    if (error.code != "22023" || error.details.empty() || error.hint.empty()) return std::nullopt;
    FieldError e{error.details, error.hint, {}};
    // This key's text has range placeholders, and the backend does not send their values, so they
    // are fixed here.
    if (e.key == "ct_range_number") e.values = {{"min", "0"}, {"max", "100"}};
    return e;
}

// Example: 12345 cents in EUR formats 123.45.
std::string centsText(std::int64_t cents, const std::string& currency) {
    return formatAmount(static_cast<double>(cents) / 100.0, currency);
}

Json proceedsView(const std::vector<Json>& items, const data::ShownRates& rates) {
    std::vector<PricedItem> priced;
    for (const auto& i : items) {
        std::optional<std::int64_t> cents;
        // A missing or non-integer price leaves the item unpriced, and a missing commission takes
        // the default basis points.
        if (i.contains("priceCents") && i["priceCents"].is_number_integer())
            cents = i["priceCents"].get<std::int64_t>();
        int bp = i.contains("commissionBp") && i["commissionBp"].is_number_integer()
                     ? i["commissionBp"].get<int>()
                     : kDefaultCommissionBp;
        priced.push_back({cents, inventory::textField(i, "currency"), bp});
    }
    auto sums = proceedsByCurrency(priced);
    Json list = Json::array();
    std::string display = displayCurrency();
    double target = 0, net = 0;
    bool leftOut = false;
    for (const auto& s : sums) {
        list.push_back({{"currency", s.currency},
                        {"target", centsText(s.targetCents, s.currency)},
                        {"net", centsText(s.netCents, s.currency)}});
        // A currency without a rate is still listed on its own but is left out of the converted
        // totals, and leftOut tells the page.
        if (!data::hasRate(rates.rates, s.currency)) {
            leftOut = true;
            continue;
        }
        // Each currency's sum is exact; only the conversion between currencies is a rate.
        target += data::toCurrency(static_cast<double>(s.targetCents) / 100.0, s.currency, display,
                                   rates.rates);
        net += data::toCurrency(static_cast<double>(s.netCents) / 100.0, s.currency, display,
                                rates.rates);
    }
    Json view = {{"sums", list}, {"hasSums", !list.empty()}, {"leftOut", leftOut}};
    // The converted block appears only when it adds something: with one EUR sum and EUR as the
    // display currency it is skipped, while two currencies or one foreign one show it.
    if (sums.size() > 1 || (sums.size() == 1 && sums.front().currency != display)) {
        view["converted"] = true;
        // Shown to the cent like every amount.
        view["convertedTarget"] = centsText(std::llround(target * 100), display);
        view["convertedNet"] = centsText(std::llround(net * 100), display);
        view["ratesLine"] = data::ratesLine(display, rates.rates);
        if (!rates.date.empty()) view["ratesDate"] = formatDay(rates.date);
        if (!rates.source.empty()) view["ratesSource"] = t("currency_source_ecb");
        view["ratesFallback"] = rates.fallback;
    }
    return view;
}

Json documentChoices(const std::string& language, const std::string& layout) {
    Json languages = Json::array(), layouts = Json::array();
    for (auto code : documents::kContractLanguages) {
        std::string label(code);
        // The code itself is the label when the interface's language list does not name it.
        for (const auto& l : i18n::languages())
            if (l.code == code) label = std::string(l.shown);
        languages.push_back({{"value", code}, {"label", label}, {"selected", code == language}});
    }
    for (std::string_view value : kContractLayouts)
        layouts.push_back({{"value", value},
                           {"label", t("contract_layout_" + std::string(value))},
                           {"selected", value == layout}});
    return {{"languages", languages}, {"layouts", layouts}};
}

std::string signedStateText(const Json& a) {
    // A stored contract PDF also counts as the dealer having signed.
    bool dealer = set(a, "dealerSignedAt") || set(a, "contractPdfUrl");
    bool owner = set(a, "signedAt");
    if (dealer && owner) return t("consignment_signed_owner");
    if (dealer) return t("consign_signed_dealer");
    if (owner) return t("consign_signed_owner_only");
    return t("contacts_loan_unsigned");
}

std::string statusText(const std::string& status) {
    // An agreement with no status counts as active; an unknown status is shown as its raw text.
    if (status.empty() || status == kActive) return t("label_active");
    if (status == kEnded) return t("consign_status_ended");
    if (status == kReturned) return t("label_returned");
    return status;
}

}  // namespace corvanta::web::consignments
