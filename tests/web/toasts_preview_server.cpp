// Test server: the interface (with its real sign-in) plus a few test-only actions that report
// outcomes as toasts, for the browser tests of toasts and problem reports. Not part of the
// product.
//   corvanta-web-toasts-preview --backend URL --apikey KEY --data DIR --workspace SLUG
//                               [--listen 127.0.0.1:0]
#include <atomic>
#include <iostream>

#include "app/app.h"
#include "app/pages.h"
#include "corvanta/config.h"
#include "corvanta/http_server.h"

using namespace corvanta;
using namespace corvanta::web;

namespace {

const char* kPage = R"(<main class="toasts-preview">
<h1>Toasts</h1>
<button type="button" id="delete" hx-post="/_app/test/delete" hx-swap="none">Delete</button>
<button type="button" id="fail" hx-post="/_app/test/fail" hx-swap="none">Fail</button>
<button type="button" id="report" data-report-problem data-kind="idea">Report a problem</button>
<input id="field" aria-label="Field">
</main>)";

// Counts restore posts. It is atomic so that concurrent requests can increment and read it without
// a data race. The restores fragment reports it, so a browser test can check that Undo reached the
// server.
std::atomic<int> restores{0};

// Handed to the app as extraPages, so these routes are added after every built-in page and action
// is registered.
void testPages(Pages& pages) {
    pages.action("GET", "/_app/test/toasts", [](PageContext&) -> Result<PageResult> {
        PageResult r;
        r.title = "Toasts";
        r.html = kPage;
        return r;
    });
    pages.action("POST", "/_app/test/delete", [](PageContext& c) -> Result<PageResult> {
        // The toast's lifetime comes from the ms query parameter and defaults to 3000. atoi turns
        // a non-numeric value into 0, so ?ms=x gives lasting(0).
        int ms = std::atoi(c.request.queryParam("ms").value_or("3000").c_str());
        // The success toast carries an Undo that posts to the restore action below.
        return PageResult::outcome(Toast::success("Moved to the trash", "V-102")
                                       .withUndo("Undo", "/_app/test/restore")
                                       .lasting(ms));
    });
    pages.action("POST", "/_app/test/restore", [](PageContext&) -> Result<PageResult> {
        ++restores;
        return PageResult::outcome(Toast::success("Restored"));
    });
    // Marked as a fragment, so the app returns the bare count without the layout; after two undos
    // the body is just 2.
    pages.action("GET", "/_app/test/restores", [](PageContext&) -> Result<PageResult> {
        PageResult r;
        r.fragment = true;
        r.html = std::to_string(restores.load());
        return r;
    });
    pages.action("POST", "/_app/test/fail", [](PageContext&) -> Result<PageResult> {
        // Fails with status 409. App::failed turns this into an error toast for the htmx button
        // and into the error view for any other request.
        return Error("23505", "duplicate key value violates unique constraint \"x_key\"", 409);
    });
}

}  // namespace

int main(int argc, char** argv) {
    auto cfg = Config::parse(argc, argv);
    // Bad flags or an unparsable listen address exit with 2. Failing to create the app or start
    // the server exits with 1.
    if (!cfg) return 2;
    AppSettings s;
    s.backendUrl = cfg->get("backend", std::string("http://127.0.0.1:9"));
    s.apikey = cfg->get("apikey", std::string());
    s.dataDir = cfg->get("data", std::string("/tmp/corvanta-toasts-preview"));
    s.workspace = cfg->get("workspace", std::string("demo"));
    s.extraPages = testPages;
    auto app = App::create(s);
    if (!app) {
        std::cerr << app.error().describe() << "\n";
        return 1;
    }
    // Shared so that the request handler's copy keeps the app alive for as long as the server uses
    // it.
    std::shared_ptr<App> shared(std::move(*app));
    auto hp = parseHostPort(cfg->get("listen", std::string("127.0.0.1:0")));
    if (!hp) return 2;
    http::ServerOptions o;
    o.host = hp->host;
    o.port = hp->port;
    // Every request uses the session key one, so all tabs of the test browser share a single
    // session.
    http::Server server(o, [shared](const http::Request& r) { return shared->handle(r, "one"); });
    if (!server.start()) return 1;
    http::announceListening(server);
    server.runUntilSignalled();
    return 0;
}
