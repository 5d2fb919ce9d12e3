// Unicode helpers private to this library (ICU behind them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::web::inventory::detail {

bool isSpace(char32_t c);
// Trims white space as JavaScript's trim() does (Unicode spaces, line ends, BOM).
std::string_view trim(std::string_view text);
// Splits at runs of white space; no empty words.
std::vector<std::string_view> words(std::string_view text);
std::size_t codePoints(std::string_view text);
// First `n` code points (never splits a UTF-8 sequence).
std::string_view firstCodePoints(std::string_view text, std::size_t n);
// Last `n` code points.
std::string_view lastCodePoints(std::string_view text, std::size_t n);
// Full upper-casing in the root locale ("ß" → "SS").
std::string toUpper(std::string_view text);
// Full case folding (for case-insensitive equality).
std::string foldCase(std::string_view text);
// NFD, combining accents (U+0300–U+036F) removed, lower-cased.
std::string foldForSearch(std::string_view text);

}  // namespace corvanta::web::inventory::detail
