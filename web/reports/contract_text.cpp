/*
 * Contract wording helpers: fillPlaceholders makes one left-to-right scan and never rescans
 * inserted values, and fillOrAppend adds values whose placeholder is missing. dealerClause fills
 * {s} and, only for the generic fallback dealer, runs applyContractions then capitalizeFirst.
 * applyContractions runs replaceWords once per language pair, matching whole words only. pdfMoney,
 * pdfDate and countryName print amounts, days and countries through ICU and the shared i18n
 * formats, and fileNamePart reduces a name to file-name characters.
 */
#include "reports/contract_text.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace corvanta::web::reports {
namespace {

// Placeholder names are ASCII letters, digits and "_", so "{a-b}" stops at "-" and is copied
// literally.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A byte that may belong to a word: ASCII letters and digits, and any byte of a multi-byte
// sequence (letters with accents).
bool wordByte(char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of multi-byte characters count as word bytes, so an accented letter next to a match
    // also blocks it.
    return u >= 0x80 || std::isalnum(u);
}

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The lists are static and returned by reference; a language without contractions gets the empty
// list, which leaves text unchanged.
const Pairs& contractions(std::string_view lang) {
    static const Pairs es{{"de el", "del"}, {"a el", "al"}};
    static const Pairs fr{{"de les", "des"}, {"à les", "aux"}, {"de le", "du"}, {"à le", "au"}};
    static const Pairs it{{"di il", "del"},    {"a il", "al"},    {"da il", "dal"},
                          {"di gli", "degli"}, {"a gli", "agli"}, {"da gli", "dagli"}};
    static const Pairs pt{{"de os", "dos"}, {"a os", "aos"}, {"em os", "nos"}, {"por os", "pelos"},
                          {"de o", "do"},   {"a o", "ao"},   {"em o", "no"},   {"por o", "pelo"}};
    static const Pairs none;
    if (lang == "es") return es;
    if (lang == "fr") return fr;
    if (lang == "it") return it;
    if (lang == "pt") return pt;
    return none;
}

// A match counts only when the bytes on both sides are not word bytes: "a el" inside "para el" is
// skipped because "r" precedes it. After a replacement the scan resumes past the inserted text, so
// "del" is never rescanned.
std::string replaceWords(std::string text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        size_t end = pos + from.size();
        bool startOk = pos == 0 || !wordByte(text[pos - 1]);
        bool endOk = end == text.size() || !wordByte(text[end]);
        if (startOk && endOk) {
            text.replace(pos, from.size(), to);
            pos += to.size();
        } else {
            pos = end;
        }
    }
    return text;
}

}  // namespace

// Only exact tags match, so "pt" or "de-CH" print in English.
std::string contractLanguage(std::string_view lang) {
    for (std::string_view l : {"en", "de", "it", "fr", "es"})
        if (lang == l) return std::string(l);
    return "en";
}

