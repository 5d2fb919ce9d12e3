/*
 * UTF-8 helpers that trim, split, count, cut and case-map text by code point rather than by byte.
 * Every scan goes through next(), which decodes one code point per call and advances a byte index,
 * so returned views start and end on sequence boundaries. Case mapping and search folding convert
 * to an ICU UnicodeString and back.
 */
#include "inventory/unicode_text.h"

#include "corvanta/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvanta::web::inventory::detail {
namespace {

// Decodes one code point at `i` and advances; invalid bytes count as U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    // U8_NEXT reports ill-formed input as a negative value while still advancing pos, so a bad
    // byte counts as one U+FFFD and scanning always makes progress.
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

bool isSpace(char32_t c) { return isTrimSpace(c); }

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t i = start;
        // `start` only moves past a decoded space, so it stays on a sequence boundary; for
        // all-space text it reaches the end and the result is empty.
        if (!isSpace(next(text, i))) break;
        start = i;
    }
    std::size_t end = start, i = start;
    while (i < text.size()) {
        char32_t c = next(text, i);
        // `end` is the byte after the last non-space, e.g. "ab" followed by a no-break space gives
        // end 2, dropping the two-byte space.
        if (!isSpace(c)) end = i;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        // The offset before decoding marks where a word starts or a space begins, so words exclude
        // the separator bytes.
        std::size_t at = i;
        char32_t c = next(text, i);
        if (isSpace(c)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::size_t codePoints(std::string_view text) {
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        next(text, i);
        ++n;
    }
    return n;
}

std::string_view firstCodePoints(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) next(text, i);
    return text.substr(0, i);
}

std::string_view lastCodePoints(std::string_view text, std::size_t n) {
    // Counts first, then skips total − n code points from the front, because next() only walks
    // forwards.
    std::size_t total = codePoints(text);
    if (total <= n) return text;
    std::size_t i = 0;
    for (std::size_t k = 0; k < total - n; ++k) next(text, i);
    return text.substr(i);
}

std::string toUpper(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string foldCase(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase();
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string foldForSearch(std::string_view text) {
    // Plain ASCII needs neither decomposition nor accent removal.
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Only A–Z change case in ASCII, so this path skips the ICU round trip.
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString decomposed;
    if (U_SUCCESS(status)) decomposed = nfd->normalize(u, status);
    // If NFD is unavailable or fails, the text is used undecomposed, so accented letters then keep
    // their accents.
    if (U_FAILURE(status)) decomposed = u;
    icu::UnicodeString stripped;
    // Reserves capacity for the decomposed length while leaving the length at zero, so appending
    // does not regrow.
    stripped.getBuffer(decomposed.length());
    stripped.releaseBuffer(0);
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        // Example: "É" decomposes to "E" plus U+0301, the accent is dropped, and lower-casing
        // gives "e".
        if (c < 0x300 || c > 0x36F) stripped.append(c);
        i += U16_LENGTH(c);
    }
    stripped.toLower(icu::Locale::getRoot());
    std::string out;
    stripped.toUTF8String(out);
    return out;
}

}  // namespace corvanta::web::inventory::detail
