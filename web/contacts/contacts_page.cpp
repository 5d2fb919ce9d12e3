// The contact list (/contacts) and its actions: the filters kept per window, the rows of the
// workspace with demo rows last, the new-contact dialog and its label editor. Thin: the rules
// live in contact_rules and contact_records.
#include <future>
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/saved_views_menu.h"
#include "app/texts.h"
#include "contacts/contact_cache.h"
#include "contacts/contact_records.h"
#include "contacts/contact_rules.h"
#include "contacts/page_support.h"
#include "contacts/pages_internal.h"
#include "corvanta/log.h"

namespace corvanta::web::contacts {
namespace {

// The window's filters (session storage of the window, JSON values).
constexpr const char* kFilterKey = "corvo.view.contacts.filter";
// Each key holds JSON text (a dumped string or array), written by storeFilters and read back
// through jsonText and storedFilters.
constexpr const char* kSearchKey = "corvo.view.contacts.search";
constexpr const char* kTagsKey = "corvo.view.contacts.tags";
// Rows per request; the "o" offset steps by this amount, and later pages come back as row
// fragments only.
constexpr std::size_t kPageRows = 100;

// The second path is the one saveView is installed under in installListPage.
const SavedViewsPlace kViewsPlace{"/contacts", "/_app/contacts/views", "#contact-views"};

// A stored state is read through filtersFromJson and written back, so every view takes the cleaned
// {filter, labels, search} form; the second function gives the state of the empty filter.
data::ViewKind contactViewKind() {
    return {"contact_view_", "corvo.contactViews.", "corvo-contact-views",
            [](const Json& s) { return filtersToJson(filtersFromJson(s)); },
            [] { return filtersToJson(ContactFilters{}); }};
}

data::SavedViews savedViews(PageContext& c) {
    return savedViewsOf(c, contactViewKind());
}

// The third argument is true exactly when no filter is active.
Json viewsMenu(PageContext& c, const ContactFilters& f) {
    return savedViewsMenu(savedViews(c).list(), filtersToJson(f), !f.active(), kViewsPlace);
}

// A missing key, text that does not parse (parse is called without exceptions) or a non-string
// value all give "".
std::string jsonText(const std::optional<std::string>& stored) {
    if (!stored) return {};
    Json v = Json::parse(*stored, nullptr, false);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Only the category is checked here; search and labels are taken as stored, non-string labels
// skipped.
ContactFilters storedFilters(PageContext& c) {
    ContactFilters f;
    auto& w = c.session.window();
    std::string cat = jsonText(w.get(kFilterKey));
    if (isCategoryFilter(cat)) f.category = cat;
    f.search = jsonText(w.get(kSearchKey));
    if (auto tags = w.get(kTagsKey)) {
        Json v = Json::parse(*tags, nullptr, false);
        if (v.is_array())
            for (const auto& t : v)
                if (t.is_string()) f.labels.push_back(t.get<std::string>());
    }
    return f;
}

// The results of the writes are discarded.
void storeFilters(PageContext& c, const ContactFilters& f) {
    auto& w = c.session.window();
    (void)w.set(kFilterKey, Json(f.category).dump());
    (void)w.set(kSearchKey, Json(f.search).dump());
    (void)w.set(kTagsKey, Json(f.labels).dump());
}

// The category is read with a limit of 20 and falls back to "all"; each non-empty `tag` parameter
// is taken in order, at most 50, without normalising.
ContactFilters formFilters(const PageContext& c) {
    ContactFilters f;
    std::string cat = c.query("cat", 20).value;
    f.category = isCategoryFilter(cat) ? cat : "all";
    f.search = c.query("q", kFilterSearchMax).value;
    for (auto& [k, v] : c.request.queryParams())
        if (k == "tag" && !v.empty() && f.labels.size() < kFilterLabelsMax) f.labels.push_back(v);
    return f;
}

// The "all" tab comes first and shows the total, since CategoryCounts::of returns it for "all";
// one tab per category follows in kCategories order.
Json tabsView(const ContactFilters& f, const CategoryCounts& counts) {
    Json tabs = Json::array();
    auto tab = [&](std::string value, std::string label) {
        tabs.push_back({{"value", value},
                        {"label", std::move(label)},
                        {"count", counts.of(value)},
                        {"active", f.category == value}});
    };
    tab("all", t("ui_list_all"));
    for (auto c : kCategories) tab(std::string(c), t(categoryLabelKey(c)));
    return tabs;
}

Json facetsView(std::span<const LabelFacet> facets, const ContactFilters& f) {
    Json out = Json::array();
    for (const auto& facet : facets) {
        std::string key = labelKey(facet.label);
        bool on = false;
        // Selection compares keys, so a filter label "cello" marks the facet "Cello".
        for (const auto& s : f.labels) on = on || labelKey(s) == key;
        out.push_back({{"label", facet.label}, {"count", facet.count}, {"selected", on}});
    }
    return out;
}

}  // namespace

Result<ContactList> loadContacts(PageContext& c, const data::ListOptions& options) {
    auto contacts = entities(c, "Contact");
    if (!contacts) return contacts.error();
    // Demo rows are read apart, alongside; a failure there shows none.
    auto demo = std::async(std::launch::async, [&contacts, &options] {
        return contacts->filter(Json{{"isDemo", true}}, "created_date", kContactLimit, options);
    });
    auto rows = contacts->list("created_date", kContactLimit, options);
    // A failure of the demo read is ignored: demoRows without a value adds nothing.
    auto demoRows = demo.get();
    if (!rows) return rows.error();
    std::vector<Json> all;
    all.reserve(rows->size());
    for (auto& r : *rows) all.push_back(std::move(r));
    if (demoRows && demoRows->is_array())
        for (auto& r : *demoRows)
            if (!isDeleted(r)) all.push_back(std::move(r));
    ContactList out;
    out.rows = orderContacts(std::move(all));
    return out;
}

Result<std::shared_ptr<const ContactSnapshot>> cachedContacts(PageContext& c) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    auto contacts = entities(c, "Contact");
    if (!contacts) return contacts.error();
    // What a session reads differs by language (the facets' order) and by an open vault.
    static const data::EntityInfo* entity = data::findEntity("Contact");
    auto sealer = entityHooks(c.session).sealer;
    std::string view = currentLanguage();
    // The view string is part of the cache key (the language, or the language plus "|open" while
    // the sealer wraps contacts), so sessions differing in either never share a snapshot.
    if (sealer && entity && sealer->wraps(*entity)) view += "|open";
    // Only what the list shows and searches, four windows at a time: a cold first list waits
    // on the backend, not on this process.
    data::ListOptions listRead{
        .lite = false,
        .fields = {"contactNo", "name", "category", "phone", "email", "address", "notes", "tags",
                   "isDemo", "createdAt", "updatedAt", "deletedAt"},
        .parallel = 4};
    // Full load for the cache: the whole list plus demo rows, already ordered.
    auto loadAll = [&]() -> Result<std::vector<Json>> {
        auto list = loadContacts(c, listRead);
        if (!list) return list.error();
        return std::move(list->rows);
    };
    // Reloads only the given ids with one filter limited to as many rows as ids, leaving deleted
    // rows out.
    auto loadSome = [&](const std::vector<std::string>& ids) -> Result<std::vector<Json>> {
        auto rows = contacts->filter(Json{{"id", ids}}, "created_date", ids.size(), listRead);
        if (!rows) return rows.error();
        std::vector<Json> out;
        for (auto& r : *rows)
            if (!isDeleted(r)) out.push_back(std::move(r));
        return out;
    };
    return ContactCache::shared().get(scope->tenantId, view, loadAll, loadSome);
}

void contactsChanged(PageContext& c, const std::vector<std::string>& ids) {
    auto scope = entityScope(c);
    // Without an entity scope nothing is reported.
    if (scope) ContactCache::shared().changed(scope->tenantId, ids);
}

// A load failure is logged and gives no facets, so the dialog and label editor still open, just
// without suggestions.
std::vector<LabelFacet> workspaceFacets(PageContext& c) {
    auto list = cachedContacts(c);
    if (!list) {
        logFailure("contact labels", list.error());
        return {};
    }
    return (*list)->index.facets();
}

namespace {

Result<PageResult> contactsPage(PageContext& c) {
    const auto& req = c.request;
    // Precedence: an "f" request replaces the stored filters whole; otherwise "reset" clears them
    // and then "view" loads a saved state, so reset plus view gives the view.
    ContactFilters f = storedFilters(c);
    std::string replaceUrl;
    bool openNew = false;
    if (req.queryParam("f")) {
        f = formFilters(c);
    } else {
        if (req.queryParam("reset")) f = ContactFilters{};
        if (auto id = req.queryParam("view"))
            for (const auto& v : savedViews(c).list())
                if (v.value("id", "") == *id) f = filtersFromJson(v["state"]);
        if (req.queryParam("open") == std::optional<std::string>("new")) openNew = true;
        // replaceUrl, passed to the view, becomes /contacts whenever one of these one-off
        // parameters is present.
        if (req.queryParam("open") || req.queryParam("reset") || req.queryParam("view"))
            replaceUrl = "/contacts";
    }
    // Stored on every request, so the window's next visit, saveView and viewsAnswer all see the
    // filters shown now.
    storeFilters(c, f);
    // Opening the list sends pending view changes and takes the account's list.
    bool panelOnly = c.htmx && req.headers.getOr("HX-Target") == "contact-panel";
    if (!panelOnly && !c.accountId().empty()) {
        auto account = accountMetadata(c);
        if (auto st = savedViews(c).refresh(*account); !st)
            logFailure("saved views refresh", st.error());
    }

    auto version = liveVersion(c, "contacts");
    // A failed version lookup is logged and sent as 0.
    if (!version) logFailure("contacts live", version.error());
    auto list = cachedContacts(c);
    Json view = {{"title", t("nav_contacts")},
                 {"search", f.search},
                 {"replaceUrl", replaceUrl},
                 {"openNew", openNew},
                 {"version", version ? *version : 0},
                 {"viewsMenu", viewsMenu(c, f)},
                 {"viewsOob", panelOnly}};
    // A failed load still answers with the page or panel, marked loadFailed and carrying the
    // user-facing error text.
    if (!list) {
        logFailure("contacts load", list.error());
        view["loadFailed"] = true;
        view["loadError"] = userErrorText(list.error());
        if (panelOnly) return c.fragment("contacts/contacts_panel", view);
        return c.render("contacts/contacts", view, t("nav_contacts"));
    }
    const ContactIndex& contacts = (*list)->index;
    auto shown = contacts.filter(f);
    auto facets = contacts.facets(f.labels);
    // Ids this session wrote recently; their rows get "own" set.
    auto own = ownWrites(c, "contacts")->recent();

    std::size_t offset = 0;
    // strtoul gives 0 for text that is not a number, so a bad "o" shows the first page.
    if (auto o = req.queryParam("o")) offset = std::strtoul(o->c_str(), nullptr, 10);
    Json rowViews = Json::array();
    // Example: 250 matches with o=100 shows rows 100–199, hasMore since 200 < 250, nextOffset 200;
    // o=200 shows 200–249 and hasMore is false.
    for (std::size_t i = offset; i < shown.size() && i < offset + kPageRows; ++i) {
        Json v = contactRowView(contacts.row(shown[i]));
        v["own"] = own.count(v["id"].get<std::string>()) > 0;
        rowViews.push_back(std::move(v));
    }
    bool anyLabels = false;
    for (const auto& facet : facets) anyLabels = anyLabels || facet.count > 0;
    view["rows"] = rowViews;
    view["showLabels"] = anyLabels;
    view["hasMore"] = offset + kPageRows < shown.size();
    view["nextOffset"] = offset + kPageRows;
    // Later pages append rows only, so tabs, facets and counts are not built for them.
    if (c.htmx && offset > 0) return c.fragment("contacts/contact_rows", view);

    view["tabs"] = tabsView(f, contacts.counts(f));
    view["facets"] = facetsView(facets, f);
    view["hasFacets"] = !facets.empty();
    view["hasRows"] = !shown.empty();
    // empty means the workspace has no contacts at all; noMatch means it has some but the filters
    // hide every one.
    view["empty"] = contacts.size() == 0;
    view["noMatch"] = contacts.size() > 0 && shown.empty();
    // Shown only while a filter is active, as the matched count, the "contacts_of" text and the
    // total.
    if (f.active())
        view["counts"] = std::to_string(shown.size()) + " " + t("contacts_of") + " " +
                         std::to_string(contacts.size());
    if (panelOnly) return c.fragment("contacts/contacts_panel", view);
    return c.render("contacts/contacts", view, t("nav_contacts"));
}

// ---- saved views ----

Result<PageResult> viewsAnswer(PageContext& c) {
    // The menu reflects the window's stored filters, which contactsPage wrote for the last list
    // shown.
    return c.fragment("contacts/contact_views", {{"viewsMenu", viewsMenu(c, storedFilters(c))}});
}

Result<PageResult> saveView(PageContext& c) {
    auto views = savedViews(c);
    // Saves the window's stored filters, not anything posted, so the view matches the list last
    // shown.
    return saveViewAction(c, views, filtersToJson(storedFilters(c)),
                          [&] { return viewsAnswer(c); });
}

Result<PageResult> deleteView(PageContext& c) {
    auto views = savedViews(c);
    return deleteViewAction(c, views, [&] { return viewsAnswer(c); });
}

// ---- the new-contact dialog ----

Result<PageResult> newDialog(PageContext& c) {
    auto facets = workspaceFacets(c);
    // An empty form with no errors under the "new" prefix, with the workspace's facets for
    // suggestions.
    Json view = contactFormView(Json::object(), {}, facets, "new");
    view["title"] = t("new_contact_title");
    return c.fragment("contacts/new_contact", view);
}

Result<PageResult> createAction(PageContext& c) {
    Json form = postedForm(c.request);
    auto contacts = entities(c, "Contact");
    if (!contacts) return PageResult::outcome(Toast::failure(contacts.error(), "contact create"));
    // Redraws the form with the posted values, the given errors and freshly read facets.
    auto again = [&](const std::vector<FieldError>& errors) {
        Json view = contactFormView(form, errors, workspaceFacets(c), "new");
        return c.fragment("contacts/new_contact_form", view);
    };
    Json row;
    auto made = createContact(*contacts, form, row);
    if (!made) {
        // The backend's duplicate e-mail refusal becomes a field error on email, without a toast.
        if (isEmailTaken(made.error())) return again({{"email", "contact_email_exists"}});
        auto r = again({});
        // If the redraw itself fails, its error is returned instead of the toast.
        if (!r) return r;
        Toast failed = Toast::failure(made.error(), "contact create");
        failed.title = t("toast_save_failed");
        r->toast(std::move(failed));
        return r;
    }
    if (!made->errors.empty()) {
        auto r = again(made->errors);
        // Only when the first fault is the missing name is it also shown as a toast.
        if (r && made->errors.front().code == "toast_name_required")
            r->toast(Toast::error(t("toast_name_required")));
        return r;
    }
    std::string id = fieldText(row, "id");
    // The new id is marked as this session's write and reported to the contact cache before
    // navigating to it.
    ownWrites(c, "contacts")->wrote({id});
    contactsChanged(c, {id});
    logActivity(c, {.action = "contact_added",
                    .entityType = "Contact",
                    .entityId = id,
                    .description = fieldText(row, "name"),
                    .userName = {},
                    .timestamp = std::nullopt});
    Toast done = Toast::success(t("contacts_created"));
    // When the first number was taken meanwhile, the toast names the number tried and the one
    // stored.
    if (!made->firstContactNo.empty())
        done.description = fill(t("sync_notice_contact_no"), {{"from", made->firstContactNo},
                                                              {"to", fieldText(row, "contactNo")}});
    return PageResult::outcome(std::move(done)).navigate("/contacts/" + http::percentEncode(id));
}

// The label editor: a label typed (Enter or comma) or a suggestion picked (`pick`) is added;
// `remove` takes one off; `suggest` only refreshes the suggestions for what is typed.
Result<PageResult> labelsAction(PageContext& c) {
    Json form = postedForm(c.request);
    // Any prefix other than "edit" is treated as "new".
    std::string prefix = c.form("prefix", 10).value == "edit" ? "edit" : "new";
    std::vector<std::string> labels;
    if (form.contains("tags"))
        for (const auto& v : form["tags"])
            if (v.is_string()) labels.push_back(v.get<std::string>());
    // The posted list is cleaned first, so every action starts from normalised, deduplicated
    // labels, at most 12.
    labels = cleanLabels(labels);
    // A suggestion picked is added as if typed.
    std::string typed = c.form("pick", 400).value;
    // A picked suggestion wins over the typed text when both are posted.
    if (typed.empty()) typed = c.form("tagEntry", 400).value;
    std::string remove = c.form("remove", 100).value;
    auto facets = workspaceFacets(c);
    std::optional<LabelOutcome> outcome;
    // Removal takes precedence over adding and drops every label with a matching key, so "cello"
    // removes "Cello".
    if (!remove.empty()) {
        std::erase_if(labels,
                      [&](const std::string& l) { return labelKey(l) == labelKey(remove); });
    } else if (c.form("suggest", 2).value.empty()) {
        auto entry = addLabels(labels, typed);
        labels = std::move(entry.labels);
        outcome = entry.outcome;
    }
    Json view = labelEditorView(labels, facets, typed, prefix, outcome);
    return c.fragment("contacts/label_editor", view);
}

}  // namespace

void installListPage(Pages& pages) {
    pages.add("contacts", contactsPage);
    // The live list and each action below require the Dealer guard.
    addLiveList(pages, "contacts", Guard::Dealer);
    pages.action("GET", "/_app/contacts/new", newDialog, Guard::Dealer);
    pages.action("POST", "/_app/contacts/create", createAction, Guard::Dealer);
    pages.action("POST", "/_app/contacts/labels", labelsAction, Guard::Dealer);
    pages.action("POST", "/_app/contacts/views", saveView, Guard::Dealer);
    pages.action("POST", "/_app/contacts/views/delete", deleteView, Guard::Dealer);
}

}  // namespace corvanta::web::contacts
