// The stock page of 10,000 sealed instruments in a real backend (started here on loopback),
// read through the vault as a session with the vault open reads it:
//   SealExisting10k           setting up: the 10,000 plain rows sealed by "Encrypt existing
//                             data" (one run; rows, batches of 50–200)
//   SealedStockColdFirstPage  nothing cached: every instrument read with its sealed columns,
//                             opened, the sort/search keys built, filtered, ordered, rendered
//   SealedStockWarmFilter     the opened stock cached: a filter change filtered, ordered and
//                             rendered (the same work as for plain stock)
// Targets: under 1 s cold, under 50 ms warm. Needs corvanta-backend (CORVANTA_BENCH_BACKEND).
// The cold page's CPU column is this process's (every thread); `backend_cpu_ms` is what the
// backend spent per page: on a shared machine the wall time also measures the neighbours, the
// CPU times tell what an idle one with two cores would need.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "corvanta/base64.h"
#include "data/backend_client.h"
#include "inventory/stock_cache.h"
#include "inventory/stock_filters.h"
#include "inventory/stock_page.h"
#include "stock_render.h"
#include "vault/client.h"
#include "vault/record_plan.h"
#include "vault/sealed_rows.h"
#include "workspace_backend.h"

namespace {

using namespace corvanta;
namespace inv = corvanta::web::inventory;
namespace vault = corvanta::web::vault;

constexpr int kInstruments = 10000;

struct Sealed {
    test::WorkspaceBackend backend{CORVANTA_BENCH_BACKEND};
    std::shared_ptr<data::BackendClient> rest;
    std::unique_ptr<vault::VaultClient> client;
    std::shared_ptr<vault::RecordSealer> sealer;
    double sealSeconds = 0;
};

void setUp(Sealed& s) {
    if (!s.backend.start()) throw std::runtime_error("backend did not start");
    s.rest = data::BackendClient::create({.baseUrl = s.backend.url,
                                          .apikey = s.backend.apikey,
                                          .token = [t = s.backend.token] { return t; }});
    const char* makers[] = {"Stradivari", "Guarneri", "Amati",    "Vuillaume", "Sartory",
                            "Peccatte",   "Hill",     "Gagliano", "Testore",   "Bergonzi"};
    const char* types[] = {"Violin", "Viola", "Cello", "Double Bass", "Violin Bow"};
    const char* statuses[] = {"Showroom", "On Approval", "Workshop", "Sold"};
    Json rows = Json::array();
    for (int i = 0; i < kInstruments; ++i)
        rows.push_back({{"tenant_id", s.backend.tenantId},
                        {"stock_no", "B-" + std::to_string(100000 + i)},
                        {"type", types[i % 5]},
                        {"maker", makers[i % 10]},
                        {"year", std::to_string(1650 + i % 300)},
                        {"status", statuses[i % 4]},
                        {"price_amount", 1000 + (i * 37) % 250000},
                        {"price_currency", "EUR"},
                        {"description", "A fine instrument in good condition."}});
    if (auto r = s.rest->insertBatched("instruments", rows, {.returnRows = false}, 1000); !r)
        throw std::runtime_error("seed: " + r.error().message);
    std::string token = s.backend.token;
    auto dot = token.find('.');
    auto payload = base64UrlDecode(token.substr(dot + 1, token.find('.', dot + 1) - dot - 1));
    std::string adminId = Json::parse(payload.value_or("{}")).value("sub", "");
    s.client = std::make_unique<vault::VaultClient>(s.rest, s.backend.tenantId, adminId,
                                                    std::make_shared<vault::TrustBook>(),
                                                    vault::VaultClient::Options{200000});
    if (auto made = s.client->setup("bench passphrase"); !made)
        throw std::runtime_error("vault: " + made.error().code);
    auto started = std::chrono::steady_clock::now();
    vault::SealedRows move(s.rest, *s.client, s.backend.tenantId);
    auto done = move.encryptExisting();
    if (!done || !done->clean()) throw std::runtime_error("the move did not finish");
    s.sealSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto state = s.client->state();
    s.sealer = std::make_shared<vault::RecordSealer>(
        s.client->ring(),
        std::set<std::string>(state.encryptedTables.begin(), state.encryptedTables.end()));
}

Sealed& sealed() {
    static Sealed s;
    static const bool ready = (setUp(s), true);
    (void)ready;
    return s;
}

Result<std::shared_ptr<const inv::StockSnapshot>> snapshot() {
    auto& s = sealed();
    auto load = [&]() {
        return inv::readStockRows(*s.rest, s.backend.tenantId, 100000, s.sealer.get());
    };
    auto label = [](std::string_view k) { return std::string(k); };
    return inv::StockCache::shared().get(s.backend.tenantId, "en", load, label,
                                         inv::stockView(s.sealer.get()));
}

// CPU time (user and system, ms) of this process's corvanta-backend children (Linux).
double backendCpuMs() {
    double ms = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(corvanta-backen") == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long long ppid = 0, utime = 0, stime = 0;
        for (int i = 0; fields >> field; ++i) {
            if (i == 1) ppid = std::stoll(field);
            if (i == 11) utime = std::stoll(field);
            if (i == 12) stime = std::stoll(field);
        }
        if (ppid == ::getpid()) ms += (utime + stime) * 1000.0 / ::sysconf(_SC_CLK_TCK);
    }
    return ms;
}

std::string render(const inv::StockSnapshot& snap, const inv::StockFilters& f) {
    return bench::renderStockResults(snap, f);
}

void SealExisting10k(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sealed());
    state.counters["seal_seconds"] = sealed().sealSeconds;
}
BENCHMARK(SealExisting10k)->Unit(benchmark::kMillisecond)->Iterations(1);

void SealedStockColdFirstPage(benchmark::State& state) {
    sealed();
    std::size_t rows = 0;
    std::string firstStockNo;
    double backendBefore = backendCpuMs();
    for (auto _ : state) {
        // After a start there is no earlier snapshot to drop: dropping one is not timed.
        state.PauseTiming();
        inv::StockCache::shared().clear();
        state.ResumeTiming();
        auto snap = snapshot();
        if (!snap) {
            state.SkipWithError(snap.error().message.c_str());
            return;
        }
        rows = (*snap)->size();
        firstStockNo = (*snap)->record(0).value("stockNo", "");
        benchmark::DoNotOptimize(render(**snap, inv::StockFilters{}));
    }
    if (!firstStockNo.starts_with("B-")) state.SkipWithError("the stock did not open");
    state.counters["instruments"] = static_cast<double>(rows);
    state.counters["backend_cpu_ms"] =
        (backendCpuMs() - backendBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(SealedStockColdFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->MeasureProcessCPUTime();

void SealedStockWarmFilter(benchmark::State& state) {
    auto snap = snapshot();
    if (!snap) {
        state.SkipWithError(snap.error().message.c_str());
        return;
    }
    const auto changes = bench::stockFilterChanges();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(render(**snap, changes[i++ % changes.size()]));
}
BENCHMARK(SealedStockWarmFilter)->Unit(benchmark::kMillisecond);

}  // namespace
