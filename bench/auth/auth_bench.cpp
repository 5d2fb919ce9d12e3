// Password sign-ins (one Argon2id verification each) and refresh-token rotations per second,
// through the real HTTP server and client on loopback, SQLite in a temporary folder. The
// sign-in rate limits are raised so that the service itself is measured.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvanta/backend/accounts.h"
#include "corvanta/backend/admin.h"
#include "corvanta/backend/service.h"
#include "corvanta/http_client.h"
#include "corvanta/http_server.h"
#include "corvanta/uuid.h"

using namespace corvanta;
using namespace corvanta::backend;

namespace {

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<Service> service;
    std::unique_ptr<http::Server> server;
    std::string base;
    http::Client client;

    Fixture() {
        // A random suffix gives each run its own data folder, which the destructor deletes again.
        dir = std::filesystem::temp_directory_path() / ("corvanta-auth-bench-" + randomToken(6));
        AdminOptions a;
        a.dataDir = dir.string();
        (void)createTenant(a, "bench", "Bench");
        (void)createUser(a, "bench", "bench@bench.example", "Staff", "bench password 1", "Bench");
        ServiceOptions o;
        o.dataDir = dir.string();
        auto opened = Service::open(o);
        // The benchmarks cannot run without the service, so a failed open ends the process instead
        // of measuring errors.
        if (!opened) std::abort();
        service = std::move(*opened);
        // The handler captures a raw pointer, so the service must outlive the server; the
        // destructor keeps this by resetting the server first.
        Service* raw = service.get();
        http::ServerOptions so;
        so.host = "127.0.0.1";
        server = std::make_unique<http::Server>(
            so, [raw](const http::Request& r) { return raw->handle(r); });
        // start() yields the bound port, so base points at whatever port loopback handed out.
        base = "http://127.0.0.1:" + std::to_string(*server->start());
        auto& l = signInLimits();
        // Every per-account and per-address limit gets both values raised to 1e9, so thousands of
        // sign-ins and refreshes from one address are not throttled.
        l.passwordPerAccount = l.passwordPerAddress = l.refreshPerAddress = {1e9, 1e9};
    }
    // Order matters: stopping the server first means no request reaches a service that is shutting
    // down, and the folder is removed only after the service has released it.
    ~Fixture() {
        server.reset();
        service->shutdown();
        service.reset();
        std::filesystem::remove_all(dir);
    }
    Json post(const std::string& path, const Json& body) {
        http::ClientRequest r;
        r.method = "POST";
        r.url = base + path;
        r.headers.set("apikey", service->keys().publishableKey);
        r.headers.set("Content-Type", "application/json");
        r.body = body.dump();
        auto res = client.send(r);
        // A transport failure, a non-200 status or unparsable JSON all give an object without
        // "access_token" or "refresh_token", which is what the callers check.
        if (!res || res->status != 200) return Json();
        return Json::parse(res->body, nullptr, false);
    }
};

Fixture& fixture() {
    // A function-local static is built on first use, shared by both benchmarks and torn down at
    // program exit.
    static Fixture f;
    return f;
}

void BM_PasswordSignIn(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Json s = f.post("/auth/v1/token?grant_type=password",
                        {{"email", "bench@bench.example"}, {"password", "bench password 1"}});
        if (!s.contains("access_token")) state.SkipWithError("sign-in failed");
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is measured because the work happens on the server's threads, not on the benchmark
// thread.
BENCHMARK(BM_PasswordSignIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_TokenRefresh(benchmark::State& state) {
    auto& f = fixture();
    // One untimed sign-in provides the first refresh token.
    Json s = f.post("/auth/v1/token?grant_type=password",
                    {{"email", "bench@bench.example"}, {"password", "bench password 1"}});
    std::string token = s.value("refresh_token", "");
    for (auto _ : state) {
        Json next = f.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
        if (!next.contains("refresh_token")) {
            state.SkipWithError("refresh failed");
            break;
        }
        // Each refresh rotates the token, so the next request must use the new one. The loop
        // breaks on the first failure so that a spent token is not retried.
        token = next["refresh_token"];
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
BENCHMARK_MAIN();
