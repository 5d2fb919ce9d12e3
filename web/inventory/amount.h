// Amounts typed by people: white space removed, only digits, "." and ","; the last "." or
// "," is the decimal mark when one or two digits follow it; before it, plain digits or digit
// groups of three separated by "." or ","; the value is rounded to cents.
//   1.234,50 → 1234.5   1,234.50 → 1234.5   1234,5 → 1234.5   12.345 → 12345
//   1.2345 → none       "" → none            "12 €" → none
// Range rules (greater than zero, below 10^12) belong to the caller.
#pragma once

#include <optional>
#include <string_view>

namespace corvanta::web::inventory {

std::optional<double> parseAmount(std::string_view text);

}  // namespace corvanta::web::inventory
