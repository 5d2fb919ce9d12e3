// Which columns of which tables the vault seals: the one declaration the backend (its table
// columns, the `_enc` companions, the blind-index columns and the guard refusing plain values)
// and the interface (the record sealer, queries on sealed fields, encrypting existing rows)
// both read. A sealed field F is stored in `F_enc`; its plain column then holds only its
// placeholder or null. Plain data, safe on any thread.
//
//   const sealed::TablePlan* plan = sealed::tablePlan("contacts");
//   for (const auto& f : plan->fields) declare(f.column, f.stored), declare(f.encColumn());
//   sealed::inForce(*plan, f, encryptedTables)     // is f sealed in this workspace now?
//
// Contacts are sealed as soon as the workspace has a vault (`tags` and `category` once the
// table is listed in `encrypted_tables`); gated tables such as instruments once listed.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/json.h"

namespace corvanta::sealed {

// What the plain column of a sealed field holds while its value is sealed.
enum class Placeholder { Null, Lock, EmptyList, EmptyObject };
// The plain column's stored type.
enum class Stored { Text, TextArray, Json, Number, Date };

// The lock sign, the text placeholder.
inline constexpr std::string_view kLock = "\xF0\x9F\x94\x92";

struct SealedField {
    std::string_view column;  // snake_case plain column
    Stored stored = Stored::Text;
    Placeholder placeholder = Placeholder::Null;
    bool waitsForList = false;  // sealed only once the table is listed, even when not gated
    std::string encColumn() const { return std::string(column) + "_enc"; }
};

struct BlindIndexPlan {
    std::string_view column;       // the plain column it is computed from
    std::string_view indexColumn;  // where the backend compares it
    std::string_view label;        // "contacts.email"
    bool lowerCase = false;        // trimmed and lower-cased first
};

struct TablePlan {
    std::string_view table;
    bool gated = false;  // sealed only once listed in encrypted_tables
    std::span<const SealedField> fields;
    std::span<const BlindIndexPlan> indexes;

    const SealedField* field(std::string_view column) const;
};

// Every table the vault seals, in the row order of encrypting existing data.
std::span<const TablePlan> tablePlans();
// The plan of `table`, or null when the vault does not seal it.
const TablePlan* tablePlan(std::string_view table);
// Whether `field` of `plan` is sealed in a workspace with a vault and these listed tables.
bool inForce(const TablePlan& plan, const SealedField& field,
             const std::set<std::string>& encryptedTables);

// Whether a plain column of a sealed field holds only a placeholder (nothing to seal): null,
// the empty text, the lock sign, an empty list or object, "XXX" in a currency and "0000" in an
// event date.
bool holdsPlaceholder(std::string_view column, const Json& value);
// An e-mail address as the vault compares it, trimmed and lower-cased: the value of the
// `contacts.email` blind index, and conditions on sealed e-mail fields.
std::string comparableEmail(std::string_view text);

}  // namespace corvanta::sealed
