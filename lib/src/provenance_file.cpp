/*
 * Builds the canonical JSON text of an instrument's provenance file and its SHA-256 hex digest.
 * Each Entry is checked and normalized: text becomes NFC with tidied line ends, dates become YYYY,
 * YYYY-MM or YYYY-MM-DD, and document references shrink to a decoded object path. The entries are
 * then sorted by kind order and field values. They are written with keys in fixed alphabetical
 * order and no whitespace, so equal input gives byte-identical output. Each refusal is a 422 error
 * with a short code.
 */
#include "corvanta/provenance_file.h"

#include "corvanta/text.h"

#include <openssl/evp.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "corvanta/http.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"

namespace corvanta::provenance {
namespace {

// An entry's sort rank is its kind's position in this array, and any other kind is refused.
constexpr std::array<std::string_view, 5> kKindOrder = {"owner", "appraisal", "restoration",
                                                        "exhibition", "publication"};
constexpr std::string_view kLockSign = "\xF0\x9F\x94\x92";  // U+1F512

Error refusal(std::string code, std::string message) {
    return Error(std::move(code), std::move(message), 422);
}

// Blanks a line may end with.
bool isLineBlank(char32_t c) {
    // Space, tab, no-break space and ideographic space.
    return c == 0x20 || c == 0x09 || c == 0xA0 || c == 0x3000;
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// U8_NEXT yields a negative code point for any malformed sequence, so a single bad byte fails the
// whole string.
bool isValidUtf8(std::string_view s) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// NFC of valid or invalid UTF-8 (invalid bytes become U+FFFD).
std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    // Valid UTF-8 that is already NFC is returned without normalizing. Other valid text is
    // normalized straight from UTF-8.
    if (U_SUCCESS(status) && isValidUtf8(s)) {
        icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
        if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
        status = U_ZERO_ERROR;
        std::string out;
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
        n->normalizeUTF8(0, piece, sink, nullptr, status);
        if (U_SUCCESS(status)) return out;
    }
    // Fallback for invalid input or a failed normalization: converting through UTF-16 turns bad
    // bytes into U+FFFD. If normalizing still fails, the unnormalized conversion is returned.
    status = U_ZERO_ERROR;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
    icu::UnicodeString norm = n ? n->normalize(u, status) : u;
    std::string out;
    (U_SUCCESS(status) ? norm : u).toUTF8String(out);
    return out;
}

// Line ends to LF, U+FEFF removed, trailing blanks of every line removed, the whole trimmed;
// one pass over valid UTF-8.
std::optional<std::string> tidyLines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t keep = 0;        // end of the current line's last character that is not a blank
    std::size_t contentEnd = 0;  // end of the last character that is not white space
    bool started = false;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t at = i;
        UChar32 c = p[i];
        if (c >= 0x80) {
            // Here the input is ASCII or the output of nfc, so the decoded sequence is a whole
            // code point.
            U8_NEXT(p, i, n, c);
        } else {
            ++i;
        }
        if (c == 0xFEFF) continue;
        // CR and CRLF both become a single LF, so "a \r\nb" becomes "a\nb".
        if (c == '\r') {
            if (i < n && p[i] == '\n') ++i;
            c = '\n';
        }
        // Leading white space, blank lines included, is dropped until the first other character.
        if (!started && isTrimSpace(static_cast<char32_t>(c))) continue;
        started = true;
        if (c == '\n') {
            // At a line end the trailing blanks are cut by shrinking back to keep, so "a  \n"
            // becomes "a\n". Keep then marks the start of the new line.
            out.resize(keep);
            out.push_back('\n');
            keep = out.size();
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.append(s.data() + at, static_cast<std::size_t>(i - at));
        }
        if (!isLineBlank(static_cast<char32_t>(c))) keep = out.size();
        if (!isTrimSpace(static_cast<char32_t>(c))) contentEnd = out.size();
    }
    // Trailing white space of the whole text is cut. An all-blank text gives nullopt, which
    // callers treat as an absent value.
    out.resize(contentEnd);
    if (out.empty()) return std::nullopt;
    return out;
}

int kindRank(std::string_view kind) {
    for (std::size_t i = 0; i < kKindOrder.size(); ++i)
        if (kKindOrder[i] == kind) return static_cast<int>(i);
    return -1;
}

