// The stock page with 10,000 instruments in a real backend (started here on loopback):
//   StockColdFirstPage   nothing cached: read every instrument through the backend (entity
//                        client, windows of 1000), build the sort/search keys, filter, order
//                        and render the results area
//   StockColdRead        the backend part of it alone: every instrument read
//   StockWarmFilter      the stock cached: a filter change (status, type, text, price, sort
//                        in turn) filtered, ordered and rendered; `html_bytes` is what is sent
// Needs corvanta-backend next to this program's build (CORVANTA_BENCH_BACKEND).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanta/http_client.h"
#include "corvanta/memory.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "inventory/stock_cache.h"
#include "inventory/stock_filters.h"
#include "inventory/stock_page.h"
#include "stock_render.h"

namespace {

using namespace corvanta;
using nlohmann::json;
namespace inv = corvanta::web::inventory;

// The seeding loop inserts kInstruments - 66 = 9,934 rows, in windows of 1000. That is 10 posts,
// and the last one holds 934 rows.
constexpr int kInstruments = 10000;
// The same password goes to seed-demo through the environment and is used for the sign-in below,
// so the two must match.
const char* kPassword = "bench-password-42";

// Collects all of the command's standard output until EOF, and throws when it cannot start or
// exits non-zero. It trims trailing line ends, so one-line output such as the API key can be used
// as it is.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    if (pclose(p) != 0) throw std::runtime_error("failed: " + cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

struct Backend {
    pid_t pid = 0;
    std::string url, apikey, token, tenantId;
    std::filesystem::path dir;

