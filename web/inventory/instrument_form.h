// What the "New Instrument" dialog and the edit form save, and when deleting is allowed.
// Pages hand in the form as typed (texts, numbers or blanks) and get back either the fields
// to write or the field errors, first one first (that field gets the focus).
//
//   prepareNewInstrument(form, defaults, fields, unit)
//       maker required (instr_maker_required), each `required` field non-blank (a number
//       counts when finite), type/status/currency known, texts within their limits, prices
//       as amounts (empty → absent), year trimmed (blank → absent), bow specifications only
//       for bows, history/images/documents as empty lists; `stockNo` only when typed
//   prepareInstrumentEdit(form, base, fields, unit)
//       stock number required (toast_stock_required); year trimmed or null, prices numeric or
//       null, empty country null, bow specifications normalised for bows and null otherwise;
//       a type or status the record already had may stay even when it is not a known one
//   biographyFromSameMaker(maker, stock)
//       the first biography among instruments of the same maker (trimmed, case-insensitive)
//   deleteBlocked(status, activeLoan, activeConsignment)
//       true when the refusal inst_delete_blocked applies
//   fieldLimit(field)   characters a text field may hold (0 for fields that are no texts)
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "inventory/bow_specs.h"
#include "inventory/instrument_defaults.h"

namespace corvanta::web::inventory {

struct FieldError {
    std::string field;  // "maker", "priceAmount", "bowSpecs.weight_g", …
    // "instr_maker_required", "toast_stock_required", "required", "too_long",
    // "not_a_number", "unknown_type", "unknown_status", "unknown_currency"
    std::string code;

    bool operator==(const FieldError&) const = default;
};

inline constexpr std::string_view kDeleteBlockedKey = "inst_delete_blocked";

std::size_t fieldLimit(std::string_view field);

// Both return the field errors (the first one gets the focus); only when there are none is
// `fields` set to the camelCase fields to write (else it is left an empty object).
std::vector<FieldError> prepareNewInstrument(const Json& form, const InstrumentDefaults& defaults,
                                             Json& fields,
                                             LengthUnit unit = LengthUnit::Millimetre);
std::vector<FieldError> prepareInstrumentEdit(const Json& form, const Json& base, Json& fields,
                                              LengthUnit unit = LengthUnit::Millimetre);

std::string biographyFromSameMaker(std::string_view maker, std::span<const Json> stock);

bool deleteBlocked(std::string_view status, bool activeLoanListsIt, bool activeConsignmentListsIt);

}  // namespace corvanta::web::inventory
