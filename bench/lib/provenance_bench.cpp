// The canonical provenance file and its digest for the largest file allowed (2,000 entries),
// once with plain ASCII texts and once with texts that need the Unicode normalisation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanta/provenance_file.h"

namespace {

// Builds 2,000 entries: kinds cycle every 5, and dates run 1800–1999 with months 1–12 (i=13 gives
// "1813-2"). Every title ends in trailing spaces and CRLF, so the canonical form has whitespace to
// handle.
std::vector<corvanta::provenance::Entry> entries(bool accented) {
    static const char* kinds[] = {"owner", "appraisal", "restoration", "exhibition", "publication"};
    std::vector<corvanta::provenance::Entry> out;
    for (int i = 0; i < 2000; ++i) {
        std::string n = std::to_string(i);
        std::string word = accented ? "Cafe\xCC\x81 \xE2\x80\x94 Bo\xCC\x88hm " : "Workshop ";
        out.push_back({.kind = kinds[i % 5],
                       .date = std::to_string(1800 + i % 200) + "-" + std::to_string(1 + i % 12),
                       .title = word + n + "  \r\n",
                       .party = "Party " + n,
                       .note = word + "note about the instrument's history, entry " + n,
                       .document = "https://h/storage/v1/object/public/documents/t/doc%20" + n +
                                   ".pdf?token=x"});
    }
    return out;
}

void canonicalFileAndDigest(benchmark::State& state) {
    // Arg 0 gives the plain texts and Arg 1 the accented ones. The list is built before timing, so
    // only canonicalisation and hashing are measured.
    auto list = entries(state.range(0) != 0);
    for (auto _ : state) {
        auto file =
            corvanta::provenance::canonicalFile("3f2504e0-4f89-41d3-9a0c-0305e82c3301", list);
        benchmark::DoNotOptimize(corvanta::provenance::sha256Hex(*file));
    }
}
BENCHMARK(canonicalFileAndDigest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
