// The address book of 10,000 contacts in process: the list's index made cold, the facets
// counted again and one row patched in after a change, a warm filter change (rows, tab
// counts, facets), and the list order.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "contacts/contact_index.h"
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

const ContactIndex& index() {
    static ContactIndex made(contacts(), "de");
    return made;
}

// Everything a cold list prepares: search texts, label keys, categories and the facets.
void IndexBuild(benchmark::State& state) {
    const auto& rows = contacts();
    for (auto _ : state) benchmark::DoNotOptimize(ContactIndex(rows, "de"));
}
BENCHMARK(IndexBuild)->Unit(benchmark::kMillisecond);

// The facets counted again over the prepared rows, as after any change (with the list order
// restored and the positions by id): what a patch costs besides the changed rows.
void FacetCount(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(index().patched({}, {}));
}
BENCHMARK(FacetCount)->Unit(benchmark::kMillisecond);

// One contact edited elsewhere: its row prepared again and patched in.
void PatchOneRow(benchmark::State& state) {
    Json edited = contacts()[4321];
    edited["tags"] = Json::array({"Cello", "Quartet"});
    for (auto _ : state) benchmark::DoNotOptimize(index().patched({edited}, {}));
}
BENCHMARK(PatchOneRow)->Unit(benchmark::kMillisecond);

// A filter change as the page answers it: the rows shown, the tab counts and the facets with
// the selected labels.
void FilterWarm(benchmark::State& state) {
    const auto& idx = index();
    std::vector<ContactFilters> filters = {
        {.category = "Client", .labels = {}, .search = "anna"},
        {.category = "all", .labels = {"cello"}, .search = "zurich berg"},
        {.category = "Dealer", .labels = {"Teacher", "VIP"}, .search = ""},
    };
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& f = filters[n++ % filters.size()];
        benchmark::DoNotOptimize(idx.filter(f));
        benchmark::DoNotOptimize(idx.counts(f));
        benchmark::DoNotOptimize(idx.facets(f.labels));
    }
}
BENCHMARK(FilterWarm)->Unit(benchmark::kMillisecond);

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
