// Thin handlers of the instrument page's sections: read the form, call the inventory logic,
// render the sections fragment, report the outcome as a toast.
#include "inventory/instrument_detail.h"

#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/pages.h"
#include "app/texts.h"
#include "corvanta/base64.h"
#include "corvanta/log.h"
#include "corvanta/provenance_file.h"
#include "corvanta/seal_record.h"
#include "corvanta/time.h"
#include "data/backend_errors.h"
#include "data/fx_rates.h"
#include "i18n/formats.h"
#include "inventory/amount.h"
#include "inventory/history_text.h"
#include "inventory/instrument.h"
#include "inventory/instrument_defaults.h"
#include "inventory/instrument_records.h"
#include "inventory/provenance.h"
#include "inventory/seal_state.h"
#include "inventory/timeline.h"
#include "inventory/unicode_text.h"
#include "inventory/valuations.h"

namespace corvanta::web::inventory {
namespace {

namespace inv = corvanta::web::inventory;

// Event name sent in the HX-Trigger header by refreshed, so the page reloads its sections fragment
// itself.
constexpr const char* kSectionsEvent = "corvo-instrument-sections";
// Length limits for ids and free text read from the query and the form.
constexpr std::size_t kIdMax = 64, kTextMax = 4000;

// Adapts the catalogue function t to the Translate type that history_text and the timeline builder
// take.
const Translate kT = [](std::string_view key) { return t(key); };

// The local day of the current time. It is the default date of new forms and the reference day for
// valuation checks.
std::string today() {
    return localDay(nowUtc());
}

// Only administrators get the remove action on history and timeline rows. mayEdit, below, decides
// whether the editing sections are built at all.
bool isAdmin(const PageContext& c) {
    return c.signIn.user && c.signIn.user->role == Role::Admin;
}
bool mayEdit(const PageContext& c) {
    return c.signIn.user && c.signIn.user->isDealer();
}

// A table that is not there hides its section instead of showing an error.
bool tableMissing(const Error& e) {
    // The backend error code is checked first; the message texts cover errors that arrive without
    // that code.
    if (data::isTableMissing(e.code)) return true;
    const std::string& m = e.message;
    return m.find("does not exist") != std::string::npos ||
           m.find("schema cache") != std::string::npos || m.find("not find") != std::string::npos;
}

// Amounts with the shared money format; without one, en-GB grouping and the code.
std::string amountText(double amount, std::string_view currency) {
    // formatAmount signals that it could not format by returning empty text or a dash.
    std::string s = formatAmount(amount, currency);
    if (!s.empty() && s != "—") return s;
    // English grouping ("1,234.5"), as en-GB writes it.
    return i18n::formatNumber("en", nullptr, amount) + " " + std::string(currency);
}

// The value, label and selected flag of one choice in a select field.
Json option(std::string_view value, std::string label, bool selected) {
    return {{"value", std::string(value)}, {"label", std::move(label)}, {"selected", selected}};
}

// A form field of the sections' forms (inventory/detail_fields).
Json field(std::string name, std::string label, std::string kind, std::string value,
           std::string error = {}) {
    // Every flag is set: a partial would otherwise find the name in an outer view.
    Json f = {{"name", name},
              {"label", std::move(label)},
              {"value", std::move(value)},
              {"short", false},
              {"amount", false},
              {"long", false},
              {"select", false},
              {"date", false},
              {"error", ""},
              {"invalid", false},
              {"maxlength", false},
              {"placeholder", false}};
    // kind names the one flag to turn on, such as "select" or "date".
    f[kind] = true;
    if (!error.empty()) {
        f["error"] = std::move(error);
        f["invalid"] = true;
    }
    return f;
}

// Carries a submission that failed validation back into rendering. which names the form that
// reopens with what was typed and with its errors, while every other form renders from the record.
struct FormState {
    std::string which;  // "value", "provenance", "workshop", "sold" or ""
    Json typed = Json::object();
    std::map<std::string, std::string> errors;  // field → catalogue key
    std::string provenanceId;                   // the entry being edited
    std::string timelineKind;
    bool forceRates = false;
};

std::string typedOr(const FormState& s, const std::string& form, const std::string& name,
                    std::string fallback) {
    // Typed values reach only the form that was submitted, so an error in the value form leaves
    // the provenance form showing stored data.
    if (s.which == form && s.typed.contains(name) && s.typed[name].is_string())
        return s.typed[name].get<std::string>();
    return fallback;
}
std::string errorOf(const FormState& s, const std::string& form, const std::string& name) {
    if (s.which != form) return {};
    auto it = s.errors.find(name);
    // The error is kept as a catalogue key and translated only when shown.
    return it == s.errors.end() ? std::string() : t(it->second);
}

// ---- "Provenance & History" ----

Json historyView(const PageContext& c, const Json& record) {
    Json rows = Json::array();
    auto h = record.find("history");
    if (h == record.end() || !h->is_array()) return rows;
    std::string id = textField(record, "id");
    // Rows come out in reverse stored order, but each remove id keeps the stored index i. So
    // "provenance:<i>" in removeTimelineItem addresses the right array element.
    for (std::size_t i = h->size(); i-- > 0;) {
        const auto& e = (*h)[i];
        if (!e.is_object()) continue;
        Json row = {{"date", formatDay(textField(e, "date"))},
                    {"event", historyEventText(textField(e, "event"), kT)},
                    {"contact", textField(e, "contact")},
                    {"notes", historyNoteText(textField(e, "notes"), kT)}};
        row["hold"] = false;  // the page's own delete button is not this row's
        if (isAdmin(c))
            row["hold"] = {{"path", "/_app/instrument/timeline/remove"},
                           {"id", id + "|provenance:" + std::to_string(i)},
                           {"itemLabel", row["event"]}};
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- value entries ----

Json valuesView(PageContext& c, const Json& record, const FormState& s) {
    std::string id = textField(record, "id");
    Json view = {{"shown", false}};
    auto client = entities(c, "InstrumentValuation");
    // Without a client or a table, the section stays hidden. Any other read failure shows the
    // section as failed and is logged.
    if (!client) return view;
    auto rows = client->filter({{"instrumentId", id}}, "-valuedAt");
    if (!rows) {
        if (tableMissing(rows.error())) return view;
        logFailure("instrument values", rows.error());
        return {{"shown", true}, {"failed", true}, {"id", id}};
    }
    auto entries = normaliseValuations(*rows);
    view = {{"shown", true}, {"id", id}, {"count", entries.size()}};
    Json list = Json::array();
    for (const auto& v : entries)
        list.push_back({{"kind", t("valuation_kind_" + v.kind)},
                        {"kindValue", v.kind},
                        {"amount", amountText(v.amount, v.currency)},
                        {"date", formatDay(v.valuedAt)},
                        {"source", v.source},
                        {"note", v.note},
                        {"hold",
                         {{"path", "/_app/instrument/valuation/delete"},
                          {"id", v.id},
                          {"itemLabel", amountText(v.amount, v.currency)}}}});
    view["hasEntries"] = !list.empty();
    view["entries"] = list;
    if (const auto* ins = currentInsurance(entries)) {
        Json current = {{"amount", amountText(ins->amount, ins->currency)},
                        {"date", formatDay(ins->valuedAt)},
                        {"source", ins->source}};
        // In the workspace's currency too, with the rates it was converted at.
        std::string mine = displayCurrency();
        // The converted line appears only when the insurance value is in a currency other than the
        // workspace's, and that currency is one of the five.
        if (ins->currency != mine && inv::isCurrency(mine)) {
            // forceRates is set only by ?rates=refresh on the sections action.
            auto rates = totalsRates(c, s.forceRates);
            double converted = data::toCurrency(ins->amount, ins->currency, mine, rates.rates);
            current["converted"] = data::compactTotal(converted, mine);
            current["ratesLine"] = data::ratesLine(mine, rates.rates);
            current["ratesSource"] = rates.source.empty() ? "" : t("currency_source_ecb");
            current["ratesDate"] = rates.date.empty() ? "" : formatDay(rates.date);
            current["ratesFallback"] = rates.fallback;
        }
        view["insurance"] = current;
    }
    // The chart's coordinates go through chartNumber before reaching the template.
    if (auto chart = valuationChart(entries)) {
        Json points = Json::array();
        for (const auto& p : chart->points)
            points.push_back({{"x", chartNumber(p.x)}, {"y", chartNumber(p.y)}, {"kind", p.kind}});
        view["chart"] = {{"points", points},
                         {"line", chart->path()},
                         {"currency", chart->currency},
                         {"omitted", chart->omitted}};
    }

    // The form: kind preset "insurance"; currency the instrument's when it is one of the
    // five, else the user's; date today.
    std::string currency = textField(record, "priceCurrency");
    if (!inv::isCurrency(currency)) currency = displayCurrency();
    std::string kind = typedOr(s, "value", "kind", "insurance");
    Json kinds = Json::array();
    for (auto k : valuationKinds())
        kinds.push_back(option(k, t("valuation_kind_" + std::string(k)), k == kind));
    std::string cur = typedOr(s, "value", "currency", currency);
    Json currencies = Json::array();
    for (auto code : inv::currencies())
        currencies.push_back(option(code, std::string(code), code == cur));
    Json fields = Json::array();
    auto f = field("kind", t("label_type"), "select", kind, errorOf(s, "value", "kind"));
    f["options"] = kinds;
    fields.push_back(f);
    fields.push_back(field("amount", t("valuation_f_amount"), "amount",
                           typedOr(s, "value", "amount", ""), errorOf(s, "value", "amount")));
    f = field("currency", t("instr_f_currency"), "select", cur, errorOf(s, "value", "currency"));
    f["options"] = currencies;
    fields.push_back(f);
    fields.push_back(field("valuedAt", t("label_date"), "date",
                           typedOr(s, "value", "valuedAt", today()),
                           errorOf(s, "value", "valuedAt")));
    f = field("source", t("valuation_f_source"), "short", typedOr(s, "value", "source", ""),
              errorOf(s, "value", "source"));
    f["maxlength"] = kValuationSourceMax;
    fields.push_back(f);
    f = field("note", t("valuation_f_note"), "long", typedOr(s, "value", "note", ""),
              errorOf(s, "value", "note"));
    f["maxlength"] = kValuationNoteMax;
    fields.push_back(f);
    // open is true only after a failed submission of this form.
    view["form"] = {{"fields", fields}, {"open", s.which == "value"}, {"prefix", "value"}};
    return view;
}

// ---- provenance file ----

// The instrument's attachments a provenance entry may name: those with a name that are not
// identity documents.
Json documentChoices(const Json& record, const std::string& selected) {
    // The first choice is "no document". When the selected URL is not among the current
    // attachments, it is still added as a selected choice, so saving unchanged keeps it.
    Json out = Json::array();
    out.push_back(option("", t("prov_no_document"), selected.empty()));
    bool found = selected.empty();
    if (auto a = record.find("attachments"); a != record.end() && a->is_array())
        for (const auto& att : *a) {
            if (!att.is_object()) continue;
            std::string name = textField(att, "name"), url = textField(att, "url");
            std::string category = textField(att, "category");
            if (name.empty() || url.empty() || category == "id" || category == "id_document")
                continue;
            out.push_back(option(url, name, url == selected));
            found = found || url == selected;
        }
    if (!found) {
        // Labelled with the text after the last slash: "a/b/c.pdf" gives "c.pdf". Without a slash,
        // npos + 1 wraps to 0 and the whole URL is used.
        std::string name = selected.substr(selected.find_last_of('/') + 1);
        out.push_back(option(selected, name.empty() ? selected : name, true));
    }
    return out;
}

// Fills rowsOut with the raw provenance rows for the seal and the timeline; it stays as passed in
// when the section is hidden or failed. The entry being edited is the row whose id equals
// s.provenanceId, which is set from ?prov= or from a failed save.
Json provenanceView(PageContext& c, const Json& record, const FormState& s, Json& rowsOut) {
    std::string id = textField(record, "id");
    Json view = {{"shown", false}};
    auto client = entities(c, "InstrumentProvenance");
    if (!client) return view;
    auto rows = client->filter({{"instrumentId", id}}, "-created_date");
    if (!rows) {
        if (tableMissing(rows.error())) return view;
        logFailure("instrument provenance", rows.error());
        return {{"shown", true}, {"failed", true}, {"id", id}};
    }
    rowsOut = *rows;
    // The language is read once for every entry's date text.
    std::string lang = currentLanguage();
    Json list = Json::array();
    Json editing;
    for (const auto& r : orderProvenance(*rows)) {
        std::string kind = textField(r, "kind");
        std::string pid = textField(r, "id");
        if (pid == s.provenanceId) editing = r;
        // Owner entries are never shown as public, whatever is stored.
        list.push_back({{"id", pid},
                        {"kind", t("prov_kind_" + kind)},
                        {"date", provenanceDateText(textField(r, "eventDate"), lang)},
                        {"title", textField(r, "title")},
                        {"party", textField(r, "party")},
                        {"note", textField(r, "note")},
                        {"isPublic", kind != "owner" && r.value("isPublic", false)},
                        {"editPath", "/_app/instrument/sections?id=" + id + "&prov=" + pid},
                        {"hold",
                         {{"path", "/_app/instrument/timeline/remove"},
                          {"id", id + "|prov:" + pid},
                          {"itemLabel", textField(r, "title")}}}});
    }
    view = {{"shown", true}, {"id", id}, {"entries", list}, {"hasEntries", !list.empty()}};

    // The form: a new entry, or the one being edited.
    auto stored = [&](const char* key) {
        return editing.is_object() ? textField(editing, key) : std::string();
    };
    std::string date = stored("eventDate");
    auto parsed = parseEventDate(date);
    // A zero part, such as an unknown month or day, shows as an empty field.
    auto part = [&](int v) { return v ? std::to_string(v) : std::string(); };
    // The kind comes from the typed form, then from the edited entry, and defaults to owner for a
    // new entry.
    std::string kind =
        typedOr(s, "provenance", "kind", editing.is_object() ? stored("kind") : "owner");
    Json kinds = Json::array();
    for (auto k : provenanceKinds())
        kinds.push_back(option(k, t("prov_kind_" + std::string(k)), k == kind));
    Json fields = Json::array();
    auto f = field("kind", t("label_type"), "select", kind, errorOf(s, "provenance", "kind"));
    f["options"] = kinds;
    fields.push_back(f);
    fields.push_back(field("year", t("label_year"), "short",
                           typedOr(s, "provenance", "year", parsed ? part(parsed->year) : ""),
                           errorOf(s, "provenance", "year")));
    fields.push_back(field("month", t("prov_f_month"), "short",
                           typedOr(s, "provenance", "month", parsed ? part(parsed->month) : "")));
    fields.push_back(field("day", t("prov_f_day"), "short",
                           typedOr(s, "provenance", "day", parsed ? part(parsed->day) : "")));
    fields.push_back(field("title", t("prov_f_title"), "short",
                           typedOr(s, "provenance", "title", stored("title")),
                           errorOf(s, "provenance", "title")));
    // The party label depends on the kind, falling back to the owner label for an unknown kind.
    fields.push_back(field("party", t("prov_party_" + (isProvenanceKind(kind) ? kind : "owner")),
                           "short", typedOr(s, "provenance", "party", stored("party"))));
    fields.push_back(
        field("note", t("ui_tr_notes"), "long", typedOr(s, "provenance", "note", stored("note"))));
    std::string doc = typedOr(s, "provenance", "document", stored("documentUrl"));
    f = field("document", t("prov_f_document"), "select", doc);
    f["options"] = documentChoices(record, doc);
    fields.push_back(f);
    // After a failed submit the checkbox follows what was sent ("1" when ticked); otherwise it
    // follows the stored flag of the entry being edited.
    bool isPublic = s.which == "provenance"
                        ? s.typed.value("isPublic", std::string()) == "1"
                        : editing.is_object() && editing.value("isPublic", false);
    view["form"] = {{"fields", fields},
                    {"open", s.which == "provenance" || editing.is_object()},
                    {"prefix", "prov"},
                    {"entryId", editing.is_object() ? stored("id") : ""},
                    {"title", t(editing.is_object() ? "prov_sheet_edit" : "prov_sheet_new")},
                    {"isPublic", kind != "owner" && isPublic},
                    {"ownerOff", kind == "owner"}};
    return view;
}

// ---- the seal of the provenance file ----

// The newest seal of an instrument: null when none, nullopt when sealing is not deployed.
Result<std::optional<Json>> latestSeal(PageContext& c, const std::string& id) {
    data::TableQuery q;
    q.table = "provenance_seals";
    q.select =
        "id,format,digest,entry_count,token,sealed_at,tsa_name,tsa_host,tsa_serial,policy_oid,"
        "created_at";
    q.filters = {{"instrument_id", "eq." + id}};
    q.order = data::OrderBy{"created_at", true};
    // Ordered by created_at with a limit of one row. A query failure is returned as an error,
    // distinct from the two empty outcomes.
    auto rows = backendClient(c)->selectIfDeployed(q, 1);
    if (!rows) return rows.error();
    if (!*rows) return std::optional<Json>();
    return std::optional<Json>((**rows).is_array() && !(**rows).empty() ? (**rows)[0] : Json());
}

// The seal's time: the time stamp's, else when the row was written.
std::string sealTime(const Json& seal) {
    std::string at = textField(seal, "sealed_at");
    return at.empty() ? textField(seal, "created_at") : at;
}

// Workspaces with a vault only get a notice. Otherwise the newest seal is compared with the digest
// of the current provenance rows. A read failure is logged and, like an undeployed table, leaves
// the section out.
Json sealView(PageContext& c, const std::string& id, const Json& provenanceRows) {
    if (workspaceHasVault(c)) return {{"vault", t("seal_vault")}};
    auto found = latestSeal(c, id);
    if (!found) {
        logFailure("provenance seal", found.error());
        return Json();
    }
    if (!*found) return Json();  // sealing is not deployed: no section
    const Json& seal = **found;
    auto state = sealState(seal, provenanceDigest(id, provenanceRows));
    Json view = {{"id", id}, {"none", state == SealState::None}};
    // Without a seal, the view offers only the first sealing. With one, it reports whether the
    // current rows still match.
    if (state == SealState::None) {
        view["title"] = t("seal_title_none");
        view["intro"] = t("seal_intro");
        view["setLabel"] = t("seal_set");
        return view;
    }
    // Only the first ten characters, the day part of the time, are formatted.
    view["title"] = fill(t("seal_title_at"), {{"date", formatDay(sealTime(seal).substr(0, 10))}});
    view["unchanged"] = state == SealState::Unchanged;
    view["state"] = t(state == SealState::Unchanged ? "seal_unchanged" : "seal_changed");
    // The explanation and the download notice appear only when the file has changed since sealing.
    if (state == SealState::Changed) {
        view["whatCounts"] = t("seal_what_counts");
        view["downloadChanged"] = t("seal_download_changed");
    }
    view["authority"] = fill(t("seal_tsa"), {{"s", textField(seal, "tsa_name")}});
    view["setLabel"] = t("seal_set_new");
    return view;
}

// ---- timeline ----

Json timelineView(const PageContext& c, const Json& record, const Json& provenance,
                  const std::string& kindFilter) {
    std::string id = textField(record, "id");
    // The second argument is an empty array in this call. The kind filter is applied after the
    // timeline is built.
    auto items = filterTimeline(buildTimeline(record, Json::array(), provenance, kT), kindFilter);
    Json list = Json::array();
    for (const auto& i : items) {
        // An event date goes through the provenance date format. Otherwise a time of ten or more
        // characters shows its day, and a shorter one is shown as stored.
        std::string date = !i.eventDate.empty() ? provenanceDateText(i.eventDate, currentLanguage())
                           : i.when.size() >= 10 ? formatDay(i.when.substr(0, 10))
                                                 : i.when;
        Json item = {{"key", i.key},         {"date", date},          {"group", i.group},
                     {"title", i.title},     {"meta", i.meta},        {"link", i.link},
                     {"eyebrow", i.eyebrow}, {"isPublic", i.isPublic}};
        // Hide, Provenance and History items can be removed, and only by administrators. Hide
        // items are also marked derived so the template can pick its delete description.
        bool removable = i.removal == TimelineRemoval::Hide ||
                         i.removal == TimelineRemoval::Provenance ||
                         (i.removal == TimelineRemoval::History);
        item["hold"] = false;
        if (isAdmin(c) && removable)
            item["hold"] = {{"path", "/_app/instrument/timeline/remove"},
                            {"id", id + "|" + i.key},
                            {"itemLabel", i.title}};
        if (i.removal == TimelineRemoval::Hide) item["derived"] = true;
        list.push_back(std::move(item));
    }
    Json kinds = Json::array();
    // All is selected when no filter or "all" was asked for.
    kinds.push_back(option("all", t("tl_filter_all"), kindFilter.empty() || kindFilter == "all"));
    for (auto k : provenanceKinds())
        kinds.push_back(option(k, t("prov_kind_" + std::string(k)), k == kindFilter));
    return {{"items", list}, {"kinds", kinds}, {"id", id}};
}

// ---- workshop record and sale ----

Json workshopView(const Json& record, const FormState& s) {
    // The date falls back to the last inspection date when no workshop date is stored.
    std::string day = textField(record, "workshopDate");
    if (day.empty()) day = textField(record, "lastInspectionDate");
    std::string type = textField(record, "workshopRepairType");
    static const std::vector<std::string_view> kinds = {
        "inspection", "setup",    "sound_post", "bridge",      "crack",
        "rehair",     "cleaning", "varnish",    "restoration", "other"};
    Json options = Json::array();
    options.push_back(option("", t("ws_select_type"), type.empty()));
    for (auto k : kinds) options.push_back(option(k, t("ws_type_" + std::string(k)), k == type));
    Json fields = Json::array();
    fields.push_back(field("workshopDate", t("label_date"), "date",
                           typedOr(s, "workshop", "workshopDate", day),
                           errorOf(s, "workshop", "workshopDate")));
    auto f = field("workshopRepairType", t("ws_f_type"), "select", type);
    f["options"] = options;
    fields.push_back(f);
    f = field("workshopNotes", t("ui_tr_notes"), "long",
              typedOr(s, "workshop", "workshopNotes", textField(record, "workshopNotes")));
    f["placeholder"] = t("ws_notes_ph");
    fields.push_back(f);
    // The button reads Add only when neither a date nor a type is recorded.
    return {{"date", day.empty() ? t("ws_no_record") : formatDay(day)},
            {"type", type.empty() ? "" : t("ws_type_" + type)},
            {"notes", textField(record, "workshopNotes")},
            {"button", t(day.empty() && type.empty() ? "action_add" : "ws_update")},
            {"form", {{"fields", fields}, {"open", s.which == "workshop"}, {"prefix", "ws"}}},
            {"id", textField(record, "id")}};
}

Json soldView(const Json& record, const FormState& s) {
    // Sold instruments get no sale form, only a null view.
    if (textField(record, "status") == "Sold") return Json();
    std::string currency = textField(record, "priceCurrency");
    if (!inv::isCurrency(currency)) currency = displayCurrency();
    std::string price;
    // yearText prints a whole number without decimals, so a stored 1500.0 is prefilled as "1500".
    if (auto p = record.find("priceAmount"); p != record.end() && p->is_number())
        price = yearText(*p);
    std::string cur = typedOr(s, "sold", "currency", currency);
    Json currencies = Json::array();
    for (auto code : inv::currencies())
        currencies.push_back(option(code, std::string(code), code == cur));
    Json fields = Json::array();
    fields.push_back(field("soldAt", t("sold_f_date"), "date",
                           typedOr(s, "sold", "soldAt", today()), errorOf(s, "sold", "soldAt")));
    fields.push_back(field("soldPrice", t("sold_f_price"), "amount",
                           typedOr(s, "sold", "soldPrice", price),
                           errorOf(s, "sold", "soldPrice")));
    auto f = field("currency", t("instr_f_currency"), "select", cur);
    f["options"] = currencies;
    fields.push_back(f);
    // The buyer defaults to the record's status contact.
    fields.push_back(field("buyer", t("sale_buyer"), "short",
                           typedOr(s, "sold", "buyer", textField(record, "statusContact"))));
    return {{"fields", fields},
            {"open", s.which == "sold"},
            {"prefix", "sold"},
            {"id", textField(record, "id")}};
}

Json sectionsView(PageContext& c, const Json& record, const FormState& s) {
    Json view = Json::object();
    std::string id = textField(record, "id");
    view["id"] = id;
    view["editLabel"] = t("ui_det_edit");
    view["publicLabel"] = t("prov_badge_public");
    view["tlDerived"] = t("tl_delete_desc_derived");
    view["tlHistory"] = t("tl_delete_desc_history");
    // History is built for every visitor; historyCount is the plural text for its size.
    Json history = historyView(c, record);
    view["hasHistory"] = !history.empty();
    view["history"] = history;
    view["historyCount"] = tp("ui_det_events", static_cast<double>(history.size()));
    view["mayEdit"] = mayEdit(c);
    Json provenance = Json::array();
    // The editing sections are built only for editors. The seal section also needs the provenance
    // section shown and read without failure, since it compares against those rows. For other
    // visitors provenance stays an empty array, so their timeline is built without provenance
    // rows.
    if (mayEdit(c)) {
        view["values"] = valuesView(c, record, s);
        view["provenance"] = provenanceView(c, record, s, provenance);
        if (view["provenance"].value("shown", false) && !view["provenance"].value("failed", false))
            view["seal"] = sealView(c, id, provenance);
        view["workshop"] = workshopView(record, s);
        view["sold"] = soldView(record, s);
    }
    view["timeline"] = timelineView(c, record, provenance, s.timelineKind);
    view["timelineKind"] = s.timelineKind;
    return view;
}

// Three outcomes: a backend error, a missing row turned into a not-found error, or the record.
Result<Json> loadInstrument(PageContext& c, const std::string& id) {
    auto instruments = entities(c, "Instrument");
    if (!instruments) return instruments.error();
    auto row = instruments->get(id);
    if (!row) return row.error();
    if (!*row) return notFoundError("ui_det_not_found");
    return **row;
}

Result<PageResult> renderSections(PageContext& c, const std::string& id, const FormState& s) {
    // Every re-render reloads the record, so a failed load returns the error instead of a page.
    auto record = loadInstrument(c, id);
    if (!record) return record.error();
    return c.fragment("inventory/instrument_sections", sectionsView(c, *record, s));
}

// Keeps the raw submitted texts, each up to kTextMax, for redisplay. Validation reads the same
// fields again with its own tighter limits.
FormState typedForm(PageContext& c, std::string which, std::initializer_list<const char*> names) {
    FormState s;
    s.which = std::move(which);
    for (const char* n : names) s.typed[n] = c.form(n, kTextMax).value;
    return s;
}

// ---- handlers ----

Result<PageResult> sectionsAction(PageContext& c) {
    // prov opens that entry for editing, kind filters the timeline and rates=refresh forces new
    // rates. The info toast confirms the refresh only when rendering succeeded.
    FormState s;
    s.provenanceId = c.query("prov", kIdMax).value;
    s.timelineKind = c.query("kind", 20).value;
    s.forceRates = c.query("rates", 10).value == "refresh";
    auto r = renderSections(c, c.query("id", kIdMax).value, s);
    if (r && s.forceRates) r->toast(Toast::info(t("currency_rates_updated")));
    return r;
}

Result<PageResult> addValuation(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    auto s = typedForm(c, "value", {"kind", "amount", "currency", "valuedAt", "source", "note"});
    Json row;
    // checkValuation fills row with the validated values. On any error nothing is written, and the
    // sections render with the form open.
    auto errors = checkValuation({.kind = c.form("kind", 20).value,
                                  .amount = c.form("amount", 40).value,
                                  .currency = c.form("currency", 8).value,
                                  .valuedAt = c.form("valuedAt", 20).value,
                                  .source = c.form("source", kTextMax).value,
                                  .note = c.form("note", kTextMax).value},
                                 today(), row);
    for (const auto& e : errors) s.errors[e.field] = e.key;
    if (!errors.empty()) return renderSections(c, id, s);
    // The instrument is loaded first, so a valuation is only created for an instrument that can be
    // read.
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "value entry"));
    auto client = entities(c, "InstrumentValuation");
    if (!client) return PageResult::outcome(Toast::failure(client.error(), "value entry"));
    row["instrumentId"] = id;
    auto made = client->create(row);
    // A failed insert keeps the toast from Toast::failure but replaces its title with the
    // save-failed text.
    if (!made) {
        Toast failed = Toast::failure(made.error(), "value entry");
        failed.title = t("valuation_save_failed");
        return PageResult::outcome(std::move(failed));
    }
    // An empty FormState closes the form after saving.
    auto r = renderSections(c, id, FormState{});
    if (r) r->toast(Toast::success(t("valuation_saved")));
    return r;
}

// Returns only the toast; the HX-Trigger header makes the page reload its sections itself.
PageResult refreshed(Toast toast) {
    PageResult r = PageResult::outcome(std::move(toast));
    r.headers.set("HX-Trigger", kSectionsEvent);
    return r;
}

Result<PageResult> deleteValuation(PageContext& c) {
    // id here is the valuation's id, taken from its hold button, not the instrument's.
    std::string id = c.form("id", kIdMax).value;
    auto client = entities(c, "InstrumentValuation");
    if (!client) return PageResult::outcome(Toast::failure(client.error(), "value delete"));
    auto s = client->remove(id);
    if (!s) {
        Toast failed = Toast::failure(s.error(), "value delete");
        failed.title = t("valuation_delete_failed");
        return PageResult::outcome(std::move(failed));
    }
    return refreshed(Toast::success(t("valuation_deleted")));
}

Result<PageResult> saveProvenance(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    std::string entryId = c.form("entryId", kIdMax).value;
    auto s = typedForm(
        c, "provenance",
        {"kind", "year", "month", "day", "title", "party", "note", "document", "isPublic"});
    // Set so that a failed edit reopens the same entry.
    s.provenanceId = entryId;
    Json row;
    auto errors = checkProvenance({.kind = c.form("kind", 20).value,
                                   .year = c.form("year", 10).value,
                                   .month = c.form("month", 10).value,
                                   .day = c.form("day", 10).value,
                                   .title = c.form("title", kTextMax).value,
                                   .party = c.form("party", kTextMax).value,
                                   .note = c.form("note", kTextMax).value,
                                   .document = c.form("document", kTextMax).value,
                                   .isPublic = c.form("isPublic", 2).value == "1"},
                                  row);
    for (const auto& e : errors) s.errors[e.field] = e.key;
    if (!errors.empty()) return renderSections(c, id, s);
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "provenance save"));
    auto client = entities(c, "InstrumentProvenance");
    if (!client) return PageResult::outcome(Toast::failure(client.error(), "provenance save"));
    // An empty entryId creates a new row tied to the instrument. Otherwise the existing row is
    // updated with the checked fields only.
    Result<Json> saved = entryId.empty() ? client->create([&] {
        row["instrumentId"] = id;
        return row;
    }())
                                         : client->update(entryId, row);
    if (!saved) return PageResult::outcome(Toast::failure(saved.error(), "provenance save"));
    auto r = renderSections(c, id, FormState{});
    if (r) r->toast(Toast::success(t("prov_saved")));
    return r;
}

