// The contact page (/contacts/:id) and its actions: the edit dialog, deleting with Undo, the
// collection shared with the linked portal account, and linking an account. Thin: the rules
// live in contact_records, contact_history and contact_rules.
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/texts.h"
#include "consignments/consignment_terms.h"
#include "contacts/contact_history.h"
#include "contacts/contact_records.h"
#include "contacts/contact_rules.h"
#include "contacts/page_support.h"
#include "contacts/pages_internal.h"
#include "corvanta/log.h"
#include "inventory/instrument_search.h"

namespace corvanta::web::contacts {
namespace {

constexpr std::size_t kListMax = 100;      // loans and requests shown
constexpr std::size_t kAccountsMax = 400;  // portal accounts read (200 per role)
// Upper bound on the hits collectionSearch returns. The loop stops once this many are collected,
// so matching instruments further down the created-date order are not offered.
constexpr std::size_t kCollectionHits = 20;

// Builds a link to the contact page with the id percent-encoded and the tab appended as given. For
// example, id "42" with tab "loans" gives /contacts/42?tab=loans. An empty tab gives the bare
// link, which contactPage reads as the overview.
std::string pageHref(std::string_view id, std::string_view tab = {}) {
    std::string href = "/contacts/" + http::percentEncode(std::string(id));
    if (!tab.empty()) href += "?tab=" + std::string(tab);
    return href;
}

// Rows of a table that may not be deployed yet (none then), newest first.
std::vector<Json> optionalRows(PageContext& c, const char* table, const char* column,
                               const std::string& value, const char* select) {
    // With no tenant scope, or an empty value such as a contact without an email for
    // loan_requests, no query is made and the list is empty.
    auto tenant = entityScope(c);
    if (!tenant || value.empty()) return {};
    data::TableQuery q;
    q.table = table;
    q.select = select;
    q.filters = {{"tenant_id", "eq." + tenant->tenantId},
                 {column, "eq." + value},
                 {"deleted_at", "is.null"}};
    q.order = data::OrderBy{"created_at", true};
    // A failed read is logged and gives an empty list. A successful read with an empty inner value
    // (the table is not there) also gives an empty list, but nothing is logged.
    auto rows = backendClient(c)->selectIfDeployed(q, kListMax);
    std::vector<Json> out;
    if (!rows) {
        logFailure(std::string("contact ") + table, rows.error());
        return out;
    }
    if (*rows)
        for (const auto& r : **rows) out.push_back(data::rowToFields(r));
    return out;
}

// Reads ZeltoUser rows whose role is Client or Owner, newest created first, capped at
// kAccountsMax. contactPage logs a failure and carries on without accounts. The collection and
// link actions return the error instead.
Result<std::vector<Json>> portalAccounts(PageContext& c) {
    auto users = entities(c, "ZeltoUser");
    if (!users) return users.error();
    auto rows = users->filter(Json{{"role", {"Client", "Owner"}}}, "-created_date", kAccountsMax);
    if (!rows) return rows.error();
    return std::vector<Json>(rows->begin(), rows->end());
}

struct Loaded {
    Json contact;
    std::vector<Json> instruments;
    std::vector<Json> accounts;
};

// The contact (not trashed) or a "not found" error.
Result<Json> readContact(PageContext& c, const std::string& id) {
    auto contacts = entities(c, "Contact");
    if (!contacts) return contacts.error();
    auto row = contacts->get(id);
    if (!row) return row.error();
    if (!*row || isDeleted(**row)) return notFoundError("contact_not_found");
    return **row;
}

// Keeps only the string entries of an array field. A non-object account, a missing field or a
// non-array value gives an empty list, so a malformed invitedInstrumentIds reads as nothing
// shared.
std::vector<std::string> idList(const Json& account, const char* field) {
    std::vector<std::string> out;
    if (account.is_object() && account.contains(field) && account[field].is_array())
        for (const auto& v : account[field])
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// One card shape serves the collection tab, the purchased and consigned lists, and the search
// hits. Callers add contactId where the card carries collection actions.
Json instrumentView(const Json& i) {
    return {{"id", fieldText(i, "id")},
            {"href", "/instrument/" + http::percentEncode(fieldText(i, "id"))},
            {"stockNo", fieldText(i, "stockNo")},
            {"summary", instrumentSummary(i)},
            {"name", fieldText(i, "instrumentName")}};
}

// Extends contactRowView with loan and delete controls. canLoan needs a signed-in user with
// contracts_create. mailOk relies on contactRowView setting email as a string and demo as a bool,
// since nlohmann get throws on other types.
Json headerView(PageContext& c, const Json& contact) {
    Json v = contactRowView(contact);
    v["canLoan"] = c.signIn.user && c.signIn.user->can("contracts_create");
    v["newLoanHref"] = "/new-approval?contactId=" + http::percentEncode(fieldText(contact, "id"));
    v["mailOk"] = !v["email"].get<std::string>().empty() && !v["demo"].get<bool>();
    // The hold control posts the id to the delete action, which answers with an Undo toast.
    v["hold"] = {{"path", "/_app/contacts/delete"},
                 {"id", fieldText(contact, "id")},
                 {"itemLabel", fieldText(contact, "name")},
                 {"label", t("act_delete_contact")}};
    return v;
}

// Reads the contact first; only that read can end the request. Instruments, accounts, approvals
// and loan requests each fall back to empty on failure. The data for every tab is built into one
// view whichever tab is selected, and the tab only decides which part the template shows.
Result<PageResult> contactPage(PageContext& c) {
    std::string id = c.param("id");
    auto contact = readContact(c, id);
    if (!contact) {
        // Only the not-found code turns into the record-missing page with status 404. Other errors
        // propagate to the caller.
        if (contact.error().code == notFoundError("contact_not_found").code) {
            Json view = {{"text", t("contact_not_found")},
                         {"backHref", "/contacts"},
                         {"backLabel", t("nav_contacts")}};
            return c.render("app/record_missing", view, t("contact_not_found"), 404);
        }
        return contact.error();
    }
    std::string tab = c.query("tab", 20).value;
    // Any value other than the three known tabs, including an empty or over-long one, falls back
    // to overview.
    if (tab != "collection" && tab != "loans" && tab != "activity") tab = "overview";

    auto instrumentsClient = entities(c, "Instrument");
    std::vector<Json> instruments;
    // If the Instrument client cannot be obtained, the list stays empty without a log entry. A
    // failed list call is logged. A successful result that is not an array also leaves the list
    // empty, silently.
    if (instrumentsClient) {
        auto rows = instrumentsClient->list("-created_date");
        if (rows && rows->is_array())
            instruments.assign(rows->begin(), rows->end());
        else if (!rows)
            logFailure("contact instruments", rows.error());
    }
    auto accounts = portalAccounts(c);
    if (!accounts) logFailure("contact accounts", accounts.error());
    std::vector<Json> noAccounts;
    // Binds to the loaded accounts or to an empty vector, so portalAccountFor below runs the same
    // way when the account read failed.
    const auto& accountRows = accounts ? *accounts : noAccounts;

    auto approvals =
        optionalRows(c, "approvals", "contact_id", id,
                     "id,approval_no,summary,created_at,client_signed_at,returned_at,status");
    auto requests = optionalRows(c, "loan_requests", "requester_email",
                                 fieldText(*contact, "email"), "id,type,status,created_at");

    Json view = headerView(c, *contact);
    view["tab"] = tab;
    view["wish"] = fieldText(*contact, "wish");
    view["notesFull"] = fieldText(*contact, "notes");
    view["addressFull"] = fieldText(*contact, "address");

    // The linked portal account and its shared instruments.
    auto shown = portalAccountFor(*contact, accountRows);
    std::vector<std::string> shared;
    if (shown) {
        // Only the account portalAccountFor picks is shown. matchedByEmail is passed to the view
        // so the template can tell an email match from an explicit link.
        shared = idList(*shown->account, "invitedInstrumentIds");
        view["account"] = {{"id", fieldText(*shown->account, "id")},
                           {"name", fieldText(*shown->account, "fullName")},
                           {"email", fieldText(*shown->account, "email")},
                           {"matched", shown->matchedByEmail},
                           {"contactId", id}};
    }
    Json sharedViews = Json::array();
    // Order follows invitedInstrumentIds, not the instrument list. An id with no loaded instrument
    // is dropped, so the collection count counts only the instruments actually found.
    for (const auto& sid : shared)
        for (const auto& i : instruments)
            if (fieldText(i, "id") == sid) {
                Json v = instrumentView(i);
                v["contactId"] = id;
                sharedViews.push_back(std::move(v));
            }
    Json purchased = Json::array(), consigned = Json::array();
    for (const auto& i : purchasedBy(*contact, instruments)) purchased.push_back(instrumentView(i));
    for (const auto& i : consignedBy(*contact, instruments)) consigned.push_back(instrumentView(i));

    Json loans = Json::array();
    for (const auto& a : approvals) {
        // returned and active get their own labels. Every other state from loanState is shown as
        // unsigned.
        std::string state = loanState(a);
        loans.push_back({{"href", "/loan/" + http::percentEncode(fieldText(a, "id"))},
                         {"number", fieldText(a, "approvalNo")},
                         {"summary", fieldText(a, "summary")},
                         {"date", formatDay(fieldText(a, "createdAt").substr(0, 10))},
                         {"state", state},
                         {"stateLabel", t(state == "returned" ? "label_returned"
                                          : state == "active" ? "label_active"
                                                              : "contacts_loan_unsigned")}});
    }
    Json requestViews = Json::array();
    for (const auto& r : requests)
        requestViews.push_back({{"type", fieldText(r, "type")},
                                {"status", fieldText(r, "status")},
                                {"date", formatDay(fieldText(r, "createdAt").substr(0, 10))}});
    Json timeline = Json::array();
    for (const auto& e : contactTimeline(*contact, instruments, approvals, requests))
        timeline.push_back({{"text", e.key.empty() ? e.text : fill(t(e.key), {{"s", e.text}})},
                            {"date", formatDay(e.at.substr(0, 10))},
                            {"href", e.href}});

    // Every tab links back to this page. overview gets the bare link, so selecting it drops the
    // tab query.
    auto tabView = [&](const char* value, std::string label, std::size_t count) {
        return Json{{"value", value},
                    {"label", std::move(label)},
                    {"count", count},
                    {"href", pageHref(id, std::string_view(value) == "overview" ? "" : value)},
                    {"active", tab == value}};
    };
    Json tabs = Json::array();
    tabs.push_back(tabView("overview", t("contacts_tab_overview"), 0));
    tabs.push_back(tabView("collection", t("contact_detail_tabs_collection"), sharedViews.size()));
    // The loans tab is listed only when there is at least one loan or request. With tab=loans and
    // neither, isLoans is still true but no listed tab is marked active.
    if (!loans.empty() || !requestViews.empty())
        tabs.push_back(tabView("loans", t("nav_loans"), loans.size() + requestViews.size()));
    tabs.push_back(tabView("activity", t("contacts_tab_activity"), timeline.size()));
    // Counts show on every tab except overview, so the 0 passed for overview is never displayed.
    for (auto& tb : tabs) tb["showCount"] = tb["value"] != "overview";

    view["tabs"] = tabs;
    view["isOverview"] = tab == "overview";
    view["isCollection"] = tab == "collection";
    view["isLoans"] = tab == "loans";
    view["isActivity"] = tab == "activity";
    view["counters"] = {
        {"loans", loans.size()}, {"requests", requestViews.size()}, {"shared", sharedViews.size()}};
    view["shared"] = sharedViews;
    view["hasAccount"] = shown.has_value();
    view["hasPurchased"] = !purchased.empty();
    view["hasConsigned"] = !consigned.empty();
    view["hasRequests"] = !requestViews.empty();
    view["purchased"] = purchased;
    view["consigned"] = consigned;
    view["loans"] = loans;
    view["requests"] = requestViews;
    view["timeline"] = timeline;
    view["hasTimeline"] = !timeline.empty();
    return c.render("contacts/contact", view, fieldText(*contact, "name"));
}

// ---- edit ----

Result<PageResult> editDialog(PageContext& c) {
    // The dialog embeds the contact as JSON in base. saveAction uses it as the update's base, so
    // the edit is measured against the values the user saw.
    std::string id = c.query("id", 100).value;
    auto contact = readContact(c, id);
    if (!contact) return contact.error();
    Json view = contactFormView(*contact, {}, workspaceFacets(c), "edit");
    view["title"] = t("contacts_edit_title");
    view["id"] = id;
    view["base"] = contact->dump();
    return c.fragment("contacts/edit_contact", view);
}

// Saves the edit dialog. Invalid input re-renders only the form fragment with field errors.
// Success notifies, logs activity and navigates to the contact page.
Result<PageResult> saveAction(PageContext& c) {
    Json form = postedForm(c.request);
    std::string id = c.form("id", 100).value;
    auto contacts = entities(c, "Contact");
    if (!contacts) return PageResult::outcome(Toast::failure(contacts.error(), "contact save"));
    // The base is the contact as the dialog showed it; one of another id is read afresh.
    Json base = Json::parse(form.value("base", std::string("{}")), nullptr, false);
    if (!base.is_object() || fieldText(base, "id") != id) {
        auto fresh = readContact(c, id);
        if (!fresh) return PageResult::outcome(Toast::failure(fresh.error(), "contact save"));
        base = *fresh;
    }
    // With base and id removed, the form given to editContact and redisplayed by again holds only
    // contact input.
    form.erase("base");
    form.erase("id");
    // Re-renders the form from the user's own input, keeping the same id and base, so the next
    // submit compares against the same base again.
    auto again = [&](const std::vector<FieldError>& errors) {
        Json view = contactFormView(form, errors, workspaceFacets(c), "edit");
        view["id"] = id;
        view["base"] = base.dump();
        return c.fragment("contacts/edit_contact_form", view);
    };
    Json row;
    // Recorded before editContact runs, and kept whether or not the save succeeds.
    ownWrites(c, "contacts")->wrote({id});
    auto saved = editContact(*contacts, base, form, row);
    if (!saved) {
        // A unique-email violation becomes a field error on email. Any other failure redisplays
        // the form without field errors and adds an update-failed toast.
        if (isEmailTaken(saved.error())) return again({{"email", "contact_email_exists"}});
        auto r = again({});
        // If rendering the form itself fails, that error is returned and no toast is added.
        if (!r) return r;
        Toast failed = Toast::failure(saved.error(), "contact save");
        failed.title = t("toast_update_failed");
        r->toast(std::move(failed));
        return r;
    }
    if (!saved->errors.empty()) {
        auto r = again(saved->errors);
        // prepareContact sorts errors by form order with name first, so this toast appears
        // whenever the name is missing.
        if (r && saved->errors.front().code == "toast_name_required")
            r->toast(Toast::error(t("toast_name_required")));
        return r;
    }
    // Reached only after a successful update. The activity description uses the stored row's name,
    // not the posted one.
    contactsChanged(c, {id});
    logActivity(c, {.action = "contact_edited",
                    .entityType = "Contact",
                    .entityId = id,
                    .description = fieldText(row, "name"),
                    .userName = {},
                    .timestamp = std::nullopt});
    return PageResult::outcome(Toast::success(t("toast_contact_updated"))).navigate(pageHref(id));
}

// ---- delete with Undo ----

Result<PageResult> deleteAction(PageContext& c) {
    std::string id = c.form("id", 100).value;
    auto contacts = entities(c, "Contact");
    if (!contacts) return PageResult::outcome(Toast::failure(contacts.error(), "contact delete"));
    ownWrites(c, "contacts")->wrote({id});
    // The id is recorded under own writes before remove is tried, as in the other write actions
    // here.
    if (auto s = contacts->remove(id); !s) {
        // The owner of a running consignment stays until the agreement has ended.
        if (consignments::isActiveOwnerRefusal(s.error()))
            return PageResult::outcome(Toast::error(t("inst_delete_blocked")));
        return PageResult::outcome(Toast::failure(s.error(), "contact delete"));
    }
    contactsChanged(c, {id});
    // The Undo button posts the id to the restore action. The user is sent to the list, because
    // the contact page would now answer 404 for the trashed contact.
    return PageResult::outcome(
               Toast::success(t("contacts_deleted"), t("undo_hint"))
                   .withUndo(t("action_undo"), "/_app/contacts/restore", {{"id", id}}))
        .navigate("/contacts");
}

// Reverses deleteAction with the same own-writes and change-notice steps, then returns to the
// contact page.
Result<PageResult> restoreAction(PageContext& c) {
    std::string id = c.form("id", 100).value;
    auto contacts = entities(c, "Contact");
    if (!contacts) return PageResult::outcome(Toast::failure(contacts.error(), "contact restore"));
    ownWrites(c, "contacts")->wrote({id});
    if (auto s = contacts->restore(id); !s)
        return PageResult::outcome(Toast::failure(s.error(), "contact restore"));
    contactsChanged(c, {id});
    return PageResult::outcome(Toast::success(t("contacts_restored"))).navigate(pageHref(id));
}

// ---- the collection shared with the linked account ----

// The account shown for the contact, read afresh.
Result<Json> shownAccount(PageContext& c, const Json& contact) {
    auto accounts = portalAccounts(c);
    if (!accounts) return accounts.error();
    auto shown = portalAccountFor(contact, *accounts);
    if (!shown) return catalogueError("contacts_no_account");
    return *shown->account;
}

// Replaces the whole invitedInstrumentIds list on the account. Callers compute the complete new
// list from their own fresh read.
Status writeShared(PageContext& c, const Json& account, const std::vector<std::string>& ids) {
    auto users = entities(c, "ZeltoUser");
    if (!users) return users.error();
    auto r = users->update(fieldText(account, "id"), Json{{"invitedInstrumentIds", ids}});
    if (!r) return r.error();
    return {};
}

Result<PageResult> collectionSearch(PageContext& c) {
    std::string id = c.query("id", 100).value;
    std::string q = c.query("q", 200).value;
    auto contact = readContact(c, id);
    if (!contact) return contact.error();
    // Without an account, the shared list is empty and the search still runs, whereas add, remove
    // and undo stop with an error.
    auto account = shownAccount(c, *contact);
    auto shared = account ? idList(*account, "invitedInstrumentIds") : std::vector<std::string>{};
    auto instruments = entities(c, "Instrument");
    if (!instruments) return instruments.error();
    auto rows = instruments->list("-created_date");
    if (!rows) return rows.error();
    auto words = inventory::searchWords(q);
    Json hits = Json::array();
    for (const auto& i : *rows) {
        // The size is checked before each row, so at most kCollectionHits results are returned.
        if (hits.size() >= kCollectionHits) break;
        // Sold instruments and instruments already shared are skipped. The rest are matched on the
        // folded stock number, maker and name against the query's words.
        if (fieldText(i, "status") == "Sold") continue;
        std::string iid = fieldText(i, "id");
        if (std::find(shared.begin(), shared.end(), iid) != shared.end()) continue;
        std::string text =
            inventory::foldSearchText(fieldText(i, "stockNo") + " " + fieldText(i, "maker") + " " +
                                      fieldText(i, "instrumentName"));
        if (!inventory::matchesWords(text, words)) continue;
        Json v = instrumentView(i);
        v["contactId"] = id;
        hits.push_back(std::move(v));
    }
    return c.fragment("contacts/collection_hits", Json{{"hits", hits}, {"none", hits.empty()}});
}

Result<PageResult> collectionAdd(PageContext& c) {
    std::string id = c.form("id", 100).value;
    std::string instrument = c.form("instrument", 100).value;
    auto contact = readContact(c, id);
    if (!contact) return PageResult::outcome(Toast::failure(contact.error(), "collection add"));
    auto account = shownAccount(c, *contact);
    if (!account) return PageResult::outcome(Toast::failure(account.error(), "collection add"));
    auto ids = idList(*account, "invitedInstrumentIds");
    // An id that is already present leaves the list unchanged, but the list is still written and
    // success is reported.
    if (std::find(ids.begin(), ids.end(), instrument) == ids.end()) ids.push_back(instrument);
    if (auto s = writeShared(c, *account, ids); !s)
        return PageResult::outcome(Toast::failure(s.error(), "collection add"));
    std::string maker;
    // The maker lookup is best effort. Any failure leaves maker empty, and the toast is shown
    // anyway.
    if (auto instruments = entities(c, "Instrument"))
        if (auto row = instruments->get(instrument); row && *row) maker = fieldText(**row, "maker");
    return PageResult::outcome(Toast::success(fill(t("toast_added_to_collection"), {{"s", maker}})))
        .navigate(pageHref(id, "collection"));
}

Result<PageResult> collectionRemove(PageContext& c) {
    std::string id = c.form("id", 100).value;
    std::string instrument = c.form("instrument", 100).value;
    auto contact = readContact(c, id);
    if (!contact) return PageResult::outcome(Toast::failure(contact.error(), "collection remove"));
    auto account = shownAccount(c, *contact);
    if (!account) return PageResult::outcome(Toast::failure(account.error(), "collection remove"));
    auto ids = idList(*account, "invitedInstrumentIds");
    auto it = std::find(ids.begin(), ids.end(), instrument);
    // An id that is not in the list causes no write, and success is reported without Undo.
    if (it == ids.end()) return PageResult::outcome(Toast::success(t("toast_removed_collection")));
    // The former position goes into the Undo payload. For example, removing the third id sends at
    // "2", so collectionUndo can put it back in the same place.
    std::string at = std::to_string(it - ids.begin());
    ids.erase(it);
    if (auto s = writeShared(c, *account, ids); !s)
        return PageResult::outcome(Toast::failure(s.error(), "collection remove"));
    return PageResult::outcome(Toast::success(t("toast_removed_collection"))
                                   .withUndo(t("action_undo"), "/_app/contacts/collection/undo",
                                             {{"id", id}, {"instrument", instrument}, {"at", at}}))
        .navigate(pageHref(id, "collection"));
}

// Undo of a removal: the account is read again and the id goes back where it was.
Result<PageResult> collectionUndo(PageContext& c) {
    std::string id = c.form("id", 100).value;
    std::string instrument = c.form("instrument", 100).value;
    // strtoul turns a missing or non-numeric at into 0, which puts the id at the front. A position
    // past the end, for example 9 with three ids left, is clamped so the id is appended.
    std::size_t at = std::strtoul(c.form("at", 10).value.c_str(), nullptr, 10);
    auto contact = readContact(c, id);
    if (!contact) return PageResult::outcome(Toast::failure(contact.error(), "collection undo"));
    auto account = shownAccount(c, *contact);
    if (!account) return PageResult::outcome(Toast::failure(account.error(), "collection undo"));
    auto ids = idList(*account, "invitedInstrumentIds");
    // If the id is already back, nothing is inserted, but the list is still written.
    if (std::find(ids.begin(), ids.end(), instrument) == ids.end())
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(std::min(at, ids.size())), instrument);
    if (auto s = writeShared(c, *account, ids); !s)
        return PageResult::outcome(Toast::failure(s.error(), "collection undo"));
    // A successful undo returns no toast, only the navigation back to the collection tab.
    return PageResult::nothing().navigate(pageHref(id, "collection"));
}

// ---- linking a portal account ----

Result<PageResult> linkDialog(PageContext& c) {
    std::string id = c.query("id", 100).value;
    auto contact = readContact(c, id);
    if (!contact) return contact.error();
    auto accounts = portalAccounts(c);
    if (!accounts) return accounts.error();
    Json choices = Json::array();
    // linkChoices decides which accounts are offered. _sameEmail is read with a false default when
    // it is absent.
    for (const auto& a : linkChoices(*contact, *accounts))
        choices.push_back({{"id", fieldText(a, "id")},
                           {"name", fieldText(a, "fullName")},
                           {"email", fieldText(a, "email")},
                           {"role", fieldText(a, "role")},
                           {"sameEmail", a.value("_sameEmail", false)},
                           {"contactId", id}});
    return c.fragment("contacts/link_account",
                      Json{{"choices", choices}, {"none", choices.empty()}, {"id", id}});
}

// link true writes the posted contact id into linkedContactId; false writes JSON null. The contact
// is not read here. The linked toast names the account by the email in the updated row.
Result<PageResult> linkAction(PageContext& c, bool link) {
    std::string id = c.form("id", 100).value;
    std::string account = c.form("account", 100).value;
    auto users = entities(c, "ZeltoUser");
    if (!users) return PageResult::outcome(Toast::failure(users.error(), "account link"));
    auto r = users->update(account, Json{{"linkedContactId", link ? Json(id) : Json(nullptr)}});
    if (!r) return PageResult::outcome(Toast::failure(r.error(), "account link"));
    std::string text = link ? fill(t("toast_account_linked"), {{"s", fieldText(*r, "email")}})
                            : t("toast_account_unlinked");
    return PageResult::outcome(Toast::success(text)).navigate(pageHref(id));
}

}  // namespace

// Registers the page and eleven dealer-guarded actions. GET and POST on /_app/contacts/link are
// separate routes, and link and unlink share linkAction through lambdas that fix the flag.
void installContactPage(Pages& pages) {
    pages.add("contact", contactPage);
    pages.action("GET", "/_app/contacts/edit", editDialog, Guard::Dealer);
    pages.action("POST", "/_app/contacts/save", saveAction, Guard::Dealer);
    pages.action("POST", "/_app/contacts/delete", deleteAction, Guard::Dealer);
    pages.action("POST", "/_app/contacts/restore", restoreAction, Guard::Dealer);
    pages.action("GET", "/_app/contacts/collection/search", collectionSearch, Guard::Dealer);
    pages.action("POST", "/_app/contacts/collection/add", collectionAdd, Guard::Dealer);
    pages.action("POST", "/_app/contacts/collection/remove", collectionRemove, Guard::Dealer);
    pages.action("POST", "/_app/contacts/collection/undo", collectionUndo, Guard::Dealer);
    pages.action("GET", "/_app/contacts/link", linkDialog, Guard::Dealer);
    pages.action(
        "POST", "/_app/contacts/link", [](PageContext& c) { return linkAction(c, true); },
        Guard::Dealer);
    pages.action(
        "POST", "/_app/contacts/unlink", [](PageContext& c) { return linkAction(c, false); },
        Guard::Dealer);
}

}  // namespace corvanta::web::contacts
