/*
 * Formats dates, date-times, numbers and money for an interface language, optionally guided by a
 * company's regional settings. parseRegional reads those settings from JSON and keeps only
 * recognised values; countryDefaults and applyCountry fill them in from a two-letter country code.
 * A date is formatted, in this order of preference, with the regional style's patterns, fixed CJK
 * patterns, fixed English patterns or ICU's locale styles, always in UTC so the civil day never
 * shifts. Numbers and money use a locale taken from the regional number style or from the
 * language, with fixed currency symbols as a fallback, and no-break spaces in ICU output become
 * plain blanks.
 */
#include "i18n/formats.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvanta/time.h"
#include "i18n/catalogue.h"

namespace corvanta::i18n {

namespace {

using namespace std::string_view_literals;

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Rounds half up to two decimals: 8.125 becomes floor(812.5 + 0.5) / 100 = 8.13.
double round2(double x) {
    return std::floor(x * 100 + 0.5) / 100;
}

std::optional<double> validRate(double v) {
    if (!std::isfinite(v) || v < 0 || v > 100) return std::nullopt;
    return round2(v);
}

// Narrow and ordinary no-break spaces become plain spaces.
std::string plainSpaces(std::string s) {
    // Both sequences are multi-byte in UTF-8. Each is replaced by a single blank, and the search
    // resumes just past that blank.
    for (std::string_view nb : {"\u202F"sv, "\u00A0"sv}) {
        size_t pos = 0;
        while ((pos = s.find(nb, pos)) != std::string::npos) {
            s.replace(pos, nb.size(), " ");
            pos += 1;
        }
    }
    return s;
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return plainSpaces(std::move(out));
}

// ---- dates -----------------------------------------------------------------------------

bool isCjk(std::string_view lang) {
    return oneOf(lang, {"ja", "zh", "ko"});
}

std::string dateLocale(std::string_view lang) {
    if (lang == "pt") return "pt_PT";
    return std::string(lang);
}

// Scales the day count to milliseconds, the unit ICU's UDate uses. Because useUtc sets GMT, the
// formatter reads the value back as the same civil day whatever the server's time zone.
UDate toUDate(CivilDate d) {
    return static_cast<UDate>(corvanta::daysFromCivil(d.year, static_cast<unsigned>(d.month),
                                                      static_cast<unsigned>(d.day))) *
           86400000.0;
}

void useUtc(icu::DateFormat& fmt) {
    fmt.setTimeZone(*icu::TimeZone::getGMT());
}

// Making an ICU formatter costs far more than using it, and a page formats hundreds of dates:
// formatters are kept per thread (an ICU date formatter is not for concurrent use).
std::string formatPattern(std::string_view lang, std::string_view pattern, CivilDate date) {
    // Keyed by language and pattern joined with a newline. A pattern ICU rejects is not stored:
    // the call returns an empty string, and the next call tries to build it again.
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>, std::less<>> kept;
    std::string key = std::string(lang) + '\n' + std::string(pattern);
    auto it = kept.find(key);
    if (it == kept.end()) {
        UErrorCode status = U_ZERO_ERROR;
        auto fmt = std::make_unique<icu::SimpleDateFormat>(
            icu::UnicodeString::fromUTF8(pattern), icu::Locale(dateLocale(lang).c_str()), status);
        if (U_FAILURE(status)) return {};
        useUtc(*fmt);
        it = kept.emplace(std::move(key), std::move(fmt)).first;
    }
    icu::UnicodeString out;
    it->second->format(toUDate(date), out);
    return utf8(out);
}

// Builds a fresh formatter on each call. If ICU gives none, it falls back to the cached "d MMM
// yyyy" pattern.
std::string formatStyle(std::string_view lang, icu::DateFormat::EStyle style, CivilDate date) {
    std::unique_ptr<icu::DateFormat> fmt(
        icu::DateFormat::createDateInstance(style, icu::Locale(dateLocale(lang).c_str())));
    if (!fmt) return formatPattern(lang, "d MMM yyyy", date);
    useUtc(*fmt);
    icu::UnicodeString out;
    fmt->format(toUDate(date), out);
    return utf8(out);
}

// Four patterns for each regional date style. For example, "dotted" Short uses "dd.MM.yyyy", which
// zero-pads the day and the month.
struct StylePatterns {
    std::string_view shortForm, longForm, dayMonth, shortYear;
};

const StylePatterns* patternsFor(const Regional* regional) {
    static const std::map<std::string, StylePatterns, std::less<>> table = {
        {"dmy", {"d MMM yyyy", "d MMMM yyyy", "d MMM", "d MMM yy"}},
        {"mdy", {"MMM d, yyyy", "MMMM d, yyyy", "MMM d", "MMM d, yy"}},
        {"dotted", {"dd.MM.yyyy", "d. MMMM yyyy", "dd.MM.", "dd.MM.yy"}},
        {"iso", {"yyyy-MM-dd", "d MMMM yyyy", "MM-dd", "yyyy-MM-dd"}},
    };
    // Null when there are no regional settings, no date style, or a style the table lacks; callers
    // then use language-based formatting.
    if (!regional || !regional->dates) return nullptr;
    auto it = table.find(*regional->dates);
    return it == table.end() ? nullptr : &it->second;
}

// The final return covers enum values outside the four named forms.
std::string_view pick(const StylePatterns& p, DateForm form) {
    switch (form) {
        case DateForm::Short:
            return p.shortForm;
        case DateForm::Long:
            return p.longForm;
        case DateForm::DayMonth:
            return p.dayMonth;
        case DateForm::ShortYear:
            return p.shortYear;
    }
    return p.shortForm;
}

// 7 gives "07"; used for 24-hour hours and minutes.
std::string twoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// ---- numbers ---------------------------------------------------------------------------

std::mutex systemLocaleMutex;
// Read and written only under systemLocaleMutex (setSystemNumberLocale and numberLocale); it stays
// "en-US" until set.
std::string& systemLocale() {
    static std::string locale = "en-US";
    return locale;
}

// A tag ICU cannot parse gives en-GB.
icu::Locale icuLocale(const std::string& tag) {
    UErrorCode status = U_ZERO_ERROR;
    auto loc = icu::Locale::forLanguageTag(tag, status);
    return U_FAILURE(status) ? icu::Locale("en", "GB") : loc;
}

// Any ICU error gives an empty string, which localeMoney's callers treat as failure.
std::string formatWith(const icu::number::LocalizedNumberFormatter& fmt, double value) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = fmt.formatDouble(value, status);
    if (U_FAILURE(status)) return {};
    auto text = formatted.toString(status);
    return U_FAILURE(status) ? std::string() : utf8(text);
}

// Up to three fraction digits, with trailing zeros dropped: 1234.5 in de-DE gives "1.234,5".
// Formatters are kept per thread and per locale.
std::string plainNumber(const std::string& locale, double value) {
    thread_local std::map<std::string, icu::number::LocalizedNumberFormatter, std::less<>> kept;
    auto it = kept.find(locale);
    if (it == kept.end())
        it = kept.emplace(locale, icu::number::NumberFormatter::withLocale(icuLocale(locale))
                                      .precision(icu::number::Precision::minMaxFraction(0, 3)))
                 .first;
    return formatWith(it->second, value);
}

struct CountryRow {
    std::string_view code, currency, numbers, dates;
};
// Defaults for each country code. An empty field leaves that Regional value unset. "numbers" holds
// the style that numberLocale maps to a locale; for example, CH gives CHF, "ch" (de-CH) and dotted
// dates.
constexpr std::array<CountryRow, 20> kCountries = {{
    {"DE", "EUR", "de", "dotted"},
    {"AT", "EUR", "de", "dotted"},
    {"LU", "EUR", "de", "dotted"},
    {"CH", "CHF", "ch", "dotted"},
    {"LI", "CHF", "ch", "dotted"},
    {"IT", "EUR", "de", "dmy"},
    {"ES", "EUR", "de", "dmy"},
    {"NL", "EUR", "de", "dmy"},
    {"BE", "EUR", "de", "dmy"},
    {"FR", "EUR", "fr", "dmy"},
    {"IE", "EUR", "en", "dmy"},
    {"PT", "EUR", "", "dmy"},
    {"SI", "EUR", "", ""},
    {"HR", "EUR", "", ""},
    {"GB", "GBP", "en", "dmy"},
    {"US", "USD", "en", "mdy"},
    {"JP", "JPY", "en", "iso"},
    {"", "", "", ""},
    {"", "", "", ""},
    {"", "", "", ""},
}};

// Searched linearly by standardVatRate; a code not listed has no standard rate.
constexpr std::array<std::pair<std::string_view, double>, 20> kVatRates = {{
    {"DE", 19}, {"IT", 22},  {"AT", 20}, {"FR", 20}, {"ES", 21}, {"NL", 21}, {"BE", 21},
    {"LU", 17}, {"CH", 8.1}, {"GB", 20}, {"DK", 25}, {"SE", 25}, {"NO", 25}, {"PL", 23},
    {"CZ", 21}, {"PT", 23},  {"IE", 23}, {"HU", 27}, {"SI", 22}, {"HR", 25},
}};

// Exactly two letters after trimming, uppercased: " de " gives "DE", while "DEU" and "D1" give
// nothing.
std::optional<std::string> countryCode(std::string_view text) {
    text = trim(text);
    if (text.size() != 2 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::isalpha(static_cast<unsigned char>(text[1])))
        return std::nullopt;
    return upper(text);
}

}  // namespace