// Comparison in UTF-16 code units, the order the interface's scripts sort strings in: UTF-8
// byte order is code point order, which differs only between U+E000..U+FFFF and the
// supplementary planes (surrogates sort below U+E000).
int compareCodeUnits(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    // When one string is a prefix of the other, the shorter one sorts first.
    if (i == n) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    const std::size_t diff = i;
    // Back up to the start of the code point that differs (the same place in both).
    while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
    // Classes are assigned only where UTF-16 order differs from byte order. 4-byte sequences
    // (U+10000 and up) become surrogates at 0xD800, and leads 0xEE/0xEF (U+E000..U+FFFF) rank
    // above them.
    auto lead = [](std::string_view s, std::size_t at) -> unsigned {
        auto c = static_cast<unsigned char>(s[at]);
        if (c >= 0xF0) return 0xD800;  // a surrogate pair's first unit
        if (c == 0xEE || c == 0xEF) return 0xE000;
        return 0;
    };
    unsigned la = lead(a, i), lb = lead(b, i);
    // Only different classes on both sides decide here. For U+FF01 (EF ..) against U+1F600 (F0
    // ..), bytes put U+FF01 first, but 0xD800 < 0xE000 puts U+1F600 first.
    if (la && lb && la != lb) return la < lb ? -1 : 1;
    // Otherwise the first differing byte decides, since UTF-8 byte order equals code point order.
    return static_cast<unsigned char>(a[diff]) < static_cast<unsigned char>(b[diff]) ? -1 : 1;
}

// One normalized entry. Rank is the kind's index in kKindOrder, and an optional field is empty
// when the value is absent or blank.
struct Canon {
    int rank = 0;
    std::string kind;
    std::optional<std::string> date, title, party, note, document;
};

// An absent value compares as an empty string, so null and "" tie in sorting.
int compareOpt(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return compareCodeUnits(a ? std::string_view(*a) : std::string_view(),
                            b ? std::string_view(*b) : std::string_view());
}

// Orders by kind rank, then by date, title, party, note and document. Equal entries return false,
// so stable_sort keeps them in input order.
bool canonLess(const Canon& a, const Canon& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    for (auto field :
         {&Canon::date, &Canon::title, &Canon::party, &Canon::note, &Canon::document}) {
        int c = compareOpt(a.*field, b.*field);
        if (c != 0) return c < 0;
    }
    return false;
}

void writeString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the characters not yet written
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void writeOpt(std::string& out, const std::optional<std::string>& v) {
    if (v)
        writeString(out, *v);
    else
        out += "null";
}

// Trims only ASCII space, tab, LF and CR.
std::string_view trimmedAscii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Plain ASCII that no rule changes: no CR, no blank at either end or before a line end.
bool isTidyAscii(std::string_view s) {
    if (s.empty()) return false;
    // Neither end may be a control byte, a space, DEL or a non-ASCII byte.
    auto edge = [](unsigned char c) { return c <= 0x20 || c >= 0x7F; };
    if (edge(static_cast<unsigned char>(s.front())) || edge(static_cast<unsigned char>(s.back())))
        return false;
    // Inside the text, a non-ASCII byte, any CR, or a space or tab just before an LF means
    // tidyLines would change something.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80 || c == '\r') return false;
        if (c == '\n' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
    }
    return true;
}

std::optional<std::string> normalizeText(std::string_view text) {
    // Text that needs no change is copied as is, with no pass over its characters.
    if (isTidyAscii(text)) return std::string(text);
    if (isAscii(text)) return tidyLines(text);  // ASCII is always NFC
    return tidyLines(nfc(text));
}

std::optional<std::string> normalizeDocument(std::string_view text) {
    auto first = normalizeText(text);
    if (!first) return std::nullopt;
    std::string_view ref = *first;
    // Drops any fragment or query. find gives npos when a character is absent, so min keeps the
    // whole text when neither is there.
    ref = ref.substr(0, std::min(ref.find('#'), ref.find('?')));
    static constexpr std::string_view kObject = "/storage/v1/object/";
    // For a storage object URL only the path after the access segment is kept. For example,
    // ".../storage/v1/object/sign/bucket/a%20b.pdf?token=x" becomes "bucket/a%20b.pdf" and then
    // "bucket/a b.pdf".
    if (auto at = ref.find(kObject); at != std::string_view::npos) {
        std::string_view rest = ref.substr(at + kObject.size());
        for (std::string_view access : {"public/", "sign/", "authenticated/"}) {
            if (rest.substr(0, access.size()) == access) {
                ref = rest.substr(access.size());
                break;
            }
        }
    }
    std::string reduced(ref);
    // The decoded form replaces the text only when decoding succeeds and yields valid UTF-8.
    if (auto decoded = http::percentDecode(reduced); decoded && isValidUtf8(*decoded))
        reduced = std::move(*decoded);
    // Normalized again because cutting or decoding can expose blanks or non-NFC text. A reference
    // that ends up empty becomes nullopt.
    return normalizeText(reduced);
}

