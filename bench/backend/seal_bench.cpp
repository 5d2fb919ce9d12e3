// One time-stamp round trip as a seal makes it: request over HTTP to the local authority,
// signing there, and the checks of the answer (nonce, imprint, signature chain).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "corvanta/backend/timestamp.h"
#include "corvanta/http_client.h"
#include "corvanta/http_server.h"
#include "corvanta/uuid.h"

namespace {

using namespace corvanta;

void sealRoundTrip(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / ("corvanta-seal-bench-" + newUuid());
    auto authority = backend::timestamp::Authority::open(dir.string());
    if (!authority) {
        state.SkipWithError(authority.error().describe().c_str());
        return;
    }
    backend::timestamp::Authority* a = authority->get();
    http::Server server(http::ServerOptions{},
                        [a](const http::Request& r) { return a->handle(r); });
    if (!server.start()) {
        state.SkipWithError("server did not start");
        return;
    }
    http::Client client;
    std::string file(200 * 1024, 'x');  // a provenance file of a few hundred entries
    backend::timestamp::AuthorityAddress address{server.baseUrl() + "/", a->caFile()};
    for (auto _ : state) {
        auto stamp = backend::timestamp::request(address, file, client);
        if (!stamp) state.SkipWithError(stamp.error().describe().c_str());
        benchmark::DoNotOptimize(stamp);
    }
    server.stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(sealRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