// ---- regional style --------------------------------------------------------------------

std::optional<double> parseVatRate(std::string_view text) {
    // Only the first comma becomes a dot, so "19,5" gives 19.5. strtod must consume the whole
    // trimmed text, so "19%" and "1,000,5" both fail. The result then goes through validRate.
    std::string s(trim(text));
    if (s.empty()) return std::nullopt;
    if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return validRate(v);
}

// Each text field is taken only when it is a string from its allowed set. Anything else leaves
// that field as default-constructed.
Regional parseRegional(const Json& value) {
    Regional r;
    if (!value.is_object()) return r;
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto v = text("currency"); v && oneOf(*v, {"GBP", "USD", "EUR", "CHF", "JPY"}))
        r.currency = v;
    if (auto v = text("numbers"); v && oneOf(*v, {"de", "en", "fr", "ch"})) r.numbers = v;
    if (auto v = text("dates"); v && oneOf(*v, {"dmy", "mdy", "dotted", "iso"})) r.dates = v;
    if (auto v = text("length"); v && oneOf(*v, {"mm", "cm"})) r.length = *v;
    // vatRate may be a JSON number or text. Either way it must lie between 0 and 100, and a
    // rejected value leaves it unset.
    if (auto it = value.find("vatRate"); it != value.end()) {
        if (it->is_number())
            r.vatRate = validRate(it->get<double>());
        else if (it->is_string())
            r.vatRate = parseVatRate(it->get<std::string>());
    }
    // A country is kept only as a two-letter code; a name such as "Germany" leaves it unset.
    if (auto v = text("country")) r.country = countryCode(*v);
    return r;
}

