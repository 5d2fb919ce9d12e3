// The currency rates service: replies, the loading rules with the device cache, conversion
// and the compact texts.
#include "data/fx_rates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanta::data {
namespace {

using nlohmann::json;

// Keeps the rates cache in memory behind a `RateStore`. The `std::less<>` comparator lets `find`
// take a `string_view` without building a `std::string`.
struct MemoryStore {
    std::map<std::string, std::string, std::less<>> values;
    // Both lambdas capture `this`, so the `MemoryStore` must outlive, and stay put for, every use
    // of the returned store.
    RateStore store() {
        return {[this](std::string_view k) -> std::optional<std::string> {
                    auto it = values.find(k);
                    if (it == values.end()) return std::nullopt;
                    return it->second;
                },
                [this](std::string_view k, std::string_view v) {
                    values[std::string(k)] = std::string(v);
                }};
    }
};

// A well-formed GBP reply in which every currency has a positive rate.
json gbpReply() {
    return {{"base", "GBP"},
            {"date", "2026-12-14"},
            {"stale", false},
            {"rates",
             {{"GBP", 1},
              {"USD", 1.3},
              {"EUR", 1.2},
              {"CHF", 1.1},
              {"JPY", 200},
              {"CAD", 1.8},
              {"AUD", 1.9},
              {"CNY", 9.0}}}};
}

TEST(FxRates, Replies) {
    // A complete reply is accepted as not incomplete, and its date is kept.
    auto ok = acceptRatesReply(gbpRates(), gbpReply());
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->incomplete);
    EXPECT_EQ(ok->date, "2026-12-14");

    // Lacking only CNY: the built-in CNY rate, marked incomplete.
    json noCny = gbpReply();
    noCny["rates"].erase("CNY");
    noCny["rates"]["USD"] = -1;  // not positive: missing too
    // Missing CNY and the non-positive USD are both filled from the built-in GBP rates, 8.874 and
    // 1.322, and the result is marked incomplete.
    auto partial = acceptRatesReply(gbpRates(), noCny);
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->incomplete);
    EXPECT_DOUBLE_EQ(partial->rates.at("CNY"), 8.874);
    EXPECT_DOUBLE_EQ(partial->rates.at("USD"), 1.322);

    // Each of these is rejected: another base, rates given as an array, no rates at all, only the
    // base usable because USD is text, and a top-level array.
    json cases[] = {
        {{"base", "EUR"}, {"rates", gbpReply()["rates"]}},  // another base
        {{"base", "GBP"}, {"rates", json::array()}},
        {{"base", "GBP"}},
        {{"base", "GBP"}, {"rates", {{"GBP", 1}, {"USD", "1.3"}}}},  // nothing but the base
        json::array(),
    };
    for (const auto& c : cases) EXPECT_FALSE(acceptRatesReply(gbpRates(), c)) << c.dump();

    json badDate = gbpReply();
    badDate["date"] = "2026-02-30";
    badDate["rates"]["GBP"] = 7;  // the base is always 1
    // The impossible date 2026-02-30 becomes "", and the base rate is set back to 1 whatever the
    // reply said.
    auto undated = acceptRatesReply(gbpRates(), badDate);
    ASSERT_TRUE(undated);
    EXPECT_EQ(undated->date, "");
    EXPECT_DOUBLE_EQ(undated->rates.at("GBP"), 1);
}