// Timeline items and history rows are removed by key ("<instrument id>|<key>").
Result<PageResult> removeTimelineItem(PageContext& c) {
    // Keys work as follows: "prov:<row id>" deletes a provenance row, and "provenance:<index>"
    // removes an element of the record's history. "origin" is refused, and any other key is added
    // to hiddenTimelineEvents. Each successful path offers an undo carrying what
    // restoreTimelineItem needs.
    std::string both = c.form("id", 200).value;
    auto bar = both.find('|');
    if (bar == std::string::npos) return notFoundError("ui_det_not_found");
    // The split is at the first bar: for "abc|provenance:2", the id is "abc" and the key
    // "provenance:2".
    std::string id = both.substr(0, bar), key = both.substr(bar + 1);
    // Fetched before the branches because the history and hide paths update through it.
    auto instruments = entities(c, "Instrument");
    if (!instruments) return PageResult::outcome(Toast::failure(instruments.error(), "timeline"));
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "timeline"));
    // Created up front so each path can attach its own undo.
    Toast done = Toast::success(t("tl_removed_toast"));

    if (key.rfind("prov:", 0) == 0) {
        auto client = entities(c, "InstrumentProvenance");
        if (!client) return PageResult::outcome(Toast::failure(client.error(), "timeline"));
        auto entry = client->get(key.substr(5));
        if (!entry) return PageResult::outcome(Toast::failure(entry.error(), "timeline"));
        // The row must belong to this instrument; a key naming another instrument's entry is
        // answered as not found.
        if (!*entry || textField(**entry, "instrumentId") != id)
            return notFoundError("ui_det_not_found");
        auto s = client->remove(key.substr(5));
        if (!s) return PageResult::outcome(Toast::failure(s.error(), "timeline"));
        Json again = Json::object();
        // The undo copy leaves out the row's id, so restoring creates a new row.
        for (const char* k : {"kind", "eventDate", "title", "party", "note", "documentUrl",
                              "isPublic", "instrumentId"})
            if ((**entry).contains(k)) again[k] = (**entry)[k];
        // Provenance removal refreshes the sections in place; the other paths below update the
        // record and navigate to the page.
        return refreshed(
            std::move(done.withUndo(t("action_undo"), "/_app/instrument/timeline/restore",
                                    {{"id", id}, {"entry", again.dump()}})));
    }
    Json fields;
    if (key.rfind("provenance:", 0) == 0) {
        Json history = record->value("history", Json::array());
        std::size_t index = 0;
        try {
            // A key without a readable number is answered as not found.
            index = std::stoul(key.substr(11));
        } catch (const std::exception&) {
            return notFoundError("ui_det_not_found");
        }
        if (!history.is_array() || index >= history.size())
            return notFoundError("ui_det_not_found");
        Json entry = history[index];
        history.erase(index);
        fields = {{"history", history}};
        // The undo carries the index and the removed entry so the entry can go back to the same
        // place.
        done.withUndo(t("action_undo"), "/_app/instrument/timeline/restore",
                      {{"id", id}, {"index", std::to_string(index)}, {"history", entry.dump()}});
    } else if (key != "origin") {
        // The key joins the record's hidden events through hiddenWith; restore passes false for
        // the same key.
        fields = {{"hiddenTimelineEvents", hiddenWith(*record, key, true)}};
        done.withUndo(t("action_undo"), "/_app/instrument/timeline/restore",
                      {{"id", id}, {"unhide", key}});
    } else {
        return notFoundError("ui_det_not_found");
    }
    auto saved = instruments->update(id, fields);
    if (!saved) return PageResult::outcome(Toast::failure(saved.error(), "timeline"));
    return PageResult::outcome(std::move(done)).navigate("/instrument/" + id);
}

