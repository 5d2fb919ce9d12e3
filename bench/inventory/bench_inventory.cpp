// Sorting and searching instrument lists of 10,000 and 100,000 records.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "inventory/instrument_search.h"
#include "inventory/instrument_sort.h"

namespace {

using corvanta::Json;
using namespace corvanta::web::inventory;

// Builds n records from a fixed seed (42), so every run sees the same data. Fields vary in shape:
// year is an int or a "c. NNNN" string, price appears when rng()%4 is non-zero (about three of
// four), instrumentName appears in about one of three, and bowSpecs appears only for types
// containing "Bow", then in about half of them.
std::vector<Json> makeStock(std::size_t n) {
    static const char* makers[] = {
        "Antonio Stradivari", "Giuseppe Guarneri", "Nicolas Lupot",    "Jean-Baptiste Vuillaume",
        "Émile Français",     "Carlo Bergonzi",    "Ørjan Ødegård",    "Atelier Créé",
        "Giovanni Grancino",  "Eugène Sartory",    "Lorenzo Storioni", "W. E. Hill & Sons"};
    static const char* types[] = {"Violin",    "Viola",     "Cello",    "Double Bass", "Violin Bow",
                                  "Viola Bow", "Cello Bow", "Bass Bow", "Other"};
    static const char* status[] = {"Showroom", "On Approval",      "In Transit",
                                   "Workshop", "In Preparation",   "Sold",
                                   "External", "Returned to Owner"};
    std::mt19937 gen(42);
    // The data depends on the exact order of the rng() calls, so adding or reordering a field
    // changes every later record.
    auto rng = [&gen] { return static_cast<unsigned>(gen()); };
    std::vector<Json> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Json r;
        r["id"] = std::to_string(i);
        r["stockNo"] = "V-" + std::to_string(rng() % 100000);
        r["maker"] = makers[rng() % 12];
        r["type"] = types[rng() % 9];
        r["status"] = status[rng() % 8];
        r["year"] = (rng() % 5 == 0) ? Json("c. " + std::to_string(1650 + rng() % 300))
                                     : Json(1650 + static_cast<int>(rng() % 300));
        if (rng() % 4) r["priceAmountGross"] = static_cast<double>(rng() % 2000000) / 10;
        if (rng() % 3 == 0) r["instrumentName"] = "Ex " + std::string(makers[rng() % 12]);
        r["city"] = (rng() % 2) ? "Cremona" : "Paris";
        char created[32];
        // The year is 2010 to 2024, the day is 1 to 28 so every month is valid, and the seconds
        // are always 00.
        std::snprintf(created, sizeof created, "20%02u-%02u-%02uT%02u:%02u:00Z", 10 + rng() % 15,
                      1 + rng() % 12, 1 + rng() % 28, rng() % 24, rng() % 60);
        r["createdAt"] = created;
        if (r["type"].get<std::string>().find("Bow") != std::string::npos && rng() % 2)
            r["bowSpecs"] = {{"weight_g", 55 + static_cast<int>(rng() % 30)}};
        out.push_back(std::move(r));
    }
    return out;
}

// Both lists are built on the first call whatever n is. Any n other than 10000 returns the
// 100,000-record list.
const std::vector<Json>& stock(std::size_t n) {
    static std::vector<Json> small = makeStock(10000);
    static std::vector<Json> large = makeStock(100000);
    return n == 10000 ? small : large;
}

// Registers every size crossed with every integer key from 0 through SortKey::WeightDesc. range(0)
// is the size and range(1) is the key.
void sortKeyArgs(benchmark::internal::Benchmark* b) {
    for (int size : {10000, 100000})
        for (int key = 0; key <= static_cast<int>(SortKey::WeightDesc); ++key) b->Args({size, key});
}

void BM_Sort(benchmark::State& state) {
    const auto& records = stock(static_cast<std::size_t>(state.range(0)));
    // The index is prepared outside the loop, so only order() is timed; BM_PrepareSortIndex
    // measures the preparation on its own.
    SortIndex index(records);
    auto key = static_cast<SortKey>(state.range(1));
    state.SetLabel(std::string(sortKeyName(key)));
    for (auto _ : state) benchmark::DoNotOptimize(index.order(key));
}
BENCHMARK(BM_Sort)->Apply(sortKeyArgs)->Unit(benchmark::kMillisecond);

void BM_PrepareSortIndex(benchmark::State& state) {
    const auto& records = stock(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(SortIndex(records));
}
BENCHMARK(BM_PrepareSortIndex)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
    const auto& records = stock(static_cast<std::size_t>(state.range(0)));
    // The index is built once, so each iteration times only find() for the fixed query.
    SearchIndex index(records, nullptr, true);
    for (auto _ : state) benchmark::DoNotOptimize(index.find("gu 17"));
}
BENCHMARK(BM_Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PrepareSearchIndex(benchmark::State& state) {
    const auto& records = stock(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(SearchIndex(records, nullptr, true));
}
BENCHMARK(BM_PrepareSearchIndex)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
