/*
 * Holds the fixed tables of instrument types and statuses with their lookups, plus the pure
 * helpers that derive list and page values from a JSON instrument record. Every record read goes
 * through textField, which yields empty text for a missing field, a non-string value or a record
 * that is not an object. This lets the helpers accept malformed records without throwing. The year
 * helpers take the raw year value, which may be text or a number, and scan it for digit runs.
 */
#include "inventory/instrument.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// The stored type string doubles as the English label; code is the type's stock-number code.
constexpr InstrumentType kTypes[] = {
    {"Violin", "type_violin", "VLN"},
    {"Viola", "type_viola", "VLA"},
    {"Cello", "type_cello", "VLC"},
    {"Double Bass", "type_double_bass", "DBS"},
    {"Violin Bow", "type_violin_bow", "VLNB"},
    {"Viola Bow", "type_viola_bow", "VLAB"},
    {"Cello Bow", "type_cello_bow", "VLCB"},
    {"Bass Bow", "type_bass_bow", "BSB"},
    {"Other", "type_other", "INS"},
};

// The order here is the status sort order that statusOrder reports.
constexpr InstrumentStatus kStatuses[] = {
    {kShowroom, "ui_list_in_stock", "In Stock"},
    {kOnApproval, "ui_list_on_loan", "On Loan"},
    {kInTransit, "ui_list_in_transit", "In Transit"},
    {kWorkshop, "ui_list_in_workshop", "In Workshop"},
    {kInPreparation, "ui_list_in_preparation", "In Preparation"},
    {kReturnedToOwner, "ui_list_rto", "RTO"},
    {kSold, "status_sold", "Sold"},
    {kExternal, "ui_list_external", "External"},
};

// This is the picker's order, which differs from kStatuses: Sold comes before Returned to Owner,
// and External is not offered.
constexpr std::string_view kSettable[] = {kShowroom,      kOnApproval, kInTransit,      kWorkshop,
                                          kInPreparation, kSold,       kReturnedToOwner};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Maximal digit runs of the text, in order.
