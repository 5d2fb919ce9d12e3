// The consignments list (/consign), followed live, and the new agreement (/new-consignment):
// owner (a contact, or a new one made here), the instruments in stock with their terms, the
// agreement's terms, place and notes. Thin: the checks are consignment_terms' (the same the
// backend runs), the number and the writes are the backend's procedures.
#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/texts.h"
#include "consignments/contract_document.h"
#include "consignments/page_support.h"
#include "consignments/pages.h"
#include "contacts/contact_records.h"
#include "contacts/contact_rules.h"
#include "corvanta/log.h"
#include "corvanta/money.h"
#include "corvanta/time.h"
#include "documents/contract_texts.h"
#include "documents/document_settings.h"
#include "inventory/instrument.h"
#include "inventory/instrument_records.h"
#include "inventory/instrument_search.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::consignments {
namespace {

// A stored price as its input shows it ("2600", not the number's "2600.0").
std::string priceText(const Json& price) {
    // Empty when toCents yields no cents, so the form's price field starts blank.
    auto cents = toCents(price);
    return cents ? centsInputText(*cents) : std::string();
}

namespace inv = corvanta::web::inventory;

// ---- the list ----

// The window's tab, owner and search (session storage of the window, JSON strings).
constexpr const char* kViewKey = "corvo.view.consign.view";
// Each filter is stored as a JSON-encoded string and read back by storedText.
constexpr const char* kOwnerKey = "corvo.view.consign.owner";
constexpr const char* kSearchKey = "corvo.view.consign.search";
// Longest search text read from the query; owner names are read with a fixed 200.
constexpr std::size_t kSearchMax = 200;

// What the consignments list shows; listFilters normalises view to one of its two values.
struct ListFilters {
    std::string view = "instruments";  // or "agreements"
    std::string owner;                 // an owner's name as grouped, empty for all
    std::string search;
};

// No stored value, text that fails to parse (parse is called without exceptions) and a non-string
// JSON value all read as "".
std::string storedText(PageContext& c, const char* key) {
    auto stored = c.session.window().get(key);
    if (!stored) return {};
    Json v = Json::parse(*stored, nullptr, false);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The filters the request asks for: the form's (`f=1`; a chip posts `pick`, and picking the
// chosen owner again clears it), else the window's.
ListFilters listFilters(PageContext& c) {
    // Every field read from the query is length-capped (view 20, owner 200, search kSearchMax). A
    // pick that differs from the current owner replaces it and is cut to 200 characters.
    ListFilters f;
    if (c.query("f", 2).value.empty()) {
        f.view = storedText(c, kViewKey);
        f.owner = storedText(c, kOwnerKey);
        f.search = storedText(c, kSearchKey);
    } else {
        f.view = c.query("view", 20).value;
        f.owner = c.query("owner", 200).value;
        f.search = c.query("q", kSearchMax).value;
        if (auto pick = c.request.queryParam("pick"))
            f.owner = *pick == f.owner ? std::string() : pick->substr(0, 200);
    }
    // Any view other than "agreements", including an empty stored one, becomes "instruments".
    if (f.view != "agreements") f.view = "instruments";
    // The filters are written back on every request, so a later visit without f restores the same
    // tab, owner and search. Failures to store are ignored.
    auto& w = c.session.window();
    (void)w.set(kViewKey, Json(f.view).dump());
    (void)w.set(kOwnerKey, Json(f.owner).dump());
    (void)w.set(kSearchKey, Json(f.search).dump());
    return f;
}

// Same trim the inventory uses, so grouped owner names compare equal to the trimmed agreement
// owner names below.
std::string trimmed(std::string_view s) {
    return std::string(inventory::detail::trim(s));
}

// Consigned instruments in stock, grouped by their owner's name, largest group first.
struct OwnerGroup {
    std::string name, email;
    std::vector<const Json*> instruments;
};

// Instruments with a blank owner form one group named "". The map gives each name its index in
// groups, and the first non-empty owner e-mail seen becomes the group's. stable_sort keeps
// first-seen order among groups of equal size. The pointers point into `instruments`, which must
// outlive the groups.
std::vector<OwnerGroup> ownerGroups(const Json& instruments) {
    std::vector<OwnerGroup> groups;
    std::map<std::string, std::size_t> at;
    for (const auto& r : instruments) {
        if (!inv::isInStock(r) || !inv::isConsigned(r)) continue;
        std::string owner = trimmed(inventory::textField(r, "owner"));
        auto [it, fresh] = at.emplace(owner, groups.size());
        if (fresh) groups.push_back({owner, {}, {}});
        auto& g = groups[it->second];
        if (g.email.empty()) g.email = trimmed(inventory::textField(r, "ownerEmail"));
        g.instruments.push_back(&r);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return a.instruments.size() > b.instruments.size();
    });
    return groups;
}

// An empty folded search matches everything. Otherwise the four fields, joined by newlines, are
// folded the same way as the search and tested for it as a substring.
bool matchesSearch(const Json& r, const std::string& folded) {
    if (folded.empty()) return true;
    std::string text;
    for (const char* k : {"stockNo", "maker", "owner", "instrumentName"})
        text += inventory::textField(r, k) + "\n";
    return inventory::foldSearchText(text).find(folded) != std::string::npos;
}

// Declared ahead because listPage hands a quick request to it.
Result<PageResult> quickPage(PageContext& c, const std::string& owner,
                             const std::vector<FieldError>& errors);

Result<PageResult> listPage(PageContext& c) {
    // A non-empty quick parameter leads to the quick agreement before the filters are read or
    // stored.
    if (auto quick = c.request.queryParam("quick"); quick && !quick->empty())
        return quickPage(c, quick->substr(0, 200), {});
    ListFilters f = listFilters(c);
    auto version = liveVersion(c, kLiveTable);
    // A failed live version is logged, and the page goes on with version 0.
    if (!version) logFailure("consignments live", version.error());
    Json view = {{"version", version ? *version : 0},
                 {"canCreate", c.signIn.user && c.signIn.user->can("contracts_create")},
                 {"search", f.search},
                 {"owner", f.owner},
                 {"viewInstruments", f.view == "instruments"},
                 {"viewAgreements", f.view == "agreements"}};
    auto agreements = entities(c, "ConsignmentAgreement");
    auto rows = agreements ? agreements->list("-created_date") : Result<Json>(agreements.error());
    auto items = loadAllItems(c);
    auto instrumentsClient = entities(c, "Instrument");
    auto stock = instrumentsClient ? instrumentsClient->list("-created_date")
                                   : Result<Json>(instrumentsClient.error());
    // If any of the three loads fails, only the first failed load's error is shown, and none of
    // the lists are built.
    if (!rows || !items || !stock) {
        Error e = !rows ? rows.error() : !items ? items.error() : stock.error();
        logFailure("consignments load", e);
        view["loadFailed"] = true;
        view["loadError"] = userErrorText(e);
    } else {
        // Groups are built from the whole stock, so the chips and the counts ignore the search
        // text.
        auto groups = ownerGroups(*stock);
        std::size_t consigned = 0;
        for (const auto& g : groups) consigned += g.instruments.size();
        // n counts the consigned in-stock instruments, o the owners they are grouped under.
        view["counts"] = fill(t("consign_header_counts"), {{"n", std::to_string(consigned)},
                                                           {"o", std::to_string(groups.size())}});
        // The owner chips; a chosen owner that no longer has instruments stays offered so
        // that it can be cleared.
        Json chips = Json::array();
        bool chosenListed = false;
        for (const auto& g : groups) {
            bool on = !f.owner.empty() && g.name == f.owner;
            chosenListed = chosenListed || on;
            chips.push_back({{"name", g.name},
                             {"initials", contacts::initials(g.name)},
                             {"count", g.instruments.size()},
                             {"active", on}});
        }
        // Offered with count 0 and marked active, so clicking it posts a pick equal to the owner
        // and clears the filter.
        if (!f.owner.empty() && !chosenListed)
            chips.push_back({{"name", f.owner},
                             {"initials", contacts::initials(f.owner)},
                             {"count", 0},
                             {"active", true}});
        view["chips"] = chips;
        view["hasChips"] = !chips.empty();

        // The instruments tab: the owner's (or every owner's) consigned instruments found.
        std::string folded = inventory::foldSearchText(f.search);
        Json instrumentRows = Json::array();
        // Groups keep their size order and instruments their load order; a chosen owner limits the
        // rows to that owner's group.
        for (const auto& g : groups) {
            if (!f.owner.empty() && g.name != f.owner) continue;
            for (const Json* r : g.instruments) {
                if (!matchesSearch(*r, folded)) continue;
                Json price;
                // The price text appears only when toCents gives cents; an instrument without
                // priceCurrency is shown in displayCurrency().
                if (auto cents = toCents((*r).value("priceAmount", Json())))
                    price = centsText(*cents, inventory::textField(*r, "priceCurrency").empty()
                                                  ? displayCurrency()
                                                  : inventory::textField(*r, "priceCurrency"));
                instrumentRows.push_back(
                    {{"href", "/instrument/" + http::percentEncode(inventory::textField(*r, "id"))},
                     {"stockNo", inventory::textField(*r, "stockNo")},
                     {"maker", inventory::textField(*r, "maker")},
                     {"name", inventory::textField(*r, "instrumentName")},
                     {"owner", g.name},
                     {"price", price.is_string() ? price.get<std::string>() : std::string()},
                     {"status", inventory::textField(*r, "status")}});
            }
        }
        view["instruments"] = instrumentRows;
        view["hasInstruments"] = !instrumentRows.empty();

        // The agreements tab: the chosen owner's agreements, or all.
        std::map<std::string, std::vector<Json>> byAgreement;
        // Items are grouped by agreementId; an agreement with no items gets an empty vector from
        // operator[] below.
        for (auto& i : *items) byAgreement[inventory::textField(i, "agreementId")].push_back(i);
        // Ids written recently from this session; their rows are marked own.
        auto own = ownWrites(c, kLiveTable)->recent();
        auto rates = totalsRates(c);
        Json list = Json::array();
        std::string newestPdf;
        bool ownerHasAgreement = false;
        for (const auto& a : *rows) {
            std::string owner = trimmed(inventory::textField(a, "ownerName"));
            if (!f.owner.empty() && owner != f.owner) continue;
            std::string id = inventory::textField(a, "id");
            // Agreements come newest first: the first of the owner's is the newest.
            if (!f.owner.empty() && !ownerHasAgreement) {
                ownerHasAgreement = true;
                if (!inventory::textField(a, "contractPdfUrl").empty())
                    newestPdf = "/_app/consignment/contract?id=" + http::percentEncode(id);
            }
            const auto& its = byAgreement[id];
            std::string day = inventory::textField(a, "dealerSignedAt");
            // Falls back to the creation time when the dealer has not signed; only its first ten
            // characters, the day, are formatted.
            if (day.empty()) day = inventory::textField(a, "createdAt");
            list.push_back({{"id", id},
                            {"href", "/consignment/" + http::percentEncode(id)},
                            {"number", inventory::textField(a, "agreementNo")},
                            {"owner", inventory::textField(a, "ownerName")},
                            {"email", inventory::textField(a, "ownerEmail")},
                            {"date", formatDay(day.substr(0, 10))},
                            {"start", formatDay(inventory::textField(a, "startDate"))},
                            {"end", formatDay(inventory::textField(a, "endDate"))},
                            {"status", statusText(inventory::textField(a, "status"))},
                            {"signed", signedStateText(a)},
                            {"hasPdf", !inventory::textField(a, "contractPdfUrl").empty()},
                            {"items", its.size()},
                            {"money", proceedsView(its, rates)},
                            {"updated", inventory::textField(a, "updatedAt")},
                            {"own", own.count(id) > 0}});
        }
        view["rows"] = list;
        view["hasRows"] = !list.empty();
        // With an owner chosen, the newest agreement's contract is offered when it has one.
        // Otherwise a user allowed to create contracts gets a link to the quick agreement.
        if (!f.owner.empty()) {
            view["ownerChosen"] = true;
            if (!newestPdf.empty())
                view["ownerPdf"] = newestPdf;
            else if (c.signIn.user && c.signIn.user->can("contracts_create"))
                view["quickHref"] = "/consign?quick=" + http::percentEncode(f.owner);
        }
    }
    // An htmx request aimed at the panel gets only the panel fragment; any other request gets the
    // whole page.
    if (c.htmx && c.request.headers.getOr("HX-Target") == "consign-panel")
        return c.fragment("consignments/consignments_panel", view);
    return c.render("consignments/consignments", view, t("nav_consignments"));
}

// The owner's contact for a new agreement, made from `form` (name, e-mail, phone, address) as a
// Client; when the e-mail is taken, the contact that has it. A form the contact's rules refuse
// (no name) is a bad-request error.
Result<Json> ownerContact(PageContext& c, Json form) {
    // The form always gets category Client before the contact rules see it.
    auto contacts = entities(c, "Contact");
    if (!contacts) return contacts.error();
    form["category"] = "Client";
    Json row;
    auto made = contacts::createContact(*contacts, form, row);
    // On a taken e-mail, the first contact filtered by that e-mail is returned; if the filter
    // finds none, the original refusal is returned.
    if (!made && contacts::isEmailTaken(made.error())) {
        auto found = contacts->filter(Json{{"email", form["email"]}});
        if (!found) return found.error();
        if (found->is_array() && !found->empty()) return (*found)[0];
        return made.error();
    }
    if (!made) return made.error();
    // Field faults from the contact rules become a 400 bad-request, which createAction turns into
    // a name-required fault.
    if (!made->errors.empty())
        return Error{"bad-request", "the owner's contact is incomplete", 400};
    return row;
}

// ---- the new agreement ----

struct FormData {
    Json owners = Json::array();       // contacts to choose from
    Json instruments = Json::array();  // in stock, not consigned
};

// Owners come in created_date order. The instruments offered are in stock, not consigned and not
// in stockInUse's busy set. Each description is the maker, followed by the quoted instrument name
// when there is one.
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
    auto stock = stockInUse(c, "created_date");
    if (!stock) return stock.error();
    for (const auto& r : stock->instruments) {
        if (!inv::isInStock(r) || inv::isConsigned(r) ||
            stock->busy.count(inventory::textField(r, "id")))
            continue;
        std::string desc = inventory::textField(r, "maker");
        if (!inventory::textField(r, "instrumentName").empty())
            desc += " \"" + inventory::textField(r, "instrumentName") + "\"";
        Json price;
        // Only a numeric priceAmount is passed on; anything else stays null.
        if (r.contains("priceAmount") && r["priceAmount"].is_number()) price = r["priceAmount"];
        // An instrument without a price currency is offered in displayCurrency().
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
    // Only non-empty fields are copied, so readAgreementInput sees the rest as not given and
    // applies its defaults. Each pick value names one instrument whose fields are posted as
    // field_id, e.g. price_abc for instrument abc. Reading stops at kMaxItems + 1 picks, which is
    // still enough for the item-limit fault to be raised.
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
    // When the tenant fails to load, ContractDefaults{} as constructed is used.
    auto defaults = documents::ContractDefaults{};
    if (auto tenant = loadTenant(c))
        defaults = documents::readContractDefaults(
            tenant->contains("contractDefaults") ? (*tenant)["contractDefaults"] : Json());
    // Ids picked in the posted form, so their boxes stay ticked on a re-shown form.
    std::set<std::string> picked;
    for (const auto& [k, v] : c.request.formParams())
        if (k == "pick") picked.insert(v);
    // On a POST the posted value wins even when it is empty, so a re-shown form keeps what was
    // typed; on a GET the fallback is shown.
    auto posted = [&](const std::string& name, const std::string& fallback) {
        auto v = c.form(name, 4000).value;
        return c.request.method == "POST" ? v : fallback;
    };
    Json owners = Json::array();
    std::string chosen = c.form("contactId", 100).value;
    for (auto o : data.owners) {
        // Compares the JSON id with the posted contactId, so only an exact match is marked
        // selected.
        o["selected"] = o["id"] == chosen;
        owners.push_back(o);
    }
    Json instruments = Json::array();
    for (auto i : data.instruments) {
        std::string id = i["id"];
        i["picked"] = picked.count(id) > 0;
        i["price"] = posted("price_" + id, i["price"]);
        // An item's commission starts empty, which means the agreement's rate.
        i["commission"] = posted("commission_" + id, "");
        instruments.push_back(i);
    }
    Json errs = Json::array();
    for (const auto& e : errors) errs.push_back({{"field", e.field}, {"text", fieldErrorText(e)}});
    // Today as the local day, which is the start date a fresh form shows.
    std::string today = localDay(nowUtc());
    // The commission default is defaults.commission() times 100, rounded to basis points and shown
    // as text: 12.5 becomes 1250 and then "12.5".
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

// Shows an empty form; a failure to load the owners or the stock is returned as the page's error.
Result<PageResult> newPage(PageContext& c) {
    auto data = formData(c);
    if (!data) return data.error();
    return c.render("consignments/new_consignment", formView(c, *data, {}), t("consignments_new"));
}

Result<PageResult> createAction(PageContext& c) {
    auto data = formData(c);
    if (!data) return PageResult::outcome(Toast::failure(data.error(), "consignment form"));
    // Re-renders only the form fragment with the faults placed under their fields, and toasts the
    // text of the first fault.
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
        auto row = ownerContact(c, {{"name", newName},
                                    {"email", c.form("newOwnerEmail", 200).value},
                                    {"phone", c.form("newOwnerPhone", 100).value}});
        // ownerContact's bad-request comes from the contact rules refusing the form, and is shown
        // as a name-required fault.
        if (!row && row.error().code == "bad-request")
            return again({{"newOwnerName", "toast_name_required", {}}});
        if (!row) return PageResult::outcome(Toast::failure(row.error(), "consignment owner"));
        contactId = inventory::textField(*row, "id");
    }
    // Rebuilt with the real contact id, now that it is known.
    Json agreement = agreementFromForm(c, contactId);
    // The tenant's consignment wording is frozen and sent with the agreement when the tenant has
    // contract texts.
    if (auto tenant = loadTenant(c); tenant && tenant->contains("contractTexts"))
        agreement["contractTexts"] = documents::frozenTextsJson(
            documents::frozenTexts(documents::readContractTexts((*tenant)["contractTexts"]),
                                   documents::ContractType::Consign));
    auto backend = backendClient(c);
    auto made = backend->rpc("consignment_create", {{"p_agreement", agreement}}, false);
    if (!made) {
        // A backend fault tied to a field is shown under that field in the form; other failures
        // become a toast.
        if (auto e = backendFieldError(made.error())) return again({*e});
        Toast failed = Toast::failure(made.error(), "consignment create");
        // One backend code picks the permission-denied title; every other failure gets the generic
        // one.
        failed.title = made.error().code == "42501" ? t("perm_contracts_denied")
                                                    : t("toast_consignment_create_failed");
        return PageResult::outcome(std::move(failed));
    }
    Json row = data::rowToFields(*made);
    std::string id = inventory::textField(row, "id"),
                number = inventory::textField(row, "agreementNo");
    // Marks the new id as this session's write, so the list shows its row as own.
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
    // Success toasts the agreement number and moves to the agreement's page.
    return PageResult::outcome(Toast::success(fill(t("toast_consign_saved"), {{"s", number}})))
        .navigate("/consignment/" + http::percentEncode(id));
}

// ---- the quick agreement: one owner's consigned instruments in one step ----

struct QuickData {
    OwnerGroup group;        // the owner's name and e-mail (its instruments are in `free`)
    std::vector<Json> free;  // those under no active agreement
    Json contact;            // the owner's contact when there is one
    // The tenant record, or an empty object when it fails to load; it supplies the signing place
    // and the contract defaults.
    Json tenant;
};

// The group is matched on the exact trimmed owner name; with no match, group and free stay empty.
// Instruments in stockInUse's busy set are left out of free.
Result<QuickData> quickData(PageContext& c, const std::string& owner) {
    QuickData out;
    auto stock = stockInUse(c, "-created_date");
    if (!stock) return stock.error();
    for (auto& g : ownerGroups(stock->instruments))
        if (g.name == owner) out.group = std::move(g);
    for (const Json* r : out.group.instruments)
        if (!stock->busy.count(inventory::textField(*r, "id"))) out.free.push_back(*r);
    out.group.instruments.clear();  // they point into `stock`, which ends here
    // The contact is looked up by the group's e-mail when it has one, else by name. The first
    // match wins, and a failed lookup leaves contact null.
    if (auto contacts = entities(c, "Contact")) {
        Json by =
            out.group.email.empty() ? Json{{"name", owner}} : Json{{"email", out.group.email}};
        if (auto found = contacts->filter(by); found && found->is_array() && !found->empty())
            out.contact = (*found)[0];
    }
    auto tenant = loadTenant(c);
    out.tenant = tenant ? *tenant : Json::object();
    return out;
}

Result<PageResult> quickPage(PageContext& c, const std::string& owner,
                             const std::vector<FieldError>& errors) {
    auto data = quickData(c, owner);
    if (!data) return data.error();
    Json instruments = Json::array();
    for (const auto& r : data->free)
        instruments.push_back({{"stockNo", inventory::textField(r, "stockNo")},
                               {"maker", inventory::textField(r, "maker")},
                               {"name", inventory::textField(r, "instrumentName")}});
    // A POST re-shows the form as typed; a GET starts from the tenant's city and the contact's
    // address and phone.
    bool posted = c.request.method == "POST";
    auto value = [&](const char* name, std::string fallback) {
        return posted ? c.form(name, 2000).value : fallback;
    };
    Json errs = Json::array();
    for (const auto& e : errors) errs.push_back({{"field", e.field}, {"text", fieldErrorText(e)}});
    // On a GET, the language starts from the current one and the layout from the first of
    // kContractLayouts.
    Json view = {
        {"owner", owner},
        {"email", data->group.email},
        {"instruments", instruments},
        {"hasInstruments", !instruments.empty()},
        {"place", value("signingCity", inventory::textField(data->tenant, "companyCity"))},
        {"address", value("address", inventory::textField(data->contact, "address"))},
        {"phone", value("phone", inventory::textField(data->contact, "phone"))},
        {"notes", value("notes", "")},
        {"document", documentChoices(posted ? c.form("contractLanguage", 10).value
                                            : contractLanguage(Json::object(), currentLanguage()),
                                     posted ? c.form("layout", 10).value : kContractLayouts[0])},
        {"errors", errs},
        {"hasErrors", !errs.empty()},
        {"backHref", "/consign"}};
    // A POST gets only the form fragment, a GET the whole page.
    if (posted) return c.fragment("consignments/quick_form", view);
    return c.render("consignments/quick", view, t("consign_quick_title"));
}

// Generating: the owner's contact (found, or made from the owner's details), the agreement over
// the owner's free instruments with the terms in force and the current own wording, the
// contract in the chosen language and layout, stored; then the agreement page offers it.
Result<PageResult> quickAction(PageContext& c) {
    // The owner's instruments are looked up again here, so the agreement covers what is free at
    // this moment.
    std::string owner = c.form("owner", 200).value;
    auto data = quickData(c, owner);
    if (!data) return PageResult::outcome(Toast::failure(data.error(), "consignment quick"));
    // An owner with no free instrument gets an error toast, and nothing is written.
    if (data->free.empty()) return PageResult::outcome(Toast::error(t("toast_add_one_instrument")));
    std::string language = c.form("contractLanguage", 10).value,
                layout = c.form("layout", 10).value;
    // Language and layout are checked before any write; if either is invalid, the form is re-shown
    // with a fault on the layout field.
    if (!documents::isContractLanguage(language) || !isContractLayout(layout))
        return quickPage(c, owner, {{"layout", "consign_err_missing", {}}});
    std::string contactId = inventory::textField(data->contact, "id");
    // A contact is made only when none was found, from the group's e-mail and the posted phone and
    // address.
    if (contactId.empty()) {
        auto made = ownerContact(c, {{"name", owner},
                                     {"email", data->group.email},
                                     {"phone", c.form("phone", 100).value},
                                     {"address", c.form("address", 1000).value}});
        if (!made) return PageResult::outcome(Toast::failure(made.error(), "consignment owner"));
        contactId = inventory::textField(*made, "id");
    }
    Json items = Json::array();
    for (const auto& r : data->free) {
        Json item = {{"instrumentId", inventory::textField(r, "id")}};
        // The price goes as input text, like the form's; an instrument without a price or a
        // currency sends none.
        std::string price = priceText(r.value("priceAmount", Json()));
        if (!price.empty()) item["price"] = price;
        if (!inventory::textField(r, "priceCurrency").empty())
            item["currency"] = inventory::textField(r, "priceCurrency");
        items.push_back(item);
    }
    // The agreement starts today, and no end date or months are sent.
    Json agreement = {{"contactId", contactId},
                      {"items", items},
                      {"startDate", localDay(nowUtc())},
                      {"contractLanguage", language}};
    for (const char* k : {"signingCity", "notes"})
        if (auto v = c.form(k, 2000).value; !v.empty()) agreement[k] = v;
    // The tenant's defaults are sent explicitly as text, with the commission turned into basis
    // points and back: 20 becomes 2000 and then "20".
    auto defaults = documents::readContractDefaults(
        data->tenant.contains("contractDefaults") ? data->tenant["contractDefaults"] : Json());
    agreement["commission"] =
        basisPointsText(static_cast<int>(std::llround(defaults.commission() * 100)));
    agreement["minTermMonths"] = std::to_string(defaults.minTerm());
    agreement["noticeMonths"] = std::to_string(defaults.notice());
    if (!defaults.certificateBy.empty()) agreement["certificateBy"] = defaults.certificateBy;
    if (data->tenant.contains("contractTexts"))
        agreement["contractTexts"] = documents::frozenTextsJson(
            documents::frozenTexts(documents::readContractTexts(data->tenant["contractTexts"]),
                                   documents::ContractType::Consign));
    auto backend = backendClient(c);
    auto made = backend->rpc("consignment_create", {{"p_agreement", agreement}}, false);
    if (!made) {
        if (auto e = backendFieldError(made.error())) return quickPage(c, owner, {*e});
        Toast failed = Toast::failure(made.error(), "consignment quick");
        failed.title = made.error().code == "42501" ? t("perm_contracts_denied")
                                                    : t("toast_consignment_create_failed");
        return PageResult::outcome(std::move(failed));
    }
    Json row = data::rowToFields(*made);
    std::string id = inventory::textField(row, "id");
    ownWrites(c, kLiveTable)->wrote({id});
    logActivity(c, {.action = "loan_created",
                    .entityType = "ConsignmentAgreement",
                    .entityId = id,
                    .description = "Consignment " + inventory::textField(row, "agreementNo") +
                                   " created with " + inventory::textField(row, "ownerName"),
                    .userName = {},
                    .timestamp = std::nullopt});
    // The contract at once, in the chosen layout; a failure leaves the agreement in place.
    auto laid = backend->rpc("consignment_update",
                             {{"p_id", id}, {"p_patch", {{"layout", layout}}}}, false);
    // Reloading and storing each run only if the step before succeeded, carrying the earlier error
    // otherwise. Any failure still navigates to the agreement, which exists by now.
    auto loaded = laid ? loadAgreement(c, id) : Result<LoadedAgreement>(laid.error());
    auto stored = loaded ? storeContract(c, *loaded) : Result<reports::PdfFile>(loaded.error());
    if (!stored) {
        Toast failed = Toast::failure(stored.error(), "consignment quick contract");
        failed.title = t("toast_contract_failed");
        return PageResult::outcome(std::move(failed))
            .navigate("/consignment/" + http::percentEncode(id));
    }
    return PageResult::outcome(Toast::success(t("toast_consignment_generated")))
        .navigate("/consignment/" + http::percentEncode(id));
}

}  // namespace

// The list page and its live list for kLiveTable, behind the dealer guard.
void installListPage(Pages& pages) {
    pages.add("consign", listPage);
    addLiveList(pages, kLiveTable, Guard::Dealer);
}

void installNewPage(Pages& pages) {
    pages.add("new-consignment", newPage);
    // Both posts need the dealer guard and the contracts_create permission.
    pages.action("POST", "/_app/consignments/create", createAction, Guard::Dealer,
                 "contracts_create");
    pages.action("POST", "/_app/consignments/quick", quickAction, Guard::Dealer,
                 "contracts_create");
}

}  // namespace corvanta::web::consignments
