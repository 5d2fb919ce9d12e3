// Text helpers of the document settings (ICU behind them), private to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::web::documents::detail {

// Trims Unicode white space at both ends.
std::string trim(std::string_view text);
std::size_t codePoints(std::string_view text);
// The first `n` code points.
std::string firstCodePoints(std::string_view text, std::size_t n);
// Letters and digits only.
std::string lettersAndDigits(std::string_view text);
// FNV-1a over the text's UTF-16 code units.
std::uint32_t fnv1aUtf16(std::string_view text);

}  // namespace corvanta::web::documents::detail