template <class F>
void forEachDigitRun(std::string_view s, F&& f) {
    // The callback returns true to stop the scan; only ASCII digits count.
    std::size_t i = 0;
    while (i < s.size()) {
        if (!isDigit(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && isDigit(s[j])) ++j;
        if (f(s.substr(i, j - i))) return;
        i = j;
    }
}

// There is no overflow check; callers here only pass runs of three or four digits.
int toInt(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

std::span<const InstrumentType> instrumentTypes() {
    return kTypes;
}

const InstrumentType* findType(std::string_view value) {
    for (const auto& t : kTypes)
        if (t.value == value) return &t;
    return nullptr;
}

bool isBowType(std::string_view type) {
    // A case-insensitive ASCII search for "bow" anywhere in the text, so any type containing it
    // counts. Writing the bound as i + 3 <= size keeps short strings from underflowing the index.
    for (std::size_t i = 0; i + 3 <= type.size(); ++i) {
        auto lower = [&](std::size_t k) {
            char c = type[i + k];
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        };
        if (lower(0) == 'b' && lower(1) == 'o' && lower(2) == 'w') return true;
    }
    return false;
}

std::string_view typeLabelKey(std::string_view type) {
    const auto* t = findType(type);
    return t ? t->labelKey : std::string_view{};
}

std::string typeLabel(std::string_view type, const Translate& t) {
    auto key = typeLabelKey(type);
    // Without a translator, even a known type is returned as stored.
    if (key.empty() || !t) return std::string(type);
    return t(key);
}

bool matchesTypeFilter(std::string_view type, std::string_view filter) {
    if (filter.empty()) return true;
    if (filter == kAllBowsFilter) return isBowType(type);
    return type == filter;
}

std::span<const InstrumentStatus> statuses() {
    return kStatuses;
}

const InstrumentStatus* findStatus(std::string_view value) {
    for (const auto& s : kStatuses)
        if (s.value == value) return &s;
    return nullptr;
}

int statusOrder(std::string_view status) {
    // 8 is the number of entries in kStatuses, so an unknown status sorts after all known ones.
    for (int i = 0; i < 8; ++i)
        if (kStatuses[i].value == status) return i;
    return 8;
}

std::span<const std::string_view> settableStatuses() {
    return kSettable;
}

bool isSettableStatus(std::string_view status) {
    for (auto s : kSettable)
        if (s == status) return true;
    return false;
}

std::string_view statusLabelKey(std::string_view status) {
    const auto* s = findStatus(status);
    return s ? s->labelKey : std::string_view{};
}

std::string statusLabel(std::string_view status, const Translate& t) {
    const auto* s = findStatus(status);
    if (!s) return std::string(status);
    // Without a translator the short English text is used, so Returned to Owner shows as "RTO".
    return t ? t(s->labelKey) : std::string(s->english);
}

std::string textField(const Json& record, std::string_view field) {
    if (!record.is_object()) return {};
    auto it = record.find(field);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A missing status counts as in stock. A record that is not an object also yields true, because
// both the status check and the isDemo check then fall through. Only a boolean isDemo of true
// excludes an otherwise stocked record.
bool isInStock(const Json& record) {
    auto status = textField(record, "status");
    if (status == kSold || status == kReturnedToOwner || status == kInPreparation ||
        status == kExternal)
        return false;
    auto demo = record.is_object() ? record.find("isDemo") : record.end();
    return !(record.is_object() && demo != record.end() && demo->is_boolean() && demo->get<bool>());
}

bool isConsigned(const Json& record) {
    auto status = textField(record, "status");
    if (status == kSold || status == kReturnedToOwner) return false;
    // Consigned means a non-blank owner on an instrument that has been neither sold nor returned.
    return !detail::trim(textField(record, "owner")).empty();
}

bool isBow(const Json& record) {
    return isBowType(textField(record, "type"));
}

std::string yearText(const Json& year) {
    if (year.is_string()) return year.get<std::string>();
    if (year.is_number_integer()) return std::to_string(year.get<long long>());
    // Whole floats print without decimals: 1890.0 gives "1890", while 1890.5 gives "1890.5"
    // through dump. The 1e15 bound keeps the cast to long long in range. Null, booleans and
    // containers give empty text.
    if (year.is_number_float()) {
        double v = year.get<double>();
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
            return std::to_string(static_cast<long long>(v));
        return year.dump();
    }
    return {};
}

std::string titleLine(const Json& record) {
    std::string maker(detail::trim(textField(record, "maker")));
    std::string year;
    if (record.is_object())
        if (auto it = record.find("year"); it != record.end())
            year = std::string(detail::trim(yearText(*it)));
    // Parts join with single blanks and empty parts are skipped. Maker M, year 1890 and name N
    // give M 1890 "N"; a name alone gives "N" in quotes.
    std::string out = maker;
    if (!year.empty()) out += (out.empty() ? "" : " ") + year;
    std::string name(detail::trim(textField(record, "instrumentName")));
    if (!name.empty()) out += (out.empty() ? "\"" : " \"") + name + "\"";
    return out;
}

std::optional<double> bowWeight(const Json& record) {
    if (!isBow(record)) return std::nullopt;
    // find is reached only for objects, because isBow is false when the record is not one (its
    // type then reads as empty).
    auto specs = record.find("bowSpecs");
    if (specs == record.end() || !specs->is_object()) return std::nullopt;
    auto w = specs->find("weight_g");
    if (w == specs->end() || !w->is_number()) return std::nullopt;
    double v = w->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> sortYear(const Json& year) {
    if (year.is_number()) {
        double v = year.get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (!year.is_string()) return std::nullopt;
    // Text uses the first run of three or four digits. "c. 1720-30" gives 1720 and "ca 800" gives
    // 800, while "17th c." gives none because its only run has two digits.
    std::optional<double> found;
    forEachDigitRun(year.get_ref<const std::string&>(), [&](std::string_view run) {
        if (run.size() == 3 || run.size() == 4) {
            found = toInt(run);
            return true;
        }
        return false;
    });
    return found;
}

std::optional<int> filterYear(const Json& year) {
    std::optional<int> found;
    // Reads through yearText so numeric years count too, but only a run of exactly four digits is
    // taken: 800 gives none, and "1720-30" gives 1720.
    forEachDigitRun(yearText(year), [&](std::string_view run) {
        if (run.size() == 4) {
            found = toInt(run);
            return true;
        }
        return false;
    });
    return found;
}

std::string historyStatusEvent(std::string_view status) {
    // Stored in English whatever the reader's language; history_text translates it for display.
    return "Status → " + std::string(status);
}

std::string statusChangeDescription(std::string_view stockNo, std::string_view status,
                                    std::string_view contact) {
    std::string out = std::string(stockNo) + " → " + std::string(status);
    // The trimmed contact is added in parentheses only when it is not blank.
    if (!detail::trim(contact).empty()) out += " (" + std::string(detail::trim(contact)) + ")";
    return out;
}

}  // namespace corvanta::web::inventory
