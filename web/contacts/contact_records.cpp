/*
 * Validates and normalises posted contact forms and writes contacts through an entity client.
 * prepareContact turns a form into trimmed, checked fields plus field errors sorted in form order.
 * createContact and editContact both call it first and write nothing when it reports errors.
 * createContact assigns the next contact number and retries on a number clash, while editContact
 * sends a patch built by editPatch against the base the user edited. Both writes are queued in the
 * outbox when offline.
 */
#include "contacts/contact_records.h"

#include <nlohmann/json.hpp>

#include "contacts/contact_rules.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "data/offline.h"
#include "data/unique_key.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::contacts {
namespace {

namespace text = inventory::detail;

struct Limit {
    std::string_view field;
    std::size_t max;
};
// Code-point limits per field. fieldLimit returns 0 for any field not listed.
constexpr Limit kLimits[] = {
    {"name", 200},  {"phone", 60},    {"email", 254},   {"address", 1000},
    {"wish", 4000}, {"notes", 10000}, {"category", 40},
};

// An absent or non-string value reads as empty, so a number posted for name fails as a missing
// name.
std::string formText(const Json& form, std::string_view name) {
    auto it = form.find(name);
    return it != form.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The labels of the form: a JSON list, or a text with commas.
std::vector<std::string> formLabels(const Json& form) {
    std::vector<std::string> out;
    auto it = form.find("tags");
    if (it == form.end()) return out;
    if (it->is_array()) {
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    }
    if (!it->is_string()) return out;
    std::string s = it->get<std::string>();
    Json parsed = Json::parse(s, nullptr, false);
    if (parsed.is_array()) {
        for (const auto& v : parsed)
            if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    }
    // Plain text is split on every comma without trimming, and empty pieces are kept. For example,
    // "a,,b" gives "a", "", "b", and an empty text gives one empty label. The distinct count in
    // prepareContact skips empties.
    std::size_t start = 0;
    while (start <= s.size()) {
        auto comma = s.find(',', start);
        out.push_back(
            s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

std::size_t fieldLimit(std::string_view field) {
    for (const auto& l : kLimits)
        if (l.field == field) return l.max;
    return 0;
}

std::vector<FieldError> prepareContact(const Json& form, Json& fields) {
    std::vector<FieldError> errors;
    fields = Json::object();
    std::string name = std::string(text::trim(formText(form, "name")));
    if (name.empty()) errors.push_back({"name", "toast_name_required"});
    fields["name"] = name;
    std::string category = std::string(text::trim(formText(form, "category")));
    // An empty or unknown category falls back to Client. Only an exact match in kCategories is
    // kept.
    bool known = category.empty();
    for (auto c : kCategories) known = known || c == category;
    fields["category"] = known && !category.empty() ? category : std::string("Client");

    // Labels: what the list holds plus a label still typed in the input.
    auto labels = formLabels(form);
    // Counts unique label keys among the posted labels before the typed entry is added.
    // ctags_limit is raised if this count exceeds kMaxLabels or if addLabels reports Limit for the
    // typed text.
    std::size_t distinct = 0;
    {
        std::vector<std::string> keys;
        for (const auto& l : labels) {
            std::string n = normaliseLabel(l);
            if (n.empty()) continue;
            std::string k = labelKey(n);
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        }
        distinct = keys.size();
    }
    std::string typed = formText(form, "tagEntry");
    LabelEntry entry = addLabels(cleanLabels(labels), typed);
    if (distinct > kMaxLabels || entry.outcome == LabelOutcome::Limit)
        errors.push_back({"tags", "ctags_limit"});
    fields["tags"] = entry.labels;

    for (const char* f : {"phone", "email", "address", "wish", "notes"})
        fields[f] = std::string(text::trim(formText(form, f)));
    std::string email = fields["email"].get<std::string>();
    if (!email.empty() && !isEmailAddress(email)) errors.push_back({"email", "bad_email"});

    for (const char* f : {"name", "phone", "email", "address", "wish", "notes"})
        if (text::codePoints(formText(form, f)) > fieldLimit(f)) errors.push_back({f, "too_long"});
    // Field order of the form: the first error gets the focus.
    static constexpr std::string_view kOrder[] = {"name",  "category", "tags", "phone",
                                                  "email", "address",  "wish", "notes"};
    // A field not in kOrder ranks last. stable_sort keeps errors of equal rank in the order they
    // were added.
    auto rank = [](const FieldError& e) {
        for (std::size_t i = 0; i < std::size(kOrder); ++i)
            if (kOrder[i] == e.field) return i;
        return std::size(kOrder);
    };
    std::stable_sort(errors.begin(), errors.end(),
                     [&](const FieldError& a, const FieldError& b) { return rank(a) < rank(b); });
    return errors;
}

Result<std::vector<std::string>> tenantContactNumbers(const data::EntityClient& contacts) {
    return data::tenantTexts(contacts, "contact_no");
}

bool isEmailTaken(const Error& error) {
    return data::violatesUniqueKey(error, kEmailUniqueKey);
}

bool isContactNumberTaken(const Error& error) {
    return data::violatesUniqueKey(error, kContactNoUniqueKey);
}

// Validation errors return a successful Result carrying the errors and no write. stored is set
// only when a row is created.
Result<CreateOutcome> createContact(const data::EntityClient& contacts, const Json& form,
                                    Json& stored) {
    CreateOutcome out;
    Json fields;
    out.errors = prepareContact(form, fields);
    if (!out.errors.empty()) return out;
    auto numbers = tenantContactNumbers(contacts);
    if (!numbers) return numbers.error();
    std::string number = nextContactNumber(*numbers);
    // If a retry ends on a different number, the originally computed number is reported in
    // firstContactNo.
    const std::string first = number;
    for (int attempt = 1;; ++attempt) {
        fields["contactNo"] = number;
        data::CreateOptions options;
        options.offline = data::OfflineWrite::Queue;  // waits in the outbox when offline
        auto row = contacts.create(fields, options);
        if (row) {
            stored = std::move(*row);
            if (number != first) out.firstContactNo = first;
            return out;
        }
        // Only contact-number clashes are retried, up to kNumberRetries attempts in total. Any
        // other error returns at once.
        if (!isContactNumberTaken(row.error()) || attempt >= kNumberRetries) return row.error();
        // Someone took it meanwhile: read the numbers again and take the next.
        auto fresh = tenantContactNumbers(contacts);
        if (!fresh) return fresh.error();
        // The clashing number is added to the fresh list, so nextContactNumber moves past it even
        // if the new read does not yet include it.
        fresh->push_back(number);
        number = nextContactNumber(*fresh);
    }
}

// The seven scalar fields are always sent, as empty text when absent. tags are sent only when the
// base held a tags array or the new list is non-empty, so a contact that never had tags gets no
// tags field.
Json editPatch(const Json& fields, const Json& base) {
    Json patch = Json::object();
    for (const char* f : {"name", "category", "phone", "email", "address", "wish", "notes"})
        patch[f] = fields.value(f, std::string());
    bool hadTags = base.is_object() && base.contains("tags") && base["tags"].is_array();
    bool hasTags = fields.contains("tags") && fields["tags"].is_array() && !fields["tags"].empty();
    if (hadTags || hasTags) patch["tags"] = fields.value("tags", Json::array());
    return patch;
}

// The id comes from base, not from the form; saveAction makes sure base carries the posted id.
// changed is set on every successful update, even when the patch matches the base.
Result<EditOutcome> editContact(const data::EntityClient& contacts, const Json& base,
                                const Json& form, Json& stored) {
    EditOutcome out;
    Json fields;
    out.errors = prepareContact(form, fields);
    if (!out.errors.empty()) return out;
    std::string id = base.value("id", std::string());
    data::UpdateOptions options;
    options.offline = data::OfflineWrite::Queue;
    options.base = &base;
    auto row = contacts.update(id, editPatch(fields, base), options);
    if (!row) return row.error();
    stored = std::move(*row);
    out.changed = true;
    return out;
}

}  // namespace corvanta::web::contacts
