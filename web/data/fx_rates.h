// Currency rates for adding up amounts in different currencies: the dashboard, analytics,
// consignment summaries and an instrument's values all read them here. Two rate sets are kept
// on the device, each with built-in fallback rates:
//   eurRates()  base EUR for EUR, GBP, USD, CHF, JPY (totals)
//               keys corvo_fx_rates_eur, corvo_fx_date_eur, corvo_fx_asof_eur
//   gbpRates()  base GBP for GBP, USD, EUR, CHF, JPY, CAD, AUD, CNY (the converter)
//               keys corvo_fx_rates, corvo_fx_date, corvo_fx_asof
// Each holds the rates object, the local day of the last good fetch and the rates' own date.
//
//   RateStore store{[&](auto k) { return device.get(k); },
//                   [&](auto k, auto v) { device.set(k, v); }};
//   auto shown = loadRates(eurRates(), store, fetchFromBackend, localDay(nowUtc()), false);
//   toCurrency(1200, "GBP", "EUR", shown.rates);   // 1200 ÷ 0.86 × 1 (base EUR)
//   compactTotal(1234567, "EUR");                  // "€1.23M"
//   ratesLine("EUR", shown.rates);                 // "1 € = 0.86 GBP · 1.14 USD · …"
//
// The service never fails visibly: a failed or unusable reply falls back to the cached set,
// then to the built-in rates, and the result says so (`fallback`). Everything runs on the
// caller's thread; the fetcher is the only network access (the backend function `fx-rates`,
// GET with `base`, answering {base, rates, date, stale}).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::data {

using Rates = std::map<std::string, double, std::less<>>;

struct RateSet {
    std::string base;
    std::vector<std::string> currencies;  // the base first
    Rates fallback;                       // built-in rates
    std::string ratesKey, dayKey, asofKey;
};
const RateSet& eurRates();
const RateSet& gbpRates();

// Where the sets are kept (the device's local storage).
struct RateStore {
    std::function<std::optional<std::string>(std::string_view key)> get;
    std::function<void(std::string_view key, std::string_view value)> set;
};
// Asks the backend function for rates of `base`; answers its reply as it came.
using RatesFetcher = std::function<Result<Json>(std::string_view base)>;

// A reply checked against its set.
struct AcceptedRates {
    Rates rates;       // every currency of the set; missing ones took the fallback
    std::string date;  // the rates' own date, "" when the reply had no real date
    bool incomplete = false;
    bool stale = false;
};
// nullopt when the reply is for another base, has no `rates` object, or lacks every
// currency but the base. The base always gets 1.
std::optional<AcceptedRates> acceptRatesReply(const RateSet& set, const Json& reply);

struct ShownRates {
    Rates rates;
    std::string date;    // the rates' date; "" for the built-in rates
    std::string source;  // "ECB" when the rates came from the function (now or cached)
    bool fallback = false;
};
// The loading rules: unless forced, a set fetched today is used as it is; otherwise the
// function is asked. A good reply is cached with `today`; a stale or incomplete one is shown
// (marked) but not cached; a failure shows the cache marked, or the built-in rates.
ShownRates loadRates(const RateSet& set, RateStore& store, const RatesFetcher& fetch,
                     std::string_view today, bool force);

// Amounts between currencies with rates of one base: amount ÷ rate(from) × rate(to); a
// currency without a known rate leaves the amount as it is at that step.
double toCurrency(double amount, std::string_view from, std::string_view to, const Rates& rates);
// Whether `currency` has a usable (positive) rate; totals leave amounts without one out.
bool hasRate(const Rates& rates, std::string_view currency);
// The converter: 0 for a negative, non-finite or unknown input.
double convertAmount(double amount, std::string_view from, std::string_view to, const Rates& rates);
// The converter's display: whole numbers in en-GB grouping with the currency's sign
// ("£", "$", "€", "CHF ", "¥", "CA$", "AU$", "¥ " for CNY).
std::string converterText(double amount, std::string_view currency);
inline constexpr double kConverterDefaultAmount = 100000;

// "€", "£", "$", "CHF ", "¥"; other codes as the code and a blank.
std::string totalSymbol(std::string_view currency);
// "€0", "€950", "€12k", "€1.23M".
std::string compactTotal(double amount, std::string_view currency);
// "1 € = 0.86 GBP · 1.14 USD · 0.94 CHF · 181 JPY": the other currencies of the EUR set
// against `display`.
std::string ratesLine(std::string_view display, const Rates& rates);

}  // namespace corvanta::data
