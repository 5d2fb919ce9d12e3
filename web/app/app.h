// The interface: one object serving every page, static file and form post of the
// program, whichever transport carries the request (the desktop shell's app: scheme
// in-process, or corvanta-web over HTTP).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvanta/error.h"
#include "corvanta/http.h"

namespace corvanta::web {

class Pages;

struct AppSettings {
    std::string backendUrl;  // e.g. "http://127.0.0.1:54321"
    std::string apikey;      // publishable key
    std::string dataDir;     // device storage lives here (default: userDataDir())
    std::string serviceDomain = CORVANTA_SERVICE_DOMAIN;
    std::string devSlug = CORVANTA_DEV_SLUG;
    std::optional<std::string> workspace;  // fixed workspace slug (flag), skips the screen
    std::optional<std::string> assetsDir;  // development: read web/ files from disk
    bool desktop = false;                  // running inside the desktop shell
    // Browser mode keeps the offline copy and outbox as the desktop does (`--offline-copy`;
    // development and the browser tests). See data/offline.h for when they are active.
    bool offlineCopy = false;
    // The desktop shell's commands for the interface's own logic (passkeys: command name and
    // arguments as JSON text → the reply as JSON text, or the shell's plain error text). Called
    // on a worker thread; may block until the person answers a system prompt. Null in browser
    // mode, where no passkey is offered.
    std::function<Result<std::string>(const std::string&, const std::string&)> shellCommand;
    // Runs after the built-in pages are registered: more pages, or the sign-in state
    // (tests and tools; the product's areas register in modules.cpp).
    std::function<void(Pages&)> extraPages;
};

class App {
  public:
    static Result<std::unique_ptr<App>> create(AppSettings settings);
    virtual ~App() = default;

    // Serves one request for the session named `sessionKey` (desktop: one per window;
    // browser mode: the random id from the session cookie). Thread-safe; may block on
    // the backend, so callers run it off any UI thread.
    virtual http::Response handle(const http::Request& request, const std::string& sessionKey) = 0;
};

}  // namespace corvanta::web
