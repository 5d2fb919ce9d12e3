// The consignments list (/consign), followed live, and the new agreement (/new-consignment):
// owner (a contact, or a new one made here), the instruments in stock with their terms, the
// agreement's terms, place and notes. Thin: the checks are consignment_terms' (the same the
// backend runs), the number and the writes are the backend's procedures.
#include <nlohmann/json.hpp>
#include <set>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/texts.h"
#include "consignments/page_support.h"
#include "consignments/pages.h"
#include "contacts/contact_records.h"
#include "corvanta/log.h"
#include "corvanta/money.h"
#include "corvanta/time.h"
#include "documents/contract_texts.h"
#include "documents/document_settings.h"
#include "inventory/instrument.h"
#include "inventory/instrument_records.h"

namespace corvanta::web::consignments {
namespace {

// A stored price as its input shows it ("2600", not the number's "2600.0").
std::string priceText(const Json& price) {
    auto cents = toCents(price);
    return cents ? centsInputText(*cents) : std::string();
}

namespace inv = corvanta::web::inventory;

// ---- the list ----

Result<PageResult> listPage(PageContext& c) {
    auto version = liveVersion(c, kLiveTable);
    if (!version) logFailure("consignments live", version.error());
    Json view = {{"version", version ? *version : 0},
                 {"canCreate", c.signIn.user && c.signIn.user->can("contracts_create")}};
    auto agreements = entities(c, "ConsignmentAgreement");
    auto rows = agreements ? agreements->list("-created_date") : Result<Json>(agreements.error());
    auto items = loadAllItems(c);
    if (!rows || !items) {
        Error e = !rows ? rows.error() : items.error();
        logFailure("consignments load", e);
        view["loadFailed"] = true;
        view["loadError"] = userErrorText(e);
    } else {
        std::map<std::string, std::vector<Json>> byAgreement;
        for (auto& i : *items) byAgreement[inventory::textField(i, "agreementId")].push_back(i);
        auto own = ownWrites(c, kLiveTable)->recent();
        auto rates = totalsRates(c);
        Json list = Json::array();
        std::set<std::string> owners;
        for (const auto& a : *rows) {
            std::string id = inventory::textField(a, "id");
            const auto& its = byAgreement[id];
            owners.insert(inventory::textField(a, "ownerName"));
            list.push_back({{"id", id},
                            {"href", "/consignment/" + http::percentEncode(id)},
                            {"number", inventory::textField(a, "agreementNo")},
                            {"owner", inventory::textField(a, "ownerName")},
                            {"email", inventory::textField(a, "ownerEmail")},
                            {"start", formatDay(inventory::textField(a, "startDate"))},
                            {"end", formatDay(inventory::textField(a, "endDate"))},
                            {"status", statusText(inventory::textField(a, "status"))},
                            {"signed", signedStateText(a)},
                            {"items", its.size()},
                            {"money", proceedsView(its, rates)},
                            {"updated", inventory::textField(a, "updatedAt")},
                            {"own", own.count(id) > 0}});
        }
        view["rows"] = list;
        view["hasRows"] = !list.empty();
        view["counts"] = fill(t("consign_counts"), {{"n", std::to_string(list.size())},
                                                    {"o", std::to_string(owners.size())}});
    }
    if (c.htmx && c.request.headers.getOr("HX-Target") == "consign-panel")
        return c.fragment("consignments/consignments_panel", view);
    return c.render("consignments/consignments", view, t("nav_consignments"));
}

// ---- the new agreement ----

struct FormData {
    Json owners = Json::array();       // contacts to choose from
    Json instruments = Json::array();  // in stock, not consigned
};

Result<FormData> formData(PageContext& c) {
    FormData out;
    auto contacts = entities(c, "Contact");
    if (!contacts) return contacts.error();
    auto people = contacts->list("created_date");
    if (!people) return people.error();
    for (const auto& p : *people)
        out.owners.push_back({{"id", inventory::textField(p, "id")},
                              {"name", inventory::textField(p, "name")},
                              {"email", inventory::textField(p, "email")}});
    auto instruments = entities(c, "Instrument");
    if (!instruments) return instruments.error();
    auto stock = instruments->list("created_date");
    if (!stock) return stock.error();
    auto items = loadAllItems(c);
    if (!items) return items.error();
    std::set<std::string> busy;
    for (const auto& i : *items)
        if (i.value("active", false) == true) busy.insert(inventory::textField(i, "instrumentId"));
    for (const auto& r : *stock) {
        if (!inv::isInStock(r) || inv::isConsigned(r) || busy.count(inventory::textField(r, "id")))
            continue;
        std::string desc = inventory::textField(r, "maker");
        if (!inventory::textField(r, "instrumentName").empty())
            desc += " \"" + inventory::textField(r, "instrumentName") + "\"";
        Json price;
        if (r.contains("priceAmount") && r["priceAmount"].is_number()) price = r["priceAmount"];
        std::string currency = inventory::textField(r, "priceCurrency");
        out.instruments.push_back({{"id", inventory::textField(r, "id")},
                                   {"stockNo", inventory::textField(r, "stockNo")},
                                   {"description", desc},
                                   {"price", priceText(price)},
                                   {"currency", currency.empty() ? displayCurrency() : currency}});
    }
    return out;
}

// The posted form as the agreement the procedure reads.
Json agreementFromForm(PageContext& c, const std::string& contactId) {
    Json a = {{"contactId", contactId}};
    for (const char* k : {"startDate", "months", "commission", "minTermMonths", "noticeMonths",
                          "certificateBy", "signingCity", "notes", "contractLanguage"}) {
        auto v = c.form(k, 4000).value;
        if (!v.empty()) a[k] = v;
    }
    Json items = Json::array();
    for (const auto& [k, v] : c.request.formParams())
        if (k == "pick" && !v.empty() && items.size() < kMaxItems + 1) {
            Json item = {{"instrumentId", v}};
            for (const char* f : {"price", "currency", "commission", "returnDate", "description"}) {
                auto value = c.form(std::string(f) + "_" + v, 400).value;
                if (!value.empty()) item[f] = value;
            }
            items.push_back(item);
        }
    a["items"] = items;
    return a;
}

Json formView(PageContext& c, const FormData& data, const std::vector<FieldError>& errors) {
    auto defaults = documents::ContractDefaults{};
    if (auto tenant = loadTenant(c))
        defaults = documents::readContractDefaults(
            tenant->contains("contractDefaults") ? (*tenant)["contractDefaults"] : Json());
    std::set<std::string> picked;
    for (const auto& [k, v] : c.request.formParams())
        if (k == "pick") picked.insert(v);
    auto posted = [&](const std::string& name, const std::string& fallback) {
        auto v = c.form(name, 4000).value;
        return c.request.method == "POST" ? v : fallback;
    };
    Json owners = Json::array();
    std::string chosen = c.form("contactId", 100).value;
    for (auto o : data.owners) {
        o["selected"] = o["id"] == chosen;
        owners.push_back(o);
    }
    Json instruments = Json::array();
    for (auto i : data.instruments) {
        std::string id = i["id"];
        i["picked"] = picked.count(id) > 0;
        i["price"] = posted("price_" + id, i["price"]);
        i["commission"] = posted("commission_" + id, "");
        instruments.push_back(i);
    }
    Json errs = Json::array();
    for (const auto& e : errors) errs.push_back({{"field", e.field}, {"text", fieldErrorText(e)}});
    std::string today = localDay(nowUtc());
    return {{"owners", owners},
            {"hasOwners", !owners.empty()},
            {"instruments", instruments},
            {"hasInstruments", !instruments.empty()},
            {"errors", errs},
            {"hasErrors", !errs.empty()},
            {"newOwnerName", c.form("newOwnerName", 200).value},
            {"newOwnerEmail", c.form("newOwnerEmail", 200).value},
            {"newOwnerPhone", c.form("newOwnerPhone", 100).value},
            {"startDate", posted("startDate", today)},
            {"months", posted("months", "")},
            {"commission", posted("commission", basisPointsText(static_cast<int>(
                                                    std::llround(defaults.commission() * 100))))},
            {"minTermMonths", posted("minTermMonths", std::to_string(defaults.minTerm()))},
            {"noticeMonths", posted("noticeMonths", std::to_string(defaults.notice()))},
            {"certificateBy", posted("certificateBy", defaults.certificateBy)},
            {"signingCity", posted("signingCity", "")},
            {"notes", posted("notes", "")}};
}

Result<PageResult> newPage(PageContext& c) {
    auto data = formData(c);
    if (!data) return data.error();
    return c.render("consignments/new_consignment", formView(c, *data, {}), t("consignments_new"));
}

Result<PageResult> createAction(PageContext& c) {
    auto data = formData(c);
    if (!data) return PageResult::outcome(Toast::failure(data.error(), "consignment form"));
    auto again = [&](std::vector<FieldError> errors) -> Result<PageResult> {
        auto r = c.fragment("consignments/new_consignment_form", formView(c, *data, errors));
        if (r && !errors.empty()) r->toast(Toast::error(fieldErrorText(errors.front())));
        return r;
    };
    // The owner: the contact chosen, or a new one made from the name, e-mail and phone.
    std::string contactId = c.form("contactId", 100).value;
    std::string newName = c.form("newOwnerName", 200).value;
    // The same checks as the backend's, before anything (a new contact too) is written.
    auto check = readAgreementInput(agreementFromForm(c, newName.empty() ? contactId : "new"), 0, 1,
                                    1, localDay(nowUtc()));
    if (!check.errors.empty()) return again(check.errors);
    std::string ownerEmail;
    if (!newName.empty()) {
        auto contacts = entities(c, "Contact");
        if (!contacts)
            return PageResult::outcome(Toast::failure(contacts.error(), "consignment owner"));
        Json form = {{"name", newName},
                     {"email", c.form("newOwnerEmail", 200).value},
                     {"phone", c.form("newOwnerPhone", 100).value},
                     {"category", "Client"}};
        Json row;
        auto made = contacts::createContact(*contacts, form, row);
        if (!made && contacts::isEmailTaken(made.error())) {
            // The existing contact with that e-mail is the owner.
            auto found = contacts->filter(Json{{"email", form["email"]}});
            if (found && found->is_array() && !found->empty()) row = (*found)[0];
        } else if (!made) {
            return PageResult::outcome(Toast::failure(made.error(), "consignment owner"));
        } else if (!made->errors.empty()) {
            return again({{"newOwnerName", "toast_name_required", {}}});
        }
        contactId = inventory::textField(row, "id");
    }
    Json agreement = agreementFromForm(c, contactId);
    if (auto tenant = loadTenant(c); tenant && tenant->contains("contractTexts"))
        agreement["contractTexts"] = documents::frozenTextsJson(
            documents::frozenTexts(documents::readContractTexts((*tenant)["contractTexts"]),
                                   documents::ContractType::Consign));
    auto backend = backendClient(c);
    auto made = backend->rpc("consignment_create", {{"p_agreement", agreement}}, false);
    if (!made) {
        if (auto e = backendFieldError(made.error())) return again({*e});
        Toast failed = Toast::failure(made.error(), "consignment create");
        failed.title = made.error().code == "42501" ? t("perm_contracts_denied")
                                                    : t("toast_consignment_create_failed");
        return PageResult::outcome(std::move(failed));
    }
    Json row = data::rowToFields(*made);
    std::string id = inventory::textField(row, "id"),
                number = inventory::textField(row, "agreementNo");
    ownWrites(c, kLiveTable)->wrote({id});
    ownerEmail = inventory::textField(row, "ownerEmail");

    // The instruments carry their owner, through the inventory's record update.
    if (auto instruments = entities(c, "Instrument")) {
        std::string user = c.signIn.user ? c.signIn.user->fullName : "";
        for (const auto& item : row["items"]) {
            auto base = instruments->filter(Json{{"id", item.value("instrument_id", "")}});
            if (!base || !base->is_array() || base->empty()) continue;
            Json changes = {{"owner", inventory::textField(row, "ownerName")}};
            if (!ownerEmail.empty()) changes["ownerEmail"] = ownerEmail;
            Json stored;
            if (auto w = inv::updateInstrument(*instruments, (*base)[0], changes, stored, user); !w)
                logFailure("consignment instrument owner", w.error());
        }
    }
    // The owner's portal account, when the owner has an e-mail.
    if (!ownerEmail.empty())
        if (auto account = backend->rpc("consignment_owner_account", {{"p_id", id}}, false);
            !account)
            logFailure("consignment owner account", account.error());
    logActivity(c, {.action = "loan_created",
                    .entityType = "ConsignmentAgreement",
                    .entityId = id,
                    .description = "Consignment " + number + " created with " +
                                   inventory::textField(row, "ownerName"),
                    .userName = {},
                    .timestamp = std::nullopt});
    return PageResult::outcome(Toast::success(fill(t("toast_consign_saved"), {{"s", number}})))
        .navigate("/consignment/" + http::percentEncode(id));
}

}  // namespace

void installListPage(Pages& pages) {
    pages.add("consign", listPage);
    addLiveList(pages, kLiveTable, Guard::Dealer);
}

void installNewPage(Pages& pages) {
    pages.add("new-consignment", newPage);
    pages.action("POST", "/_app/consignments/create", createAction, Guard::Dealer,
                 "contracts_create");
}

}  // namespace corvanta::web::consignments