// The form fields decide the kind of undo. entry recreates a provenance row tied to this
// instrument, and unhide takes a key out of the hidden list. Otherwise, history and index put a
// history entry back.
Result<PageResult> restoreTimelineItem(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "timeline undo"));
    auto instruments = entities(c, "Instrument");
    if (!instruments)
        return PageResult::outcome(Toast::failure(instruments.error(), "timeline undo"));
    if (std::string entry = c.form("entry", kTextMax * 4).value; !entry.empty()) {
        // With exceptions off, bad JSON yields a discarded value rather than an object, and the
        // next line refuses it.
        Json row = Json::parse(entry, nullptr, false);
        if (!row.is_object()) return notFoundError("ui_det_not_found");
        row["instrumentId"] = id;
        auto client = entities(c, "InstrumentProvenance");
        if (!client) return PageResult::outcome(Toast::failure(client.error(), "timeline undo"));
        auto made = client->create(row);
        if (!made) return PageResult::outcome(Toast::failure(made.error(), "timeline undo"));
        return refreshed(Toast::success(t("tl_restored")));
    }
    Json fields;
    if (std::string unhide = c.form("unhide", 200).value; !unhide.empty()) {
        fields = {{"hiddenTimelineEvents", hiddenWith(*record, unhide, false)}};
    } else {
        // The entry goes back to its old place in the history as it is now.
        Json entry = Json::parse(c.form("history", kTextMax * 4).value, nullptr, false);
        if (!entry.is_object()) return notFoundError("ui_det_not_found");
        Json history = record->value("history", Json::array());
        if (!history.is_array()) history = Json::array();
        // The index defaults to the end and is clamped to the current length, since the history
        // may have shrunk. An entry removed at 5 from a history now 3 long goes in at 3, and an
        // unreadable index leaves it at the end.
        std::size_t index = history.size();
        try {
            index = std::min<std::size_t>(std::stoul(c.form("index", 10).value), history.size());
        } catch (const std::exception&) {
        }
        history.insert(history.begin() + static_cast<std::ptrdiff_t>(index), entry);
        fields = {{"history", history}};
    }
    // Both the unhide and the history undo write through this one update.
    auto saved = instruments->update(id, fields);
    if (!saved) return PageResult::outcome(Toast::failure(saved.error(), "timeline undo"));
    return PageResult::outcome(Toast::success(t("tl_restored"))).navigate("/instrument/" + id);
}