    // SIGTERM and then waitpid, so the child is reaped before the directory goes. remove_all takes
    // an error_code so the destructor never throws. It runs at program exit because the Backend is
    // a function-local static.
    ~Backend() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Starts a seeded backend, signs in as the demo admin and fills the stock to 10,000.
Backend& backend() {
    // The initialiser runs once, on the first call. If it throws, the static is not initialised,
    // and the next call runs it again.
    static Backend b = [] {
        // As corvanta-web and the desktop program do at start.
        keepFreedMemoryForReuse();
        Backend b;
        std::string bin = CORVANTA_BENCH_BACKEND;
        b.dir = std::filesystem::temp_directory_path() /
                ("corvanta-bench-stock-" + std::to_string(::getpid()));
        std::filesystem::create_directories(b.dir);
        std::string data = (b.dir / "data").string();
        // Paths are wrapped in single quotes for the shell, and seed-demo's output is thrown away.
        run("CORVANTA_DEMO_PASSWORD=" + std::string(kPassword) + " '" + bin +
            "' seed-demo --data '" + data + "' >/dev/null");
        b.apikey = run("'" + bin + "' keys --data '" + data + "'");
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        b.pid = fork();
        // In the child, the pipe becomes standard output and the backend is exec'd with port 0.
        // _exit(127) stops a failed exec from going on into the parent's code and destructors.
        if (b.pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(bin.c_str(), bin.c_str(), "serve", "--data", data.c_str(), "--listen",
                  "127.0.0.1:0", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent closes its write end, so if the child dies the read below sees EOF instead of
        // blocking. The line then has no URL, and this throws.
        close(out[1]);
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
        auto at = line.find("http://");
        if (at == std::string::npos) throw std::runtime_error("backend did not start: " + line);
        b.url = line.substr(at);

        http::Client client;
        http::Headers h;
        h.set("apikey", b.apikey);
        h.set("Content-Type", "application/json");
        auto tok = client.postJson(
            b.url + "/auth/v1/token?grant_type=password",
            json{{"email", "admin@demo.example"}, {"password", kPassword}}.dump(), h);
        if (!tok || tok->status != 200) throw std::runtime_error("sign-in failed");
        b.token = json::parse(tok->body).at("access_token");
        // Every later request, including the inserts, carries the bearer token along with the
        // apikey.
        h.set("Authorization", "Bearer " + b.token);
        auto tenant = client.postJson(b.url + "/rest/v1/rpc/get_tenant_public",
                                      json{{"p_slug", "demo"}}.dump(), h);
        if (!tenant || tenant->status != 200) throw std::runtime_error("no demo tenant");
        json t = json::parse(tenant->body);
        // The RPC answer may be an array or a single object; the id comes from the first element
        // or from the object itself.
        b.tenantId = (t.is_array() ? t.at(0) : t).at("id");

        const char* makers[] = {"Stradivari", "Guarneri", "Amati",    "Vuillaume", "Sartory",
                                "Peccatte",   "Hill",     "Gagliano", "Testore",   "Bergonzi"};
        const char* types[] = {"Violin",     "Viola",     "Cello", "Double Bass",
                               "Violin Bow", "Cello Bow", "Other"};
        const char* statuses[] = {"Showroom", "On Approval",    "Workshop",          "In Transit",
                                  "Sold",     "In Preparation", "Returned to Owner", "External"};
        const char* cities[] = {"Cremona", "Paris", "London", "Naples", "Milan", "Mirecourt"};
        http::Headers ins = h;
        ins.set("Prefer", "return=minimal");
        for (int start = 0; start < kInstruments - 66; start += 1000) {
            json rows = json::array();
            // Each field cycles with i. For i = 12 the row is B-100012: Cello Bow, Amati, Cremona,
            // 1662, Sold, price 1444, owner "Owner 12", and no name because 12 % 5 is not 0.
            for (int i = start; i < std::min(kInstruments - 66, start + 1000); ++i)
                rows.push_back({{"tenant_id", b.tenantId},
                                {"stock_no", "B-" + std::to_string(100000 + i)},
                                {"type", types[i % 7]},
                                {"maker", makers[i % 10]},
                                {"city", cities[i % 6]},
                                {"year", std::to_string(1650 + i % 300)},
                                {"instrument_name", i % 5 ? "" : "Ex Bench " + std::to_string(i)},
                                {"status", statuses[i % 8]},
                                {"price_amount", 1000 + (i * 37) % 250000},
                                {"price_currency", "EUR"},
                                {"owner", i % 4 ? "" : "Owner " + std::to_string(i % 97)},
                                {"description", "A fine instrument in good condition."}});
            auto r = client.postJson(b.url + "/rest/v1/instruments", rows.dump(), ins);
            // Any status of 300 or above counts as failure. The message is the response body, or
            // the network error when nothing came back.
            if (!r || r->status >= 300)
                throw std::runtime_error("insert failed: " + (r ? r->body : r.error().message));
        }
        return b;
    }();
    return b;
}

std::shared_ptr<data::BackendClient> client() {
    auto& b = backend();
    // One client is created for the whole program, on the first call, after the backend is up. The
    // token is captured by value, so every request uses the token from the sign-in.
    static auto c = data::BackendClient::create(
        {.baseUrl = b.url, .apikey = b.apikey, .token = [t = b.token] { return t; }});
    return c;
}

Result<std::shared_ptr<const inv::StockSnapshot>> snapshot() {
    auto& b = backend();
    // Reads up to 100,000 rows through the entity client, which is enough for all the seeded
    // instruments.
    auto load = [&]() { return inv::readStockRows(*client(), b.tenantId, 100000); };
    auto label = [](std::string_view k) { return std::string(k); };
    return inv::StockCache::shared().get(b.tenantId, "en", load, label);
}

std::string render(const inv::StockSnapshot& snap, const inv::StockFilters& f) {
    return bench::renderStockResults(snap, f);
}

void StockColdFirstPage(benchmark::State& state) {
    // Starting and seeding the backend happens here, before the loop, so the first timed iteration
    // does not include it.
    backend();
    std::size_t bytes = 0, rows = 0;
    for (auto _ : state) {
        // The shared cache is cleared inside the loop, so each iteration measures the uncached
        // path, and the clear itself is counted in the time.
        inv::StockCache::shared().clear();
        auto snap = snapshot();
        if (!snap) {
            state.SkipWithError(snap.error().message.c_str());
            return;
        }
        // Both counters keep the values from the last iteration. The render uses the default
        // filters, which is the first page.
        rows = (*snap)->size();
        bytes = render(**snap, inv::StockFilters{}).size();
    }
    state.counters["instruments"] = static_cast<double>(rows);
    state.counters["html_bytes"] = static_cast<double>(bytes);
}
// A fixed 5 iterations, because each one reads every instrument from the backend.
BENCHMARK(StockColdFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);

// The backend part of a cold page alone: every instrument read, no keys built.
void StockColdRead(benchmark::State& state) {
    auto& b = backend();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = inv::readStockRows(*client(), b.tenantId, 100000);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        rows = r->size();
    }
    state.counters["instruments"] = static_cast<double>(rows);
}
BENCHMARK(StockColdRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void StockWarmFilter(benchmark::State& state) {
    // Called once, before timing. It fills the cache if it is empty, so the loop below measures
    // only filtering and rendering.
    auto snap = snapshot();
    if (!snap) {
        state.SkipWithError(snap.error().message.c_str());
        return;
    }
    const auto changes = bench::stockFilterChanges();
    std::size_t i = 0, maxBytes = 0;
    for (auto _ : state) {
        // Cycles through the five filter changes: iteration 7 uses changes[2], the text search.
        auto html = render(**snap, changes[i++ % changes.size()]);
        // The largest result across the changes is kept, not the last one.
        maxBytes = std::max(maxBytes, html.size());
        benchmark::DoNotOptimize(html);
    }
    state.counters["max_html_bytes"] = static_cast<double>(maxBytes);
}
BENCHMARK(StockWarmFilter)->Unit(benchmark::kMillisecond);

}  // namespace
