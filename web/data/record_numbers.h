// The numbers records carry for people (contact numbers, stock numbers), where both the pages
// and the outbox give them: the next contact number, and a free stock number after a taken one.
//
//   nextContactNumber({"01", "7", "abc"})                 "08"
//   freeSuffixedNumber("V-12", taken)                     "V-12-2" ("V-12-3" when -2 is taken)
//   freeSuffixedNumber("V-12-2", taken)                   "V-12-3" when the stem V-12 is taken
//
// Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::data {

// The backend's unique keys of the numbers (a create that takes a used number is refused).
inline constexpr std::string_view kStockNoUniqueKey = "instruments_tenant_id_stock_no_key";
inline constexpr std::string_view kContactNoUniqueKey = "contacts_tenant_contact_no_key";

// The integer value of a contact number made only of digits (blanks around allowed); none
// otherwise.
std::optional<long long> contactNumberValue(std::string_view number);
// (highest integer value among `numbers`, 0 if none) + 1, zero-padded to at least 2 digits.
std::string nextContactNumber(std::span<const std::string> numbers);

// The first number formed as `number`, "-" and n (n from 2) that `taken` does not hold; a
// number that already ends in "-n" (n ≥ 2) whose stem is taken continues from n + 1.
std::string freeSuffixedNumber(std::string_view number,
                               const std::function<bool(const std::string&)>& taken);

}  // namespace corvanta::data