// Writes only the optional fields that are set, plus length, which is always written.
Json toJson(const Regional& r) {
    Json out = Json::object();
    if (r.currency) out["currency"] = *r.currency;
    if (r.numbers) out["numbers"] = *r.numbers;
    if (r.dates) out["dates"] = *r.dates;
    out["length"] = r.length;
    if (r.vatRate) out["vatRate"] = *r.vatRate;
    if (r.country) out["country"] = *r.country;
    return out;
}

// Country names a company's address may give instead of a code, by the code of their VAT rate.
constexpr std::pair<std::string_view, std::string_view> kVatCountryNames[] = {
    {"germany", "DE"},        {"deutschland", "DE"},
    {"italy", "IT"},          {"italien", "IT"},
    {"italia", "IT"},         {"austria", "AT"},
    {"österreich", "AT"},     {"france", "FR"},
    {"frankreich", "FR"},     {"spain", "ES"},
    {"spanien", "ES"},        {"españa", "ES"},
    {"netherlands", "NL"},    {"niederlande", "NL"},
    {"nederland", "NL"},      {"belgium", "BE"},
    {"belgien", "BE"},        {"belgique", "BE"},
    {"luxembourg", "LU"},     {"luxemburg", "LU"},
    {"switzerland", "CH"},    {"schweiz", "CH"},
    {"suisse", "CH"},         {"svizzera", "CH"},
    {"united kingdom", "GB"}, {"uk", "GB"},
    {"great britain", "GB"},  {"england", "GB"},
    {"großbritannien", "GB"}, {"vereinigtes königreich", "GB"},
    {"denmark", "DK"},        {"dänemark", "DK"},
    {"danmark", "DK"},        {"sweden", "SE"},
    {"schweden", "SE"},       {"sverige", "SE"},
    {"norway", "NO"},         {"norwegen", "NO"},
    {"norge", "NO"},          {"poland", "PL"},
    {"polen", "PL"},          {"polska", "PL"},
    {"czech republic", "CZ"}, {"czechia", "CZ"},
    {"tschechien", "CZ"},     {"portugal", "PT"},
    {"ireland", "IE"},        {"irland", "IE"},
    {"hungary", "HU"},        {"ungarn", "HU"},
    {"slovenia", "SI"},       {"slowenien", "SI"},
    {"croatia", "HR"},        {"kroatien", "HR"}};