Result<PageResult> saveWorkshop(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    auto s = typedForm(c, "workshop", {"workshopDate", "workshopRepairType", "workshopNotes"});
    std::string day = c.form("workshopDate", 20).value;
    // An empty date is allowed and clears the record's dates; any other value must be a day.
    if (!day.empty() && !isDay(day)) {
        s.errors["workshopDate"] = "valuation_err_date";
        return renderSections(c, id, s);
    }
    // Empty fields are stored as null, so clearing a field in the form clears it on the record.
    // The date is also written as the last inspection date.
    auto orNull = [](const std::string& v) { return v.empty() ? Json() : Json(v); };
    Json fields = {{"workshopDate", orNull(day)},
                   {"lastInspectionDate", orNull(day)},
                   {"workshopRepairType", orNull(c.form("workshopRepairType", 40).value)},
                   {"workshopNotes", orNull(c.form("workshopNotes", kTextMax).value)}};
    auto instruments = entities(c, "Instrument");
    if (!instruments) return PageResult::outcome(Toast::failure(instruments.error(), "workshop"));
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "workshop"));
    auto saved = instruments->update(id, fields);
    if (!saved) return PageResult::outcome(Toast::failure(saved.error(), "workshop"));
    return PageResult::outcome(Toast::success(t("toast_workshop_updated")))
        .navigate("/instrument/" + id);
}

