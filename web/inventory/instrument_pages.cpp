// Thin handlers of the instrument record: read the form, call inventory/instrument_records,
// render, report the outcome as a toast. The rules live in the inventory module.
#include "inventory/instrument_pages.h"

#include <map>
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/pages.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "data/opened_records.h"
#include "i18n/formats.h"
#include "inventory/bow_specs.h"
#include "inventory/instrument.h"
#include "inventory/instrument_defaults.h"
#include "inventory/instrument_detail.h"
#include "inventory/instrument_form.h"
#include "inventory/instrument_records.h"

namespace corvanta::web::inventory {
namespace {

// The area's logic by its qualified name: several of this file's locals share a name with it.
namespace inv = corvanta::web::inventory;

// Caps each posted value. A longer value is cut to one character past the cap, so it still reaches
// the record module longer than the cap rather than shortened to fit.
constexpr std::size_t kMaxFormValue = 40000;

std::string tr(std::string_view key) {
    return t(key);
}

// Only ASCII spaces, tabs and line breaks count as blank here.
bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}
// Lets the inventory module's label functions translate through the page's text table.
const inv::Translate kTranslate = [](std::string_view key) { return t(key); };

// Empty when the session has no signed-in user.
std::string userName(const PageContext& c) {
    return c.signIn.user ? c.signIn.user->fullName : std::string();
}

// The posted form (application/x-www-form-urlencoded) as the record module reads it;
// `bowSpecs.<key>` entries become the `bowSpecs` object.
Json formFromBody(const http::Request& r) {
    Json form = Json::object();
    for (auto& [k, v] : r.formParams()) {
        // Empty keys and keys over 64 characters are dropped.
        if (k.empty() || k.size() > 64) continue;
        std::string value = v.size() > kMaxFormValue ? v.substr(0, kMaxFormValue + 1) : v;
        // "bowSpecs.weight_g" becomes form["bowSpecs"]["weight_g"]. A bare "bowSpecs" key is
        // dropped, so it can neither replace that object nor be turned into a string.
        if (k.rfind("bowSpecs.", 0) == 0) {
            if (!form.contains("bowSpecs")) form["bowSpecs"] = Json::object();
            // substr(9) removes the nine characters of "bowSpecs.".
            form["bowSpecs"][k.substr(9)] = value;
        } else if (k != "bowSpecs") {
            form[k] = value;
        }
    }
    return form;
}

// Centimetres only when the regional setting says "cm"; no regional settings, or any other value,
// means millimetres.
inv::LengthUnit lengthUnit() {
    const auto* regional = currentRegional();
    return regional && regional->length == "cm" ? inv::LengthUnit::Centimetre
                                                : inv::LengthUnit::Millimetre;
}

// The preferred currency comes from the regional settings. If the tenant record cannot be read,
// the failure is logged and defaults are built from null, so the dialog still opens.
inv::InstrumentDefaults tenantDefaults(PageContext& c) {
    std::string preferred;
    if (const auto* regional = currentRegional(); regional && regional->currency)
        preferred = *regional->currency;
    auto tenant = c.signInProvider.tenantRecord(c.session);
    if (!tenant) {
        logFailure("instrument defaults", tenant.error());
        return inv::normaliseDefaults(Json(), preferred);
    }
    return inv::normaliseDefaults(tenant->value("instrument_defaults", Json()), preferred);
}

// Turns a FieldError into the text shown under its field.
std::string errorText(const inv::FieldError& e) {
    // These two codes are translation keys as they stand.
    if (e.code == "instr_maker_required" || e.code == "toast_stock_required") return tr(e.code);
    if (e.code == "too_long") {
        // Fields outside kFields, such as bowSpecs.*, have no fieldLimit, so the limit shown falls
        // back to kBowTextMax.
        auto n =
            std::to_string(inv::fieldLimit(e.field) ? inv::fieldLimit(e.field) : inv::kBowTextMax);
        return fill(tr("form_err_too_long"), {{"n", n}});
    }
    static const std::map<std::string, std::string, std::less<>> keys = {
        {"required", "instr_err_required"},
        {"not_a_number", "instr_err_not_a_number"},
        {"out_of_range", "instr_err_out_of_range"},
        {"unknown_type", "instr_err_unknown_choice"},
        {"unknown_status", "instr_err_unknown_choice"},
        {"unknown_currency", "instr_err_unknown_choice"},
        {"stock_no_taken", "instr_err_stock_no_taken"},
    };
    auto it = keys.find(e.code);
    // Codes not in the table, such as bad_value, get the generic message.
    return tr(it == keys.end() ? "instr_err_bad_value" : it->second);
}

// Null, booleans, arrays and objects show as an empty input.
std::string fieldText(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return inv::yearText(v);
    return {};
}

// ---- the form's view ----

struct FormSetup {
    bool edit = false;
    Json values;  // the record or the form as typed (camelCase)
    std::vector<inv::FieldError> errors;
    bool showCountry = false;
    std::vector<std::string> required;  // fields the defaults make required
    // The new dialog uses "new-" so its ids do not clash with the record page's "instr-" ones.
    std::string idPrefix = "instr-";    // element ids (the dialog may open over a record page)
};

Json option(std::string_view value, std::string label, bool selected) {
    return {{"value", std::string(value)}, {"label", std::move(label)}, {"selected", selected}};
}

// Builds the template data for the new dialog and the edit form from values, errors and setup
// flags.
Json buildForm(const FormSetup& s) {
    std::map<std::string, std::string> errors;
    std::string focus;
    // A field shows only its first message; the focus goes to the field of the first error in the
    // list.
    for (const auto& e : s.errors) {
        if (!errors.count(e.field)) errors[e.field] = errorText(e);
        if (focus.empty()) focus = e.field;
    }
    auto value = [&](const std::string& name) {
        auto it = s.values.find(name);
        return it == s.values.end() ? std::string() : fieldText(*it);
    };
    // The new form requires the maker plus the tenant's required fields, while the edit form
    // requires only the stock number, matching the two prepare functions.
    auto isRequired = [&](std::string_view name) {
        if (name == "maker" && !s.edit) return true;
        if (name == "stockNo" && s.edit) return true;
        if (s.edit) return false;
        for (const auto& r : s.required)
            if (r == name) return true;
        return false;
    };
    Json fields = Json::array();
    // `kind` becomes a boolean key ("short": true) for the template to switch on. The `extra` keys
    // are merged last, so they can override the common ones.
    auto add = [&](std::string name, std::string label, std::string kind, Json extra = {}) {
        Json f = {
            {"name", name},         {"id", s.idPrefix + name},      {"label", std::move(label)},
            {"value", value(name)}, {"required", isRequired(name)}, {kind, true}};
        if (auto it = errors.find(name); it != errors.end()) {
            f["error"] = it->second;
            f["invalid"] = true;
        }
        if (name == focus) f["focus"] = true;
        if (auto limit = inv::fieldLimit(name); limit) f["maxlength"] = limit;
        if (extra.is_object())
            for (auto& [k, v] : extra.items()) f[k] = v;
        fields.push_back(std::move(f));
    };

    std::string type = value("type");
    std::string status = value("status");
    std::string currency = value("priceCurrency");

    Json types = Json::array();
    // A stored type outside the known list is shown first and selected, so re-saving keeps it;
    // prepareInstrumentEdit accepts it because it equals the stored value. Status and currency
    // work the same way below.
    if (!type.empty() && !inv::findType(type)) types.push_back(option(type, type, true));
    for (const auto& ty : inv::instrumentTypes())
        types.push_back(option(ty.value, inv::typeLabel(ty.value, kTranslate), ty.value == type));
    Json statusOptions = Json::array();
    if (!status.empty() && !inv::isSettableStatus(status))
        statusOptions.push_back(option(status, inv::statusLabel(status, kTranslate), true));
    for (auto st : inv::settableStatuses())
        statusOptions.push_back(option(st, inv::statusLabel(st, kTranslate), st == status));
    Json currencies = Json::array();
    if (!currency.empty() && !inv::isCurrency(currency))
        currencies.push_back(option(currency, currency, true));
    for (auto cur : inv::currencies())
        currencies.push_back(option(cur, std::string(cur), cur == currency));

    add("stockNo", tr("instr_f_stock_no"), "short",
        s.edit ? Json() : Json{{"hint", tr("instr_f_stock_no_hint")}});
    add("type", tr("label_type"), "select", {{"options", types}});
    // Only the new dialog asks for the biography look-up, which biographyAction serves.
    add("maker", tr("label_maker"), "short", s.edit ? Json() : Json{{"biographyLookup", true}});
    add("city", tr("ui_set_city"), "short");
    add("year", tr("label_year"), "short", {{"placeholder", "1720 – 1725"}});
    add("instrumentName", tr("instr_f_name"), "short");
    add("priceAmount", tr("instr_f_price_net"), "amount");
    add("priceAmountGross", tr("instr_f_price_gross"), "amount");
    add("priceCurrency", tr("instr_f_currency"), "select", {{"options", currencies}});
    add("status", tr("label_status"), "select", {{"options", statusOptions}});
    add("statusContact", tr("ui_mob_with"), "short");
    add("owner", tr("label_owner"), "short");
    // The country input appears only when showCountry is set, so prepareInstrumentEdit gets the
    // field only for records that already have it.
    if (s.showCountry) add("originCountry", tr("instr_f_country"), "short");
    add("makerBiography", tr("instr_f_biography"), "long");
    add("description", tr("label_description"), "long");
    add("measurements", tr("ui_det_measurements"), "long");
    add("notes", tr("ui_tr_notes"), "long");

    // Bow specifications: shown for bows only (the page script follows the type picker).
    auto unit = lengthUnit();
    // The stored specs converted for display in the current length unit.
    Json shown = inv::bowSpecsForDisplay(s.values.value("bowSpecs", Json()), unit);
    Json typedSpecs = s.values.value("bowSpecs", Json());
    Json specs = Json::array();
    for (const auto& k : inv::bowSpecKeys()) {
        std::string key(k.key);
        std::string name = "bowSpecs." + key;
        std::string v;
        // A re-shown form keeps what was typed; a stored record shows converted values.
        if (typedSpecs.is_object() && typedSpecs.contains(key) && typedSpecs[key].is_string())
            v = typedSpecs[key].get<std::string>();
        else if (shown.is_object() && shown.contains(key))
            v = fieldText(shown[key]);
        Json f = {{"name", name},
                  {"id", s.idPrefix + "bow-" + key},
                  {"label", tr(k.labelKey)},
                  {"value", v},
                  {"number", k.number},
                  {"maxlength", k.number ? inv::kBowNumberInputMax : inv::kBowTextMax}};
        // Weights show "g"; length specs show the regional unit.
        if (k.number)
            f["unit"] = !k.millimetres ? "g" : unit == inv::LengthUnit::Centimetre ? "cm" : "mm";
        if (!k.hintKey.empty()) f["hint"] = tr(k.hintKey);
        if (auto it = errors.find(name); it != errors.end()) f["error"] = it->second;
        if (name == focus) f["focus"] = true;
        specs.push_back(std::move(f));
    }
    return {{"fields", fields},
            {"bowSpecs", specs},
            {"isBow", inv::isBowType(type)},
            {"bowTitle", tr("bow_specs_title")},
            {"hasErrors", !s.errors.empty()}};
}

// ---- the "New Instrument" dialog ----

Json newDialogView(PageContext& c, const Json& values, const std::vector<inv::FieldError>& errors,
                   bool photosNext, std::string problem = {}) {
    // Missing picks are filled with the tenant defaults so each select opens with a choice made.
    auto defaults = tenantDefaults(c);
    Json v = values.is_object() ? values : Json::object();
    if (!v.contains("type")) v["type"] = defaults.type;
    if (!v.contains("status")) v["status"] = defaults.status;
    if (!v.contains("priceCurrency")) v["priceCurrency"] = defaults.currency;
    FormSetup setup{.edit = false,
                    .values = v,
                    .errors = errors,
                    .showCountry = false,
                    .required = defaults.required,
                    .idPrefix = "new-"};
    Json view = buildForm(setup);
    view["title"] = tr("modal_new_instrument");
    view["photosNext"] = photosNext;
    view["problem"] = problem;
    return view;
}

Result<PageResult> newDialog(PageContext& c) {
    // An empty form: the dialog opens with only the defaults filled in.
    return c.fragment("inventory/new_instrument", newDialogView(c, Json::object(), {}, false));
}

Result<PageResult> createAction(PageContext& c) {
    Json form = formFromBody(c.request);
    // The photosNext flag is removed before the form reaches createInstrument, so it is never read
    // as an instrument field.
    bool photosNext = form.value("photosNext", std::string()) == "1";
    form.erase("photosNext");
    auto instruments = entities(c, "Instrument");
    if (!instruments)
        return PageResult::outcome(Toast::failure(instruments.error(), "instrument create"));
    Json row;
    auto made = inv::createInstrument(*instruments, tenantDefaults(c), form, row, lengthUnit());
    // A failed write shows the form again with what was typed plus a failure toast; field errors
    // come back in the same fragment without a toast.
    if (!made) {
        auto r =
            c.fragment("inventory/new_instrument_form", newDialogView(c, form, {}, photosNext));
        if (!r) return r;
        Toast failed = Toast::failure(made.error(), "instrument create");
        failed.title = tr("toast_instrument_create_failed");
        r->toast(std::move(failed));
        return r;
    }
    if (!made->errors.empty())
        return c.fragment("inventory/new_instrument_form",
                          newDialogView(c, form, made->errors, photosNext));

    std::string id = inv::textField(row, "id");
    logActivity(c, {.action = "instrument_added",
                    .entityType = "Instrument",
                    .entityId = id,
                    .description = inv::instrumentActivityDescription(row),
                    .userName = userName(c),
                    .timestamp = std::nullopt});
    Toast done = Toast::success(tr("toast_instrument_created"));
    // When createInstrument reports a firstStockNo, the toast names it and the stock number the
    // row was stored with.
    if (!made->firstStockNo.empty())
        done.description =
            fill(tr("sync_notice_stock_no"),
                 {{"from", made->firstStockNo}, {"to", inv::textField(row, "stockNo")}});
    // With photosNext the record page opens with ?photos=assistant.
    return PageResult::outcome(std::move(done))
        .navigate("/instrument/" + id + (photosNext ? "?photos=assistant" : ""));
}

// The maker field's look-up: the biography of the first instrument of the same maker, when
// the biography is still empty.
Result<PageResult> biographyAction(PageContext& c) {
    std::string maker = c.query("maker", 200).value;
    std::string current = c.request.queryParam("makerBiography").value_or("");
    std::string bio = current;
    // Looks up a biography only while the typed one is blank and a maker is given. A failed read
    // or list leaves the value as typed.
    if (blank(current) && !maker.empty()) {
        auto instruments = entities(c, "Instrument");
        if (instruments) {
            // Listed newest first, so the most recently created instrument of that maker supplies
            // the text.
            auto rows = instruments->list("-created_date");
            if (rows && rows->is_array()) {
                std::vector<Json> stock(rows->begin(), rows->end());
                bio = inv::biographyFromSameMaker(maker, stock);
            }
        }
    }
    // The id matches the new dialog's "new-" prefix, so the fragment replaces that dialog's input.
    Json view = {{"name", "makerBiography"},
                 {"id", "new-makerBiography"},
                 {"value", bio},
                 {"maxlength", inv::fieldLimit("makerBiography")}};
    return c.fragment("inventory/biography_input", view);
}

// ---- the instrument page ----

Json factsView(const Json& r) {
    Json facts = Json::array();
    // Facts with an empty value are skipped.
    auto fact = [&](std::string label, std::string value, std::string testid = {}) {
        if (!value.empty())
            facts.push_back({{"label", std::move(label)},
                             {"value", std::move(value)},
                             {"testid", std::move(testid)}});
    };
    fact(tr("instr_f_stock_no"), inv::textField(r, "stockNo"), "fact-stock-no");
    fact(tr("label_type"), inv::typeLabel(inv::textField(r, "type"), kTranslate), "fact-type");
    fact(tr("label_status"), inv::statusLabel(inv::textField(r, "status"), kTranslate),
         "fact-status");
    // The pill goes only on the status fact, and only when it was the last one added.
    if (!facts.empty() && facts.back()["testid"] == "fact-status") facts.back()["pill"] = true;
    std::optional<double> price;
    // The gross price is preferred; the net one is used only when no gross number is stored.
    for (const char* k : {"priceAmountGross", "priceAmount"})
        if (!price && r.contains(k) && r[k].is_number()) price = r[k].get<double>();
    if (price)
        fact(tr("label_price"), formatAmount(price, inv::textField(r, "priceCurrency")),
             "fact-price");
    fact(tr("ui_set_city"), inv::textField(r, "city"));
    fact(tr("ui_mob_with"), inv::textField(r, "statusContact"));
    // The owner is listed only for consigned instruments.
    if (inv::isConsigned(r)) fact(tr("label_owner"), inv::textField(r, "owner"), "fact-owner");
    if (auto w = inv::bowWeight(r)) fact(tr("bow_spec_weight"), inv::yearText(*w) + " g");
    // Uses the first ten characters of createdAt as the day, and only when the text is at least
    // that long.
    if (auto created = inv::textField(r, "createdAt"); created.size() >= 10)
        fact(tr("ui_det_captured_on"), formatDay(created.substr(0, 10)), "fact-added");
    return facts;
}

// Description, maker biography, measurements and materials, each when there is text.
Json textsView(const Json& r) {
    Json texts = Json::array();
    const std::pair<const char*, const char*> shown[] = {{"description", "ui_det_description"},
                                                         {"makerBiography", "ui_det_maker_bio"},
                                                         {"measurements", "ui_det_measurements"},
                                                         {"materials", "ui_det_materials"}};
    for (const auto& [key, label] : shown)
        if (auto v = inv::textField(r, key); !blank(v))
            texts.push_back({{"key", key}, {"label", tr(label)}, {"value", v}});
    return texts;
}

// `typed`, when it is an object, replaces the record's values so a re-shown form keeps the input.
// Title, facts and texts always come from the record.
Json recordView(const Json& record, const std::vector<inv::FieldError>& errors, const Json& typed) {
    FormSetup setup{
        .edit = true,
        .values = typed.is_object() ? typed : record,
        .errors = errors,
        .showCountry = record.contains("originCountry") && !record["originCountry"].is_null(),
        .required = {},
        .idPrefix = "instr-"};
    Json view = buildForm(setup);
    std::string title = inv::titleLine(record);
    view["id"] = inv::textField(record, "id");
    view["title"] = title.empty() ? inv::textField(record, "stockNo") : title;
    view["overline"] = inv::typeLabel(inv::textField(record, "type"), kTranslate);
    view["facts"] = factsView(record);
    view["texts"] = textsView(record);
    view["editOpen"] = true;  // a re-shown record is being edited
    view["editTitle"] = tr("ui_mob_edit_instrument");
    view["itemLabel"] = inv::instrumentActivityDescription(record);
    // The record as the form opened it; saveAction reads it back as the edit's base.
    view["base"] = record.dump();
    view["hold"] = {{"path", "/_app/instrument/delete"},
                    {"id", inv::textField(record, "id")},
                    {"itemLabel", inv::instrumentActivityDescription(record)},
                    {"label", tr("hold_delete")}};
    return view;
}

Result<PageResult> instrumentPage(PageContext& c) {
    std::string id = c.param("id");
    auto instruments = entities(c, "Instrument");
    if (!instruments) return instruments.error();
    auto row = instruments->get(id);
    if (!row) return row.error();
    // A record with a non-null deletedAt is shown as not found, with status 404, like a missing
    // id.
    if (!*row || ((**row).contains("deletedAt") && !(**row)["deletedAt"].is_null())) {
        Json view = {{"text", tr("ui_det_not_found")}};
        return c.render("inventory/instrument_missing", view, tr("ui_det_not_found"), 404);
    }
    // The dashboard lists what was opened on this device lately.
    std::string opened = data::openedRecordsKey(c.slug);
    (void)c.device.set(opened, data::noteOpened(c.device.get(opened), id, toMillis(nowUtc())));
    Json view = recordView(**row, {}, Json());
    view["backLabel"] = tr("ui_det_back");
    // Only a signed-in dealer may edit.
    view["mayEdit"] = c.signIn.user && c.signIn.user->isDealer();
    view["openParam"] = openParameter(c, **row);
    // Replaces recordView's editOpen, so the page opens the edit form only for open=edit.
    view["editOpen"] = view["openParam"] == "edit";
    view["sections"] = detailSectionsView(c, **row);
    // stamp=1 also marks the status pill for a stamp effect.
    if (c.query("stamp", 2).value == "1" && !view["facts"].empty())
        for (auto& f : view["facts"])
            if (f.value("pill", false)) f["stamp"] = true;
    return c.render("inventory/instrument", view, view["title"].get<std::string>());
}

Result<PageResult> saveAction(PageContext& c) {
    Json form = formFromBody(c.request);
    std::string id = form.value("id", std::string());
    Json base;
    try {
        // A missing base parses as {}, and unparsable text becomes null; both then fail the check
        // below.
        base = Json::parse(form.value("base", std::string("{}")));
    } catch (const std::exception&) {
        base = Json();
    }
    form.erase("id");
    form.erase("base");
    auto instruments = entities(c, "Instrument");
    if (!instruments)
        return PageResult::outcome(Toast::failure(instruments.error(), "instrument save"));
    // The base must be this record: what the page showed when the form opened.
    if (!base.is_object() || inv::textField(base, "id") != id || id.empty()) {
        auto fresh = instruments->get(id);
        if (!fresh) return PageResult::outcome(Toast::failure(fresh.error(), "instrument save"));
        if (!*fresh) return notFoundError("ui_det_not_found");
        base = **fresh;
    }
    Json row;
    auto saved = inv::editInstrument(*instruments, base, form, row, lengthUnit(), userName(c));
    if (!saved) {
        // The form shown again keeps what was typed, on top of the same base.
        auto r = c.fragment("inventory/instrument_record", recordView(base, {}, form));
        if (!r) return r;
        Toast failed = Toast::failure(saved.error(), "instrument save");
        failed.title = tr("toast_save_failed");
        r->toast(std::move(failed));
        return r;
    }
    if (!saved->errors.empty()) {
        auto r = c.fragment("inventory/instrument_record", recordView(base, saved->errors, form));
        // A missing stock number also raises a toast, besides the message at the field.
        if (r && saved->errors.front().code == "toast_stock_required")
            r->toast(Toast::error(tr("toast_stock_required")));
        return r;
    }
    // Re-rendered from the saved row, so the next edit's base is the stored record.
    auto r = c.fragment("inventory/instrument_record", recordView(row, {}, Json()));
    if (!r) return r;
    // Activity is logged only when the edit changed something, with a second entry when the status
    // changed.
    if (saved->changed) {
        std::string stockNo = inv::textField(row, "stockNo");
        logActivity(c, {.action = "instrument_edited",
                        .entityType = "Instrument",
                        .entityId = id,
                        .description = inv::instrumentActivityDescription(row),
                        .userName = userName(c),
                        .timestamp = std::nullopt});
        if (saved->statusChanged)
            logActivity(c, {.action = "instrument_status_changed",
                            .entityType = "Instrument",
                            .entityId = id,
                            .description =
                                inv::statusChangeDescription(stockNo, inv::textField(row, "status"),
                                                             inv::textField(row, "statusContact")),
                            .userName = userName(c),
                            .timestamp = std::nullopt});
    }
    r->toast(Toast::success(tr("toast_instrument_updated")));
    return r;
}

Result<PageResult> deleteAction(PageContext& c) {
    Json form = formFromBody(c.request);
    std::string id = form.value("id", std::string());
    auto instruments = entities(c, "Instrument");
    if (!instruments)
        return PageResult::outcome(Toast::failure(instruments.error(), "instrument delete"));
    auto row = instruments->get(id);
    if (!row) return PageResult::outcome(Toast::failure(row.error(), "instrument delete"));
    if (!*row) return notFoundError("ui_det_not_found");
    auto s = inv::trashInstrument(*instruments, **row);
    if (!s) {
        // The blocking rule answers with its own translated message and not the generic failure
        // toast.
        if (s.error().code == inv::kDeleteBlockedKey)
            return PageResult::outcome(Toast::error(tr(inv::kDeleteBlockedKey)));
        return PageResult::outcome(Toast::failure(s.error(), "instrument delete"));
    }
    // The undo button posts the id to the restore action; the page then moves to the stock list.
    return PageResult::outcome(
               Toast::success(tr("toast_instrument_deleted"), tr("undo_hint"))
                   .withUndo(tr("action_undo"), "/_app/instrument/restore", {{"id", id}}))
        .navigate("/stock");
}

Result<PageResult> restoreAction(PageContext& c) {
    Json form = formFromBody(c.request);
    std::string id = form.value("id", std::string());
    auto instruments = entities(c, "Instrument");
    if (!instruments)
        return PageResult::outcome(Toast::failure(instruments.error(), "instrument restore"));
    auto s = inv::restoreInstrument(*instruments, id);
    if (!s) {
        Toast failed = Toast::failure(s.error(), "instrument restore");
        failed.title = tr("instr_restore_failed");
        return PageResult::outcome(std::move(failed));
    }
    // On success the restored record's page opens.
    return PageResult::outcome(Toast::success(tr("instr_restored"))).navigate("/instrument/" + id);
}

}  // namespace

// The record page, its actions and the detail sections are all registered here; each action needs
// the dealer guard.
void installInstrumentPages(Pages& pages) {
    pages.add("instrument", instrumentPage);
    // The record's actions are for the dealer's team, as its page is.
    pages.action("GET", "/_app/instrument/new", newDialog, Guard::Dealer);
    pages.action("POST", "/_app/instrument/create", createAction, Guard::Dealer);
    pages.action("GET", "/_app/instrument/biography", biographyAction, Guard::Dealer);
    pages.action("POST", "/_app/instrument/save", saveAction, Guard::Dealer);
    pages.action("POST", "/_app/instrument/delete", deleteAction, Guard::Dealer);
    pages.action("POST", "/_app/instrument/restore", restoreAction, Guard::Dealer);
    installInstrumentDetail(pages);
}

}  // namespace corvanta::web::inventory
