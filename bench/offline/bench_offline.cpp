// The offline store on this machine's disk: writing a 10,000-instrument snapshot, reading the
// stock list (whole table, sorted) from the copy, the stock page offline (the same read through
// the entity client with waiting changes, its snapshot and first page), one outbox operation
// including its fsync (p99 reported as a counter), and flushing 1,000 queued updates to the backend
// on loopback (duplicates counted: must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "corvanta/uuid.h"
#include "data/entities.h"
#include "data/offline.h"
#include "stock_render.h"
#include "workspace_backend.h"

namespace {

using namespace corvanta;
using namespace corvanta::data;
namespace fs = std::filesystem;

// The rows are deterministic. The id's last group is 100000000000 + i (i=5 gives
// "…-100000000005"), so ids stay distinct across every i used here. salt changes only
// price_amount, which is enough to make two snapshots differ.
Json instrument(int i, int salt) {
    static const char* makers[] = {"Vuillaume", "Gand", "Sacconi", "Pressenda", "Fagnola"};
    static const char* statuses[] = {"Showroom", "Workshop", "Sold", "On Approval"};
    return {{"id", "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i)},
            {"tenant_id", "t"},
            {"stock_no", "V-" + std::to_string(i)},
            {"type", "Violin"},
            {"maker", makers[i % 5]},
            {"city", "Paris"},
            {"year", std::to_string(1800 + i % 200)},
            {"status", statuses[i % 4]},
            {"price_amount", 1000 + i * 7 + salt},
            {"price_currency", "EUR"},
            {"description", "Two-piece back of handsome medium flame, varnish golden brown."},
            {"measurements", "Back length: 356mm, Upper bout: 167mm"},
            {"photos", Json::array({"instruments/t/" + std::to_string(i) + "/a.jpg"})},
            {"created_at", "2025-01-01T00:00:00.000Z"},
            {"updated_at", "2025-01-02T00:00:00.000Z"},
            {"deleted_at", nullptr},
            {"is_demo", false}};
}

struct Store {
    // The folder is named by process id, and the constructor clears it first so leftovers from an
    // earlier run with the same id cannot skew the results.
    fs::path dir =
        fs::temp_directory_path() / ("corvanta-bench-offline-" + std::to_string(getpid()));
    std::shared_ptr<OfflineDb> db;
    std::shared_ptr<OfflineCopyStore> copy;
    Store() {
        fs::remove_all(dir);
        db = *OfflineDb::open(OfflineDb::pathFor(dir.string(), "shop", "u"), Durability::Normal);
        // The copy store shares the db handle, and its monitor is created with nullptr;
        // StockFromCopy later forces that monitor offline.
        copy = std::make_shared<OfflineCopyStore>(db, std::make_shared<ConnectionMonitor>(nullptr));
    }
    ~Store() { fs::remove_all(dir); }
};

// Writes and reads use this same query, so the read finds the snapshot the write stored.
CopyQuery stockQuery() {
    return {.table = "instruments",
            .order = {"created_at", true},
            .limit = 20000,
            .softDeleted = true,
            .snapshot = true};
}

void SnapshotWrite10k(benchmark::State& state) {
    Store s;
    int salt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Json rows = Json::array();
        ++salt;  // a different snapshot each time: the identical check does not skip it
        for (int i = 0; i < 10000; ++i) rows.push_back(instrument(i, salt));
        state.ResumeTiming();
        if (!s.copy->write(stockQuery(), rows, 0)) state.SkipWithError("write failed");
    }
}
BENCHMARK(SnapshotWrite10k)->Unit(benchmark::kMillisecond)->Iterations(5);

void StockFromCopy(benchmark::State& state) {
    Store s;
    Json rows = Json::array();
    for (int i = 0; i < 10000; ++i) rows.push_back(instrument(i, 0));
    (void)s.copy->write(stockQuery(), rows, 0);
    // With the monitor offline, the read is served from the stored copy. The loader passed to read
    // returns an empty list.
    s.copy->monitor().setOffline(true);
    for (auto _ : state) {
        auto shown = s.copy->read(stockQuery(), [] { return Result<Json>(Json::array()); });
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(StockFromCopy)->Unit(benchmark::kMillisecond)->Iterations(10);

// The stock page offline: the instruments read from the copy through the entity client (the
// outbox's 25 waiting changes over them, rows mapped to fields), the page's snapshot with its
// filter rows and sort keys, and the first page of results rendered.
void StockPageFromCopy(benchmark::State& state) {
    // A separate folder from Store's, because openOffline manages its own database in it.
    fs::path dir =
        fs::temp_directory_path() / ("corvanta-bench-offline-page-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto unreachable = BackendClient::create({.baseUrl = "http://127.0.0.1:9"});
    auto parts = openOffline({.dir = dir.string(),
                              .workspace = "shop",
                              .userId = "u",
                              .tenantId = "t",
                              .backend = unreachable,
                              .write = true});
    Json rows = Json::array();
    for (int i = 0; i < 10000; ++i) rows.push_back(instrument(i, 0));
    (void)parts.copy->write(stockQuery(), rows, 0);
    parts.monitor->setOffline(true);
    const EntityInfo& e = *findEntityByTable("instruments");
    // Queues 20 updates (rows 0, 400, …, 7600, price 99) and 5 creates whose indexes 20000–20004
    // cannot clash with the stored ids, giving the 25 waiting changes.
    for (int i = 0; i < 20; ++i)
        (void)parts.outbox->queueUpdate(e, rows[i * 400]["id"].get<std::string>(),
                                        Json{{"price_amount", 99}}, &rows[i * 400], false);
    for (int i = 0; i < 5; ++i) (void)parts.outbox->queueCreate(e, instrument(20000 + i, 0), false);
    auto client =
        EntityClient::forEntity(unreachable, "Instrument", {.tenantId = "t"}, parts.hooks());
    // Labels are passed through unchanged so that no translation cost enters the timing.
    auto label = [](std::string_view k) { return std::string(k); };
    std::size_t shown = 0, bytes = 0;
    for (auto _ : state) {
        auto listed = everyRow(*client, "-created_at", 100000);
        if (!listed) {
            state.SkipWithError(listed.error().message.c_str());
            break;
        }
        web::inventory::StockSnapshot snap(std::move(*listed), label, "en", 0);
        shown = snap.size();
        bytes = bench::renderStockResults(snap, web::inventory::StockFilters{}).size();
    }
    // The counters report the last iteration's row count and rendered HTML size, so they show
    // whether the pending creates appeared in the list.
    state.counters["instruments"] = static_cast<double>(shown);
    state.counters["html_bytes"] = static_cast<double>(bytes);
    // The offline parts are released before the folder is deleted, so no handle stays open on the
    // removed files.
    parts = {};
    fs::remove_all(dir);
}
BENCHMARK(StockPageFromCopy)->Unit(benchmark::kMillisecond)->Iterations(10);

void OutboxOperation(benchmark::State& state) {
    Store s;
    // A second handle on the same file uses Full durability, so each queued change includes its
    // fsync.
    auto db = *OfflineDb::open(s.db->path(), Durability::Full);
    OutboxStore outbox({.db = db, .userId = "u", .tenantId = "t"});
    const EntityInfo& e = *findEntityByTable("instruments");
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // A new change of another instrument each time: one committed insert, fsynced.
        auto r = outbox.queueUpdate(e, "id-" + std::to_string(i++), Json{{"price_amount", i}},
                                    nullptr, false);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!r) state.SkipWithError("queue failed");
    }
    std::sort(ms.begin(), ms.end());
    // For 1000 samples this picks index min(999, 990) = 990 of the sorted times; the fixed 1000
    // iterations keep ms non-empty.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(OutboxOperation)->Unit(benchmark::kMillisecond)->Iterations(1000);

// Creates 1000 instruments at priceAmount 100 on a local backend, then times one run() flushing
// 1000 queued price updates through the outbox.
void Flush1000Updates(benchmark::State& state) {
    test::WorkspaceBackend server(CORVANTA_BACKEND_BIN);
    if (!server.start()) {
        state.SkipWithError("no backend");
        return;
    }
    auto instruments = server.client("Instrument");
    auto me = server.client("ZeltoUser").list();
    // The outbox sends changes as this user, taken from the first ZeltoUser row.
    const std::string userId = (*me)[0].value("authUserId", "");
    std::vector<Json> rows;
    for (int i = 0; i < 1000; ++i) {
        auto made = instruments.create(
            {{"stockNo", "B-" + std::to_string(i)}, {"maker", "Gand"}, {"priceAmount", 100}});
        // Each row keeps the stored column form, so price_amount is read in that form when the
        // update is queued.
        rows.push_back(fieldsToRow(*made));
    }
    Store s;
    auto db = *OfflineDb::open(s.db->path(), Durability::Full);
    BackendOptions o;
    o.baseUrl = server.url;
    o.apikey = server.apikey;
    std::string token = server.token;
    o.token = [token] { return token; };
    // A lock file beside the database is passed to the outbox as its lock path.
    OutboxStore outbox({.db = db,
                        .backend = outboxSender(o),
                        .userId = userId,
                        .tenantId = server.tenantId,
                        .lockPath = s.db->path() + ".lock"});
    const EntityInfo& e = *findEntityByTable("instruments");
    int sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& r : rows) {
            (void)outbox.queueUpdate(e, r["id"].get<std::string>(),
                                     Json{{"price_amount", r["price_amount"].get<int>() + 1}}, &r,
                                     false);
        }
        state.ResumeTiming();
        // sent accumulates over the iterations; with Iterations(1) it is the count of the single
        // flush.
        sent += outbox.run().sent;
    }
    auto after = instruments.list();
    int copies = 0, raised = 0;
    for (const auto& r : *after) {
        // Only rows made here ("B-" stock numbers) are counted. duplicates is the surplus over
        // 1000, and arrived counts rows whose price rose from 100 to exactly 101.
        if (r.value("stockNo", "").rfind("B-", 0) != 0) continue;
        ++copies;
        raised += r.value("priceAmount", 0) == 101 ? 1 : 0;
    }
    state.counters["sent"] = sent;
    state.counters["duplicates"] = copies - 1000;
    state.counters["arrived"] = raised;
}
BENCHMARK(Flush1000Updates)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
