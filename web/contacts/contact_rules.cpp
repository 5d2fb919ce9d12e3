/*
 * Implements the address book's pure rules over entity-client JSON rows: text fields, category
 * defaults, list order, labels, filter state, the search text and small display texts. Labels pass
 * through one pipeline: normaliseLabel gives the shown form and labelKey its case-insensitive
 * identity, and cleanLabels, addLabels and labelSuggestions compare labels only by that key.
 * listPlace gives each row a sort key, and orderContacts sorts on it together with the row's
 * index. No state is kept between calls.
 */
#include "contacts/contact_rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "data/collation.h"
#include "inventory/instrument_search.h"
#include "inventory/instrument_sort.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::contacts {
namespace {

namespace text = inventory::detail;

// Only a JSON boolean true marks a demo row; a string "true" or the number 1 does not.
bool isDemo(const Json& r) {
    if (!r.is_object()) return false;
    auto it = r.find("isDemo");
    return it != r.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Floats, booleans and null give "", as a missing field does, so a contactNo stored as 7 reads as
// "7".
std::string fieldText(const Json& r, const char* name) {
    if (!r.is_object()) return {};
    auto it = r.find(name);
    if (it == r.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

// Only an empty or blank category becomes Client; other text comes back trimmed and unchecked,
// e.g. " Dealer " → "Dealer", "Vendor" → "Vendor".
std::string categoryOf(const Json& contact) {
    std::string c = std::string(text::trim(fieldText(contact, "category")));
    return c.empty() ? std::string("Client") : c;
}

// Every category but Dealer and Prospect, unknown ones included, gets the Client label.
std::string categoryLabelKey(std::string_view category) {
    if (category == "Dealer") return "contact_dealer";
    if (category == "Prospect") return "contact_prospect";
    return "contact_client";
}

// The defaulted <=> compares demo, then none, then number, with false before true: a workspace row
// numbered 7 gives {false,false,7}, one with no numeric value {false,true,0}, a demo row numbered
// 3 {true,false,3}, and they list in that order.
ListPlace listPlace(const Json& contact) {
    auto n = contactNumberValue(fieldText(contact, "contactNo"));
    return {isDemo(contact), !n, n.value_or(0)};
}

std::vector<Json> orderContacts(std::vector<Json> rows) {
    std::vector<std::pair<ListPlace, std::size_t>> keys;
    keys.reserve(rows.size());
    // The index is the pair's last sort key, which is why plain std::sort keeps equal places in
    // order.
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(listPlace(rows[i]), i);
    std::sort(keys.begin(), keys.end());  // equal places keep their given order
    std::vector<Json> out;
    out.reserve(rows.size());
    for (const auto& k : keys) out.push_back(std::move(rows[k.second]));
    return out;
}

std::string normaliseLabel(std::string_view raw) {
    std::string spaced(raw);
    // Example: " cello,, Bass  " becomes words joined as "cello Bass".
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::string joined;
    for (auto w : text::words(spaced)) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    // The cut can end just after a blank, hence the second trim.
    return std::string(text::trim(text::firstCodePoints(joined, kLabelLength)));
}

std::string labelKey(std::string_view label) {
    // Plain ASCII folds by itself; anything else through full case folding.
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return text::foldCase(label);
    std::string out(label);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::vector<std::string> labelsOf(const Json& contact) {
    std::vector<std::string> out;
    if (!contact.is_object()) return out;
    auto it = contact.find("tags");
    if (it == contact.end() || !it->is_array()) return out;
    // Non-string entries are skipped, not converted.
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::string> cleanLabels(std::span<const std::string> labels) {
    std::vector<std::string> out;
    std::vector<std::string> keys;
    for (const auto& l : labels) {
        std::string n = normaliseLabel(l);
        // Labels that normalise to nothing are dropped before the limit, so they never take one of
        // the 12 places.
        if (n.empty()) continue;
        std::string k = labelKey(n);
        // A later spelling of a kept label is dropped: {"Cello", "cello "} → {"Cello"}.
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
        // The duplicate test comes first, so once 12 labels are kept the loop ends at the next new
        // label.
        if (out.size() >= kMaxLabels) break;
        keys.push_back(std::move(k));
        out.push_back(std::move(n));
    }
    return out;
}

LabelEntry addLabels(std::vector<std::string> current, std::string_view entry) {
    LabelEntry out;
    out.labels = std::move(current);
    bool added = false;
    std::optional<LabelOutcome> refused;
    std::size_t start = 0;
    // `<=` runs an empty entry once with an empty part, and a trailing comma yields a final empty
    // part; start past the end stops the loop.
    while (start <= entry.size()) {
        std::size_t comma = entry.find(',', start);
        std::string_view part = entry.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? entry.size() + 1 : comma + 1;
        std::string label = normaliseLabel(part);
        if (label.empty()) {
            // Blank parts between commas say nothing; only an entry with no label is "empty".
            continue;
        }
        // `current` is not normalised here; each part is compared by key against it and against
        // parts added earlier in this entry.
        std::string key = labelKey(label);
        bool duplicate = std::any_of(out.labels.begin(), out.labels.end(),
                                     [&](const std::string& l) { return labelKey(l) == key; });
        // Only the last refusal is kept, and a full list still reports a duplicate as Duplicate.
        if (duplicate) {
            refused = LabelOutcome::Duplicate;
        } else if (out.labels.size() >= kMaxLabels) {
            refused = LabelOutcome::Limit;
        } else {
            out.labels.push_back(std::move(label));
            added = true;
        }
    }
    // Limit shows whenever the last refusal was the limit; Duplicate only when nothing was added.
    // Example: entry ", ," has no label and no refusal, so Empty.
    if (refused && (*refused == LabelOutcome::Limit || !added))
        out.outcome = *refused;
    else if (!added)
        out.outcome = LabelOutcome::Empty;
    else
        out.outcome = LabelOutcome::Added;
    return out;
}

std::vector<std::string> labelSuggestions(std::span<const LabelFacet> facets,
                                          std::span<const std::string> onContact,
                                          std::string_view typed) {
    // A blank `typed` gives an empty key, which every key contains, so every counted facet
    // qualifies up to the limit.
    std::string want = labelKey(text::trim(typed));
    std::vector<std::string> out;
    for (const auto& f : facets) {
        // Facets keep their given order; the first 8 that qualify are returned in their stored
        // spelling.
        if (out.size() >= kLabelSuggestions) break;
        if (f.count == 0) continue;
        std::string key = labelKey(f.label);
        if (key.find(want) == std::string::npos) continue;
        bool taken = std::any_of(onContact.begin(), onContact.end(),
                                 [&](const std::string& l) { return labelKey(l) == key; });
        if (!taken) out.push_back(f.label);
    }
    return out;
}

std::string contactSearchText(const Json& contact) {
    std::string joined;
    // A blank after every field and label keeps adjacent words apart before folding.
    for (const char* f : {"name", "email", "phone", "address", "contactNo"}) {
        joined += fieldText(contact, f);
        joined += ' ';
    }
    for (const auto& l : labelsOf(contact)) {
        joined += l;
        joined += ' ';
    }
    return inventory::foldSearchText(joined);
}

std::size_t CategoryCounts::of(std::string_view category) const {
    if (category == "Client") return client;
    if (category == "Dealer") return dealer;
    if (category == "Prospect") return prospect;
    // Any other value, "all" included, gives the total.
    return all;
}

std::string initials(std::string_view name) {
    std::string out;
    int n = 0;
    for (auto w : text::words(name)) {
        // The third word ends the loop, so "Anna Maria Berg" yields only A and M.
        if (n++ == 2) break;
        out += text::toUpper(text::firstCodePoints(w, 1));
    }
    return out;
}

std::string firstLine(std::string_view s) {
    // With no line break, nl is npos and the whole text is kept.
    auto nl = s.find_first_of("\r\n");
    return std::string(text::trim(s.substr(0, nl)));
}

std::string telHref(std::string_view phone) {
    std::string digits;
    for (char ch : phone)
        if (ch == '+' || (ch >= '0' && ch <= '9')) digits += ch;
    return digits.empty() ? std::string() : "tel:" + digits;
}

bool isEmailAddress(std::string_view email) {
    email = text::trim(email);
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 ||
        email.find('@', at + 1) != std::string_view::npos)
        return false;
    // Any blank, control byte or DEL anywhere rejects the address; bytes at 0x80 and above pass.
    for (unsigned char ch : email)
        if (ch <= ' ' || ch == 0x7f) return false;
    std::string_view domain = email.substr(at + 1);
    auto dot = domain.find('.');
    return dot != std::string_view::npos && dot > 0 && domain.size() - dot - 1 >= 2;
}

std::string normalEmail(std::string_view email) {
    std::string out(text::trim(email));
    // Only ASCII A–Z are lowered; other letters compare as written.
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Exact and case-sensitive: "client" is refused.
bool isCategoryFilter(std::string_view category) {
    if (category == "all") return true;
    for (auto k : kCategories)
        if (k == category) return true;
    return false;
}

Json filtersToJson(const ContactFilters& f) {
    return {{"filter", f.category}, {"labels", f.labels}, {"search", f.search}};
}

ContactFilters filtersFromJson(const Json& state) {
    ContactFilters f;
    if (!state.is_object()) return f;
    if (auto it = state.find("filter");
        it != state.end() && it->is_string() && isCategoryFilter(it->get_ref<const std::string&>()))
        f.category = it->get<std::string>();
    if (auto it = state.find("labels"); it != state.end() && it->is_array())
        for (const auto& l : *it) {
            // The limit counts labels kept and is checked before normalising; labels are not
            // deduplicated here.
            if (!l.is_string() || f.labels.size() >= kFilterLabelsMax) continue;
            if (auto label = normaliseLabel(l.get_ref<const std::string&>()); !label.empty())
                f.labels.push_back(std::move(label));
        }
    // The 200 limit is in bytes, and a longer search is dropped whole rather than cut.
    if (auto it = state.find("search");
        it != state.end() && it->is_string() &&
        it->get_ref<const std::string&>().size() <= kFilterSearchMax)
        f.search = it->get<std::string>();
    return f;
}

}  // namespace corvanta::web::contacts