std::optional<std::string> normalizeDate(std::string_view text) {
    std::string_view s = trimmedAscii(text);
    auto digits = [](std::string_view p) {
        return !p.empty() &&
               std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Splits on dashes into at most three parts. A trailing dash or a fourth part is refused.
    std::string_view parts[3];
    int count = 0;
    while (count < 3) {
        auto dash = s.find('-');
        parts[count++] = s.substr(0, dash);
        if (dash == std::string_view::npos) {
            s = {};
            break;
        }
        s.remove_prefix(dash + 1);
        if (s.empty()) return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    // The year must be four digits other than 0000. Single-digit parts get a leading zero, so
    // "1987-3-5" gives "1987-03-05".
    if (parts[0].size() != 4 || !digits(parts[0]) || parts[0] == "0000") return std::nullopt;
    std::string out(parts[0]);
    for (int i = 1; i < count; ++i) {
        if (parts[i].size() > 2 || !digits(parts[i])) return std::nullopt;
        out.push_back('-');
        if (parts[i].size() == 1) out.push_back('0');
        out += parts[i];
    }
    if (count >= 2) {
        // out has the form "YYYY-MM..." here, so positions 5 and 6 hold the month.
        int month = std::stoi(out.substr(5, 2));
        if (month < 1 || month > 12) return std::nullopt;
    }
    // A full date must also pass isDay.
    if (count == 3 && !isDay(out)) return std::nullopt;
    return out;
}

Result<std::string> canonicalFile(std::string_view instrumentId,
                                  const std::vector<Entry>& entries) {
    // Checks run on the id, then the entry count, then each entry in turn, so the first failing
    // check decides the refusal.
    if (!isUuid(instrumentId)) return refusal("invalid", "the instrument id is not a UUID");
    if (entries.empty()) return refusal("empty", "the provenance file has no entries");
    if (entries.size() > kMaxEntries)
        return refusal("too_large", "the provenance file has more than 2000 entries");

    std::vector<Canon> canon;
    canon.reserve(entries.size());
    for (const Entry& e : entries) {
        std::string_view rawDate = e.date ? trimmedAscii(*e.date) : std::string_view();
        // A sealed value that is still locked shows as the lock flag, a "0000" date, or a title
        // that is only the lock sign.
        if (e.locked || rawDate == "0000" || (e.title && trimmedAscii(*e.title) == kLockSign))
            return refusal("locked", "a sealed value of the provenance file is still locked");
        Canon c;
        c.rank = kindRank(e.kind);
        if (c.rank < 0) return refusal("invalid", "unknown provenance kind");
        c.kind = e.kind;
        if (e.date && !rawDate.empty()) {
            c.date = normalizeDate(rawDate);
            if (!c.date) return refusal("invalid", "invalid provenance date");
        }
        if (e.title) c.title = normalizeText(*e.title);
        // A title that is missing, or blank after normalization, refuses the whole file.
        if (!c.title) return refusal("invalid", "a provenance entry has no title");
        if (e.party) c.party = normalizeText(*e.party);
        if (e.note) c.note = normalizeText(*e.note);
        if (e.document) c.document = normalizeDocument(*e.document);
        canon.push_back(std::move(c));
    }
    // Pointers are sorted, not Canon values. They point into canon, which must not grow after
    // this.
    std::vector<const Canon*> order;
    order.reserve(canon.size());
    for (const Canon& c : canon) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const Canon* a, const Canon* b) { return canonLess(*a, *b); });

    std::string id(instrumentId);
    // Only ASCII letters are lowercased, so upper- and lower-case spellings of an id give the same
    // file.
    std::transform(id.begin(), id.end(), id.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });

    std::string out;
    // The reserve is an estimate: 128 bytes for the frame plus 80 per field and its text.
    std::size_t size = 128;
    for (const Canon& c : canon)
        for (const auto* field : {&c.date, &c.title, &c.party, &c.note, &c.document})
            size += 80 + (*field ? (*field)->size() : 0);
    out.reserve(size);
    out += "{\"entries\":[";
    bool first = true;
    // Keys are written in alphabetical order with no whitespace, so the bytes depend only on the
    // values.
    for (const Canon* entry : order) {
        const Canon& c = *entry;
        if (!first) out.push_back(',');
        first = false;
        out += "{\"date\":";
        writeOpt(out, c.date);
        out += ",\"document\":";
        writeOpt(out, c.document);
        out += ",\"kind\":";
        writeString(out, c.kind);
        out += ",\"note\":";
        writeOpt(out, c.note);
        out += ",\"party\":";
        writeOpt(out, c.party);
        out += ",\"title\":";
        writeOpt(out, c.title);
        out.push_back('}');
        // Stops once past the size limit, and the check below then refuses the file.
        if (out.size() > kMaxFileBytes) break;
    }
    out += "],\"format\":";
    writeString(out, kFormat);
    out += ",\"instrument\":";
    writeString(out, id);
    out.push_back('}');
    if (out.size() > kMaxFileBytes)
        return refusal("too_large", "the provenance file is larger than 1 MiB");
    return out;
}

// Digests with SHA-256 and writes each digest byte as two lowercase hex characters.
std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0xF]);
    }
    return out;
}

}  // namespace corvanta::provenance
