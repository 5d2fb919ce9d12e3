/*
 * Turns posted forms and contact records into the JSON views that the contacts pages render.
 * postedForm reads a request into a form object. contactFormView builds the new/edit dialog from
 * such a form or from a stored contact; it calls fieldErrorText for each error and labelEditorView
 * for the label chips. contactRowView shapes one contact for rows, cards and headers, and
 * tenantName reads the workspace's name from the sign-in provider.
 */
#include "contacts/page_support.h"

#include <map>
#include <nlohmann/json.hpp>

#include "app/pages.h"
#include "app/texts.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::contacts {

// Keys that are empty or longer than 64 characters are dropped. Each value is cut to 40001
// characters, and at most 200 "tags" values are kept. Any other key that repeats keeps its last
// value, because form[k] is overwritten.
Json postedForm(const http::Request& request) {
    Json form = Json::object();
    Json tags = Json::array();
    bool sawTags = false;
    for (auto& [k, v] : request.formParams()) {
        if (k.empty() || k.size() > 64) continue;
        // Longer than any field takes: enough to know it was too long.
        std::string value = v.size() > 40001 ? v.substr(0, 40001) : v;
        // Every "tags" value is counted as seen, even past the cap, so a post made only of tags
        // still yields a "tags" list.
        if (k == "tags") {
            sawTags = true;
            if (tags.size() < 200) tags.push_back(value);
        } else {
            form[k] = value;
        }
    }
    // The key is set only when the post had a tags field, so a form without one has no "tags"
    // member rather than an empty list.
    if (sawTags) form["tags"] = std::move(tags);
    return form;
}

std::string numberText(const Json& contact) {
    std::string n = fieldText(contact, "contactNo");
    return n.empty() ? std::string() : "#" + n;
}

// A present "deletedAt" that is null counts as not deleted; any other value, even an empty string,
// counts as deleted.
bool isDeleted(const Json& contact) {
    return contact.is_object() && contact.contains("deletedAt") && !contact["deletedAt"].is_null();
}

// too_long and ctags_limit fill the limit into the text as n: the field's own limit for the first,
// kMaxLabels for the second. Two codes map to fixed keys, and any other code is used as its own
// text key.
std::string fieldErrorText(const FieldError& e) {
    if (e.code == "too_long")
        return fill(t("form_err_too_long"), {{"n", std::to_string(fieldLimit(e.field))}});
    if (e.code == "ctags_limit") return fill(t("ctags_limit"), {{"n", std::to_string(kMaxLabels)}});
    if (e.code == "bad_email") return t("contacts_err_email");
    if (e.code == "contact_email_exists") return t("contact_email_exists");
    return t(e.code);
}

Json contactRowView(const Json& r) {
    std::string name = fieldText(r, "name");
    std::string category = categoryOf(r);
    Json labels = Json::array();
    for (const auto& l : labelsOf(r)) labels.push_back(l);
    std::string email = fieldText(r, "email");
    // The id is percent-encoded in the href so that any character in it stays inside one path
    // segment. Only the first line of address and notes is shown. mailto stays empty when there is
    // no e-mail, and demo and pending are false unless the record is an object that sets them.
    return {{"id", fieldText(r, "id")},
            {"href", "/contacts/" + http::percentEncode(fieldText(r, "id"))},
            {"number", fieldText(r, "contactNo")},
            {"numberText", numberText(r)},
            {"name", name},
            {"initials", initials(name)},
            {"category", category},
            {"categoryLabel", t(categoryLabelKey(category))},
            {"labels", labels},
            {"hasLabels", !labels.empty()},
            {"phone", fieldText(r, "phone")},
            {"tel", telHref(fieldText(r, "phone"))},
            {"email", email},
            {"mailto", email.empty() ? std::string() : "mailto:" + email},
            {"address", firstLine(fieldText(r, "address"))},
            {"notes", firstLine(fieldText(r, "notes"))},
            {"demo", r.is_object() && r.value("isDemo", false)},
            {"pending", r.is_object() && r.value("_pending", false)},
            {"updated", fieldText(r, "updatedAt")}};
}

