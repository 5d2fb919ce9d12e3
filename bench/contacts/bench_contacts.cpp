// The address book of 10,000 contacts in process: label facets, the search with and without
// texts built once, the tab counts, and the list order.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "contacts/contact_rules.h"

namespace {

using corvanta::Json;
using namespace corvanta::web::contacts;

std::vector<Json> makeContacts(std::size_t n) {
    static const char* first[] = {"Anna", "Émile", "Jörg",  "Clara",
                                  "Luca", "Sofia", "Ørjan", "Marta"};
    static const char* last[] = {"Berg", "Dupré", "Hahn", "Rossi", "Nowak", "Søndergaard", "Weiss"};
    static const char* towns[] = {"Zürich", "Cremona", "Paris", "Kraków", "København", "London"};
    static const char* labels[] = {"Cello", "Teacher", "Collector", "Orchestra", "Student",
                                   "Bows",  "VIP",     "Viola",     "Quartet",   "Soloist"};
    static const char* categories[] = {"Client", "Dealer", "Prospect", ""};
    std::mt19937 gen(7);
    auto rng = [&gen] { return static_cast<unsigned>(gen()); };
    std::vector<Json> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Json r;
        std::string name = std::string(first[rng() % 8]) + " " + last[rng() % 7];
        r["id"] = std::to_string(i);
        r["contactNo"] = std::to_string(i + 1);
        r["name"] = name;
        r["email"] = "c" + std::to_string(i) + "@example.com";
        r["phone"] = "+41 44 " + std::to_string(100000 + rng() % 900000);
        r["address"] = "Strasse " + std::to_string(rng() % 100) + "\n" + towns[rng() % 6];
        r["category"] = categories[rng() % 4];
        Json tags = Json::array();
        for (unsigned k = rng() % 4; k > 0; --k) tags.push_back(labels[rng() % 10]);
        r["tags"] = tags;
        out.push_back(std::move(r));
    }
    return out;
}

const std::vector<Json>& contacts() {
    static std::vector<Json> rows = orderContacts(makeContacts(10000));
    return rows;
}

void Facets(benchmark::State& state) {
    const auto& rows = contacts();
    for (auto _ : state) benchmark::DoNotOptimize(labelFacets(rows, {}, "de"));
}
BENCHMARK(Facets)->Unit(benchmark::kMillisecond);

// A search as the page runs it: texts built for the request, then filtered.
void SearchWithTexts(benchmark::State& state) {
    const auto& rows = contacts();
    ContactFilters f{.category = "all", .labels = {"cello"}, .search = "zurich berg"};
    for (auto _ : state) {
        std::vector<std::string> texts;
        texts.reserve(rows.size());
        for (const auto& r : rows) texts.push_back(contactSearchText(r));
        benchmark::DoNotOptimize(filterContacts(rows, f, texts));
    }
}
BENCHMARK(SearchWithTexts)->Unit(benchmark::kMillisecond);

// A filter change when the texts are already built.
void FilterWarm(benchmark::State& state) {
    const auto& rows = contacts();
    std::vector<std::string> texts;
    for (const auto& r : rows) texts.push_back(contactSearchText(r));
    ContactFilters f{.category = "Client", .labels = {}, .search = "anna"};
    for (auto _ : state) benchmark::DoNotOptimize(filterContacts(rows, f, texts));
}
BENCHMARK(FilterWarm)->Unit(benchmark::kMillisecond);

void TabCounts(benchmark::State& state) {
    const auto& rows = contacts();
    ContactFilters f{.category = "all", .labels = {"Teacher"}, .search = ""};
    for (auto _ : state) benchmark::DoNotOptimize(categoryCounts(rows, f));
}
BENCHMARK(TabCounts)->Unit(benchmark::kMillisecond);

void Order(benchmark::State& state) {
    auto rows = makeContacts(10000);
    std::shuffle(rows.begin(), rows.end(), std::mt19937(3));
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = rows;
        state.ResumeTiming();
        benchmark::DoNotOptimize(orderContacts(std::move(copy)));
    }
}
BENCHMARK(Order)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