Result<PageResult> markSold(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    auto s = typedForm(c, "sold", {"soldAt", "soldPrice", "currency", "buyer"});
    std::string day = c.form("soldAt", 20).value;
    std::string priceText = c.form("soldPrice", 40).value;
    std::string currency = c.form("currency", 8).value;
    std::optional<double> price;
    // The price is optional; a given one must parse and lie in [0, 1e12). The date and currency
    // are required, and all errors are collected before the form re-renders.
    if (!detail::trim(priceText).empty()) {
        price = parseAmount(priceText);
        if (!price || *price < 0 || *price >= 1e12) s.errors["soldPrice"] = "valuation_err_amount";
    }
    if (!isDay(day)) s.errors["soldAt"] = "valuation_err_date";
    if (!inv::isCurrency(currency)) s.errors["currency"] = "valuation_err_currency";
    if (!s.errors.empty()) return renderSections(c, id, s);
    auto instruments = entities(c, "Instrument");
    if (!instruments) return PageResult::outcome(Toast::failure(instruments.error(), "sold"));
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "sold"));
    // The buyer is trimmed once and used both in the saved fields and in the activity log.
    std::string buyer(detail::trim(c.form("buyer", 500).value));
    // The formatted price is passed only when a price was given.
    Json fields = soldFields(*record, t("sold_summary_on"), buyer, day, price, currency,
                             price ? formatAmount(*price, currency) : "");
    auto saved = instruments->update(id, fields);
    if (!saved) {
        Toast failed = Toast::failure(saved.error(), "sold");
        failed.title = t("sold_error");
        return PageResult::outcome(std::move(failed));
    }
    // Logged only after the update succeeded, as "A-12 → Sold (buyer)" with the trimmed buyer.
    logActivity(
        c, {.action = "instrument_status_changed",
            .entityType = "Instrument",
            .entityId = id,
            .description = statusChangeDescription(textField(*record, "stockNo"), "Sold", buyer),
            .userName = c.signIn.user ? c.signIn.user->fullName : std::string(),
            .timestamp = std::nullopt});
    return PageResult::outcome(Toast::success(t("sold_success")))
        .navigate("/instrument/" + id + "?stamp=1");
}

