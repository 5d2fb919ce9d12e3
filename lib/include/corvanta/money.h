// Money as integer minor units (cents). Stored and typed amounts arrive as decimal numbers
// with at most two decimals; they become cents once, here, and all sums and shares are then
// integer arithmetic.
//
//   toCents(Json(1234.56))  → 123456        toCents(Json("19.99")) → 1999
//   toCents(Json("x"))      → nullopt       toCents(Json(1e300))   → nullopt
//   centsInputText(260000) → "2600"        centsInputText(260050) → "2600.50"
//
// Plain functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/json.h"

namespace corvanta {

// Cents of an amount with at most two decimals (more are rounded half away from zero).
// nullopt for NaN, infinities and magnitudes of 10^15 or more.
std::optional<std::int64_t> toCents(double amount);
// The same for a JSON number or numeric string; nullopt for anything else.
std::optional<std::int64_t> toCents(const Json& amount);
// An amount as a form field shows it for editing: plain digits, a point and two decimals only
// when there are cents ("2600", "2600.50", "-12.05").
std::string centsInputText(std::int64_t cents);

}  // namespace corvanta
