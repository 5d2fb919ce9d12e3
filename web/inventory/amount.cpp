/*
 * Reads a person's typed amount as a value rounded to cents. The pieces from detail::words are
 * joined, a last mark followed by one or two digits is split off as the decimal part, and
 * wholePart checks the digit groups before it and strips their separators.
 */
#include "inventory/amount.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Plain digits, or groups of three after a first group of one to three digits.
bool wholePart(std::string_view s, std::string& digits) {
    if (s.empty()) return false;
    if (s.find_first_of(".,") == std::string_view::npos) {
        for (char c : s)
            if (!isDigit(c)) return false;
        digits = s;
        return true;
    }
    // Each "." or "," and the end of the text close a group: the first group has one to three
    // digits and every later one exactly three, so "1.234.567" gives "1234567" while "12.34.5" and
    // "1..2" fail.
    std::size_t group = 0, groups = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.' || s[i] == ',') {
            if (group == 0 || group > 3 || (groups > 0 && group != 3)) return false;
            ++groups;
            group = 0;
        } else if (isDigit(s[i])) {
            digits += s[i];
            ++group;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<double> parseAmount(std::string_view text) {
    std::string s;
    for (auto w : detail::words(text)) s += w;
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!isDigit(c) && c != '.' && c != ',') return std::nullopt;
    std::string whole, fraction;
    auto mark = s.find_last_of(".,");
    std::string_view before = s;
    if (mark != std::string::npos) {
        std::size_t after = s.size() - mark - 1;
        // Three digits after the last mark make it a group separator, so "12.345" reads as 12345.
        // With one or two digits it is decimal: "1234,5" gives whole "1234" and fraction "5", and
        // ",5" gets whole "0".
        if (after == 1 || after == 2) {
            before = std::string_view(s).substr(0, mark);
            fraction = s.substr(mark + 1);
            if (before.empty()) before = "0";
        }
    }
    if (!wholePart(before, whole)) return std::nullopt;
    std::string number = whole + (fraction.empty() ? "" : "." + fraction);
    double v = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    // The fraction has at most two digits, so rounding to cents only settles binary error in the
    // parsed value.
    return std::round(v * 100) / 100;
}

}  // namespace corvanta::web::inventory
