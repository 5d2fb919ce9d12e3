// Bow specifications (`bowSpecs`): weight in grams, balance point and length in millimetres,
// five short texts. Kept only for bow types.
//
//   bowSpecKeys()                         each key with its kind, bound and label keys
//   normaliseBowSpecs(input, unit)        accepted entries only, or null when none is left;
//                                         mm entries typed in cm are × 10, one decimal
//   bowSpecsForType(type, input, unit)    the same for bows, null for every other type
//   bowSpecsForDisplay(stored, unit)      mm entries ÷ 10 (at most two decimals) for "cm"
//   parseBowNumber(value, bound)          digits with an optional "."/"," decimal part in
//                                         (0, bound]
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "corvanta/json.h"

namespace corvanta::web::inventory {

enum class LengthUnit { Millimetre, Centimetre };

struct BowSpecKey {
    std::string_view key;       // "balance_point_mm"
    bool number;                // false: text
    bool millimetres;           // converted with the user's length unit
    double bound;               // upper bound of a number; maximum characters of a text
    std::string_view labelKey;  // "bow_spec_balance"
    std::string_view english;   // "Balance point"
    std::string_view hintKey;   // "bow_spec_balance_hint" or empty
};

inline constexpr std::size_t kBowTextMax = 120;
inline constexpr std::size_t kBowNumberInputMax = 8;  // characters a number input accepts

std::span<const BowSpecKey> bowSpecKeys();
std::optional<double> parseBowNumber(const Json& value, double bound);
Json normaliseBowSpecs(const Json& input, LengthUnit entered = LengthUnit::Millimetre);
Json bowSpecsForType(std::string_view type, const Json& input,
                     LengthUnit entered = LengthUnit::Millimetre);
Json bowSpecsForDisplay(const Json& stored, LengthUnit shown);

}  // namespace corvanta::web::inventory
