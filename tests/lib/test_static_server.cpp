// corvanta-test-static: a tiny server for the harness tests. It serves the packed files of
// tests/lib/fixtures/site and a stream of three server-sent events at /events.
// Usage: corvanta-test-static [--listen HOST:PORT] [--assets DIR]
#include <iostream>

#include "corvanta/config.h"
#include "corvanta/embedded.h"
#include "corvanta/http_server.h"
#include "corvanta/log.h"

const corvanta::embedded::Bundle& testSiteBundle();

int main(int argc, char** argv) {
    using namespace corvanta;
    auto config = Config::parse(argc, argv);
    if (!config) {
        logFailure("start-up", config.error());
        return 2;
    }
    auto listen = parseHostPort(config->get("listen").value_or("127.0.0.1:0"));
    if (!listen) {
        logFailure("start-up", listen.error());
        return 2;
    }
    embedded::Store store(testSiteBundle(), config->get("assets"));

    http::ServerOptions options;
    options.host = listen->host;
    options.port = listen->port;
    http::Server server(options, [&store](const http::Request& req) {
        if (req.method != "GET" && req.method != "HEAD") {
            return http::Response::text(405, "method not allowed\n");
        }
        if (req.path == "/events") {
            http::Response res;
            res.headers.set("Content-Type", "text/event-stream");
            res.headers.set("Cache-Control", "no-store");
            res.stream = [](std::shared_ptr<http::StreamSink> sink) {
                for (int i = 1; i <= 3; ++i)
                    sink->write("data: event " + std::to_string(i) + "\n\n");
                // Left open: the page closes it, or the server does when it stops.
            };
            return res;
        }
        const std::string path = req.path == "/" ? "index.html" : req.path;
        auto data = store.read(path);
        if (!data) return http::Response::text(404, "not found\n");
        http::Response res;
        res.body = *data;
        res.headers.set("Content-Type", embedded::contentTypeFor(path));
        res.headers.set("Cache-Control", "no-store");
        return res;
    });
    auto port = server.start();
    if (!port) {
        logFailure("start-up", port.error());
        return 1;
    }
    http::announceListening(server);
    server.runUntilSignalled();
    return 0;
}
