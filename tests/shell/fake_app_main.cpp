// The desktop shell with a small stand-in for the interface, so that the shell's
// GUI tests and benchmark do not depend on the interface's pages.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvanta/shell/gtk_shell.h"

namespace {

using corvanta::http::Request;
using corvanta::http::Response;

// Entry page for every unmatched path. It loads a stylesheet and a script by address and also
// holds an inline script, so the GUI test can see the file run while the inline one does not. PATH
// is a marker replaced with the request path.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvanta</title>
<link rel="stylesheet" href="/style.css"><script src="/app.js"></script>
<script>window.inlineRan = true;</script></head>
<body><main id="root"><h1>Corvanta stand-in</h1><p id="path">PATH</p>
<form id="form" method="post" action="/echo"><input name="name" value="Geige"><button>Send</button></form>
<a id="export" href="/export.csv">Export</a></main></body></html>)";

class FakeApp : public corvanta::web::App {
  public:
    // Routes by exact path only and ignores the method; only /echo uses the session key.
    Response handle(const Request& request, const std::string& sessionKey) override {
        if (request.path == "/style.css") {
            return Response::text(200,
                                  "body{background:#f4efe6;font:18px sans-serif;margin:40px}"
                                  "h1{color:#7a2e1d}#path{font-family:monospace}",
                                  "text/css; charset=utf-8");
        }
        if (request.path == "/app.js") {
            return Response::text(200, "window.appJsRan = true;", "text/javascript; charset=utf-8");
        }
        // Reflects the request as the shell passed it, session key included, so the GUI test can
        // check what crossed the bridge.
        if (request.path == "/echo") {
            nlohmann::json echo = {
                {"method", request.method}, {"path", request.path},
                {"query", request.query},   {"contentType", request.headers.getOr("Content-Type")},
                {"body", request.body},     {"session", sessionKey}};
            return Response::json(200, echo.dump());
        }
        if (request.path == "/export.csv") {
            // The attachment header is what sends this answer down the shell's download path
            // instead of displaying it.
            Response response = Response::text(200, "a;b\r\n1;2\r\n", "text/csv; charset=utf-8");
            response.headers.set("Content-Disposition", "attachment; filename=\"Stock.csv\"");
            return response;
        }
        if (request.path == "/events") {
            Response response;
            response.headers.set("Content-Type", "text/event-stream");
            // Two server-sent events 50 ms apart, then close; a reader must collect both chunks of
            // a stream that arrives in pieces.
            response.stream = [](std::shared_ptr<corvanta::http::StreamSink> sink) {
                sink->write("data: one\n\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sink->write("data: two\n\n");
                sink->close();
            };
            return response;
        }
        // Every other path is the entry page, as the interface answers it.
        std::string page = kPage;
        // kPage holds PATH exactly once, and 4 is its length. Missing files such as unknown
        // scripts also get this page, with status 200.
        page.replace(page.find("PATH"), 4, request.path);
        return Response::html(200, page);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The factory ignores the settings and always returns a FakeApp.
    return corvanta::shell::runShell(argc, argv, [](corvanta::web::AppSettings) {
        return corvanta::Result<std::unique_ptr<corvanta::web::App>>(std::make_unique<FakeApp>());
    });
}
