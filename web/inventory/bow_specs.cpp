/*
 * Checks bow specifications given as JSON and converts them for storage and display, driven by the
 * kKeys table. Each entry in the table says whether its key holds a number or text, whether it is
 * a millimetre length, and what its bound is. normaliseBowSpecs keeps the accepted entries and
 * turns centimetre input into millimetres before the bound check. bowSpecsForDisplay turns stored
 * millimetres back into centimetres.
 */
#include "inventory/bow_specs.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "inventory/instrument.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

constexpr BowSpecKey kKeys[] = {
    {"weight_g", true, false, 1000, "bow_spec_weight", "Weight", ""},
    {"balance_point_mm", true, true, 2000, "bow_spec_balance", "Balance point",
     "bow_spec_balance_hint"},
    {"length_mm", true, true, 2000, "bow_spec_length", "Length", ""},
    {"stick_material", false, false, 120, "bow_spec_stick", "Stick material", ""},
    {"frog_material", false, false, 120, "bow_spec_frog", "Frog material", ""},
    {"mounting", false, false, 120, "bow_spec_mounting", "Mounting", ""},
    {"stamp", false, false, 120, "bow_spec_stamp", "Stamp", ""},
    {"hair_type", false, false, 120, "bow_spec_hair", "Hair", ""},
};

// Digits with an optional decimal part; "," reads as the decimal point.
std::optional<double> parseDecimalText(std::string_view s) {
    std::string t;
    // A point is taken once, and only after a digit, and it must be followed by digits. "7,5"
    // gives 7.5, while "7.", ",5", "1.2.3", signs, spaces and the empty text give nullopt.
    bool seenPoint = false, digitsBefore = false, digitsAfter = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            (seenPoint ? digitsAfter : digitsBefore) = true;
            t += c;
        } else if ((c == '.' || c == ',') && !seenPoint && digitsBefore) {
            seenPoint = true;
            t += '.';
        } else {
            return std::nullopt;
        }
    }
    if (!digitsBefore || (seenPoint && !digitsAfter)) return std::nullopt;
    return std::strtod(t.c_str(), nullptr);
}

double roundTo(double v, int decimals) {
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

Json number(double v) {
    // Whole values are written as JSON integers, so 60 is stored as 60 rather than 60.0. The 1e15
    // limit keeps the cast within long long.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<long long>(v);
    return v;
}

std::optional<double> readNumber(const Json& value) {
    if (value.is_number()) {
        double v = value.get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (value.is_string())
        return parseDecimalText(detail::trim(value.get_ref<const std::string&>()));
    return std::nullopt;
}

}  // namespace

std::span<const BowSpecKey> bowSpecKeys() {
    return kKeys;
}

std::optional<double> parseBowNumber(const Json& value, double bound) {
    auto v = readNumber(value);
    // The accepted range is (0, bound]: zero and negative values fail, and the bound itself
    // passes.
    if (!v || !(*v > 0) || *v > bound) return std::nullopt;
    return v;
}

Json normaliseBowSpecs(const Json& input, LengthUnit entered) {
    if (!input.is_object()) return nullptr;
    Json out = Json::object();
    for (const auto& k : kKeys) {
        auto it = input.find(k.key);
        if (it == input.end()) continue;
        if (k.number) {
            auto v = readNumber(*it);
            if (!v) continue;
            // Centimetres are scaled before the bound check, so 33.25 cm becomes 332.5 mm and is
            // compared with 2000. Rounding to one decimal removes binary error from the
            // multiplication.
            if (k.millimetres && entered == LengthUnit::Centimetre) v = roundTo(*v * 10, 1);
            if (!(*v > 0) || *v > k.bound) continue;
            out[std::string(k.key)] = number(*v);
        } else {
            if (!it->is_string()) continue;
            auto text = detail::trim(it->get_ref<const std::string&>());
            // Texts are trimmed, then cut to kBowTextMax code points; a text that is empty after
            // trimming is dropped.
            text = detail::firstCodePoints(text, kBowTextMax);
            if (text.empty()) continue;
            out[std::string(k.key)] = std::string(text);
        }
    }
    return out.empty() ? Json(nullptr) : out;
}

Json bowSpecsForType(std::string_view type, const Json& input, LengthUnit entered) {
    return isBowType(type) ? normaliseBowSpecs(input, entered) : Json(nullptr);
}

Json bowSpecsForDisplay(const Json& stored, LengthUnit shown) {
    // Non-objects and millimetre display pass through unchanged. Only numeric millimetre entries
    // are divided, e.g. 332.5 becomes 33.25, and two decimals keep a one-decimal millimetre value
    // exact.
    if (!stored.is_object() || shown == LengthUnit::Millimetre) return stored;
    Json out = stored;
    for (const auto& k : kKeys) {
        if (!k.millimetres) continue;
        auto it = out.find(k.key);
        if (it == out.end() || !it->is_number()) continue;
        *it = number(roundTo(it->get<double>() / 10, 2));
    }
    return out;
}

}  // namespace corvanta::web::inventory
