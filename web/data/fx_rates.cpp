/*
 * Loads, caches and formats currency rates for two fixed rate sets, each with a base currency and
 * built-in fallback rates. loadRates reads stored rates through the caller's RateStore and uses
 * them unchanged when they were stored today. Otherwise it asks the fetcher, checks the reply with
 * acceptRatesReply, and writes back only a complete, non-stale reply under the set's three keys.
 * The conversion helpers divide by the source rate and multiply by the target rate, so every rate
 * must share one base; the text helpers build display strings from the results.
 */
#include "data/fx_rates.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "corvanta/time.h"

namespace corvanta::data {
namespace {

// A JSON value counts only if it is a finite number above zero, so zero, negatives, strings and
// null never reach a division; short-circuiting keeps get<double>() off non-numbers.
bool usableRate(const Json& v) {
    return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0;
}

// The same rule for an in-memory map: nullopt for a missing code, NaN, infinity, zero or a
// negative, so callers can skip the step instead of dividing by it.
std::optional<double> rateOf(const Rates& rates, std::string_view code) {
    auto it = rates.find(code);
    if (it == rates.end() || !std::isfinite(it->second) || it->second <= 0) return std::nullopt;
    return it->second;
}

// The stored rates object, with the fallback for whatever it lacks.
std::optional<Rates> cachedRates(const RateSet& set, RateStore& store) {
    // A store without a get function behaves like an empty cache.
    auto text = store.get ? store.get(set.ratesKey) : std::nullopt;
    if (!text) return std::nullopt;
    // Parses without exceptions (the third argument is false); malformed text gives a discarded
    // value, which the object check turns into nullopt.
    Json stored = Json::parse(*text, nullptr, false);
    if (!stored.is_object()) return std::nullopt;
    // Starts from the built-in rates, so a currency the stored object lacks or holds badly keeps
    // its fallback; keys outside the set's list are ignored.
    Rates rates = set.fallback;
    for (const auto& code : set.currencies)
        if (auto it = stored.find(code); it != stored.end() && usableRate(*it))
            rates[code] = it->get<double>();
    // The base is forced to 1 whatever was stored.
    rates[set.base] = 1;
    return rates;
}

// A missing getter and a missing key both give "", so the day comparison in loadRates fails for
// any non-empty today.
std::string stored(RateStore& store, const std::string& key) {
    auto v = store.get ? store.get(key) : std::nullopt;
    return v ? *v : std::string();
}

// Whole number with "," between groups of three.
std::string grouped(double value) {
    // Rounds the magnitude before grouping, so 1234.6 becomes 1235 and then "1,235"; the sign is
    // added back afterwards.
    long long n = std::llround(std::fabs(value));
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose remaining count is a multiple of three: "1234567"
        // gets commas before indices 1 and 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    // The minus appears only when the rounded magnitude is nonzero, so -0.4 prints "0", not "-0".
    return (value < 0 && n != 0 ? "-" : "") + out;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    // "%.*f" takes `decimals` as the precision; snprintf cuts longer output to the 64-byte buffer.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace

const RateSet& eurRates() {
    // A function-local static, built on the first call and valid for the rest of the run. The
    // fields are, in order: base, currencies (base first), fallback rates, then the rates, day and
    // as-of storage keys.
    static const RateSet set{
        "EUR",
        {"EUR", "GBP", "USD", "CHF", "JPY"},
        {{"EUR", 1}, {"GBP", 0.86}, {"USD", 1.137}, {"CHF", 0.941}, {"JPY", 180.6}},
        "corvo_fx_rates_eur",
        "corvo_fx_date_eur",
        "corvo_fx_asof_eur"};
    return set;
}

const RateSet& gbpRates() {
    static const RateSet set{"GBP",
                             {"GBP", "USD", "EUR", "CHF", "JPY", "CAD", "AUD", "CNY"},
                             {{"GBP", 1},
                              {"USD", 1.322},
                              {"EUR", 1.163},
                              {"CHF", 1.094},
                              {"JPY", 210},
                              {"CAD", 1.866},
                              {"AUD", 1.881},
                              {"CNY", 8.874}},
                             "corvo_fx_rates",
                             "corvo_fx_date",
                             "corvo_fx_asof"};
    return set;
}

std::optional<AcceptedRates> acceptRatesReply(const RateSet& set, const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto base = reply.find("base");
    if (base == reply.end() || !base->is_string() || base->get<std::string>() != set.base)
        return std::nullopt;
    auto rates = reply.find("rates");
    if (rates == reply.end() || !rates->is_object()) return std::nullopt;
    AcceptedRates out;
    std::size_t found = 0;
    for (const auto& code : set.currencies) {
        // The base is set to 1 and not counted in `found`, so a reply that carries only the base
        // is rejected below.
        if (code == set.base) {
            out.rates[code] = 1;
            continue;
        }
        auto it = rates->find(code);
        if (it != rates->end() && usableRate(*it)) {
            out.rates[code] = it->get<double>();
            ++found;
        } else {
            // at() throws std::out_of_range if the set's fallback lacks the code; both built-in
            // sets list every one of their currencies.
            out.rates[code] = set.fallback.at(code);
            out.incomplete = true;
        }
    }
    // With a EUR reply holding only GBP, found is 1, so the reply is accepted: USD, CHF and JPY
    // take their fallbacks and incomplete is set. A reply with none of the other currencies gives
    // nullopt.
    if (found == 0) return std::nullopt;
    // The date is kept only when isDay accepts it; otherwise it stays "", and loadRates uses today
    // instead.
    if (auto d = reply.find("date");
        d != reply.end() && d->is_string() && isDay(d->get<std::string>()))
        out.date = d->get<std::string>();
    if (auto s = reply.find("stale"); s != reply.end() && s->is_boolean())
        out.stale = s->get<bool>();
    return out;
}

ShownRates loadRates(const RateSet& set, RateStore& store, const RatesFetcher& fetch,
                     std::string_view today, bool force) {
    auto cache = cachedRates(set, store);
    // A cache hit needs a parseable stored object and a stored day equal to today; force skips it,
    // and the hit is not marked as fallback.
    if (!force && cache && stored(store, set.dayKey) == today)
        return {*cache, stored(store, set.asofKey), "ECB", false};

    std::optional<AcceptedRates> accepted;
    // An empty fetcher, a failed Result or a rejected reply leaves `accepted` empty and falls
    // through to the cache.
    if (fetch) {
        auto reply = fetch(set.base);
        if (reply) accepted = acceptRatesReply(set, *reply);
    }
    if (accepted) {
        std::string date = accepted->date.empty() ? std::string(today) : accepted->date;
        // A stale or incomplete reply is shown marked and not written, so the stored set and day
        // stay as they were, and the next load fetches again.
        bool fallback = accepted->stale || accepted->incomplete;
        if (!fallback && store.set) {
            Json rates = Json::object();
            for (const auto& [code, rate] : accepted->rates) rates[code] = rate;
            // The day key written next is what lets a later load on the same day skip the fetch.
            store.set(set.ratesKey, rates.dump());
            store.set(set.dayKey, today);
            store.set(set.asofKey, date);
        }
        return {std::move(accepted->rates), date, "ECB", fallback};
    }
    // Rates cached on an earlier day are still preferred over the built-in ones, marked as
    // fallback.
    if (cache) return {*cache, stored(store, set.asofKey), "ECB", true};
    return {set.fallback, "", "", true};
}

bool hasRate(const Rates& rates, std::string_view currency) {
    auto it = rates.find(currency);
    return it != rates.end() && it->second > 0;
}

double toCurrency(double amount, std::string_view from, std::string_view to, const Rates& rates) {
    double value = amount;
    // A missing or unusable rate skips its step. With the EUR set, 1200 GBP to EUR is 1200 / 0.86
    // × 1 ≈ 1395.35.
    if (auto r = rateOf(rates, from)) value /= *r;
    if (auto r = rateOf(rates, to)) value *= *r;
    return value;
}

double convertAmount(double amount, std::string_view from, std::string_view to,
                     const Rates& rates) {
    // Unlike toCurrency, a missing rate on either side gives 0 instead of a partial conversion.
    // With the GBP set, 100000 GBP to USD is 100000 / 1 × 1.322 = 132200.
    if (!std::isfinite(amount) || amount < 0) return 0;
    auto a = rateOf(rates, from), b = rateOf(rates, to);
    if (!a || !b) return 0;
    return amount / *a * *b;
}

std::string converterText(double amount, std::string_view currency) {
    static const std::map<std::string_view, std::string_view> signs = {
        {"GBP", "£"}, {"USD", "$"},   {"EUR", "€"},   {"CHF", "CHF "},
        {"JPY", "¥"}, {"CAD", "CA$"}, {"AUD", "AU$"}, {"CNY", "¥ "}};
    auto it = signs.find(currency);
    // An unknown code prints as the code and a blank, so SEK 1000 reads "SEK 1,000".
    std::string sign = it == signs.end() ? std::string(currency) + " " : std::string(it->second);
    return sign + grouped(amount);
}

std::string totalSymbol(std::string_view currency) {
    if (currency == "EUR") return "€";
    if (currency == "GBP") return "£";
    if (currency == "USD") return "$";
    if (currency == "CHF") return "CHF ";
    if (currency == "JPY") return "¥";
    return std::string(currency) + " ";
}

std::string compactTotal(double amount, std::string_view currency) {
    std::string sym = totalSymbol(currency);
    // Zero, NaN and infinity all give the symbol and "0", with no sign.
    if (!std::isfinite(amount) || amount == 0) return sym + "0";
    double a = std::fabs(amount);
    std::string sign = amount < 0 ? "-" : "";
    // 1234567 gives 1.234567, so "€1.23M"; 12345 gives llround(12.345) = 12, so "€12k"; below 1000
    // the whole amount is rounded.
    if (a >= 1'000'000) return sign + sym + fixed(a / 1'000'000, 2) + "M";
    if (a >= 1'000) return sign + sym + std::to_string(std::llround(a / 1'000)) + "k";
    return sign + sym + std::to_string(std::llround(a));
}

std::string ratesLine(std::string_view display, const Rates& rates) {
    std::string sym = totalSymbol(display);
    while (!sym.empty() && sym.back() == ' ') sym.pop_back();
    std::string line = "1 " + sym + " =";
    auto own = rateOf(rates, display);
    bool first = true;
    // The list always comes from the EUR set. Each entry is a cross rate r / own, so the base of
    // `rates` does not matter.
    for (const auto& code : eurRates().currencies) {
        if (code == display) continue;
        auto r = rateOf(rates, code);
        // If `display` has no usable rate, nothing is appended and the line stays "1 € =".
        if (!own || !r) continue;
        double ratio = *r / *own;
        line += first ? " " : " · ";
        line +=
            (code == "JPY" ? std::to_string(std::llround(ratio)) : fixed(ratio, 2)) + " " + code;
        first = false;
    }
    return line;
}

}  // namespace corvanta::data