TEST(FxRates, LoadingRules) {
    MemoryStore mem;
    auto store = mem.store();
    int calls = 0;
    json reply = gbpReply();
    bool fail = false;
    // Counts calls, fails while `fail` is set, and checks that only the GBP set is ever fetched.
    RatesFetcher fetch = [&](std::string_view base) -> Result<Json> {
        ++calls;
        EXPECT_EQ(base, "GBP");
        if (fail) return Error{"network", "down", 0};
        return reply;
    };

    // Nothing cached, the function fails: built-in rates, no date, marked.
    fail = true;
    // The last argument forces a fetch; here it is false, so a fetch happens only because nothing
    // is cached yet.
    auto shown = loadRates(gbpRates(), store, fetch, "2026-12-15", false);
    EXPECT_TRUE(shown.fallback);
    EXPECT_EQ(shown.date, "");
    EXPECT_DOUBLE_EQ(shown.rates.at("USD"), 1.322);

    // A good reply is shown and cached with today's day.
    fail = false;
    shown = loadRates(gbpRates(), store, fetch, "2026-12-15", false);
    EXPECT_FALSE(shown.fallback);
    EXPECT_EQ(shown.source, "ECB");
    EXPECT_EQ(shown.date, "2026-12-14");
    // `corvo_fx_date` records the day of the fetch, 12-15, while `corvo_fx_asof` keeps the reply's
    // own date, 12-14.
    EXPECT_EQ(mem.values["corvo_fx_date"], "2026-12-15");
    EXPECT_EQ(mem.values["corvo_fx_asof"], "2026-12-14");

    // Fetched today: the cache answers without asking, unless forced.
    calls = 0;
    // Same day as the cached fetch, so the cache answers with USD 1.3 and `fetch` is not called.
    shown = loadRates(gbpRates(), store, fetch, "2026-12-15", false);
    EXPECT_EQ(calls, 0);
    EXPECT_DOUBLE_EQ(shown.rates.at("USD"), 1.3);
    loadRates(gbpRates(), store, fetch, "2026-12-15", true);
    EXPECT_EQ(calls, 1);

    // A stale reply is shown, marked, and not cached.
    reply["stale"] = true;
    reply["rates"]["USD"] = 1.5;
    // A new day triggers a fetch, and the stale reply's USD 1.5 is shown. The cache date stays
    // 12-15 because stale replies are not stored.
    shown = loadRates(gbpRates(), store, fetch, "2026-12-16", false);
    EXPECT_TRUE(shown.fallback);
    EXPECT_DOUBLE_EQ(shown.rates.at("USD"), 1.5);
    EXPECT_EQ(mem.values["corvo_fx_date"], "2026-12-15");

    // A failure the next day: yesterday's cache, marked, with its date.
    fail = true;
    // On failure, the cache from 12-15 answers with USD 1.3, not the uncached 1.5, together with
    // its as-of date 12-14.
    shown = loadRates(gbpRates(), store, fetch, "2026-12-16", false);
    EXPECT_TRUE(shown.fallback);
    EXPECT_DOUBLE_EQ(shown.rates.at("USD"), 1.3);
    EXPECT_EQ(shown.date, "2026-12-14");

    // The two sets keep their own keys; a cache lacking a currency gets the built-in rate.
    mem.values["corvo_fx_rates_eur"] = R"({"GBP":0.9})";
    mem.values["corvo_fx_date_eur"] = "2026-12-16";
    shown = loadRates(eurRates(), store, fetch, "2026-12-16", false);
    EXPECT_DOUBLE_EQ(shown.rates.at("GBP"), 0.9);
    EXPECT_DOUBLE_EQ(shown.rates.at("JPY"), 180.6);
}

TEST(FxRates, ConversionAndTexts) {
    const Rates& eur = eurRates().fallback;
    // In the EUR fallback table GBP is 0.86, so 86 GBP / 0.86 = 100 EUR, and 100 EUR × 180.6 =
    // 18060 JPY.
    EXPECT_DOUBLE_EQ(toCurrency(86, "GBP", "EUR", eur), 100);
    EXPECT_DOUBLE_EQ(toCurrency(100, "EUR", "JPY", eur), 18060);
    EXPECT_DOUBLE_EQ(toCurrency(100, "SEK", "EUR", eur), 100) << "unknown rate: unchanged";
    // With an unknown target currency, 86 GBP becomes 100 in the base EUR and stays there.
    EXPECT_DOUBLE_EQ(toCurrency(86, "GBP", "SEK", eur), 100);

    const Rates& gbp = gbpRates().fallback;
    EXPECT_EQ(converterText(convertAmount(kConverterDefaultAmount, "GBP", "EUR", gbp), "EUR"),
              "€116,300");
    // 100000 GBP × 8.874 = 887,400 CNY, written with "¥ " and a space. The CHF text rounds 1234.5
    // to 1,235.
    EXPECT_EQ(converterText(convertAmount(100000, "GBP", "CNY", gbp), "CNY"), "¥ 887,400");
    EXPECT_EQ(converterText(1234.5, "CHF"), "CHF 1,235");
    // A negative or NaN amount converts to 0.
    EXPECT_EQ(convertAmount(-1, "GBP", "EUR", gbp), 0);
    EXPECT_EQ(convertAmount(std::nan(""), "GBP", "EUR", gbp), 0);

    struct Case {
        double amount;
        const char* currency;
        const char* text;
    } totals[] = {{0, "EUR", "€0"},          {950.4, "GBP", "£950"},     {1499, "USD", "$1k"},
                  {12500, "CHF", "CHF 13k"}, {1234567, "EUR", "€1.23M"}, {999999, "JPY", "¥1000k"},
                  {5, "SEK", "SEK 5"}};
    for (const auto& c : totals) EXPECT_EQ(compactTotal(c.amount, c.currency), c.text);

    // Each line gives the other currencies per one unit of the first. The CHF line comes from the
    // EUR table: 1/0.94 ≈ 1.06 EUR, 0.86/0.94 ≈ 0.91 GBP, 1.14/0.94 ≈ 1.21 USD and 180.6/0.94 ≈
    // 192 JPY, using the rounded figures shown.
    EXPECT_EQ(ratesLine("EUR", eur), "1 € = 0.86 GBP · 1.14 USD · 0.94 CHF · 181 JPY");
    EXPECT_EQ(ratesLine("CHF", eur), "1 CHF = 1.06 EUR · 0.91 GBP · 1.21 USD · 192 JPY");
}

}  // namespace
}  // namespace corvanta::data
