// Which unique key refused a write: the backend names the key of a duplicate (23505) in its
// message, details or hint, and pages turn the keys they know into field errors.
//
//   if (violatesUniqueKey(saved.error(), "sales_invoice_no_unique")) … "number already in use"
//
// Plain function; any thread.
#pragma once

#include <string_view>

#include "corvanta/error.h"

namespace corvanta::data {

bool violatesUniqueKey(const Error& error, std::string_view key);

}  // namespace corvanta::data
