// In-process page times: the whole runtime (App::handle) against the template render alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/app.h"
#include "app/templates.h"
#include "corvanta/embedded.h"

// Only declared here; NotFoundTemplatesOnly builds its template Store from the bundle this
// returns, so the program must be linked with a definition.
const corvanta::embedded::Bundle& corvantaWebTemplates();

namespace {

using namespace corvanta;

// Times each call and reports the median and the 99th percentile next to the mean.
template <class F>
void timed(benchmark::State& state, F&& call) {
    // Each sample is pushed after t1 is read, so growing the vector never lands inside a sample.
    // It does land in the library's own iteration time, and reserving 65,536 slots keeps that
    // rare.
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        call();
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    // This is the upper middle sample: with 4 samples it takes index 2, with 5 samples index 2.
    state.counters["p50_us"] = us[us.size() / 2];
    // With 1000 samples this is index 990; with 10 samples it is 9, the largest one.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

std::unique_ptr<web::App> makeApp(std::optional<std::string> workspace) {
    // The counter and the process id give each App its own data directory, so apps in one run, or
    // runs side by side, never share state.
    static int n = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("corvanta-bench-web-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears anything left in that directory by an earlier run with the same pid and counter, so
    // every App starts from empty data.
    std::filesystem::remove_all(dir);
    web::AppSettings s;
    s.backendUrl = "http://127.0.0.1:9";
    s.apikey = "bench";
    s.dataDir = dir.string();
    s.workspace = std::move(workspace);
    auto app = web::App::create(s);
    // A benchmark cannot go on without an App, so a failed create ends the program at once.
    if (!app) std::abort();
    return std::move(*app);
}

// There is no query, so target is the same as path. The same Request is reused on every iteration.
http::Request get(std::string path) {
    http::Request r;
    r.path = std::move(path);
    r.target = r.path;
    r.headers.set("Host", "127.0.0.1:1");
    return r;
}

void NotFoundPage(benchmark::State& state) {
    auto app = makeApp("acme");
    auto req = get("/public/no/such/page");
    timed(state, [&] {
        auto r = app->handle(req, "bench-session");
        benchmark::DoNotOptimize(r.body.data());
    });
}
BENCHMARK(NotFoundPage)->Unit(benchmark::kMicrosecond);

void WorkspaceScreen(benchmark::State& state) {
    auto app = makeApp(std::nullopt);
    auto req = get("/");
    timed(state, [&] {
        auto r = app->handle(req, "bench-session");
        benchmark::DoNotOptimize(r.body.data());
    });
}
BENCHMARK(WorkspaceScreen)->Unit(benchmark::kMicrosecond);

// The templates alone: the page and its layout, as the runtime renders them.
void NotFoundTemplatesOnly(benchmark::State& state) {
    // The store and templates are built before timing starts, so only the two renders below are
    // measured.
    embedded::Store store(corvantaWebTemplates());
    web::Templates templates([&](std::string_view p) { return store.read(p); });
    Json page = {{"code", "404"},
                 {"title", "Page not found"},
                 {"paragraphs", Json::array({"This address does not lead anywhere."})},
                 {"path", "/public/no/such/page"},
                 {"actions", Json::array({{{"label", "Back"}, {"back", true}},
                                          {{"label", "Go to start"}, {"href", "/"}}})}};
    auto prepaint = store.read("app/templates/prepaint.js");
    timed(state, [&] {
        auto body = templates.render("app/status", page);
        // The layout is rebuilt on each iteration because its content is the body that was just
        // rendered.
        Json layout = {{"title", "Page not found"},
                       {"prepaint", *prepaint},
                       {"nonce", "n"},
                       {"frame", "plain"},
                       {"content", *body}};
        auto html = templates.render("app/layout", layout);
        benchmark::DoNotOptimize(html->data());
    });
}
BENCHMARK(NotFoundTemplatesOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
