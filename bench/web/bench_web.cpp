// In-process page times: the whole runtime (App::handle) against the template render alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app.h"
#include "corvanta/embedded.h"
#include "templates.h"

const corvanta::embedded::Bundle& corvantaWebTemplates();

namespace {

using namespace corvanta;

std::unique_ptr<web::App> makeApp(std::optional<std::string> workspace) {
    static int n = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("corvanta-bench-web-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    web::AppSettings s;
    s.backendUrl = "http://127.0.0.1:9";
    s.apikey = "bench";
    s.dataDir = dir.string();
    s.workspace = std::move(workspace);
    auto app = web::App::create(s);
    if (!app) std::abort();
    return std::move(*app);
}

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
    for (auto _ : state) {
        auto r = app->handle(req, "bench-session");
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(NotFoundPage)->Unit(benchmark::kMicrosecond);

void WorkspaceScreen(benchmark::State& state) {
    auto app = makeApp(std::nullopt);
    auto req = get("/");
    for (auto _ : state) {
        auto r = app->handle(req, "bench-session");
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(WorkspaceScreen)->Unit(benchmark::kMicrosecond);

// The templates alone: the page and its layout, as the runtime renders them.
void NotFoundTemplatesOnly(benchmark::State& state) {
    embedded::Store store(corvantaWebTemplates());
    web::Templates templates([&](std::string_view p) { return store.read(p); });
    Json page = {{"code", "404"},
                 {"title", "Page not found"},
                 {"paragraphs", Json::array({"This address does not lead anywhere."})},
                 {"path", "/public/no/such/page"},
                 {"actions", Json::array({{{"label", "Back"}, {"back", true}},
                                          {{"label", "Go to start"}, {"href", "/"}}})}};
    auto prepaint = store.read("app/templates/prepaint.js");
    for (auto _ : state) {
        auto body = templates.render("app/status", page);
        Json layout = {{"title", "Page not found"}, {"prepaint", *prepaint},
                       {"nonce", "n"}, {"frame", "plain"}, {"content", *body}};
        auto html = templates.render("app/layout", layout);
        benchmark::DoNotOptimize(html->data());
    }
}
BENCHMARK(NotFoundTemplatesOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
