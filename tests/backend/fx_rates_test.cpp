// The exchange-rate relay against a reference-rate source served on loopback.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvanta/http_server.h"
#include "corvanta/uuid.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// Wraps `cubes` in a reference-rate envelope under one dated Cube. For example, day "2026-12-14"
// gives <Cube time="2026-12-14">…</Cube>, and an empty `cubes` gives a dated day that has no rates
// at all.
std::string referenceXml(const std::string& day, const std::string& cubes) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<gesmes:Envelope xmlns:gesmes="http://www.gesmes.org/xml/2002-08-01" xmlns="http://www.ecb.int/vocabulary/2002-08-01/eurofxref">
  <gesmes:subject>Reference rates</gesmes:subject>
  <Cube><Cube time=")" +
           day + R"(">)" + cubes + "</Cube></Cube>\n</gesmes:Envelope>\n";
}

// The first good day, which the fixture's `body` serves by default. Every rate is per one EUR, so
// GBP 0.8 means one EUR buys 0.8 GBP.
const std::string kGood = referenceXml(
    "2026-12-14", R"(<Cube currency="USD" rate="1.08"/><Cube currency="JPY" rate="162.5"/>
    <Cube currency="GBP" rate="0.8"/><Cube currency="CHF" rate="0.95"/>)");
// A later good day without JPY. It shows that a partial day still replaces the cached set.
const std::string kLater = referenceXml(
    "2026-12-15", R"(<Cube currency="USD" rate="1.1"/><Cube currency="GBP" rate="0.88"/>
    <Cube currency="CHF" rate="0.96"/>)");  // no JPY

// Run once per engine (GetParam(): PostgreSQL when true).
class FxRates : public ::testing::TestWithParam<bool> {
  protected:
    // Starts the loopback source before the backend so the source URL is already in the
    // environment when the backend starts. Each fetch from the source answers whatever `status`
    // and `body` hold at that moment.
    void SetUp() override {
        source =
            std::make_unique<http::Server>(http::ServerOptions{}, [this](const http::Request&) {
                // The handler runs on the server's threads while the test thread changes the
                // answer through serve, so both sides take the same mutex.
                std::lock_guard lock(mutex);
                // Any status other than 200 answers a plain-text body instead of the document.
                if (status != 200) return http::Response::text(status, "unavailable");
                return http::Response::text(200, body, "text/xml");
            });
        ASSERT_TRUE(source->start().ok());
        ::setenv("CORVANTA_FX_SOURCE_URL", (source->baseUrl() + "/eurofxref-daily.xml").c_str(), 1);
        world.binary = CORVANTA_BACKEND_BIN;
        // GetParam() picks the engine, and a failed start ends the test here.
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
    }
    // Stops the backend before its source, then clears the variable so the next parameter starts
    // from the same environment.
    void TearDown() override {
        world.tearDown();
        source->stop();
        ::unsetenv("CORVANTA_FX_SOURCE_URL");
    }
    // Replaces the source's answer for later fetches. Because the mutex is held, a fetch in flight
    // sees either the old status and body or the new pair, never a mix.
    void serve(int s, std::string b) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
    }
    // Asks the relay for rates in `base` as `as` (staffA unless given), expects 200 and returns
    // the parsed body.
    Json rates(const std::string& base, const std::string& as = "staffA") {
        auto r = world.call("GET", "/functions/v1/fx-rates?base=" + base, as);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    std::unique_ptr<http::Server> source;
    std::mutex mutex;
    int status = 200;
    std::string body = kGood;
    World world;
};

