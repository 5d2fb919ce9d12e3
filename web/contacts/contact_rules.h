// The address book's rules, with no HTML and no transport: contact numbers, the list's order,
// labels and their facets, the category tabs, the search, and the small texts the pages show
// (initials, first lines, telephone links). Bulk e-mail's rules live in contact_mail_rules.h.
//
//   nextContactNumber({"01", "7", "abc"})          "08"
//   auto rows = orderContacts(std::move(list));    by number, rows without one last
//   ContactFilters f{.category = "Client", .labels = {"cello"}, .search = "zurich cel"};
//   (filtering, tab counts and facets over rows: ContactIndex, contact_index.h)
//   LabelEntry e = addLabels({"Teacher"}, "teacher, Cello");   // {Teacher, Cello}, Added
//
// Records are the entity client's rows (camelCase fields). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "data/record_numbers.h"

namespace corvanta::web::contacts {

inline constexpr std::size_t kMaxLabels = 12;
inline constexpr std::size_t kLabelLength = 30;  // code points
inline constexpr std::size_t kLabelSuggestions = 8;
inline constexpr std::string_view kEmailUniqueKey = "contacts_tenant_email_uniq";
using data::kContactNoUniqueKey;

// A record's text field: a string as it is, a whole number in decimal, "" otherwise.
std::string fieldText(const Json& record, const char* field);

// The categories in tab order; an empty or missing category counts as "Client".
inline constexpr std::string_view kCategories[] = {"Client", "Dealer", "Prospect"};
std::string categoryOf(const Json& contact);
// The catalogue key of a category's label ("contact_client", …).
std::string categoryLabelKey(std::string_view category);

// ---- numbers (data/record_numbers.h: the outbox gives them too) ----
using data::contactNumberValue;
using data::nextContactNumber;

// ---- order ----
// Rows read oldest first, ordered by the integer value of `contactNo` ascending; rows without
// a numeric number last; ties keep their order. Demo rows go after the workspace's own rows.
std::vector<Json> orderContacts(std::vector<Json> rows);
// Where a row goes in that order (compare, then keep the given order among equals).
struct ListPlace {
    bool demo = false;
    bool none = false;  // no numeric number
    long long number = 0;
    auto operator<=>(const ListPlace&) const = default;
};
ListPlace listPlace(const Json& contact);

// ---- labels ----
// Commas become blanks, white space runs one blank, trimmed, cut to 30 code points, trimmed
// again. Empty: no label.
std::string normaliseLabel(std::string_view text);
// The case-insensitive key of a label.
std::string labelKey(std::string_view label);
// The contact's labels as stored (strings only).
std::vector<std::string> labelsOf(const Json& contact);
// A list of labels cleaned: normalised, first form of each label kept, at most 12.
std::vector<std::string> cleanLabels(std::span<const std::string> labels);

enum class LabelOutcome { Added, Empty, Duplicate, Limit };
struct LabelEntry {
    std::vector<std::string> labels;  // the list after the entry
    LabelOutcome outcome = LabelOutcome::Added;
};
// What typing `entry` (one label or several separated by commas) into the label editor does
// to `current`. The outcome is that of the last part that did not add anything ("empty",
// "duplicate", "limit"), Added when every part added a label.
LabelEntry addLabels(std::vector<std::string> current, std::string_view entry);

struct LabelFacet {
    std::string label;  // first form seen
    std::size_t count = 0;
};
// The editor's suggestions: at most 8 facets not on the contact whose key contains `typed`.
std::vector<std::string> labelSuggestions(std::span<const LabelFacet> facets,
                                          std::span<const std::string> onContact,
                                          std::string_view typed);

// ---- filters ----
struct ContactFilters {
    std::string category = "all";     // "all" or one of kCategories
    std::vector<std::string> labels;  // every one must be on the contact
    std::string search;               // every word must occur in the search text
    bool active() const { return category != "all" || !labels.empty() || !search.empty(); }
};
// Limits of a filter state read from outside (the address, a saved view).
inline constexpr std::size_t kFilterLabelsMax = 50;
inline constexpr std::size_t kFilterSearchMax = 200;
// "all" or one of kCategories.
bool isCategoryFilter(std::string_view category);
// A saved view's state {filter, labels, search}, and back. Reading cleans: an unknown
// category is "all", labels are normalised and empty ones dropped (at most 50), a search
// that is not a text or longer than 200 bytes is empty.
Json filtersToJson(const ContactFilters& f);
ContactFilters filtersFromJson(const Json& state);
// Name, e-mail, phone, address, number and labels, folded (NFD, no accents, lower case).
std::string contactSearchText(const Json& contact);

struct CategoryCounts {
    std::size_t all = 0, client = 0, dealer = 0, prospect = 0;
    std::size_t of(std::string_view category) const;
};
// The list's filters, tab counts and label facets over rows: ContactIndex (contact_index.h),
// which prepares what they read once for many filter changes.

// ---- small texts ----
// First letter of each of the first two words, upper case ("Anna Maria Berg" → "AM").
std::string initials(std::string_view name);
// The first line of a multi-line text, trimmed.
std::string firstLine(std::string_view text);
// "tel:" + the phone with everything but "+" and digits removed; empty when nothing remains.
std::string telHref(std::string_view phone);
// An e-mail address as the address book takes it: trimmed, a local part, one at-sign, a
// domain without blanks or further at-signs whose last dot is followed by at least two
// characters.
bool isEmailAddress(std::string_view email);
// Trimmed and lower case: how two e-mails are compared.
std::string normalEmail(std::string_view email);

}  // namespace corvanta::web::contacts
