// Request round trips through the shared HTTP server, with our client (keep-alive through
// its handle pool) on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "corvanta/http_client.h"
#include "corvanta/http_server.h"
#include "corvanta/time.h"

namespace {

using namespace corvanta;

http::Server& sharedServer() {
    // Started on first use and shared by every benchmark and thread. POST requests get their body
    // echoed back as JSON, anything else gets "ok". If the server cannot start the process aborts,
    // and the server is never stopped.
    static auto server = [] {
        auto s =
            std::make_unique<http::Server>(http::ServerOptions{}, [](const http::Request& req) {
                if (req.method == "POST") return http::Response::json(200, req.body);
                return http::Response::text(200, "ok");
            });
        if (!s->start().ok()) std::abort();
        return s;
    }();
    return *server;
}

void BM_GetRoundTrip(benchmark::State& state) {
    auto& server = sharedServer();
    // One static client serves all threads and runs, so its pooled keep-alive connections are
    // reused instead of reconnecting each time.
    static http::Client client;
    const std::string url = server.baseUrl() + "/ping?x=1";
    for (auto _ : state) {
        auto res = client.get(url);
        if (!res.ok() || res->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime()->Threads(1)->Threads(4);

void BM_PostJsonRoundTrip(benchmark::State& state) {
    auto& server = sharedServer();
    static http::Client client;
    const std::string url = server.baseUrl() + "/echo";
    const std::string body(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // Wrapping the body in quotes makes it a valid JSON string for the echo handler.
        auto res = client.postJson(url, "\"" + body + "\"");
        if (!res.ok() || res->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(res);
    }
    // The body travels out and back, hence the factor 2: Arg(1024) counts 2048 bytes per
    // iteration, leaving out the two quotes.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_PostJsonRoundTrip)->UseRealTime()->Arg(1024)->Arg(256 * 1024);

void BM_ParseIso8601(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parseIso8601("2026-12-15T02:11:35.123+01:00"));
}
BENCHMARK(BM_ParseIso8601);

}  // namespace

BENCHMARK_MAIN();