Json labelEditorView(std::span<const std::string> labels, std::span<const LabelFacet> facets,
                     std::string_view typed, std::string_view prefix,
                     std::optional<LabelOutcome> outcome) {
    Json chips = Json::array();
    for (const auto& l : labels) chips.push_back(l);
    Json suggestions = Json::array();
    // Once the label count reaches kMaxLabels, no suggestions are offered.
    bool full = labels.size() >= kMaxLabels;
    if (!full)
        for (const auto& s : labelSuggestions(facets, labels, typed)) suggestions.push_back(s);
    std::string message;
    if (outcome == LabelOutcome::Empty) message = t("contacts_label_empty");
    if (outcome == LabelOutcome::Duplicate) message = t("contacts_label_duplicate");
    // This runs last, so the limit text replaces an Empty or Duplicate message whenever the editor
    // is full and any outcome is given.
    if (outcome == LabelOutcome::Limit || (full && outcome))
        message = fill(t("ctags_limit"), {{"n", std::to_string(kMaxLabels)}});
    return {{"prefix", std::string(prefix)},
            {"chips", chips},
            {"typed", outcome == LabelOutcome::Added ? std::string() : std::string(typed)},
            {"suggestions", suggestions},
            {"hasSuggestions", !suggestions.empty()},
            {"full", full},
            {"message", message}};
}

Json contactFormView(const Json& values, const std::vector<FieldError>& errors,
                     std::span<const LabelFacet> facets, std::string_view prefix) {
    std::map<std::string, std::string> texts;
    std::string focus;
    // Only the first error of each field gets a text, and focus goes to the field of the first
    // error in the list.
    for (const auto& e : errors) {
        if (!texts.count(e.field)) texts[e.field] = fieldErrorText(e);
        if (focus.empty()) focus = e.field;
    }
    auto value = [&](const char* f) { return fieldText(values, f); };
    Json fields = Json::array();
    auto add = [&](const char* name, std::string label, bool wide, bool multi) {
        Json f = {{"name", name},
                  {"id", std::string(prefix) + "-" + name},
                  {"label", std::move(label)},
                  {"value", value(name)},
                  {"wide", wide},
                  {"multi", multi},
                  {"maxlength", fieldLimit(name)},
                  {"required", std::string_view(name) == "name"},
                  {"email", std::string_view(name) == "email"}};
        if (auto it = texts.find(name); it != texts.end()) {
            f["error"] = it->second;
            f["invalid"] = true;
        }
        if (focus == name) f["focus"] = true;
        fields.push_back(std::move(f));
    };
    add("name", t("label_name"), true, false);
    // "name" is kept apart as `first`, and the other fields start a fresh list, so the template
    // can place the name above the rest.
    Json before = fields;
    fields = Json::array();
    add("phone", t("ui_set_phone"), false, false);
    add("email", t("label_email"), false, false);
    add("address", t("contacts_f_address"), true, true);
    add("wish", t("contacts_f_wish"), true, true);
    add("notes", t("ui_tr_notes"), true, true);

    std::string category = categoryOf(values);
    Json categories = Json::array();
    for (auto c : kCategories)
        categories.push_back(
            {{"value", std::string(c)},
             {"label", c == "Dealer" ? t("contacts_dealer_partner") : t(categoryLabelKey(c))},
             {"checked", category == c},
             {"id", std::string(prefix) + "-cat-" + std::string(c)}});
    std::vector<std::string> labels;
    // Only string entries of a "tags" array are taken, then passed through cleanLabels before the
    // editor sees them.
    if (values.is_object() && values.contains("tags")) {
        if (values["tags"].is_array())
            for (const auto& v : values["tags"])
                if (v.is_string()) labels.push_back(v.get<std::string>());
    }
    labels = cleanLabels(labels);
    Json editor = labelEditorView(labels, facets, fieldText(values, "tagEntry"), prefix);
    // An error on "tags" replaces whatever message the editor built.
    if (auto it = texts.find("tags"); it != texts.end()) editor["message"] = it->second;
    return {{"prefix", std::string(prefix)}, {"first", before},  {"fields", fields},
            {"categories", categories},      {"labels", editor}, {"hasErrors", !errors.empty()}};
}

std::string tenantName(PageContext& c) {
    auto record = c.signInProvider.tenantRecord(c.session);
    // Yields "" when there is no tenant record or the record is not an object.
    if (!record || !record->is_object()) return {};
    return record->value("name", std::string());
}

}  // namespace corvanta::web::contacts