// Lowercases with root-locale rules, so "Deutschland" and "ÖSTERREICH" match the name table. Names
// must match whole after trimming. Example: "UK" first becomes the code "UK", which kVatRates
// lacks, but the name "uk" replaces it with GB, giving 20.
std::optional<double> standardVatRate(std::string_view country) {
    std::string folded;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(trim(country).data(), static_cast<int32_t>(trim(country).size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(folded);
    auto code = countryCode(country);
    for (const auto& [name, c] : kVatCountryNames)
        if (folded == name) code = std::string(c);
    if (!code) return std::nullopt;
    for (const auto& [c, rate] : kVatRates) {
        if (c == *code) return rate;
    }
    return std::nullopt;
}

// Accepts only a two-letter code, not a name. A code missing from kCountries still gives a
// Regional with the country set and, when kVatRates lists it, a VAT rate: "DK" gives DK and 25
// with no currency.
std::optional<Regional> countryDefaults(std::string_view country) {
    auto code = countryCode(country);
    if (!code) return std::nullopt;
    Regional r;
    r.country = code;
    for (const auto& row : kCountries) {
        if (row.code != *code) continue;
        if (!row.currency.empty()) r.currency = std::string(row.currency);
        if (!row.numbers.empty()) r.numbers = std::string(row.numbers);
        if (!row.dates.empty()) r.dates = std::string(row.dates);
    }
    r.vatRate = standardVatRate(*code);
    return r;
}

// Overrides only the fields the defaults set; length and anything the defaults leave unset keep
// the caller's values. Text that is not a two-letter code returns `regional` unchanged.
Regional applyCountry(Regional regional, std::string_view country) {
    auto defaults = countryDefaults(country);
    if (!defaults) return regional;
    regional.country = defaults->country;
    if (defaults->currency) regional.currency = defaults->currency;
    if (defaults->numbers) regional.numbers = defaults->numbers;
    if (defaults->dates) regional.dates = defaults->dates;
    if (defaults->vatRate) regional.vatRate = defaults->vatRate;
    return regional;
}

// ---- dates -----------------------------------------------------------------------------

std::optional<CivilDate> parseDay(std::string_view text) {
    // Once isDay accepts the text, fixed offsets 0, 5 and 8 read the year, month and day of the
    // yyyy-mm-dd layout.
    if (!isDay(text)) return std::nullopt;
    CivilDate d;
    d.year = std::atoi(std::string(text.substr(0, 4)).c_str());
    d.month = std::atoi(std::string(text.substr(5, 2)).c_str());
    d.day = std::atoi(std::string(text.substr(8, 2)).c_str());
    return d;
}

// An unsupported language is treated as English before any choice is made.
std::string formatDate(std::string_view lang, const Regional* regional, CivilDate date,
                       DateForm form) {
    if (!isSupported(lang)) lang = "en";
    const StylePatterns* style = patternsFor(regional);
    // Japanese, Chinese and Korean keep their year-month-day characters. Only a "dotted" or "iso"
    // regional style overrides them, and only outside the Long form; "dmy" and "mdy" are ignored
    // for these languages. ShortYear gets the full-year form here.
    if (isCjk(lang)) {
        const bool korean = lang == "ko";
        const bool numericStyle = regional && regional->dates &&
                                  (*regional->dates == "dotted" || *regional->dates == "iso");
        if (style && numericStyle && form != DateForm::Long) {
            return formatPattern(lang, pick(*style, form), date);
        }
        if (form == DateForm::DayMonth)
            return formatPattern(lang, korean ? "M월 d일" : "M月d日", date);
        return formatPattern(lang, korean ? "yyyy년 M월 d일" : "yyyy年M月d日", date);
    }
    // For every other language the regional style decides all four forms.
    if (style) return formatPattern(lang, pick(*style, form), date);
    if (lang == "en" || !isSupported(lang)) {
        static const StylePatterns english{"d MMM yyyy", "d MMMM yyyy", "d MMM", "d MMM yy"};
        return formatPattern("en", pick(english, form), date);
    }
    // Without a regional style, ICU's locale styles apply: Short uses ICU's medium style and
    // ShortYear its short style, while DayMonth always uses "d MMM".
    switch (form) {
        case DateForm::Long:
            return formatStyle(lang, icu::DateFormat::kLong, date);
        case DateForm::Short:
            return formatStyle(lang, icu::DateFormat::kMedium, date);
        case DateForm::DayMonth:
            return formatPattern(lang, "d MMM", date);
        case DateForm::ShortYear:
            return formatStyle(lang, icu::DateFormat::kShort, date);
    }
    return {};
}

// Text that is not a valid day comes back unchanged.
std::string formatDate(std::string_view lang, const Regional* regional, std::string_view day,
                       DateForm form) {
    auto date = parseDay(day);
    return date ? formatDate(lang, regional, *date, form) : std::string(day);
}

// Japanese, Chinese and Korean use fixed patterns. Other languages ask ICU's pattern generator for
// the locale's best full-month-and-year pattern, falling back to "MMMM yyyy" when the generator
// fails.
std::string formatMonthYear(std::string_view lang, CivilDate date) {
    if (isCjk(lang)) return formatPattern(lang, lang == "ko" ? "yyyy년 M월" : "yyyy年M月", date);
    const std::string localeId = isSupported(lang) ? dateLocale(lang) : "en";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> gen(
        icu::DateTimePatternGenerator::createInstance(icu::Locale(localeId.c_str()), status));
    if (U_FAILURE(status)) return formatPattern(localeId, "MMMM yyyy", date);
    auto pattern = gen->getBestPattern(u"yMMMM", status);
    if (U_FAILURE(status)) return formatPattern(localeId, "MMMM yyyy", date);
    std::string p;
    pattern.toUTF8String(p);
    return formatPattern(localeId, p, date);
}

// Dates in currentYear drop the year (the DayMonth form or "d MMM"). The time is always 24-hour
// HH:mm built from the struct, not localised. CJK output joins date and time with a blank; all
// other paths use ", ".
std::string formatDateTime(std::string_view lang, const Regional* regional, LocalDateTime when,
                           int currentYear) {
    if (!isSupported(lang)) lang = "en";
    const bool thisYear = when.date.year == currentYear;
    const std::string time = twoDigits(when.hour) + ":" + twoDigits(when.minute);
    if (patternsFor(regional)) {
        return formatDate(lang, regional, when.date,
                          thisYear ? DateForm::DayMonth : DateForm::Short) +
               ", " + time;
    }
    if (isCjk(lang)) {
        return formatDate(lang, nullptr, when.date,
                          thisYear ? DateForm::DayMonth : DateForm::Short) +
               " " + time;
    }
    if (lang == "en" || !isSupported(lang)) {
        return formatPattern("en", thisYear ? "d MMM" : "d MMM yyyy", when.date) + ", " + time;
    }
    if (thisYear) return formatPattern(lang, "d MMM", when.date) + ", " + time;
    return formatStyle(lang, icu::DateFormat::kMedium, when.date) + ", " + time;
}

// ---- numbers and money -----------------------------------------------------------------

void setSystemNumberLocale(std::string locale) {
    // Affects only the "en" number style in numberLocale; other styles and the language map ignore
    // it.
    std::lock_guard lock(systemLocaleMutex);
    systemLocale() = std::move(locale);
}

// The regional number style wins. Its "en" value maps to the system locale, and an unknown value
// falls through to the language map. Languages without an entry (such as en, ja, zh and ko) return
// nothing, which callers turn into en-GB or a plain symbol.
std::optional<std::string> numberLocale(std::string_view lang, const Regional* regional) {
    if (regional && regional->numbers) {
        const auto& n = *regional->numbers;
        if (n == "de") return "de-DE";
        if (n == "fr") return "fr-FR";
        if (n == "ch") return "de-CH";
        if (n == "en") {
            std::lock_guard lock(systemLocaleMutex);
            return systemLocale();
        }
    }
    static const std::map<std::string, std::string, std::less<>> byLanguage = {
        {"de", "de-DE"}, {"it", "it-IT"}, {"es", "es-ES"}, {"fr", "fr-FR"}, {"nl", "nl-NL"},
        {"pt", "pt-PT"}, {"cs", "cs-CZ"}, {"pl", "pl-PL"}, {"hu", "hu-HU"}, {"ro", "ro-RO"},
        {"ru", "ru-RU"}, {"fi", "fi-FI"}, {"sv", "sv-SE"},
    };
    if (auto it = byLanguage.find(lang); it != byLanguage.end()) return it->second;
    return std::nullopt;
}

std::string formatNumber(std::string_view lang, const Regional* regional, double value) {
    return plainNumber(numberLocale(lang, regional).value_or("en-GB"), value);
}

namespace {

// The symbol a known currency is written with when no locale format applies; any other
// currency its code and a blank.
std::string currencySymbol(const std::string& code) {
    // An unknown code gets itself and a blank as prefix, so "SEK" gives "SEK "; an empty code
    // gives no prefix.
    if (code == "GBP") return "£";
    if (code == "USD") return "$";
    if (code == "EUR") return "€";
    if (code == "CHF") return "CHF ";
    if (code == "JPY") return "¥";
    return code.empty() ? std::string() : code + " ";
}

// The narrow unit width asks ICU for the short symbol rather than a code-like form. An ICU failure
// gives empty text. With alwaysGroup, grouping ON_ALIGNED separates every thousand, including
// four-digit amounts that some locales leave ungrouped by default.
std::string localeMoney(const std::string& locale, double amount, const std::string& code,
                        int decimals, bool alwaysGroup) {
    UErrorCode status = U_ZERO_ERROR;
    icu::CurrencyUnit unit(icu::UnicodeString::fromUTF8(code).getTerminatedBuffer(), status);
    if (U_FAILURE(status)) return {};
    auto fmt = icu::number::NumberFormatter::withLocale(icuLocale(locale))
                   .unit(unit)
                   .unitWidth(UNUM_UNIT_WIDTH_NARROW)
                   .precision(icu::number::Precision::fixedFraction(decimals));
    return formatWith(alwaysGroup ? fmt.grouping(UNUM_GROUPING_ON_ALIGNED) : fmt, amount);
}

}  // namespace

std::string formatMoney(std::string_view lang, const Regional* regional,
                        std::optional<double> amount, std::string_view currency) {
    // Missing, non-finite and zero amounts all show as an em dash.
    if (!amount || !std::isfinite(*amount) || *amount == 0) return "—";
    const std::string code = upper(currency);
    const auto locale = numberLocale(lang, regional);
    const bool known = oneOf(code, {"GBP", "USD", "EUR", "CHF", "JPY"});
    if (locale && known) {
        // A whole amount shows no decimals (12), any other exactly two (12.5 becomes 12.50).
        const bool whole = std::floor(*amount) == *amount;
        auto text = localeMoney(*locale, *amount, code, whole ? 0 : 2, false);
        if (!text.empty()) return text;
    }
    // Fallback: the symbol of a known currency, then the plain number with up to three decimals.
    // An unknown currency shows the bare number with no code.
    std::string symbol = known ? currencySymbol(code) : std::string();
    return symbol + plainNumber(locale.value_or("en-GB"), *amount);
}

// Unlike formatMoney, zero is formatted rather than shown as a dash, grouping is always on, and
// decimals are fixed: two, or none for JPY. Example: 123456 cents of GBP with no number locale
// takes the en-GB fallback and gives "£1,234.56". An unknown currency gets currencySymbol's
// code-and-blank prefix.
std::string formatInvoiceMoney(std::string_view lang, const Regional* regional, std::int64_t cents,
                               std::string_view currency) {
    const std::string code = upper(currency);
    const int decimals = code == "JPY" ? 0 : 2;
    const double amount = static_cast<double>(cents) / 100.0;
    const auto locale = numberLocale(lang, regional);
    std::string out;
    if (locale && oneOf(code, {"GBP", "USD", "EUR", "CHF", "JPY"}))
        out = localeMoney(*locale, amount, code, decimals, true);
    if (out.empty()) {
        auto fmt = icu::number::NumberFormatter::withLocale(icuLocale(locale.value_or("en-GB")))
                       .grouping(UNUM_GROUPING_ON_ALIGNED)
                       .precision(icu::number::Precision::fixedFraction(decimals));
        out = currencySymbol(code) + formatWith(fmt, amount);
    }
    for (std::string_view nbsp : {"\u00a0", "\u202f"})
        for (size_t p; (p = out.find(nbsp)) != std::string::npos;) out.replace(p, nbsp.size(), " ");
    return out;
}

}  // namespace corvanta::i18n