// "Set seal" and "Check": the backend builds the canonical file from the stored entries and
// asks the time-stamping authority; a failure leaves the previous seal as it was.
Result<PageResult> sealAction(PageContext& c) {
    std::string id = c.form("id", kIdMax).value;
    // Any action other than "verify" seals.
    std::string action = c.form("action", 10).value == "verify" ? "verify" : "seal";
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "provenance seal"));
    auto reply = backendClient(c)->function("provenance-seal",
                                            Json{{"action", action}, {"instrumentId", id}}, false);
    if (!reply) {
        logFailure("provenance seal", reply.error());
        return PageResult::outcome(
            Toast::error(t(sealErrorKey(reply.error().code, reply.error().message))));
    }
    // An error text in a successful reply maps to a catalogue key, just as a transport failure
    // does.
    if (reply->contains("error") && (*reply)["error"].is_string())
        return PageResult::outcome(
            Toast::error(t(sealErrorKey((*reply)["error"].get<std::string>()))));
    // token.ok decides only the verify outcome; sealing reports success whenever the reply carried
    // no error.
    bool ok = reply->contains("token") && (*reply)["token"].is_object() &&
              (*reply)["token"].value("ok", false);
    std::string authority;
    if (auto seal = reply->find("seal"); seal != reply->end() && seal->is_object())
        authority = fill(t("seal_tsa"), {{"s", textField(*seal, "tsa_name")}});
    auto r = renderSections(c, id, FormState{});
    // A render failure after a successful backend call is returned as is, without a toast.
    if (!r) return r;
    if (action == "seal")
        r->toast(Toast::success(t("seal_done"), t("seal_done_hint")));
    else if (ok)
        r->toast(Toast::success(t("seal_verified"), authority));
    else
        r->toast(Toast::error(t("seal_not_verified"), authority));
    return r;
}