TEST_P(FxRates, RelaysRebasesAndFallsBackToTheLastGoodSet) {
    Json eur = rates("EUR");
    EXPECT_EQ(eur["base"], "EUR");
    EXPECT_EQ(eur["date"], "2026-12-14");
    EXPECT_EQ(eur["stale"], false);
    EXPECT_DOUBLE_EQ(eur["rates"]["EUR"].get<double>(), 1);
    EXPECT_DOUBLE_EQ(eur["rates"]["USD"].get<double>(), 1.08);

    Json gbp = rates("GBP", "clientA");
    EXPECT_DOUBLE_EQ(gbp["rates"]["GBP"].get<double>(), 1);
    // Rebasing divides by the base's EUR rate: EUR becomes 1 / 0.8 = 1.25 and USD becomes 1.08 /
    // 0.8 = 1.35.
    EXPECT_DOUBLE_EQ(gbp["rates"]["EUR"].get<double>(), 1.25);
    EXPECT_DOUBLE_EQ(gbp["rates"]["USD"].get<double>(), 1.35);

    // A broken document, a missing one and a failing server all answer the cached set, stale.
    const std::pair<int, std::string> failures[] = {
        {200, "<gesmes:Envelope><Cube><Cube time="},
        {200, referenceXml("2026-12-15", "")},
        {200, referenceXml("15.12.2026", R"(<Cube currency="USD" rate="1.2"/>)")},
        {503, ""},
    };
    // Each failure replaces the source's answer, yet the reply must still be the 2026-12-14 set,
    // flagged stale. The third case holds a valid USD rate and fails only because its day is not
    // in year-month-day form.
    for (const auto& [s, b] : failures) {
        serve(s, b);
        Json stale = rates("EUR");
        EXPECT_EQ(stale["stale"], true) << b;
        EXPECT_EQ(stale["date"], "2026-12-14") << b;
        EXPECT_DOUBLE_EQ(stale["rates"]["USD"].get<double>(), 1.08) << b;
    }

    // A day without one currency is still a good day; the missing one is simply absent.
    serve(200, kLater);
    // A good fetch after the failures clears the stale flag and moves the date forward.
    Json later = rates("EUR");
    EXPECT_EQ(later["stale"], false);
    EXPECT_EQ(later["date"], "2026-12-15");
    EXPECT_FALSE(later["rates"].contains("JPY"));

    // Without a configured source: the cached set survives a restart, stale.
    ::unsetenv("CORVANTA_FX_SOURCE_URL");
    // The variable is unset before the restart, so the backend has no source. The answer must be
    // the 2026-12-15 set kept from before, which shows the cache survives a restart.
    ASSERT_TRUE(world.restart());
    Json kept = rates("EUR");
    EXPECT_EQ(kept["stale"], true);
    EXPECT_EQ(kept["date"], "2026-12-15");
    EXPECT_DOUBLE_EQ(kept["rates"]["GBP"].get<double>(), 0.88);
}

// A fresh backend whose source fails has no cached set yet, so the relay answers a built-in set
// with a null date, flagged stale.
TEST_P(FxRates, BuiltInSetAndBadBases) {
    serve(503, "");
    Json built = rates("EUR");
    EXPECT_EQ(built["stale"], true);
    EXPECT_TRUE(built["date"].is_null());
    EXPECT_DOUBLE_EQ(built["rates"]["GBP"].get<double>(), 0.86);

    // A file path is a source too.
    auto file = std::filesystem::temp_directory_path() / ("corvanta-fx-" + newUuid() + ".xml");
    // Writes the good document to a uniquely named temporary file, and the restart makes the
    // backend read it as its source.
    std::ofstream(file) << kGood;
    ::setenv("CORVANTA_FX_SOURCE_URL", file.c_str(), 1);
    ASSERT_TRUE(world.restart());
    EXPECT_EQ(rates("CHF")["stale"], false);
    std::filesystem::remove(file);

    // A lower-case base is refused with 400, an unknown code with 422, and an anonymous caller
    // with 401.
    EXPECT_EQ(world.call("GET", "/functions/v1/fx-rates?base=eur", "staffA").status, 400);
    EXPECT_EQ(world.call("GET", "/functions/v1/fx-rates?base=XYZ", "staffA").status, 422);
    EXPECT_EQ(world.call("GET", "/functions/v1/fx-rates?base=EUR", "anon").status, 401);
}

// Runs each test once on SQLite (false) and once on PostgreSQL (true).
INSTANTIATE_TEST_SUITE_P(Engines, FxRates, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
