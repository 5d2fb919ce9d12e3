/*
 * Declares, as constant tables, which columns of the contacts and instruments tables are sealed,
 * with each column's stored kind and optional placeholder, and the blind indexes each table keeps.
 * tablePlans hands out the whole list, while tablePlan and TablePlan::field find one plan or
 * column by exact name and return nullptr when it is absent. inForce decides from a set of listed
 * table names whether a field's sealing applies. holdsPlaceholder tells whether a stored JSON
 * value is a placeholder rather than real content, and comparableEmail normalizes an address
 * before comparison.
 */
#include "corvanta/sealed_plan.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace corvanta::sealed {
namespace {

using P = Placeholder;
using S = Stored;

constexpr SealedField kContactFields[] = {
    {"name", S::Text, P::Lock},
    {"phone", S::Text},
    {"email", S::Text},
    {"address", S::Text},
    {"notes", S::Text},
    {"wish", S::Text},
    {"tags", S::TextArray, P::EmptyList, true},
    {"category", S::Text, P::Null, true},
};
constexpr BlindIndexPlan kContactIndexes[] = {{"email", "email_idx", "contacts.email", true}};

constexpr SealedField kInstrumentFields[] = {
    {"stock_no", S::Text, P::Lock},
    {"type", S::Text},
    {"maker", S::Text},
    {"city", S::Text},
    {"year", S::Text},
    {"instrument_name", S::Text},
    {"maker_biography", S::Text},
    {"description", S::Text},
    {"description_lang", S::Text},
    {"description_alt", S::Text},
    {"description_alt_lang", S::Text},
    {"measurements", S::Text},
    {"materials", S::Json},
    {"bow_specs", S::Json},
    {"origin", S::Text},
    {"origin_country", S::Text},
    {"status", S::Text},
    {"status_contact", S::Text},
    {"owner", S::Text},
    {"owner_email", S::Text},
    {"shared_with_emails", S::TextArray},
    {"price_amount", S::Number},
    {"price_amount_gross", S::Number},
    {"price_currency", S::Text},
    {"sold_at", S::Date},
    {"sold_price", S::Number},
    {"sold_price_currency", S::Text},
    {"recent_sales_price", S::Number},
    {"recent_sales_currency", S::Text},
    {"notes", S::Text},
    {"history", S::Json},
    {"last_inspection_date", S::Date},
    {"workshop_date", S::Date},
    {"workshop_repair_type", S::Text},
    {"workshop_notes", S::Text},
    {"certificates", S::Text},
    {"certificate_files", S::Json},
    {"attachments", S::Json},
    {"documents", S::Json},
    {"images", S::Json},
    {"image_captions", S::Json, P::EmptyObject},
    {"image_marks", S::Json},
    {"ai_matches", S::Json},
    {"cites_check", S::Json},
};
constexpr BlindIndexPlan kInstrumentIndexes[] = {
    {"stock_no", "stock_no_idx", "instruments.stock_no", false}};

// Lookups scan this array in order, so if a table name appeared twice only its first entry could
// ever be found.
constexpr TablePlan kPlans[] = {
    {"contacts", false, kContactFields, kContactIndexes},
    {"instruments", true, kInstrumentFields, kInstrumentIndexes},
};

}  // namespace

// Linear scan by exact, case-sensitive column name. The pointer returned points into the static
// table and stays valid for the whole program; an unknown column gives nullptr.
const SealedField* TablePlan::field(std::string_view column) const {
    for (const auto& f : fields)
        if (f.column == column) return &f;
    return nullptr;
}

std::span<const TablePlan> tablePlans() {
    return kPlans;
}

const TablePlan* tablePlan(std::string_view table) {
    for (const auto& p : kPlans)
        if (p.table == table) return &p;
    return nullptr;
}

// A gated table applies nothing until it is listed. Once a table is listed, every field applies.
// An ungated, unlisted table applies only the fields whose waitsForList is false.
bool inForce(const TablePlan& plan, const SealedField& field,
             const std::set<std::string>& encryptedTables) {
    bool listed = encryptedTables.count(std::string(plan.table)) > 0;
    if (plan.gated && !listed) return false;
    return listed || !field.waitsForList;
}

// Numbers and booleans never count as placeholders. The currency and event_date checks match those
// exact column names only, so "XXX" in a column named "price_currency" counts as content.
bool holdsPlaceholder(std::string_view column, const Json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return s.empty() || s == kLock || (column == "currency" && s == "XXX") ||
               (column == "event_date" && s == "0000");
    }
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

std::string comparableEmail(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    std::string s(first == std::string_view::npos ? "" : text.substr(first, last - first + 1));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace corvanta::sealed
