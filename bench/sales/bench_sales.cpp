// Sales: rendering an invoice PDF with the EPC payment code (the everyday case: three lines,
// standard VAT, bank details), and 20 sales issued with the same invoice number at once against
// a backend on loopback (SQLite data folder), where exactly one may win. Counters report the
// file size and, per round, the winners and the taken-number answers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvanta/backend/admin.h"
#include "corvanta/backend/service.h"
#include "corvanta/http_client.h"
#include "corvanta/http_server.h"
#include "corvanta/uuid.h"
#include "reports/invoice_pdf.h"
#include "reports/samples.h"

namespace {

using namespace corvanta;
using namespace corvanta::web::reports;

// Each iteration renders the whole invoice PDF from the same three-line input. The invoicePayment
// check also runs inside the timed loop, so its cost is measured too. If either the render or the
// payment check fails, the benchmark is skipped.
void BM_InvoicePdfWithPaymentCode(benchmark::State& state) {
    InvoiceInput in = sampleInvoiceInput();
    in.lines = {{"Violin, Mittenwald c. 1800", 1250000}, {"Case", 45000}, {"Bow", 320000}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto pdf = renderInvoicePdf(in);
        if (!pdf || !invoicePayment(in)) {
            state.SkipWithError("no invoice with a payment code");
            return;
        }
        bytes = pdf->bytes.size();
        benchmark::DoNotOptimize(pdf->bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InvoicePdfWithPaymentCode)->Unit(benchmark::kMillisecond);

// Owns a temporary data folder, a Service opened on it and an HTTP server in front of it. start()
// must succeed before call() is used.
struct Backend {
    // The random suffix gives each Backend its own data folder, so runs never share or delete each
    // other's data.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvanta-bench-sales-" + randomToken(6));
    std::unique_ptr<backend::Service> service;
    std::unique_ptr<http::Server> server;
    std::string base, token, tenantId, apikey;

    bool start() {
        std::filesystem::create_directories(dir);
        backend::AdminOptions admin;
        admin.dataDir = dir.string();
        // The tenant, the user and the token are created through the admin functions on the same
        // folder before Service::open reads it.
        auto tenant = backend::createTenant(admin, "shop", "Shop");
        if (!tenant || !backend::createUser(admin, "shop", "admin@shop.example", "Admin", "", "A"))
            return false;
        tenantId = *tenant;
        auto t = backend::issueToken(admin, "admin@shop.example", 3600);
        if (!t) return false;
        token = *t;
        backend::ServiceOptions o;
        o.dataDir = dir.string();
        auto s = backend::Service::open(o);
        if (!s) return false;
        service = std::move(*s);
        apikey = service->keys().publishableKey;
        http::ServerOptions so = backend::serverOptions();
        so.host = "127.0.0.1";
        // The handler keeps a raw pointer, so the service must outlive the server, which the
        // destructor's order ensures.
        auto* raw = service.get();
        server = std::make_unique<http::Server>(
            so, [raw](const http::Request& r) { return raw->handle(r); });
        auto port = server->start();
        if (!port) return false;
        base = "http://127.0.0.1:" + std::to_string(*port);
        return true;
    }
    // The server is reset first, so no request can reach the service after its shutdown. The
    // folder is removed even when start() failed partway.
    ~Backend() {
        server.reset();
        if (service) service->shutdown();
        service.reset();
        std::filesystem::remove_all(dir);
    }
    // Each call builds its own client, so the writer threads share no client object. A failed send
    // yields a default-constructed response, which the race counts as neither a win nor a refusal.
    http::ClientResponse call(const std::string& method, const std::string& path,
                              const Json& body) {
        http::Client client;
        http::ClientRequest r;
        r.method = method;
        r.url = base + path;
        r.headers.set("apikey", apikey);
        r.headers.set("Authorization", "Bearer " + token);
        // Asks the backend to return the written rows, which is how the POST below learns each new
        // sale's id.
        r.headers.set("Prefer", "return=representation");
        r.headers.set("Content-Type", "application/json");
        r.body = body.dump();
        auto res = client.send(r);
        return res ? *res : http::ClientResponse{};
    }
};

// The timed part of each round is 20 threads that each try to give their own sale the same invoice
// number.
void BM_TwentyIssueOneNumber(benchmark::State& state) {
    Backend b;
    if (!b.start()) {
        state.SkipWithError("backend did not start");
        return;
    }
    constexpr int kWriters = 20;
    int round = 0;
    double winners = 0, taken = 0;
    for (auto _ : state) {
        // Creating the 20 sales is setup and stays outside the timed part.
        state.PauseTiming();
        std::vector<std::string> ids;
        for (int i = 0; i < kWriters; ++i) {
            auto r =
                b.call("POST", "/rest/v1/sales",
                       {{"tenant_id", b.tenantId}, {"buyer_name", "B"}, {"status", "Contracted"}});
            // Parsing without exceptions turns a bad body into a discarded value. That fails
            // is_array, so the sale is left out, and the round then fails the check below.
            auto rows = Json::parse(r.body, nullptr, false);
            if (rows.is_array() && !rows.empty()) ids.push_back(rows[0].value("id", ""));
        }
        // A fresh number each round (RE-1, RE-2, …), so earlier rounds' winners never collide with
        // later ones.
        std::string number = "RE-" + std::to_string(++round);
        // 42.5 net at 19 % gives 8.075 VAT, given as 8.08, and 50.58 gross.
        Json issue = {{"invoice_no", number},
                      {"invoice_items", Json::array({{{"description", "V"}, {"amount", 42.5}}})},
                      {"invoice_tax_case", "standard"},
                      {"invoice_vat_rate", 19},
                      {"invoice_amounts_are_net", true},
                      {"invoice_net", 42.5},
                      {"invoice_vat_amount", 8.08},
                      {"invoice_gross", 50.58},
                      {"status", "Invoiced"}};
        std::atomic<int> won{0}, refused{0};
        state.ResumeTiming();
        std::vector<std::thread> writers;
        for (const auto& id : ids)
            writers.emplace_back([&, id] {
                auto r = b.call("PATCH", "/rest/v1/sales?id=eq." + id, issue);
                // Only an error body naming the sales_invoice_no_unique constraint counts as a
                // refusal. Any other failure counts as nothing.
                if (r.status == 200)
                    ++won;
                else if (r.body.find("sales_invoice_no_unique") != std::string::npos)
                    ++refused;
            });
        for (auto& w : writers) w.join();
        winners += won;
        taken += refused;
        // A round passes only with 1 winner and 19 refusals out of 20.
        if (won != 1 || refused != kWriters - 1) {
            state.SkipWithError("not exactly one winner");
            return;
        }
    }
    // round equals the completed iterations, 5 here, so the counters should read 1 and 19.
    state.counters["winners_per_round"] = winners / round;
    state.counters["taken_per_round"] = taken / round;
}
// Real time is used because the work runs on other threads than the timing one.
BENCHMARK(BM_TwentyIssueOneNumber)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
