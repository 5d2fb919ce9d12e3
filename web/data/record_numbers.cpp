/*
 * Parses and produces record numbers: contactNumberValue reads a digit-only number,
 * nextContactNumber takes the highest value plus one, and freeSuffixedNumber tries suffixed
 * candidates against the caller's taken test.
 */
#include "data/record_numbers.h"

#include <algorithm>

namespace corvanta::data {

std::optional<long long> contactNumberValue(std::string_view number) {
    while (!number.empty() && (number.front() == ' ' || number.front() == '\t'))
        number.remove_prefix(1);
    while (!number.empty() && (number.back() == ' ' || number.back() == '\t'))
        number.remove_suffix(1);
    // More than 18 digits could overflow long long, so such numbers count as none.
    if (number.empty() || number.size() > 18) return std::nullopt;
    long long v = 0;
    for (char ch : number) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + (ch - '0');
    }
    return v;
}

std::string nextContactNumber(std::span<const std::string> numbers) {
    long long highest = 0;
    for (const auto& n : numbers)
        if (auto v = contactNumberValue(n)) highest = std::max(highest, *v);
    std::string out = std::to_string(highest + 1);
    // A highest value of 7 gives "8", padded to "08"; 99 gives "100" unpadded.
    return out.size() < 2 ? "0" + out : out;
}

std::string freeSuffixedNumber(std::string_view number,
                               const std::function<bool(const std::string&)>& taken) {
    std::string stem(number);
    long long from = 2;
    if (auto dash = number.rfind('-'); dash != std::string_view::npos && dash > 0) {
        auto n = contactNumberValue(number.substr(dash + 1));
        std::string shorter(number.substr(0, dash));
        // "V-12-2" with V-12 taken resumes at "V-12-3" instead of producing "V-12-2-2"; a blank
        // inside the suffix keeps the whole number as the stem.
        if (n && *n >= 2 && number.substr(dash + 1).find(' ') == std::string_view::npos &&
            taken(shorter)) {
            stem = shorter;
            from = *n + 1;
        }
    }
    for (long long n = from;; ++n) {
        std::string candidate = stem + "-" + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace corvanta::data
