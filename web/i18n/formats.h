// Dates, numbers and amounts by interface language and the tenant's regional style.
//
//   Regional                    the tenant's `regional` object; parseRegional drops invalid
//                               entries, toJson writes the stored form back
//   countryDefaults(code)       what choosing a country fills in (currency, numbers, dates and
//                               the standard VAT rate where known)
//   standardVatRate(code)       the country's standard VAT rate, if known
//   formatDate(lang, regional, date, form)
//                               DateForm::Short / Long / DayMonth / ShortYear
//   formatMonthYear(lang, date) "März 2026", "2026年3月"
//   formatDateTime(lang, regional, when, currentYear)
//                               with ", HH:mm" (or a space for Japanese, Chinese and Korean
//                               without a regional style); the year only outside currentYear
//   numberLocale(lang, regional) the ICU locale numbers follow, if any
//   formatNumber(lang, regional, value)
//   formatMoney(lang, regional, amount, currency)
//                               the shared money format: "—" for an empty or zero amount
//
// `regional` may be null (no regional style). Month and day names come from ICU; all results
// use plain spaces where ICU would put narrow or ordinary no-break spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json.h"

namespace corvanta::i18n {

struct Regional {
    std::optional<std::string> currency;  // GBP, USD, EUR, CHF, JPY
    std::optional<std::string> numbers;   // de, en, fr, ch
    std::optional<std::string> dates;     // dmy, mdy, dotted, iso
    std::string length = "mm";            // mm or cm
    std::optional<double> vatRate;        // 0–100, two decimals
    std::optional<std::string> country;   // two upper-case letters

    bool operator==(const Regional&) const = default;
};

// Invalid or missing entries are dropped; a non-object yields the empty style.
Regional parseRegional(const Json& value);
Json toJson(const Regional& regional);
// "7,7" → 7.7; empty or outside 0–100 → nullopt. Rounded to two decimals.
std::optional<double> parseVatRate(std::string_view text);

std::optional<double> standardVatRate(std::string_view country);
// The defaults of a country (only the fields the country has defaults for are set, plus
// `country` itself); nullopt for a code that is not two letters.
std::optional<Regional> countryDefaults(std::string_view country);
// `regional` with the country's defaults written over it.
Regional applyCountry(Regional regional, std::string_view country);

struct CivilDate {
    int year = 1970;
    int month = 1;  // 1–12
    int day = 1;
};
struct LocalDateTime {
    CivilDate date;
    int hour = 0;
    int minute = 0;
};
// "yyyy-MM-dd" (a real date) → CivilDate.
std::optional<CivilDate> parseDay(std::string_view text);

enum class DateForm { Short, Long, DayMonth, ShortYear };

std::string formatDate(std::string_view lang, const Regional* regional, CivilDate date,
                       DateForm form = DateForm::Short);
// Business dates as stored ("yyyy-MM-dd"); text that is no date is returned as it is.
std::string formatDate(std::string_view lang, const Regional* regional, std::string_view day,
                       DateForm form = DateForm::Short);
std::string formatMonthYear(std::string_view lang, CivilDate date);
std::string formatDateTime(std::string_view lang, const Regional* regional, LocalDateTime when,
                           int currentYear);

// The locale name that regional number style `en` stands for (the system's own English
// formatting); "en-US" unless set at start-up.
void setSystemNumberLocale(std::string locale);
std::optional<std::string> numberLocale(std::string_view lang, const Regional* regional);
// In the number locale (en-GB without one), at most three decimals, grouped.
std::string formatNumber(std::string_view lang, const Regional* regional, double value);
std::string formatMoney(std::string_view lang, const Regional* regional,
                        std::optional<double> amount, std::string_view currency);
// Invoices: zero prints as a number and whole amounts keep their decimals (0 for JPY, else
// exactly 2), grouping always on; the locale's narrow symbol for GBP, USD, EUR, CHF and JPY
// when there is a number locale, else the symbol ("CHF " with a blank; other currencies their
// code and a blank) and the number grouped in en-GB. No-break spaces become blanks.
std::string formatInvoiceMoney(std::string_view lang, const Regional* regional, std::int64_t cents,
                               std::string_view currency);

}  // namespace corvanta::i18n