// "Download seal record": the ZIP of the newest seal, only while the provenance file is still
// the one that was sealed.
Result<PageResult> sealRecordAction(PageContext& c) {
    std::string id = c.query("id", kIdMax).value;
    // Besides the dealer guard, editing rights are checked here, and vault workspaces are refused
    // with 403.
    if (!mayEdit(c) || workspaceHasVault(c)) return catalogueError("perm_none_title", 403);
    auto record = loadInstrument(c, id);
    if (!record) return PageResult::outcome(Toast::failure(record.error(), "seal record"));
    auto rows = entities(c, "InstrumentProvenance");
    if (!rows) return rows.error();
    auto entries = rows->filter({{"instrumentId", id}}, "-created_date");
    if (!entries) return PageResult::outcome(Toast::failure(entries.error(), "seal record"));
    auto found = latestSeal(c, id);
    if (!found) return PageResult::outcome(Toast::failure(found.error(), "seal record"));
    // The file is rebuilt from the current rows and its SHA-256 hex is compared with the seal;
    // only the Unchanged state allows the download.
    auto file = provenanceFile(id, *entries);
    const Json seal = *found ? **found : Json();
    if (!file || sealState(seal, provenance::sha256Hex(*file)) != SealState::Unchanged)
        return PageResult::outcome(Toast::error(t("seal_download_changed")));
    // The seal's token is stored as base64 and decoded into the time-stamp response for the ZIP.
    auto response = base64Decode(textField(seal, "token"));
    if (!response) return PageResult::outcome(Toast::error(t("seal_err_invalid")));
    // containsOwners is set when any current entry has the kind owner.
    bool owners = false;
    for (const auto& e : *entries) owners = owners || textField(e, "kind") == "owner";
    std::string at = sealTime(seal);
    // The entry count falls back to the current number of rows when the seal row has none.
    provenance::SealRecord r{
        .file = *file,
        .response = std::move(*response),
        .digest = textField(seal, "digest"),
        .entries = seal.value("entry_count", static_cast<long long>(entries->size())),
        .sealedAt = at,
        .authority = textField(seal, "tsa_name"),
        .authorityHost = textField(seal, "tsa_host"),
        .serial = textField(seal, "tsa_serial"),
        .policy = textField(seal, "policy_oid"),
        .containsOwners = owners,
        .texts = {t("seal_readme_title"), t("seal_readme_confidential"), t("seal_readme_proves"),
                  t("seal_readme_trust"), t("seal_readme_steps"), t("seal_readme_ca")}};
    auto zip = provenance::sealRecordZip(r);
    // A failure to build the ZIP is logged and reported as an invalid seal.
    if (!zip) {
        logFailure("seal record", zip.error());
        return PageResult::outcome(Toast::error(t("seal_err_invalid")));
    }
    // The file name uses the stock number and the day part of the seal time.
    return PageResult::download(
        std::move(*zip), "application/zip",
        provenance::sealRecordFileName(textField(*record, "stockNo"), at.substr(0, 10)));
}

}  // namespace

