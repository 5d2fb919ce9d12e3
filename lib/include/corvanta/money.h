// Money as integer minor units (cents). Stored and typed amounts arrive as decimal numbers
// with at most two decimals; they become cents once, here, and all sums and shares are then
// integer arithmetic.
//
//   toCents(Json(1234.56))  → 123456        toCents(Json("19.99")) → 1999
//   toCents(Json("x"))      → nullopt       toCents(Json(1e300))   → nullopt
//
// Plain functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "corvanta/json.h"

namespace corvanta {

// Cents of an amount with at most two decimals (more are rounded half away from zero).
// nullopt for NaN, infinities and magnitudes of 10^15 or more.
std::optional<std::int64_t> toCents(double amount);
// The same for a JSON number or numeric string; nullopt for anything else.
std::optional<std::int64_t> toCents(const Json& amount);

}  // namespace corvanta