// A "{" without a non-empty name and a closing "}" is copied as is, for example "{}" or an
// unterminated "{name".
std::string fillPlaceholders(std::string_view text, const i18n::Values& values) {
    std::string out;
    out.reserve(text.size() + 32);
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            size_t j = i + 1;
            while (j < text.size() && isNameChar(text[j])) ++j;
            if (j > i + 1 && j < text.size() && text[j] == '}') {
                auto it = values.find(text.substr(i + 1, j - i - 1));
                // An unknown name inserts nothing.
                std::string_view value = it == values.end() ? std::string_view{} : it->second;
                out += value;
                i = j + 1;
                // With the value "Ltd." and the text "{s}.", this prints "Ltd." rather than
                // "Ltd..".
                if (!value.empty() && value.back() == '.' && i < text.size() && text[i] == '.') ++i;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string fillOrAppend(std::string_view text, const i18n::Values& values) {
    std::string out = fillPlaceholders(text, values);
    for (const auto& [name, value] : values) {
        // Presence is tested in the original text, not in the filled output. For example, "Price
        // agreed" with price "CHF 500" gives "Price agreed CHF 500".
        if (value.empty() || text.find("{" + name + "}") != std::string_view::npos) continue;
        out += (out.empty() || out.back() == ' ' ? "" : " ") + value;
    }
    return out;
}

std::string clauseText(std::string_view lang, std::string_view key, const OwnTexts& own) {
    // An empty own text counts as absent, so the catalogue wording is used.
    if (auto it = own.find(key); it != own.end() && !it->second.empty()) return it->second;
    return i18n::t(lang, key);
}

std::string applyContractions(std::string_view lang, std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : contractions(lang)) {
        out = replaceWords(std::move(out), from, to);
        // The same at the start of a sentence ("De el" → "Del").
        std::string capFrom = capitalizeFirst(from), capTo = capitalizeFirst(to);
        out = replaceWords(std::move(out), capFrom, capTo);
    }
    return out;
}

// Only the first code point is decoded. Invalid UTF-8 or a letter that is not lower case returns
// the text unchanged, and the rest is appended byte for byte. For example, "école" becomes
// "École".
std::string capitalizeFirst(std::string_view text) {
    if (text.empty()) return {};
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    if (c < 0 || !u_islower(c)) return std::string(text);
    icu::UnicodeString upper(static_cast<UChar32>(u_toupper(c)));
    std::string out;
    upper.toUTF8String(out);
    out.append(text.substr(static_cast<size_t>(i)));
    return out;
}

DealerName dealerName(std::string_view lang, std::string_view companyName) {
    // fallback is true only for an empty company name.
    if (!companyName.empty()) return {std::string(companyName), false};
    return {i18n::t(lang, "contract_dealer_fallback"), true};
}

std::string dealerClause(std::string_view lang, std::string_view text, const DealerName& dealer,
                         i18n::Values values) {
    // values is a copy, so setting "s" here replaces any caller value for "s" without changing the
    // caller's map.
    values["s"] = dealer.text;
    std::string out = fillPlaceholders(text, values);
    // A real company name prints exactly as given.
    if (!dealer.fallback) return out;
    return capitalizeFirst(applyContractions(lang, out));
}

std::string pdfMoney(std::string_view lang, const i18n::Regional* regional,
                     std::optional<std::int64_t> cents, std::string_view currency) {
    for (std::string_view known : {"EUR", "GBP", "USD", "CHF", "JPY"}) {
        if (currency != known) continue;
        std::optional<double> amount;
        if (cents) amount = static_cast<double>(*cents) / 100.0;
        std::string out = i18n::formatMoney(lang, regional, amount, currency);
        // Formatted amounts can contain no-break or narrow no-break spaces, and every one is
        // turned into a plain blank.
        for (std::string_view nbsp : {"\u00a0", "\u202f"}) {
            for (size_t p; (p = out.find(nbsp)) != std::string::npos;)
                out.replace(p, nbsp.size(), " ");
        }
        return out;
    }
    // Other currencies: 150000 cents of SEK prints "1,500 SEK" in en-GB, and 123456 prints
    // "1,234.56 SEK".
    if (!cents || *cents == 0) return "—";
    std::string localeName = i18n::numberLocale(lang, regional).value_or("en-GB");
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale::forLanguageTag(localeName, status), status));
    bool whole = *cents % 100 == 0;
    std::string out;
    if (U_SUCCESS(status) && format) {
        format->setMinimumFractionDigits(whole ? 0 : 2);
        format->setMaximumFractionDigits(whole ? 0 : 2);
        icu::UnicodeString text;
        format->format(static_cast<double>(*cents) / 100.0, text);
        text.toUTF8String(out);
    } else {
        // If ICU fails, only the whole units print, so 150050 gives "1500 SEK".
        out = std::to_string(*cents / 100);
    }
    return out + " " + std::string(currency);
}

std::string pdfDate(std::string_view lang, const i18n::Regional* regional, std::string_view when,
                    i18n::DateForm form) {
    // Values under ten bytes, including "", and unparseable days are returned unchanged; any time
    // after the day is ignored.
    if (when.size() < 10) return std::string(when);
    auto day = i18n::parseDay(when.substr(0, 10));
    if (!day) return std::string(when);
    return i18n::formatDate(lang, regional, *day, form);
}

std::string countryName(std::string_view lang, std::string_view code) {
    if (code.empty()) return {};
    icu::Locale region("", std::string(code).c_str());
    icu::UnicodeString name;
    region.getDisplayCountry(icu::Locale(std::string(lang).c_str()), name);
    std::string out;
    name.toUTF8String(out);
    // When ICU gives an empty name, the code itself is printed.
    return out.empty() ? std::string(code) : out;
}

// Each kept code point is copied as its original bytes, and invalid bytes count as not kept. For
// example, "A. Maker/Violin" becomes "A_Maker_Violin", and leading or trailing runs also yield
// "_".
std::string fileNamePart(std::string_view name) {
    std::string out;
    bool inRun = false;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(name.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(name.data(), i, n, c);
        bool keep = c >= 0 && (u_isalnum(c) || c == '_' || c == '-');
        if (keep) {
            out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    return out;
}

}  // namespace corvanta::web::reports
