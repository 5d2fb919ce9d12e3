// The sales pages: the list (/sales, a live list of sales and instruments sold without a
// contract), the sales-contract sheet (/sales/new) and the sale with its invoice (/sale/:id):
// issuing, marking paid, cancelling, and the two documents as PDF downloads. Thin: the rules
// are sale_rules and documents/invoice_rules; the backend checks the figures and the lock.
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "corvanta/money.h"
#include "corvanta/time.h"
#include "data/unique_key.h"
#include "i18n/formats.h"
#include "inventory/instrument.h"
#include "inventory/instrument_records.h"
#include "reports/contract_text.h"
#include "sales/pages.h"
#include "sales/sale_documents.h"
#include "sales/sale_rules.h"

namespace corvanta::web::sales {
namespace {

namespace docs = documents;

// Kept for the window: the list's tab, and the VAT rate last typed into an invoice.
constexpr const char* kTabKey = "corvo.view.sales.view";
// Window key for the VAT rate typed last. keepWindowVatRate writes it in rateText form, and
// windowVatRate reads it back to prefill the next invoice sheet in the same window.
constexpr const char* kVatRateKey = "corvo.view.invoice.vatRate";
// Name of the unique key the backend reports when an invoice number is already in use.
// issueInvoice checks the update's error against it so the clash shows on the number field instead
// of as a general failure.
constexpr const char* kInvoiceNoKey = "sales_invoice_no_unique";
// Length caps and limits. kIdMax caps ids read from forms and queries, and kTextMax caps long
// texts. kLineMax caps how many invoice lines are read and shown. kSalesLimit caps the newest
// sales loaded for the list and for collecting the invoice numbers already used.
constexpr std::size_t kIdMax = 64, kTextMax = 4000, kLineMax = 30, kSalesLimit = 500;

// The local calendar day as stored text. proposeInvoiceNo and historyView read its first four
// characters as the year, and it is also the base day for addDays.
std::string today() {
    return localDay(nowUtc());
}

// Reads a string field of a row. A missing field, null or any non-string value gives "", so
// callers treat absent and null alike.
std::string text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Formats an amount for display. No amount gives "—", and an empty currency is formatted as EUR,
// in the current language and regional style.
std::string money(std::optional<std::int64_t> cents, const std::string& currency) {
    if (!cents) return "—";
    return i18n::formatInvoiceMoney(currentLanguage(), currentRegional(), *cents,
                                    currency.empty() ? "EUR" : currency);
}

// One select option in the shape the templates expect: value, label and a selected flag.
Json option(const std::string& value, const std::string& label, bool selected) {
    return {{"value", value}, {"label", label}, {"selected", selected}};
}

// Looks up a sale by id filter and returns the first match. Access or query errors pass through
// unchanged, and an empty result becomes a not-found error under the catalogue key
// "ui_det_not_found".
Result<Json> loadSale(PageContext& c, const std::string& id) {
    auto sales = entities(c, "Sale");
    if (!sales) return sales.error();
    auto rows = sales->filter(Json{{"id", id}});
    if (!rows) return rows.error();
    if (!rows->is_array() || rows->empty()) return notFoundError("ui_det_not_found");
    return (*rows)[0];
}

// One line of the activity log about a sale (its history on the sale page reads them back).
void logSaleEvent(PageContext& c, const char* action, const std::string& saleId,
                  const std::string& description) {
    // entityType "Sale" and entityId are exactly what historyView filters on, so entries written
    // here appear in that sale's history. The user name is "" when nobody is signed in.
    logActivity(c, {.action = action,
                    .entityType = "Sale",
                    .entityId = saleId,
                    .description = description,
                    .userName = c.signIn.user ? c.signIn.user->fullName : std::string(),
                    .timestamp = std::nullopt});
}

// The VAT rate last typed into an invoice of this window, kept when it reads as a rate.
std::optional<int> windowVatRate(PageContext& c) {
    // A missing or empty stored value gives nullopt, and so does stored text that no longer parses
    // as a rate. The caller then falls back to the house default.
    auto stored = c.session.window().get(kVatRateKey);
    if (!stored || stored->empty()) return std::nullopt;
    return parseRateBasisPoints(*stored);
}

// Only the standard tax case with a non-blank rate is kept, so margin or export sheets never
// overwrite the remembered rate. The rate is stored normalised, e.g. typed "7,5" → 750 bp → "7.5",
// and an unparsable rate is not stored. The store's result is ignored.
void keepWindowVatRate(PageContext& c, const InvoiceDraft& d) {
    if (d.taxCase != "standard" || d.rate.find_first_not_of(' ') == std::string::npos) return;
    if (auto bp = parseRateBasisPoints(d.rate))
        (void)c.session.window().set(kVatRateKey, rateText(*bp));
}

// ---- the list ----

// The list's rows: the sales and the instruments sold without a contract.
Result<std::vector<SaleRow>> loadRows(PageContext& c) {
    // Both entity handles are obtained before either is checked, and either failure ends the load.
    // Sales are capped at kSalesLimit, newest first. Sold instruments are filtered by status only.
    auto sales = entities(c, "Sale");
    auto instruments = entities(c, "Instrument");
    if (!sales) return sales.error();
    if (!instruments) return instruments.error();
    auto saleList = sales->list("-created_date", kSalesLimit);
    if (!saleList) return saleList.error();
    auto sold = instruments->filter(Json{{"status", "Sold"}}, "-created_date");
    if (!sold) return sold.error();
    // Copies into vectors because saleRows takes spans. saleRows then merges the two and orders
    // them newest first.
    std::vector<Json> s(saleList->begin(), saleList->end());
    std::vector<Json> i(sold->begin(), sold->end());
    return saleRows(s, i);
}

// Joins the non-empty parts with " · ", so {"", "S-12", "x"} gives "S-12 · x" with no leading
// separator.
std::string joinDot(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts)
        if (!p.empty()) out += (out.empty() ? "" : " · ") + p;
    return out;
}

// The new invoice's first step: what can be invoiced, matching the typed text.
Json pickView(std::span<const SaleRow> rows, std::string_view query) {
    // Candidates come from invoiceCandidates, which applies the search and the limit. Here each
    // one is only shaped for the picker.
    Json items = Json::array();
    for (const auto& r : invoiceCandidates(rows, query)) {
        // A row without contract has an empty id and is identified by instrumentId instead.
        bool without = r.id.empty();
        std::string buyer = r.buyer.empty() ? "—" : r.buyer;
        // Rows without contract are titled by the item alone, with the buyer moved into the detail
        // next to the without-contract marker. Sales are titled "buyer — item" and their detail is
        // number, formatted date and price.
        items.push_back(
            {{"id", r.id},
             {"instrumentId", r.instrumentId},
             {"withoutContract", without},
             {"title", without ? r.item : buyer + " — " + r.item},
             {"detail", without ? joinDot({buyer, r.number, t("inv_without_contract")})
                                : joinDot({r.number, r.date.empty() ? "" : formatDay(r.date),
                                           money(r.priceCents, r.currency)})}});
    }
    // hasCandidates lets the template show its empty state without counting the array itself.
    return {{"candidates", items}, {"hasCandidates", !items.empty()}};
}

// A load failure becomes a toast on the current page rather than an error page. The search text is
// capped at 200 characters.
Result<PageResult> invoicePick(PageContext& c) {
    auto rows = loadRows(c);
    if (!rows) return PageResult::outcome(Toast::failure(rows.error(), "invoice pick"));
    return c.fragment("sales/invoice_pick", pickView(*rows, c.query("q", 200).value));
}

// Renders the sales list, either as a full page or just its panel.
Result<PageResult> salesPage(PageContext& c) {
    auto& window = c.session.window();
    // The tab comes from the query first, then from the window's stored tab. Anything other than
    // "unpaid" or "paid" becomes "all", e.g. ?tab=foo → "all". The result is stored so a later
    // visit without ?tab reopens it.
    std::string tabName = c.query("tab", 10).value;
    if (tabName.empty()) {
        if (auto stored = window.get(kTabKey)) tabName = *stored;
    }
    if (tabName != "unpaid" && tabName != "paid") tabName = "all";
    (void)window.set(kTabKey, tabName);
    std::string search = c.query("q", 200).value;
    // A failed live-version lookup is only logged, and the page renders with version 0.
    auto version = liveVersion(c, "sales");
    if (!version) logFailure("sales live", version.error());
    Json view = {{"title", t("sales_title")},
                 {"search", search},
                 {"version", version ? *version : 0},
                 {"mayCreate", c.signIn.user && c.signIn.user->can("contracts_create")}};
    // A load failure still renders the page, with loadFailed and a readable error in place of the
    // rows.
    auto rows = loadRows(c);
    if (!rows) {
        logFailure("sales load", rows.error());
        view["loadFailed"] = true;
        view["loadError"] = userErrorText(rows.error());
    } else {
        auto tab = salesTab(tabName);
        // IDs of sales this session wrote recently. Matching rows are flagged "own" in the view.
        auto own = ownWrites(c, "sales")->recent();
        Json rowViews = Json::array();
        std::vector<SaleRow> shown;
        // Tab first, then search. shown collects only the rows that pass both, so count and totals
        // describe what is visible.
        for (const auto& r : *rows) {
            if (!inTab(r, tab) || !matchesSearch(r, search)) continue;
            shown.push_back(r);
            rowViews.push_back(
                {{"id", r.id},
                 {"instrumentId", r.instrumentId},
                 {"href", r.id.empty() ? "/instrument/" + r.instrumentId : "/sale/" + r.id},
                 {"number", r.number.empty() ? "—" : r.number},
                 {"date", r.date.empty() ? "" : formatDay(r.date)},
                 {"buyer", r.buyer.empty() ? "—" : r.buyer},
                 {"item", r.item},
                 {"price", money(r.priceCents, r.currency)},
                 {"invoiceNo", r.invoiceNo},
                 {"paid", r.paid},
                 {"cancelled", r.cancelled},
                 {"status", r.status},
                 {"withoutContract", r.id.empty()},
                 {"own", own.count(r.id) > 0}});
        }
        // Totals are whole units per currency, in the order the currencies first appear. Each is
        // formatted and joined with " + ", e.g. two currencies give "A + B".
        std::vector<std::string> sums;
        for (const auto& [currency, units] : currencyTotals(shown))
            sums.push_back(formatAmount(static_cast<double>(units), currency));
        std::string sum;
        for (const auto& s : sums) sum += (sum.empty() ? "" : " + ") + s;
        // The count text takes the number of visible rows and the sum, or "—" when no visible row
        // has a price.
        view["count"] = fill(t("sales_count"), {{"n", std::to_string(shown.size())},
                                                {"sum", sum.empty() ? "—" : sum}});
        view["rows"] = rowViews;
        view["hasRows"] = !rowViews.empty();
        // The picker for a new invoice is built from all loaded rows with an empty query,
        // independent of the current tab and search.
        view["pick"] = pickView(*rows, "");
    }
    // The three tabs. The active one is the normalised tabName, not the raw query value.
    Json tabs = Json::array();
    for (auto [value, key] :
         {std::pair{"all", "ui_list_all"}, std::pair{"unpaid", "sales_tab_unpaid"},
          std::pair{"paid", "sales_tab_paid"}})
        tabs.push_back({{"value", value}, {"label", t(key)}, {"active", tabName == value}});
    view["tabs"] = tabs;
    // An htmx request aimed at the "sales-panel" target gets only the panel fragment (tab or
    // search changes). Every other request gets the whole page.
    if (c.htmx && c.request.headers.getOr("HX-Target") == "sales-panel")
        return c.fragment("sales/sales_panel", view);
    return c.render("sales/sales", view, t("sales_title"));
}

// ---- the sales-contract sheet ----

struct ContractForm {
    // Sale fields as sent to create. completeContract later adds the contact and instrument
    // details.
    Json fields;                                // camelCase sale fields
    // Every invalid field, keyed by form field name. std::map orders them by field name, so
    // begin() is the alphabetically first field.
    std::map<std::string, std::string> errors;  // field → catalogue key
    // The chosen instrument's id, kept outside fields because completeContract and createSale both
    // need it.
    std::string instrumentId;
    // Overwritten by readContractForm from the checkbox.
    bool markSold = true;
};

// Reads and checks the sales-contract form in a single pass. Every error is collected, not just
// the first.
ContractForm readContractForm(PageContext& c) {
    ContractForm f;
    // Reads a form value, capped at 500 characters unless a cap is given.
    auto v = [&](const char* name, std::size_t max = 500) { return c.form(name, max).value; };
    std::string buyerId = v("buyerContactId", kIdMax);
    std::string buyerName = v("buyerName");
    f.instrumentId = v("instrumentId", kIdMax);
    std::string item = v("itemText", kTextMax);
    // An empty price parses as 0 and so fails the > 0 check below. An empty deposit also parses as
    // 0 but passes, and amount() then stores it as null.
    auto price = parseInvoiceAmount(v("price", 40));
    std::string currency = v("currency", 8);
    auto deposit = parseInvoiceAmount(v("deposit", 40));
    // A checkbox counts as ticked when it carries any non-empty value.
    f.markSold = !v("markSold", 4).empty();
    // The buyer needs either a chosen contact or a name with something other than spaces.
    if (buyerId.empty() && buyerName.find_first_not_of(' ') == std::string::npos)
        f.errors["buyer"] = "sale_select_buyer";
    // The item needs text other than spaces and newlines, unless an instrument is chosen.
    if (item.find_first_not_of(" \n") == std::string::npos && f.instrumentId.empty())
        f.errors["itemText"] = "sale_select_instrument";
    if (!price || *price <= 0) f.errors["price"] = "sale_enter_price";
    if (!deposit) f.errors["deposit"] = "inv_err_amount_invalid";
    if (!isSaleCurrency(currency)) f.errors["currency"] = "valuation_err_currency";
    // The signing date is required and must be a day. The due date may be empty, but if given it
    // must be a day.
    std::string signing = v("signingDate", 20), due = v("dueDate", 20);
    if (!isDay(signing)) f.errors["signingDate"] = "valuation_err_date";
    if (!due.empty() && !isDay(due)) f.errors["dueDate"] = "valuation_err_date";
    // An empty string becomes JSON null, so optional fields are cleared rather than set to "".
    auto orNull = [](const std::string& s) { return s.empty() ? Json() : Json(s); };
    // Converts cents to a JSON number in whole units, e.g. 123450 → 1234.5. Zero and nullopt both
    // become null.
    auto amount = [](std::optional<std::int64_t> c) {
        return c && *c ? Json(static_cast<double>(*c) / 100.0) : Json();
    };
    // buyerName is stored as typed even when a contact is chosen, and completeContract then
    // replaces it. New sales start in the contracted status.
    f.fields = {{"buyerContactId", orNull(buyerId)},
                {"buyerName", buyerName},
                {"itemText", item},
                {"priceAmount", amount(price)},
                {"priceCurrency", currency},
                {"depositAmount", amount(deposit)},
                {"signingDate", orNull(signing)},
                {"dueDate", orNull(due)},
                {"signingPlace", orNull(v("signingPlace", 200))},
                {"lawCountry", orNull(v("lawCountry", 200))},
                {"marginScheme", !v("marginScheme", 4).empty()},
                {"euClause", !v("euClause", 4).empty()},
                {"terms", orNull(v("terms", kTextMax))},
                {"status", std::string(docs::kContracted)}};
    return f;
}

// The buyer's details copied from the contact; the instrument's id and summary.
Status completeContract(PageContext& c, ContractForm& f, Json* instrumentOut) {
    // With a contact chosen, its name replaces the typed name ("—" when the contact has none), and
    // its email, phone and address are copied. An id with no matching contact aborts with
    // not-found.
    std::string buyerId = text(f.fields, "buyerContactId");
    if (!buyerId.empty()) {
        auto contacts = entities(c, "Contact");
        if (!contacts) return contacts.error();
        auto rows = contacts->filter(Json{{"id", buyerId}});
        if (!rows) return rows.error();
        if (rows->empty()) return notFoundError("ui_det_not_found");
        const Json& contact = (*rows)[0];
        f.fields["buyerName"] = text(contact, "name").empty() ? "—" : text(contact, "name");
        f.fields["buyerEmail"] = text(contact, "email");
        f.fields["buyerPhone"] = text(contact, "phone");
        f.fields["buyerAddress"] = text(contact, "address");
    }
    // With an instrument chosen, the sale records its id, its summary and one item line carrying
    // stock number, description and the sale price and currency.
    if (!f.instrumentId.empty()) {
        auto instruments = entities(c, "Instrument");
        if (!instruments) return instruments.error();
        auto rows = instruments->filter(Json{{"id", f.instrumentId}});
        if (!rows) return rows.error();
        if (rows->empty()) return notFoundError("ui_det_not_found");
        const Json& i = (*rows)[0];
        std::string summary = instrumentSummary(i);
        f.fields["instrumentIds"] = Json::array({f.instrumentId});
        f.fields["instrumentSummary"] = summary;
        f.fields["items"] = Json::array({{{"instrumentId", f.instrumentId},
                                          {"stockNo", text(i, "stockNo")},
                                          {"description", text(f.fields, "itemText")},
                                          {"priceAmount", f.fields["priceAmount"]},
                                          {"priceCurrency", f.fields["priceCurrency"]}}});
        // An empty item text falls back to the instrument summary. This runs after the item line
        // above took its description.
        if (text(f.fields, "itemText").empty()) f.fields["itemText"] = summary;
        // Hands the loaded instrument back so createSale can mark that same record sold.
        if (instrumentOut) *instrumentOut = i;
    }
    return {};
}

// Builds the empty contract sheet from the house settings, the contacts and the unsold stock.
Result<PageResult> newSalePage(PageContext& c) {
    auto house = readHouse(c);
    if (!house) return house.error();
    auto contacts = entities(c, "Contact");
    auto instruments = entities(c, "Instrument");
    if (!contacts) return contacts.error();
    if (!instruments) return instruments.error();
    // Up to 2000 contacts, oldest first, and up to 2000 instruments, newest first.
    auto people = contacts->list("created_date", 2000);
    auto stock = instruments->list("-created_date", 2000);
    if (!people) return people.error();
    if (!stock) return stock.error();
    // ?instrument=<id> preselects that instrument and prefills its price and currency.
    std::string preselect = c.query("instrument", kIdMax).value;
    Json buyers = Json::array();
    for (const auto& p : *people) buyers.push_back(option(text(p, "id"), text(p, "name"), false));
    Json items = Json::array();
    // The regional style's currency is the default, and "GBP" is used when none is set.
    std::string currency = house->regional && house->regional->currency ? *house->regional->currency
                                                                        : std::string("GBP");
    std::string price;
    for (const auto& i : *stock) {
        // Instruments already sold are not offered.
        if (text(i, "status") == "Sold") continue;
        std::string id = text(i, "id");
        std::string label = text(i, "stockNo") + " · " + inventory::titleLine(i);
        items.push_back(option(id, label, id == preselect));
        if (id == preselect) {
            // The gross list price is preferred over the plain price. When neither is a number,
            // amountText gives "" and the field starts empty.
            auto cents = toCents(i.value("priceAmountGross", i.value("priceAmount", Json())));
            price = amountText(cents);
            // The instrument's currency replaces the default only when it is one of the sale
            // currencies.
            if (isSaleCurrency(text(i, "priceCurrency"))) currency = text(i, "priceCurrency");
        }
    }
    Json currencies = Json::array();
    for (auto code : saleCurrencies())
        currencies.push_back(option(std::string(code), std::string(code), code == currency));
    std::string country = house->country;
    // contractOptions turns the company country into the initial margin-scheme and EU-clause
    // ticks.
    auto options = contractOptions(country);
    // Governing law: the regional style's country by name, else the company country (a code
    // given there named too).
    std::string lawCountry = country;
    // The regional country takes precedence over the company country.
    if (house->regional && house->regional->country) lawCountry = *house->regional->country;
    // A two-letter value is treated as a country code, upper-cased and replaced by its name, e.g.
    // "de" → "DE" → the name in the current language. Longer text is kept as typed.
    if (lawCountry.size() == 2) {
        for (auto& ch : lawCountry)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        lawCountry = reports::countryName(currentLanguage(), lawCountry);
    }
    // Payment days come from the contract settings, 14 when unset. The due date is today plus
    // those days.
    int days = house->contract.salePaymentDays.value_or(14);
    Json view = {{"title", t("sale_new_contract")},
                 {"buyers", buyers},
                 {"instruments", items},
                 {"currencies", currencies},
                 {"price", price},
                 {"today", today()},
                 {"due", addDays(today(), days)},
                 {"place", house->company.city},
                 {"lawCountry", lawCountry},
                 {"margin", options.marginScheme},
                 {"euClause", options.euClause},
                 {"bankMissing", !house->bank.any()}};
    return c.render("sales/sale_new", view, t("sale_new_contract"));
}

// Turns field → catalogue key into field → text in the current language.
Json errorsView(const std::map<std::string, std::string>& errors) {
    Json out = Json::object();
    for (const auto& [field, key] : errors) out[field] = t(key);
    return out;
}

// The contract before it is saved: printed with the draft mark and no number.
Result<PageResult> previewContract(PageContext& c) {
    auto f = readContractForm(c);
    // Only the first error is shown, ordered by field name. E.g. errors on "price" and "buyer"
    // toast the buyer's message.
    if (!f.errors.empty()) return PageResult::outcome(Toast::error(t(f.errors.begin()->second)));
    if (auto s = completeContract(c, f, nullptr); !s)
        return PageResult::outcome(Toast::failure(s.error(), "sale preview"));
    auto house = readHouse(c);
    if (!house) return PageResult::outcome(Toast::failure(house.error(), "sale preview"));
    loadLogo(c, *house);
    Json draft = f.fields;
    // An empty number prints the contract without one, as a draft.
    draft["saleNo"] = "";
    auto pdf = reports::renderSaleContractPdf(contractInput(*house, draft, currentLanguage()));
    if (!pdf) return PageResult::outcome(Toast::failure(pdf.error(), "sale preview"));
    return PageResult::download(std::move(pdf->bytes), "application/pdf", pdf->fileName);
}

Result<PageResult> createSale(PageContext& c) {
    auto f = readContractForm(c);
    // Invalid input returns the field errors as a fragment and toasts the first one. Nothing is
    // written.
    if (!f.errors.empty()) {
        Json view = {{"errors", errorsView(f.errors)}};
        auto r = c.fragment("sales/form_errors", view);
        if (r) r->toast(Toast::error(t(f.errors.begin()->second)));
        return r;
    }
    Json instrument;
    if (auto s = completeContract(c, f, &instrument); !s)
        return PageResult::outcome(Toast::failure(s.error(), "sale create"));
    auto house = readHouse(c);
    if (!house) return PageResult::outcome(Toast::failure(house.error(), "sale create"));
    auto scope = entityScope(c);
    if (!scope) return PageResult::outcome(Toast::failure(scope.error(), "sale create"));
    // The contract number is drawn from the backend with the contract prefix before the sale is
    // created.
    auto number = backendClient(c)->rpc("next_doc_no",
                                        Json{{"p_tenant_id", scope->tenantId},
                                             {"p_kind", "sale"},
                                             {"p_prefix", house->invoice.contractPrefix}},
                                        false);
    // An answer that is not a string counts as a failure and gets the generic "sale_save_failed"
    // text. A transport error keeps its own error.
    if (!number || !number->is_string()) {
        Toast failed = Toast::failure(
            number ? readableError(t("sale_save_failed")) : number.error(), "sale number");
        return PageResult::outcome(std::move(failed));
    }
    f.fields["saleNo"] = *number;
    auto sales = entities(c, "Sale");
    if (!sales) return PageResult::outcome(Toast::failure(sales.error(), "sale create"));
    auto made = sales->create(f.fields);
    if (!made) {
        Toast failed = Toast::failure(made.error(), "sale create");
        failed.title = t("sale_save_failed");
        return PageResult::outcome(std::move(failed));
    }
    std::string id = text(*made, "id");
    // Recorded so the list flags this row as the session's own.
    ownWrites(c, "sales")->wrote({id});
    logSaleEvent(c, "sale_created", id,
                 number->get<std::string>() + " · " + text(f.fields, "buyerName"));
    PageResult r = PageResult::outcome(
        Toast::success(fill(t("sale_saved"), {{"no", number->get<std::string>()}})));
    // Runs only when "mark sold" is ticked and an instrument was chosen. A failure here adds an
    // error toast, but the sale stays created and the page still navigates to it.
    if (f.markSold && !f.instrumentId.empty()) {
        auto instruments = entities(c, "Instrument");
        std::string buyer = text(f.fields, "buyerName");
        std::string currency = text(f.fields, "priceCurrency");
        std::optional<double> price;
        // The price is null when it was zero, and soldFields receives nullopt then.
        if (f.fields["priceAmount"].is_number()) price = f.fields["priceAmount"].get<double>();
        // An unavailable instrument store counts as a failed marking.
        Status marked = instruments ? Status{} : Status{instruments.error()};
        if (instruments) {
            Json fields = inventory::soldFields(instrument, t("sold_summary_on"), buyer,
                                                text(f.fields, "signingDate"), price, currency,
                                                formatAmount(price, currency));
            auto saved = instruments->update(f.instrumentId, fields);
            if (!saved) marked = saved.error();
        }
        if (!marked) {
            logFailure("sale mark sold", marked.error());
            r.toast(Toast::error(t("sale_marked_failed")));
        } else {
            // The status-change entry is logged only after the instrument update succeeded.
            logActivity(c, {.action = "instrument_status_changed",
                            .entityType = "Instrument",
                            .entityId = f.instrumentId,
                            .description = inventory::statusChangeDescription(
                                text(instrument, "stockNo"), "Sold", buyer),
                            .userName = c.signIn.user ? c.signIn.user->fullName : std::string(),
                            .timestamp = std::nullopt});
        }
    }
    return r.navigate("/sale/" + id);
}

// An instrument sold without a contract: its sale is made from the instrument, ready to be
// invoiced.
Result<PageResult> saleFromInstrument(PageContext& c) {
    // Creates a sale for an instrument that was sold without a contract.
    std::string id = c.form("instrumentId", kIdMax).value;
    auto instruments = entities(c, "Instrument");
    if (!instruments) return PageResult::outcome(Toast::failure(instruments.error(), "sale"));
    auto rows = instruments->filter(Json{{"id", id}});
    if (!rows) return PageResult::outcome(Toast::failure(rows.error(), "sale"));
    if (rows->empty())
        return PageResult::outcome(Toast::failure(notFoundError("ui_det_not_found"), "sale"));
    const Json& i = (*rows)[0];
    // Currency falls back from the sold price's currency to the list price's currency, then to
    // EUR. Each step is taken only when the previous one is not a sale currency.
    std::string currency = text(i, "soldPriceCurrency");
    if (!isSaleCurrency(currency)) currency = text(i, "priceCurrency");
    if (!isSaleCurrency(currency)) currency = "EUR";
    std::string year = inventory::yearText(i.value("year", Json()));
    // Item text is maker, quoted name and year, e.g. maker A, name B, year 1750 → A "B" 1750.
    // Without a maker it starts at the quote.
    std::string item = text(i, "maker");
    if (!text(i, "instrumentName").empty())
        item += (item.empty() ? "\"" : " \"") + text(i, "instrumentName") + "\"";
    if (!year.empty()) item += (item.empty() ? "" : " ") + year;
    // The sold price when it is a number, else the list price, which may itself be null.
    Json price = i.value("soldPrice", Json());
    if (!price.is_number()) price = i.value("priceAmount", Json());
    std::string buyer = text(i, "statusContact");
    // The stored buyer falls back to "—", while the log description below uses the raw contact
    // text.
    Json fields = {{"buyerName", buyer.empty() ? "—" : buyer},
                   {"instrumentIds", Json::array({id})},
                   {"instrumentSummary", instrumentSummary(i)},
                   {"itemText", item},
                   {"priceAmount", price},
                   {"priceCurrency", currency},
                   {"signingDate", text(i, "soldAt").empty() ? Json() : Json(text(i, "soldAt"))},
                   {"status", std::string(docs::kContracted)}};
    auto sales = entities(c, "Sale");
    if (!sales) return PageResult::outcome(Toast::failure(sales.error(), "sale"));
    auto made = sales->create(fields);
    if (!made) return PageResult::outcome(Toast::failure(made.error(), "sale"));
    ownWrites(c, "sales")->wrote({text(*made, "id")});
    logSaleEvent(c, "sale_created", text(*made, "id"), text(i, "stockNo") + " · " + buyer);
    // An empty 204 fragment that only navigates, straight to the invoice part of the new sale.
    PageResult r;
    r.status = 204;
    r.fragment = true;
    return r.navigate("/sale/" + text(*made, "id") + "#invoice");
}

// ---- the sale and its invoice ----

// The number proposed for a new invoice: with the year, the server's suggestion composed in
// the workspace's scheme; without, one above the highest number already used.
std::string proposeInvoiceNo(PageContext& c, const House& house) {
    // Proposes an invoice number, or returns "" when none can be formed.
    int year = std::stoi(today().substr(0, 4));
    auto scheme = docs::numberScheme(house.invoice);
    std::optional<long long> atLeast;
    // With a year in the scheme, the server's suggestion is asked for under the fixed prefix "RE".
    // Its trailing number is recomposed with the workspace prefix and this year. Any failed step
    // returns "", and the field stays empty.
    if (scheme.year) {
        auto scope = entityScope(c);
        if (!scope) return {};
        auto answer = backendClient(c)->rpc(
            "suggest_doc_no",
            Json{{"p_tenant_id", scope->tenantId}, {"p_kind", "invoice"}, {"p_prefix", "RE"}});
        if (!answer || !answer->is_string()) return {};
        atLeast = docs::trailingNumber(answer->get<std::string>());
        if (!atLeast) return {};
        return docs::composeDocNo(scheme, house.invoice.invoicePrefix, year, *atLeast);
    }
    // Without a year, the numbers used by the newest kSalesLimit sales decide the next one. A
    // failed load leaves the list empty.
    std::vector<std::string> used;
    if (auto sales = entities(c, "Sale"))
        if (auto rows = sales->list("-created_date", kSalesLimit))
            for (const auto& s : *rows)
                if (!text(s, "invoiceNo").empty()) used.push_back(text(s, "invoiceNo"));
    return docs::proposeDocNo(scheme, house.invoice.invoicePrefix, year, used, std::nullopt);
}

Json draftView(const InvoiceDraft& d, const std::map<std::string, std::string>& errors) {
    Json lines = Json::array();
    // Shows one blank row beyond the typed lines, with at least 3 rows and at most kLineMax. E.g.
    // 0 lines → 3 rows, 3 lines → 4, 30 lines → 30.
    std::size_t shown = std::max<std::size_t>(d.lines.size() + 1, 3);
    for (std::size_t i = 0; i < shown && i < kLineMax; ++i) {
        bool has = i < d.lines.size();
        lines.push_back({{"n", i + 1},
                         {"description", has ? d.lines[i].first : ""},
                         {"amount", has ? d.lines[i].second : ""}});
    }
    Json currencies = Json::array();
    for (auto code : saleCurrencies())
        currencies.push_back(option(std::string(code), std::string(code), code == d.currency));
    Json cases = Json::array();
    // Each tax case's label key is "inv_tax_" plus its value, e.g. "inv_tax_margin".
    for (const char* k : {"standard", "margin", "eu", "export", "none"})
        cases.push_back(option(k, t(std::string("inv_tax_") + k), d.taxCase == k));
    Json view = {{"invoiceNo", d.invoiceNo},
                 {"invoiceDate", d.invoiceDate},
                 {"deliveryDate", d.deliveryDate},
                 {"dueDate", d.dueDate},
                 {"lines", lines},
                 {"currencies", currencies},
                 {"cases", cases},
                 {"rate", d.rate},
                 {"amountsNet", d.amountsAreNet},
                 {"taxNote", d.taxNote},
                 {"buyerVat", d.buyerVat},
                 {"notes", d.notes},
                 {"errors", errorsView(errors)}};
    // Totals come from running issueFields into a throwaway patch. They appear only when the whole
    // sheet is valid, and net and VAT lines only when the totals show VAT.
    Json patch;
    auto issue = issueFields(d, patch);
    if (issue.errors.empty()) {
        std::string cur = d.currency;
        if (issue.totals.showsVat()) {
            view["net"] = money(issue.totals.net, cur);
            view["vat"] = money(issue.totals.vat, cur);
            view["vatLabel"] = fill(t("inv_vat_line"), {{"rate", rateText(issue.totals.rateBp)}});
        }
        view["total"] = money(issue.totals.gross, cur);
    }
    return view;
}

// Reads the posted invoice sheet. Each field is capped to its own length.
InvoiceDraft postedDraft(PageContext& c) {
    InvoiceDraft d;
    d.invoiceNo = c.form("invoiceNo", 60).value;
    d.invoiceDate = c.form("invoiceDate", 20).value;
    d.deliveryDate = c.form("deliveryDate", 20).value;
    d.dueDate = c.form("dueDate", 20).value;
    d.currency = c.form("currency", 8).value;
    d.taxCase = c.form("taxCase", 10).value;
    d.rate = c.form("rate", 10).value;
    d.amountsAreNet = !c.form("amountsAreNet", 4).value.empty();
    d.taxNote = c.form("taxNote", 1000).value;
    d.buyerVat = c.form("buyerVat", 60).value;
    d.notes = c.form("notes", kTextMax).value;
    std::vector<std::string> descs, amounts;
    // Repeated lineDescription and lineAmount parameters are paired by position. Each list is
    // capped at kLineMax, descriptions at 1000 characters and amounts at 40.
    for (const auto& [k, v] : c.request.formParams()) {
        if (k == "lineDescription" && descs.size() < kLineMax) descs.push_back(v.substr(0, 1000));
        if (k == "lineAmount" && amounts.size() < kLineMax) amounts.push_back(v.substr(0, 40));
    }
    // Lines follow the descriptions. A description with no amount gets "", and amounts beyond the
    // last description are dropped.
    for (std::size_t i = 0; i < descs.size(); ++i)
        d.lines.emplace_back(descs[i], i < amounts.size() ? amounts[i] : "");
    return d;
}

// Builds the sale view. An issued invoice shows its stored figures, otherwise an editable draft is
// shown.
Json saleView(PageContext& c, const Json& sale, const House& house,
              std::optional<InvoiceDraft> typed = std::nullopt,
              const std::map<std::string, std::string>& errors = {}) {
    std::string status = text(sale, "status");
    std::string currency = text(sale, "priceCurrency");
    auto price = toCents(sale.value("priceAmount", Json()));
    // The status label key is "ch_sale_" plus the lower-cased status, e.g. "Paid" →
    // "ch_sale_paid".
    Json view = {{"id", text(sale, "id")},
                 {"number", text(sale, "saleNo").empty() ? "—" : text(sale, "saleNo")},
                 {"buyer", text(sale, "buyerName").empty() ? "—" : text(sale, "buyerName")},
                 {"item", text(sale, "itemText")},
                 {"price", money(price, currency)},
                 {"date", formatDay(text(sale, "signingDate"))},
                 {"status", status},
                 {"statusLabel", t("ch_sale_" +
                                   [&] {
                                       std::string s = status;
                                       for (auto& ch : s)
                                           ch = static_cast<char>(
                                               std::tolower(static_cast<unsigned char>(ch)));
                                       return s;
                                   }())},
                 {"hasContract", !text(sale, "saleNo").empty()},
                 {"issued", docs::invoiceIssued(status)},
                 {"paid", status == docs::kPaid},
                 {"cancelled", status == docs::kCancelled},
                 {"open", status == docs::kInvoiced}};
    // Once issued, lines and totals are recomputed from the stored sale through the same invoice
    // input the PDF uses, so page and PDF show the same figures.
    if (docs::invoiceIssued(status)) {
        auto in = invoiceInput(house, sale, currentLanguage());
        auto totals = reports::invoiceTotalsOf(in);
        Json lines = Json::array();
        for (std::size_t i = 0; i < in.lines.size(); ++i)
            lines.push_back({{"n", i + 1},
                             {"description", in.lines[i].description},
                             {"amount", money(in.lines[i].cents, currency)}});
        view["invoice"] = {
            {"no", text(sale, "invoiceNo")},
            {"date", formatDay(text(sale, "invoiceDate"))},
            {"due", formatDay(text(sale, "invoiceDueDate"))},
            {"paidAt", formatDay(text(sale, "invoicePaidAt"))},
            {"lines", lines},
            {"showsVat", totals.showsVat()},
            {"net", money(totals.net, currency)},
            {"vat", money(totals.vat, currency)},
            {"vatLabel", fill(t("inv_vat_line"), {{"rate", rateText(totals.rateBp)}})},
            {"total", money(totals.gross, currency)},
            {"taxNote", text(sale, "invoiceTaxNote")},
            {"hasQr", reports::invoicePayment(in).has_value()}};
    } else {
        // After a failed issue, the typed sheet is shown again unchanged. Otherwise it is
        // prefilled from the sale, with the default rate taken from the house settings and the
        // window's remembered rate.
        InvoiceDraft d =
            typed ? *typed
                  : invoiceDraft(sale, today(), docs::paymentDays(house.invoice, house.contract),
                                 defaultRateBasisPoints(house, windowVatRate(c)),
                                 [](std::string_view k) { return t(k); });
        bool proposed = false;
        // A number is proposed only for a fresh draft with no stored number. proposed lets the
        // template mark it as a suggestion.
        if (!typed && d.invoiceNo.empty()) {
            d.invoiceNo = proposeInvoiceNo(c, house);
            proposed = !d.invoiceNo.empty();
        }
        view["draft"] = draftView(d, errors);
        view["draft"]["proposed"] = proposed;
    }
    return view;
}

// The sale's history: its activity entries, newest first, with who and when.
Json historyView(PageContext& c, const std::string& saleId) {
    // Any failure yields an empty history, so the sale page still renders. Only a failed query is
    // logged.
    Json out = {{"any", false}, {"entries", Json::array()}};
    auto activities = entities(c, "Activity");
    if (!activities) return out;
    auto rows =
        activities->filter(Json{{"entityType", "Sale"}, {"entityId", saleId}}, "-timestamp");
    if (!rows) {
        logFailure("sale history", rows.error());
        return out;
    }
    int year = std::stoi(today().substr(0, 4));
    for (const auto& a : *rows) {
        std::string when;
        // Timestamps are shown in local time. One that does not parse leaves "when" empty.
        if (auto at = parseIso8601(text(a, "timestamp"))) {
            std::time_t tt = std::chrono::system_clock::to_time_t(*at);
            std::tm local{};
            localtime_r(&tt, &local);
            i18n::LocalDateTime l{{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday},
                                  local.tm_hour,
                                  local.tm_min};
            when = i18n::formatDateTime(currentLanguage(), currentRegional(), l, year);
        }
        std::string action = text(a, "action");
        // An action without a catalogue key is shown as its raw name.
        auto key = saleEventLabelKey(action);
        out["entries"].push_back({{"when", when},
                                  {"label", key.empty() ? action : t(key)},
                                  {"user", text(a, "userName")},
                                  {"description", text(a, "description")}});
    }
    out["any"] = !out["entries"].empty();
    return out;
}

// Renders the whole sale page with its history.
Result<PageResult> salePage(PageContext& c) {
    auto sale = loadSale(c, c.param("id"));
    if (!sale) return sale.error();
    auto house = readHouse(c);
    if (!house) return house.error();
    // The page title is the contract number, or the sales title when the sale has none.
    std::string title = text(*sale, "saleNo").empty() ? t("sales_title") : text(*sale, "saleNo");
    Json view = saleView(c, *sale, *house);
    view["history"] = historyView(c, text(*sale, "id"));
    return c.render("sales/sale", view, title);
}

// Re-renders only the sale body, optionally with the typed sheet and its errors.
Result<PageResult> renderSaleSection(PageContext& c, const Json& sale, const House& house,
                                     std::optional<InvoiceDraft> typed = std::nullopt,
                                     const std::map<std::string, std::string>& errors = {}) {
    return c.fragment("sales/sale_body", saleView(c, sale, house, std::move(typed), errors));
}

// The live total of the sheet while it is typed.
Result<PageResult> invoicePreview(PageContext& c) {
    // Each recalculation also remembers a valid standard rate for this window.
    auto d = postedDraft(c);
    keepWindowVatRate(c, d);
    Json view = draftView(d, {});
    return c.fragment("sales/invoice_total", view);
}

// Issues the invoice from the posted sheet.
Result<PageResult> issueInvoice(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    auto sale = loadSale(c, id);
    if (!sale) return PageResult::outcome(Toast::failure(sale.error(), "invoice issue"));
    auto house = readHouse(c);
    if (!house) return PageResult::outcome(Toast::failure(house.error(), "invoice issue"));
    // An already issued invoice is refused here with the lock hint before anything is parsed.
    if (docs::invoiceIssued(text(*sale, "status")))
        return PageResult::outcome(Toast::error(t("inv_locked_hint")));
    auto d = postedDraft(c);
    keepWindowVatRate(c, d);
    Json patch;
    auto issue = issueFields(d, patch);
    // Invalid sheets come back with the typed values and errors kept, plus a toast of the first
    // error.
    if (!issue.errors.empty()) {
        auto r = renderSaleSection(c, *sale, *house, d, issue.errors);
        if (r) r->toast(Toast::error(t(issue.errors.begin()->second)));
        return r;
    }
    auto sales = entities(c, "Sale");
    if (!sales) return PageResult::outcome(Toast::failure(sales.error(), "invoice issue"));
    // Recorded before the update is sent.
    ownWrites(c, "sales")->wrote({id});
    auto saved = sales->update(id, patch);
    if (!saved) {
        // A duplicate invoice number shows on the number field with the typed sheet kept.
        if (data::violatesUniqueKey(saved.error(), kInvoiceNoKey)) {
            auto r = renderSaleSection(c, *sale, *house, d, {{"invoiceNo", "inv_no_taken"}});
            if (r) r->toast(Toast::error(t("inv_no_taken")));
            return r;
        }
        Toast failed = Toast::failure(saved.error(), "invoice issue");
        failed.title = t("inv_issue_failed");
        return PageResult::outcome(std::move(failed));
    }
    // Logged only after the update succeeded.
    logSaleEvent(c, "invoice_issued", id, text(patch, "invoiceNo"));
    // The series continues after the number actually used; a failure here changes nothing.
    if (auto scope = entityScope(c)) {
        auto claimed = backendClient(c)->rpc("claim_doc_no",
                                             Json{{"p_tenant_id", scope->tenantId},
                                                  {"p_kind", "invoice"},
                                                  {"p_value", text(patch, "invoiceNo")}},
                                             false);
        if (!claimed) logFailure("invoice number claim", claimed.error());
    }
    // ?issued=1 is added to the sale's address on the way back.
    return PageResult::outcome(
               Toast::success(fill(t("inv_issued"), {{"no", text(patch, "invoiceNo")}})))
        .navigate("/sale/" + id + "?issued=1");
}

// Sets the paid day to today and the status to paid. The log description takes the invoice number
// from the updated row.
Result<PageResult> markPaid(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    auto sales = entities(c, "Sale");
    if (!sales) return PageResult::outcome(Toast::failure(sales.error(), "invoice paid"));
    ownWrites(c, "sales")->wrote({id});
    auto saved =
        sales->update(id, Json{{"invoicePaidAt", today()}, {"status", std::string(docs::kPaid)}});
    if (!saved) return PageResult::outcome(Toast::failure(saved.error(), "invoice paid"));
    logSaleEvent(c, "invoice_paid", id, text(*saved, "invoiceNo"));
    return PageResult::outcome(Toast::success(t("inv_marked_paid"))).navigate("/sale/" + id);
}

// Cancels the invoice, storing the current instant and the optional reason.
Result<PageResult> cancelInvoice(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    std::string reason = c.form("reason", 1000).value;
    auto sales = entities(c, "Sale");
    if (!sales) return PageResult::outcome(Toast::failure(sales.error(), "invoice cancel"));
    ownWrites(c, "sales")->wrote({id});
    auto saved =
        sales->update(id, Json{{"invoiceCancelledAt", formatIso8601(nowUtc())},
                               {"invoiceCancelReason", reason.empty() ? Json() : Json(reason)},
                               {"status", std::string(docs::kCancelled)}});
    if (!saved) return PageResult::outcome(Toast::failure(saved.error(), "invoice cancel"));
    logSaleEvent(c, "invoice_cancelled", id, text(*saved, "invoiceNo"));
    return PageResult::outcome(Toast::success(t("inv_cancelled_done"))).navigate("/sale/" + id);
}

// Only an issued invoice can be downloaded. Otherwise the answer is not-found.
Result<PageResult> invoicePdf(PageContext& c) {
    auto sale = loadSale(c, c.query("id", kIdMax).value);
    if (!sale) return sale.error();
    if (!docs::invoiceIssued(text(*sale, "status"))) return notFoundError("ui_det_not_found");
    auto house = readHouse(c);
    if (!house) return house.error();
    loadLogo(c, *house);
    auto pdf = reports::renderInvoicePdf(invoiceInput(*house, *sale, currentLanguage()));
    if (!pdf) return pdf.error();
    return PageResult::download(std::move(pdf->bytes), "application/pdf", pdf->fileName);
}

// The contract PDF is served for any loaded sale, with no status check.
Result<PageResult> contractPdf(PageContext& c) {
    auto sale = loadSale(c, c.query("id", kIdMax).value);
    if (!sale) return sale.error();
    auto house = readHouse(c);
    if (!house) return house.error();
    loadLogo(c, *house);
    auto pdf = reports::renderSaleContractPdf(contractInput(*house, *sale, currentLanguage()));
    if (!pdf) return pdf.error();
    return PageResult::download(std::move(pdf->bytes), "application/pdf", pdf->fileName);
}

}  // namespace

