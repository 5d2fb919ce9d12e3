/*
 * UTF-8 text helpers built on a single ICU walker, eachCodePoint, which decodes one code point at
 * a time and hands it to a callback together with its byte range; the callback returns false to
 * stop. Ill-formed bytes count as U+FFFD, so counts and ranges stay consistent on bad input. trim,
 * firstCodePoints and lettersAndDigits slice the original bytes, so their output keeps the input's
 * bytes exactly.
 */
#include "documents/text_rules.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvanta::web::documents::detail {
namespace {

// Calls f(codePoint, begin, end) for each code point; ill-formed bytes count as U+FFFD.
template <class F>
void eachCodePoint(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t begin = i;
        UChar32 c;
        // U8_NEXT always moves i past at least one byte, even on ill-formed input, so the loop
        // ends.
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (!f(c, begin, i)) return;
    }
}

}  // namespace

std::string trim(std::string_view text) {
    // first == size marks that no non-space code point was seen; last is the byte end of the
    // latest one seen.
    std::size_t first = text.size(), last = 0;
    eachCodePoint(text, [&](UChar32 c, int32_t b, int32_t e) {
        if (!u_isUWhiteSpace(c)) {
            if (first == text.size()) first = static_cast<std::size_t>(b);
            last = static_cast<std::size_t>(e);
        }
        return true;
    });
    if (first == text.size()) return {};
    // For example "  ab " gives first 2 and last 4, which yields "ab"; empty or all-space text
    // returns "" above.
    return std::string(text.substr(first, last - first));
}

std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    eachCodePoint(text, [&](UChar32, int32_t, int32_t) { return ++n, true; });
    return n;
}

std::string firstCodePoints(std::string_view text, std::size_t n) {
    std::size_t count = 0, end = 0;
    eachCodePoint(text, [&](UChar32, int32_t, int32_t e) {
        // Stops before taking code point n+1; n = 0 gives "". For "äbc" with n = 2, end is 3
        // bytes, giving "äb".
        if (count == n) return false;
        ++count;
        end = static_cast<std::size_t>(e);
        return true;
    });
    return std::string(text.substr(0, end));
}

std::string lettersAndDigits(std::string_view text) {
    std::string out;
    eachCodePoint(text, [&](UChar32 c, int32_t b, int32_t e) {
        // Ill-formed bytes arrive as U+FFFD, which is neither a letter nor a digit, so they are
        // dropped.
        if (u_isalpha(c) || u_isdigit(c)) out.append(text.substr(b, e - b));
        return true;
    });
    return out;
}

// Hashes UTF-16 code units rather than UTF-8 bytes, so a character outside the BMP adds two
// surrogate units; 2166136261 and 16777619 are the standard 32-bit FNV-1a offset basis and prime.
std::uint32_t fnv1aUtf16(std::string_view text) {
    icu::UnicodeString units = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::uint32_t h = 2166136261u;
    for (int32_t i = 0; i < units.length(); ++i) {
        h ^= static_cast<std::uint32_t>(units.charAt(i));
        h *= 16777619u;
    }
    return h;
}

}  // namespace corvanta::web::documents::detail
