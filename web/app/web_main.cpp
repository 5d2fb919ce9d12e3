// corvanta-web: the interface in a browser. Serves the same pages as the desktop window
// over HTTP, by default on loopback only.
//
//   corvanta-web --backend URL --apikey KEY --listen 127.0.0.1:0
//                [--workspace SLUG] [--data DIR] [--assets DIR] [--offline-copy]
//                [--allow-remote --allow-host NAME[,NAME…]]
//   corvanta-web render-samples --out DIR   (writes every document layout with sample data)
//
// Requests must name this server in their Host header (127.0.0.1, localhost or [::1] with
// the port; with --allow-remote the listen address and the --allow-host names), and a
// state-changing request must come from one of those origins.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>
#include "corvanta/memory.h"

#include "app/app.h"
#include "app/security.h"
#include "app/templates.h"
#include "app/texts.h"
#include "app/toast.h"
#include "corvanta/config.h"
#include "corvanta/http_server.h"
#include "corvanta/log.h"
#include "corvanta/uuid.h"
#include "reports/samples.h"

namespace {

using namespace corvanta;

constexpr const char* kCookie = "corvo_sid";

bool isLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" ||
           host.rfind("127.", 0) == 0;
}

// The session id from the Cookie header when it has the form we hand out.
std::optional<std::string> sessionCookie(const http::Request& request) {
    auto header = request.headers.get("Cookie");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto part = rest.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == kCookie) {
            auto value = part.substr(eq + 1);
            bool ok = value.size() >= 32 && value.size() <= 64;
            for (char c : value) {
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
                    ok = false;
            }
            if (ok) return std::string(value);
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

http::Response refusal(int status, const char* titleKey, const char* bodyKey) {
    std::string title = web::htmlEscape(web::t(titleKey));
    std::string body = "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>" + title +
                       "</title><h1>" + title + "</h1><p>" + web::htmlEscape(web::t(bodyKey)) +
                       "</p></html>";
    auto r = http::Response::html(status, body);
    r.headers.set("Cache-Control", "no-store");
    r.headers.set("Content-Security-Policy", "default-src 'none'");
    return r;
}

struct Allowed {
    std::mutex mutex;
    std::vector<std::string> hosts;
    std::vector<std::string> origins;
};


// `render-samples --out DIR`: the sample documents for people and tests to look at.
int renderSamples(int argc, char** argv) {
    std::string out;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--out") out = argv[i + 1];
    if (out.empty()) {
        logFailure("corvanta-web render-samples", "usage: render-samples --out DIR");
        return 2;
    }
    auto written = web::reports::renderSamples(out);
    if (!written) {
        logFailure("corvanta-web render-samples", written.error());
        return 1;
    }
    for (const auto& path : *written) std::cout << path << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    corvanta::keepFreedMemoryForReuse();
    if (argc >= 2 && std::string(argv[1]) == "render-samples") return renderSamples(argc, argv);
    auto config = Config::parse(argc, argv);
    if (!config) {
        logFailure("corvanta-web", config.error());
        return 2;
    }
    web::AppSettings settings;
    settings.backendUrl =
        config->get("backend", std::string(CORVANTA_BACKEND_URL), "CORVANTA_BACKEND_URL");
    settings.apikey = config->get("apikey", std::string(), "CORVANTA_APIKEY");
    settings.dataDir = config->get("data", std::string(), "CORVANTA_DATA_DIR");
    if (auto ws = config->get("workspace")) settings.workspace = *ws;
    if (auto assets = config->get("assets")) settings.assetsDir = *assets;
    settings.offlineCopy = config->flag("offline-copy");
    if (settings.apikey.empty()) {
        logFailure("corvanta-web", "no publishable key: pass --apikey or set CORVANTA_APIKEY");
        return 2;
    }

    auto listen = parseHostPort(config->get("listen", std::string("127.0.0.1:0")));
    if (!listen) {
        logFailure("corvanta-web", listen.error());
        return 2;
    }
    if (!isLoopback(listen->host) && !config->flag("allow-remote")) {
        logFailure("corvanta-web", "refusing to listen beyond loopback without --allow-remote");
        return 2;
    }

    auto app = web::App::create(settings);
    if (!app) {
        logFailure("corvanta-web", app.error());
        return 1;
    }
    std::shared_ptr<web::App> shared(std::move(*app));
    auto allowed = std::make_shared<Allowed>();

    http::ServerOptions options;
    options.host = listen->host;
    options.port = listen->port;
    options.maxBodyBytes = 8 * 1024 * 1024;
    // A form or upload over the limits gets a page that says so, and an htmx request the same
    // text as a toast (htmx swaps nothing on a 413, but raises the answer's events).
    options.refusal = [](int status, const std::string& reason) {
        if (status != 413 && status != 431) return http::Response::text(status, reason + "\n");
        auto r = refusal(status, "request_too_large_title", "request_too_large_body");
        auto toast =
            web::Toast::error(web::t("request_too_large_title"), web::t("request_too_large_body"));
        r.headers.set("HX-Trigger", web::triggerOnBody(web::mergeToastTrigger(
                                        "", web::toastEventDetail({toast}, false))));
        return r;
    };

    http::Server server(options, [shared, allowed](const http::Request& request) {
        std::vector<std::string> hosts, origins;
        {
            std::lock_guard lock(allowed->mutex);
            hosts = allowed->hosts;
            origins = allowed->origins;
        }
        // DNS rebinding: answer only to the names of this server.
        if (!web::hostAllowed(request.headers.getOr("Host"), hosts)) {
            return refusal(421, "forbidden_origin_title", "forbidden_origin_body");
        }
        auto origin = request.headers.get("Origin");
        auto fetchSite = request.headers.get("Sec-Fetch-Site");
        if (!web::originAllowed(request.method, origin ? &*origin : nullptr,
                                fetchSite ? &*fetchSite : nullptr, origins)) {
            return refusal(403, "forbidden_origin_title", "forbidden_origin_body");
        }
        auto sid = sessionCookie(request);
        bool fresh = !sid;
        std::string key = fresh ? randomToken(32) : *sid;
        http::Response response = shared->handle(request, key);
        if (fresh) {
            response.headers.add("Set-Cookie", std::string(kCookie) + "=" + key +
                                                   "; Path=/; HttpOnly; SameSite=Strict");
        }
        return response;
    });
    auto port = server.start();
    if (!port) {
        logFailure("corvanta-web", port.error());
        return 1;
    }
    {
        std::lock_guard lock(allowed->mutex);
        std::string p = std::to_string(*port);
        std::vector<std::string> names = {listen->host};
        if (isLoopback(listen->host)) names = {"127.0.0.1", "localhost", "[::1]"};
        if (listen->host == "::1") names = {"[::1]", "localhost"};
        if (auto extra = config->get("allow-host")) {
            std::string_view rest = *extra;
            while (!rest.empty()) {
                auto comma = rest.find(',');
                auto name = rest.substr(0, comma);
                std::string lowered(name);
                for (auto& c : lowered)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (!lowered.empty()) names.push_back(lowered);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        for (const auto& n : names) {
            allowed->hosts.push_back(n + ":" + p);
            allowed->origins.push_back("http://" + n + ":" + p);
        }
    }
    http::announceListening(server);
    server.runUntilSignalled();
    return 0;
}