// Used for the full page render. Only the timeline filter is read from the query, and every form
// renders closed from the record.
Json detailSectionsView(PageContext& c, const Json& record) {
    FormState s;
    s.timelineKind = c.query("kind", 20).value;
    return sectionsView(c, record, s);
}

// Only "edit" survives, and only for editors on instruments that are not demos; any other value
// gives empty text.
std::string openParameter(PageContext& c, const Json& record) {
    std::string open = c.query("open", 20).value;
    if (open == "edit") return mayEdit(c) && !record.value("isDemo", false) ? open : std::string();
    return {};
}

// Every action requires the dealer guard; the seal-record download also checks editing rights
// itself.
void installInstrumentDetail(Pages& pages) {
    pages.action("GET", "/_app/instrument/sections", sectionsAction, Guard::Dealer);
    pages.action("POST", "/_app/instrument/valuation/add", addValuation, Guard::Dealer);
    pages.action("POST", "/_app/instrument/valuation/delete", deleteValuation, Guard::Dealer);
    pages.action("POST", "/_app/instrument/provenance/save", saveProvenance, Guard::Dealer);
    pages.action("POST", "/_app/instrument/timeline/remove", removeTimelineItem, Guard::Dealer);
    pages.action("POST", "/_app/instrument/timeline/restore", restoreTimelineItem, Guard::Dealer);
    pages.action("POST", "/_app/instrument/workshop", saveWorkshop, Guard::Dealer);
    pages.action("POST", "/_app/instrument/sold", markSold, Guard::Dealer);
    pages.action("POST", "/_app/instrument/seal", sealAction, Guard::Dealer);
    pages.action("GET", "/_app/instrument/seal-record", sealRecordAction, Guard::Dealer);
}

}  // namespace corvanta::web::inventory
