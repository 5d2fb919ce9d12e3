/*
 * Checks date, date-time, number and money formatting across interface languages and regional
 * styles, and the parsing and country defaults of Regional settings. Each formatter takes a
 * language code and a Regional pointer that may be null; with null, the language alone picks the
 * form, and otherwise the Regional's date or number style wins. parseRegional drops invalid
 * entries and toJson yields the stored form that the parse tests compare against. countryDefaults
 * builds settings from a country code, and applyCountry lays them over existing settings. Most
 * tests are row tables that stream the language and style when a row fails.
 */
#include "i18n/formats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace corvanta;
using namespace corvanta::i18n;

namespace {

// Sets only the fields it is given, so a Regional can carry just a number style, as in
// style(nullptr, "de"), or just a date style. A null argument leaves that field unset, which the
// formatters treat as "no style".
Regional style(const char* dates, const char* numbers = nullptr) {
    Regional r;
    if (dates) r.dates = dates;
    if (numbers) r.numbers = numbers;
    return r;
}

// Rows hold pointers to these, so they live at namespace scope and outlive every table.
const Regional kDmy = style("dmy");
const Regional kMdy = style("mdy");
const Regional kDotted = style("dotted");
const Regional kIso = style("iso");

TEST(Dates, ByLanguageAndRegionalStyle) {
    // Day and month are both one digit, so the rows show which forms pad to two digits (05.03 in
    // dotted and iso) and which do not (5 Mar).
    const CivilDate d{2026, 3, 5};
    struct Row {
        const char* lang;
        const Regional* regional;
        DateForm form;
        const char* expected;
    };
    const Row rows[] = {
        // English without a style
        {"en", nullptr, DateForm::Short, "5 Mar 2026"},
        {"en", nullptr, DateForm::Long, "5 March 2026"},
        {"en", nullptr, DateForm::DayMonth, "5 Mar"},
        {"en", nullptr, DateForm::ShortYear, "5 Mar 26"},
        // the four regional styles
        {"en", &kDmy, DateForm::Short, "5 Mar 2026"},
        {"en", &kMdy, DateForm::Short, "Mar 5, 2026"},
        {"en", &kMdy, DateForm::Long, "March 5, 2026"},
        {"en", &kMdy, DateForm::DayMonth, "Mar 5"},
        {"en", &kMdy, DateForm::ShortYear, "Mar 5, 26"},
        {"en", &kDotted, DateForm::Short, "05.03.2026"},
        {"en", &kDotted, DateForm::Long, "5. March 2026"},
        {"en", &kDotted, DateForm::DayMonth, "05.03."},
        {"en", &kDotted, DateForm::ShortYear, "05.03.26"},
        {"en", &kIso, DateForm::Short, "2026-03-05"},
        {"en", &kIso, DateForm::Long, "5 March 2026"},
        {"en", &kIso, DateForm::DayMonth, "03-05"},
        {"en", &kIso, DateForm::ShortYear, "2026-03-05"},
        // month names follow the language
        {"de", &kDotted, DateForm::Long, "5. März 2026"},
        {"pl", &kDmy, DateForm::Long, "5 marca 2026"},
        {"fr", &kMdy, DateForm::Long, "mars 5, 2026"},
        // other languages without a style: the locale's long and medium forms
        {"de", nullptr, DateForm::Short, "05.03.2026"},
        {"de", nullptr, DateForm::Long, "5. März 2026"},
        {"de", nullptr, DateForm::ShortYear, "05.03.26"},
        {"pt", nullptr, DateForm::Long, "5 de março de 2026"},
        {"ru", nullptr, DateForm::Long, "5 марта 2026 г."},
        // Japanese, Chinese, Korean: their own characters ...
        {"ja", nullptr, DateForm::Short, "2026年3月5日"},
        {"ja", nullptr, DateForm::DayMonth, "3月5日"},
        {"zh", nullptr, DateForm::Long, "2026年3月5日"},
        {"ko", nullptr, DateForm::Short, "2026년 3월 5일"},
        {"ko", nullptr, DateForm::DayMonth, "3월 5일"},
        // ... numeric styles take over all but the long form
        {"ja", &kDotted, DateForm::Short, "05.03.2026"},
        {"ja", &kDotted, DateForm::Long, "2026年3月5日"},
        {"ja", &kDotted, DateForm::DayMonth, "05.03."},
        {"ja", &kDotted, DateForm::ShortYear, "05.03.26"},
        {"ko", &kIso, DateForm::Short, "2026-03-05"},
        {"ko", &kIso, DateForm::Long, "2026년 3월 5일"},
        // ... while dmy and mdy keep the characters everywhere
        {"ja", &kDmy, DateForm::Short, "2026年3月5日"},
        {"ja", &kDmy, DateForm::Long, "2026年3月5日"},
        {"ja", &kDmy, DateForm::DayMonth, "3月5日"},
        {"zh", &kMdy, DateForm::ShortYear, "2026年3月5日"},
        // a code without a catalogue formats as English
        {"xx", &kDmy, DateForm::Long, "5 March 2026"},
        {"xx", nullptr, DateForm::Short, "5 Mar 2026"},
    };
    // On failure the message prints the language, then the date style or "-" when the row has no
    // Regional or its Regional has no date style, then the form as its integer value.
    for (const auto& r : rows) {
        EXPECT_EQ(formatDate(r.lang, r.regional, d, r.form), r.expected)
            << r.lang << " " << (r.regional && r.regional->dates ? *r.regional->dates : "-")
            << " form " << static_cast<int>(r.form);
    }
}

TEST(Dates, StoredDayTextAndMonthYear) {
    // This overload parses a stored YYYY-MM-DD day text and formats it in the Short form.
    EXPECT_EQ(formatDate("en", nullptr, std::string_view("2026-09-23")), "23 Sep 2026");
    EXPECT_EQ(formatDate("en", &kIso, std::string_view("2026-09-23")), "2026-09-23");
    // A day that does not exist, such as 30 February, comes back as the stored text, not
    // formatted.
    EXPECT_EQ(formatDate("en", nullptr, std::string_view("2026-02-30")), "2026-02-30");
    EXPECT_EQ(formatDate("en", nullptr, std::string_view("")), "");
    EXPECT_EQ(formatDate("en", nullptr, CivilDate{1999, 12, 31}, DateForm::Long),
              "31 December 1999");

    const CivilDate d{2026, 3, 5};
    // formatMonthYear takes no Regional, so only the language decides. Polish gives "marzec" here,
    // while the Long date form uses "marca".
    EXPECT_EQ(formatMonthYear("en", d), "March 2026");
    EXPECT_EQ(formatMonthYear("de", d), "März 2026");
    EXPECT_EQ(formatMonthYear("ja", d), "2026年3月");
    EXPECT_EQ(formatMonthYear("zh", d), "2026年3月");
    EXPECT_EQ(formatMonthYear("ko", d), "2026년 3월");
    EXPECT_EQ(formatMonthYear("pl", d), "marzec 2026");
}

TEST(Dates, WithTime) {
    // Built from a date, then hour and minute.
    const LocalDateTime thisYear{{2026, 3, 5}, 14, 7};
    const LocalDateTime lastYear{{2025, 11, 30}, 9, 0};
    struct Row {
        const char* lang;
        const Regional* regional;
        const LocalDateTime* when;
        const char* expected;
    };
    // In Japanese the date and time are joined by a space without a style but by ", " under dmy.
    // Dotted keeps the padded "05.03." day-month form for the current year.
    const Row rows[] = {
        {"en", nullptr, &thisYear, "5 Mar, 14:07"},
        {"en", nullptr, &lastYear, "30 Nov 2025, 09:00"},
        {"ja", nullptr, &thisYear, "3月5日 14:07"},
        {"ja", nullptr, &lastYear, "2025年11月30日 09:00"},
        {"ko", nullptr, &thisYear, "3월 5일 14:07"},
        {"de", nullptr, &thisYear, "5 März, 14:07"},
        {"de", nullptr, &lastYear, "30.11.2025, 09:00"},
        {"de", &kDotted, &thisYear, "05.03., 14:07"},
        {"de", &kDotted, &lastYear, "30.11.2025, 09:00"},
        {"en", &kMdy, &lastYear, "Nov 30, 2025, 09:00"},
        {"ja", &kDmy, &thisYear, "3月5日, 14:07"},
        {"ja", &kIso, &lastYear, "2025-11-30, 09:00"},
    };
    for (const auto& r : rows) {
        // The last argument is the current year. A date in that year drops its year ("5 Mar,
        // 14:07"), any other year keeps it ("30 Nov 2025, 09:00"). Hours and minutes are always
        // padded to two digits.
        EXPECT_EQ(formatDateTime(r.lang, r.regional, *r.when, 2026), r.expected) << r.lang;
    }
}

TEST(Numbers, LocaleByStyleThenLanguage) {
    const Regional de = style(nullptr, "de"), ch = style(nullptr, "ch"), fr = style(nullptr, "fr"),
                   en = style(nullptr, "en");
    // Without a number style, en and ja yield no locale, while other languages map to a tag such
    // as pt-PT. A style overrides the language: ch gives de-CH even for en, and en gives en-US for
    // it.
    EXPECT_EQ(numberLocale("en", nullptr), std::nullopt);
    EXPECT_EQ(numberLocale("ja", nullptr), std::nullopt);
    EXPECT_EQ(numberLocale("pt", nullptr), "pt-PT");
    EXPECT_EQ(numberLocale("sv", nullptr), "sv-SE");
    EXPECT_EQ(numberLocale("en", &ch), "de-CH");
    EXPECT_EQ(numberLocale("de", &fr), "fr-FR");
    EXPECT_EQ(numberLocale("it", &en), "en-US");
    EXPECT_EQ(numberLocale("ko", &de), "de-DE");

    // With no number locale, grouping is by commas and up to three decimals are kept, so 1234.5678
    // rounds to 1,234.568.
    EXPECT_EQ(formatNumber("en", nullptr, 1234.5678), "1,234.568");
    EXPECT_EQ(formatNumber("de", nullptr, 1234.5), "1.234,5");
    EXPECT_EQ(formatNumber("fr", nullptr, 1234.5), "1 234,5");  // narrow space made plain
    // The de-CH locale groups thousands with a right single quotation mark.
    EXPECT_EQ(formatNumber("en", &ch, 1234.5), "1’234.5");
}

TEST(Money, SharedFormat) {
    const Regional de = style(nullptr, "de"), ch = style(nullptr, "ch"), en = style(nullptr, "en");
    struct Row {
        const char* lang;
        const Regional* regional;
        std::optional<double> amount;
        const char* currency;
        const char* expected;
    };
    // Zero, a missing amount and NaN all show an em dash. A known currency shows two decimals
    // unless the amount is whole (1234.5 gives 1.234,50). An unknown currency such as SEK gets no
    // symbol and falls back to the plain number form with up to three decimals. Without a number
    // locale, the symbol goes in front with English grouping.
    const Row rows[] = {
        {"de", nullptr, 1234, "EUR", "1.234 €"},     // de-DE: a plain space before €
        {"en", nullptr, 1234.5, "USD", "$1,234.5"},  // no number locale: symbol + en-GB
        {"en", nullptr, 0, "EUR", "—"},
        {"de", nullptr, std::nullopt, "EUR", "—"},
        {"de", nullptr, std::nan(""), "EUR", "—"},
        {"de", nullptr, 1234.5, "EUR", "1.234,50 €"},  // two decimals unless whole
        {"de", nullptr, -50, "EUR", "-50 €"},
        {"fr", nullptr, 1234.5, "EUR", "1 234,50 €"},
        {"it", nullptr, 1234.5, "GBP", "1.234,50 £"},
        {"de", nullptr, 1234.5, "JPY", "1.234,50 ¥"},
        {"en", &de, 45000, "EUR", "45.000 €"},
        {"en", &ch, 1234, "CHF", "CHF 1’234"},
        {"en", &en, 1234.5, "GBP", "£1,234.50"},
        {"ja", &en, 1234, "JPY", "¥1,234"},
        {"en", nullptr, 45000, "EUR", "€45,000"},
        {"en", nullptr, 1234, "CHF", "CHF 1,234"},  // CHF with a trailing space
        {"ja", nullptr, 1234, "JPY", "¥1,234"},
        {"zh", nullptr, 1234, "GBP", "£1,234"},
        {"en", nullptr, 1234.5678, "SEK", "1,234.568"},  // unknown currency: no symbol
        {"de", nullptr, 1234.5, "SEK", "1.234,5"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(formatMoney(r.lang, r.regional, r.amount, r.currency), r.expected)
            << r.lang << " " << r.currency;
    }
}

// Each row parses the JSON, stores it again with toJson and compares the result. length falls back
// to "mm" whenever it is missing or refused, so even null or an array yields {"length":"mm"}.
TEST(Regional, ParseDropsInvalidEntries) {
    struct Row {
        const char* json;
        const char* stored;
    };
    // The country is upper-cased ("ch" becomes CH) but must be exactly two letters. The currency
    // is case-sensitive ("eur" is refused), and SEK, "us" numbers and "ymd" dates are refused.
    // vatRate accepts a number or a string, trims it, reads a decimal comma and rounds 19.999 to
    // 20.0. It refuses 101, -1, text, empty strings and booleans.
    const Row rows[] = {
        {R"({"currency":"EUR","numbers":"ch","dates":"iso","length":"cm","vatRate":7.7,"country":"ch"})",
         R"({"country":"CH","currency":"EUR","dates":"iso","length":"cm","numbers":"ch","vatRate":7.7})"},
        {R"({"currency":"SEK","numbers":"us","dates":"ymd","length":"in"})", R"({"length":"mm"})"},
        {R"({"vatRate":"7,7"})", R"({"length":"mm","vatRate":7.7})"},
        {R"({"vatRate":" 19 "})", R"({"length":"mm","vatRate":19.0})"},
        {R"({"vatRate":19.999})", R"({"length":"mm","vatRate":20.0})"},
        {R"({"vatRate":"101"})", R"({"length":"mm"})"},
        {R"({"vatRate":-1})", R"({"length":"mm"})"},
        {R"({"vatRate":"abc"})", R"({"length":"mm"})"},
        {R"({"vatRate":""})", R"({"length":"mm"})"},
        {R"({"vatRate":true})", R"({"length":"mm"})"},
        {R"({"country":"ITA"})", R"({"length":"mm"})"},
        {R"({"country":"i1"})", R"({"length":"mm"})"},
        {R"({"currency":"eur"})", R"({"length":"mm"})"},
        {R"([1,2])", R"({"length":"mm"})"},
        {R"(null)", R"({"length":"mm"})"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(toJson(parseRegional(nlohmann::json::parse(r.json))),
                  nlohmann::json::parse(r.stored))
            << r.json;
    }
    // The accepted range includes both ends, 0 and 100. A text with more than one comma is
    // refused.
    EXPECT_EQ(parseVatRate("7,7"), 7.7);
    EXPECT_EQ(parseVatRate("0"), 0.0);
    EXPECT_EQ(parseVatRate("100"), 100.0);
    EXPECT_EQ(parseVatRate("1,2,3"), std::nullopt);
}

// Lower-case codes are accepted ("at"). Countries lack defaults they have no entry for: LI, US and
// JP carry no vatRate, PT no number style, SI and HR neither number nor date style. An unlisted
// code such as ZZ still yields its country and length.
TEST(Regional, CountryDefaults) {
    struct Row {
        const char* country;
        const char* expected;  // stored form of countryDefaults
    };
    const Row rows[] = {
        {"DE",
         R"({"country":"DE","currency":"EUR","numbers":"de","dates":"dotted","length":"mm","vatRate":19.0})"},
        {"at",
         R"({"country":"AT","currency":"EUR","numbers":"de","dates":"dotted","length":"mm","vatRate":20.0})"},
        {"LU",
         R"({"country":"LU","currency":"EUR","numbers":"de","dates":"dotted","length":"mm","vatRate":17.0})"},
        {"CH",
         R"({"country":"CH","currency":"CHF","numbers":"ch","dates":"dotted","length":"mm","vatRate":8.1})"},
        {"LI",
         R"({"country":"LI","currency":"CHF","numbers":"ch","dates":"dotted","length":"mm"})"},
        {"IT",
         R"({"country":"IT","currency":"EUR","numbers":"de","dates":"dmy","length":"mm","vatRate":22.0})"},
        {"ES",
         R"({"country":"ES","currency":"EUR","numbers":"de","dates":"dmy","length":"mm","vatRate":21.0})"},
        {"NL",
         R"({"country":"NL","currency":"EUR","numbers":"de","dates":"dmy","length":"mm","vatRate":21.0})"},
        {"BE",
         R"({"country":"BE","currency":"EUR","numbers":"de","dates":"dmy","length":"mm","vatRate":21.0})"},
        {"FR",
         R"({"country":"FR","currency":"EUR","numbers":"fr","dates":"dmy","length":"mm","vatRate":20.0})"},
        {"IE",
         R"({"country":"IE","currency":"EUR","numbers":"en","dates":"dmy","length":"mm","vatRate":23.0})"},
        {"PT", R"({"country":"PT","currency":"EUR","dates":"dmy","length":"mm","vatRate":23.0})"},
        {"SI", R"({"country":"SI","currency":"EUR","length":"mm","vatRate":22.0})"},
        {"HR", R"({"country":"HR","currency":"EUR","length":"mm","vatRate":25.0})"},
        {"GB",
         R"({"country":"GB","currency":"GBP","numbers":"en","dates":"dmy","length":"mm","vatRate":20.0})"},
        {"US", R"({"country":"US","currency":"USD","numbers":"en","dates":"mdy","length":"mm"})"},
        {"JP", R"({"country":"JP","currency":"JPY","numbers":"en","dates":"iso","length":"mm"})"},
        {"SE", R"({"country":"SE","length":"mm","vatRate":25.0})"},
        {"ZZ", R"({"country":"ZZ","length":"mm"})"},
    };
    for (const auto& r : rows) {
        auto defaults = countryDefaults(r.country);
        ASSERT_TRUE(defaults) << r.country;
        EXPECT_EQ(toJson(*defaults), nlohmann::json::parse(r.expected)) << r.country;
    }
    // Only an empty or non-two-letter code yields nothing.
    EXPECT_FALSE(countryDefaults(""));
    EXPECT_FALSE(countryDefaults("DEU"));

    // applying a country keeps what it has no default for
    Regional mine;
    mine.numbers = "ch";
    mine.length = "cm";
    auto pt = applyCountry(mine, "pt");
    EXPECT_EQ(toJson(pt), nlohmann::json::parse(
                              R"({"country":"PT","currency":"EUR","numbers":"ch","dates":"dmy",
                                  "length":"cm","vatRate":23.0})"));
}

}  // namespace