// Registers the three pages and the live list, then the actions. Every action needs the Dealer
// guard, and creating a sale, from the sheet or from an instrument, also needs "contracts_create".
void installPages(Pages& pages, const AppSettings&) {
    pages.add("sales", salesPage);
    pages.add("sale-new", newSalePage);
    pages.add("sale", salePage);
    // The name "sales" matches liveVersion and ownWrites in this file, which tie the list's
    // refresh and own-row flags to these writes.
    addLiveList(pages, "sales", Guard::Dealer);
    pages.action("POST", "/_app/sales/preview", previewContract, Guard::Dealer);
    pages.action("POST", "/_app/sales/create", createSale, Guard::Dealer, "contracts_create");
    pages.action("POST", "/_app/sales/from-instrument", saleFromInstrument, Guard::Dealer,
                 "contracts_create");
    pages.action("GET", "/_app/sales/invoice/pick", invoicePick, Guard::Dealer);
    pages.action("POST", "/_app/sales/invoice/total", invoicePreview, Guard::Dealer);
    pages.action("POST", "/_app/sales/invoice/issue", issueInvoice, Guard::Dealer);
    pages.action("POST", "/_app/sales/invoice/paid", markPaid, Guard::Dealer);
    pages.action("POST", "/_app/sales/invoice/cancel", cancelInvoice, Guard::Dealer);
    pages.action("GET", "/_app/sales/invoice.pdf", invoicePdf, Guard::Dealer);
    pages.action("GET", "/_app/sales/contract.pdf", contractPdf, Guard::Dealer);
}

}  // namespace corvanta::web::sales
