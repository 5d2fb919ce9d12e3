// The server function `fx-rates`: published euro reference rates, re-based to the currency the
// caller asks for.
//
// The source (CORVANTA_FX_SOURCE_URL: an http(s) address or a file path) is the daily euro
// reference-rate XML central banks publish (`Cube time="YYYY-MM-DD"` holding
// `Cube currency="USD" rate="1.0812"` elements). Every good read is kept in the database; when
// the source fails, or none is configured, the last good set (else a built-in one) is answered
// with `stale: true`:
//   GET /functions/v1/fx-rates?base=GBP → {"base":"GBP","rates":{"GBP":1,"EUR":1.16,…},
//                                          "date":"2026-12-14","stale":false}
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "accounts_store.h"
#include "corvanta/backend/procedures.h"
#include "corvanta/http_client.h"
#include "corvanta/log.h"
#include "corvanta/time.h"

namespace corvanta::backend {
namespace {

// Rates in euro (1 EUR = rate × currency) and the day they were published.
struct RateSet {
    // Keyed by three-letter code; a set built by parseReferenceRates or builtIn holds "EUR" at 1,
    // while a set read back from the cache holds whatever numbers were stored.
    std::map<std::string, double> rates;
    // The publication day as YYYY-MM-DD; empty for the built-in set, which fxRates answers as a
    // JSON null date.
    std::string date;
};

// Used until a source has been read once: the interface's own fallbacks, in euro.
RateSet builtIn() {
    // The empty date marks the set as never published, so the reply carries "date": null with it.
    return {{{"EUR", 1.0},
             {"GBP", 0.86},
             {"USD", 1.137},
             {"CHF", 0.941},
             {"JPY", 180.6},
             {"CAD", 1.6045},
             {"AUD", 1.6174},
             {"CNY", 7.6303}},
            ""};
}

// Only exactly three ASCII capitals pass, so "gbp" or "GBPX" is refused by fxRates with 400 and
// skipped by the parser.
bool isCurrencyCode(std::string_view c) {
    return c.size() == 3 &&
           std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

// The newest day's rates of a reference-rate document; nullopt when there is none to use.
std::optional<RateSet> parseReferenceRates(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
    std::optional<RateSet> best;
    // Matches Cube elements in any namespace that carry a time attribute, i.e. the day elements;
    // their document order does not matter because each is compared with the best day kept so far.
    for (const auto& hit : doc.select_nodes("//*[local-name()='Cube'][@time]")) {
        pugi::xml_node day = hit.node();
        RateSet set;
        set.date = day.attribute("time").value();
        // Dates that fail isDay are dropped; YYYY-MM-DD strings compare in day order, so a day no
        // later than the one kept is skipped.
        if (!isDay(set.date) || (best && set.date <= best->date)) continue;
        set.rates["EUR"] = 1.0;
        // Children without a three-letter code or a finite positive rate are ignored, including a
        // missing rate attribute, which reads as 0.
        for (pugi::xml_node cube : day.children()) {
            std::string code = cube.attribute("currency").value();
            double rate = cube.attribute("rate").as_double(0);
            if (!isCurrencyCode(code) || !std::isfinite(rate) || rate <= 0) continue;
            set.rates[code] = rate;
        }
        // A day with no usable currency besides the EUR entry never replaces the kept one.
        if (set.rates.size() > 1) best = std::move(set);
    }
    return best;
}

Result<std::string> readSource(const std::string& source) {
    if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
        http::Client client;
        http::ClientRequest req;
        req.url = source;
        req.timeout = std::chrono::seconds(6);
        req.connectTimeout = std::chrono::seconds(4);
        auto r = client.send(req);
        if (!r) return r.error();
        // Any status but 200, including other 2xx codes, counts as a failed read.
        if (r->status != 200)
            return Error("network", "reference rates answered HTTP " + std::to_string(r->status));
        return std::move(r->body);
    }
    std::string path = source.rfind("file://", 0) == 0 ? source.substr(7) : source;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("network", "reference rates file cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixed key of the single cache row that remember replaces and cached reads.
constexpr const char* kCacheId = "00000000-0000-4000-8000-00000000f0e1";

Result<std::optional<RateSet>> cached(Connection& c, Dialect d) {
    auto r =
        c.query("SELECT rates, rate_date FROM fx_rates_cache WHERE id = " + param(d, 1, "uuid"),
                {SqlValue::text(kCacheId)});
    if (!r) return r.error();
    // No row, or a row whose rates are null, is not an error: the caller then falls back to the
    // built-in set.
    if (r->rows.empty() || !r->rows[0][0]) return std::optional<RateSet>();
    auto parsed = Json::parse(*r->rows[0][0], nullptr, false);
    if (!parsed.is_object()) return std::optional<RateSet>();
    RateSet set;
    // A null date becomes empty; keeping only the first ten characters lets a date returned with a
    // time part still read as YYYY-MM-DD.
    set.date = r->rows[0][1].value_or("").substr(0, 10);
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        if (it.value().is_number()) set.rates[it.key()] = it.value().get<double>();
    return std::optional<RateSet>(std::move(set));
}

Status remember(Connection& c, Dialect d, const RateSet& set) {
    Json rates = Json::object();
    for (const auto& [code, rate] : set.rates) rates[code] = rate;
    // Delete and insert run in one writing transaction, so the table keeps at most one row under
    // kCacheId and a failed insert leaves the old set in place.
    return inTransaction(c, true, [&]() -> Status {
        auto del = c.query("DELETE FROM fx_rates_cache WHERE id = " + param(d, 1, "uuid"),
                           {SqlValue::text(kCacheId)});
        if (!del) return del.error();
        auto ins =
            c.query("INSERT INTO fx_rates_cache (id, rates, rate_date, fetched_at) VALUES (" +
                        param(d, 1, "uuid") + ", " + param(d, 2, "jsonb") + ", " +
                        param(d, 3, "date") + ", " + param(d, 4, "timestamptz") + ")",
                    {SqlValue::text(kCacheId), SqlValue::text(rates.dump()),
                     SqlValue::text(set.date), SqlValue::text(formatIso8601(nowUtc()))});
        if (!ins) return ins.error();
        return {};
    });
}

double rounded(double v) {
    // Worked example: 1.137 / 0.86 = 1.3220930…; log10 is 0.12 and its ceiling 1, so the scale is
    // 10^5 and the result 1.32209.
    double scale = std::pow(10.0, 6 - static_cast<int>(std::ceil(std::log10(std::fabs(v)))));
    return std::round(v * scale) / scale;  // six significant digits
}

http::Response reply(int status, const Json& body) {
    return http::Response::json(status, body.dump());
}

http::Response fxRates(FunctionContext& ctx, const http::Request& req) {
    // A missing base means EUR; the code check is case-sensitive.
    std::string base = req.queryParam("base").value_or("EUR");
    if (!isCurrencyCode(base))
        return reply(400, {{"error", "bad-request"}, {"message", "base must be a currency code"}});

    Dialect d = ctx.database.dialect();
    // The connection is leased before the source is read because both the cache write and the
    // fallback read need it; no lease answers 500 without trying the source.
    auto lease = ctx.database.acquire();
    if (!lease) {
        logFailure("fx-rates", lease.error());
        return reply(500, {{"error", "internal"}, {"message", "Internal error"}});
    }
    Connection& c = lease->get();

    std::optional<RateSet> set;
    // Only a set freshly read and parsed from the source clears this flag; cached and built-in
    // sets are answered as stale.
    bool stale = true;
    const char* source = std::getenv("CORVANTA_FX_SOURCE_URL");
    if (source && *source) {
        auto text = readSource(source);
        if (text) set = parseReferenceRates(*text);
        if (set) {
            stale = false;
            // A failure to store the fresh set is only logged; the caller still gets the fresh
            // rates.
            if (auto s = remember(c, d, *set); !s) logFailure("fx-rates cache", s.error());
        } else {
            // A source that was read but held no usable day is logged as invalid; a failed read is
            // logged with its own error.
            logFailure("fx-rates source",
                       text ? Error("invalid", "no usable reference rates") : text.error());
        }
    }
    if (!set) {
        auto kept = cached(c, d);
        if (!kept) logFailure("fx-rates cache", kept.error());
        // A failed cache read is treated like an empty cache, so the reply uses the built-in rates
        // rather than failing.
        set = kept && *kept ? std::move(**kept) : builtIn();
    }
    auto baseRate = set->rates.find(base);
    // A fresh or cached set may lack the requested code; the built-in set covers only its eight
    // codes.
    if (baseRate == set->rates.end())
        return reply(422, {{"error", "unknown_base"}, {"message", "no rate for " + base}});
    Json rates = Json::object();
    for (const auto& [code, rate] : set->rates)
        rates[code] = code == base ? 1.0 : rounded(rate / baseRate->second);
    return reply(200, {{"base", base},
                       {"rates", rates},
                       {"date", set->date.empty() ? Json(nullptr) : Json(set->date)},
                       {"stale", stale}});
}

}  // namespace

// Access is Nobody for every operation, so the cache is reached only through the queries above.
void registerFxTables(Registry& r) {
    using T = ColumnType;
    // clang-format off
    // The last good set of published reference rates (one row), kept for when the source fails.
    r.add(TableBuilder("fx_rates_cache")
              .uuidKey()
              .col("rates", T::Json).notNull()
              .col("rate_date", T::Date)
              .col("fetched_at", T::Timestamp).notNull()
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

void registerFxFunctions(FunctionRegistry& r) {
    // Members with an API key only; per address, 60 calls at once, then two a second.
    r.add({.name = "fx-rates",
           .who = Who::Member,
           .needsApiKey = true,
           .maxBodyBytes = 1024,
           .rateLimitPerAddress = RateLimit{60, 2},
           .run = fxRates});
}

}  // namespace corvanta::backend
