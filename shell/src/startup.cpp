/*
 * Prepares the desktop shell before its window opens. It builds the content security policy and
 * the shell configuration with the command names the interface is granted, and parses and checks
 * the command-line options. buildOnLargeStack runs a configuration build on a thread with an 8 MiB
 * stack and turns any exception into an error result.
 */
#include "corvanta/shell/startup.h"

#include <pthread.h>

#include <exception>
#include <memory>

#include "corvanta/config.h"
#include "corvanta/shell/commands.h"

#ifndef CORVANTA_PUBLISHABLE_KEY
#define CORVANTA_PUBLISHABLE_KEY ""
#endif

namespace corvanta::shell {

std::string contentSecurityPolicy(const CspOrigins& origins) {
    std::string backend, socket;
    if (auto parts = splitUrl(origins.backendUrl); parts && !parts->host.empty()) {
        std::string_view url = origins.backendUrl;
        auto authorityEnd = url.find('/', parts->scheme.size() + 3);
        backend = std::string(url.substr(0, authorityEnd));
        socket = (parts->scheme == "https" ? "wss" : "ws") + backend.substr(parts->scheme.size());
    }
    std::string service = "https://www." + origins.serviceDomain;
    // Writes each non-empty source with a leading space, so a directive reads, for example,
    // "font-src 'self' data:".
    auto join = [](std::initializer_list<std::string> sources) {
        std::string out;
        for (const auto& s : sources) {
            if (s.empty()) continue;
            out += ' ';
            out += s;
        }
        return out;
    };
    std::string csp;
    // Directives are separated by "; " and appear in the order of the calls below.
    auto directive = [&](const char* name, std::string sources) {
        if (!csp.empty()) csp += "; ";
        csp += name;
        csp += sources;
    };
    directive("base-uri", join({"'self'"}));
    directive("connect-src", join({"'self'", "data:", "blob:", backend, socket, service}));
    directive("default-src", join({"'self'"}));
    directive("font-src", join({"'self'", "data:"}));
    directive("form-action", join({"'self'"}));
    directive("frame-src", join({"'self'", "blob:", backend}));
    directive("img-src", join({"'self'", "blob:", "data:", backend, service}));
    directive("media-src", join({"'self'", "blob:", backend, service}));
    directive("object-src", join({"'none'"}));
    directive("script-src", join({"'self'", "'wasm-unsafe-eval'"}));
    directive("style-src", join({"'self'", "'unsafe-inline'"}));
    directive("worker-src", join({"'self'", "blob:"}));
    return csp;
}

// The configuration is one default window, the exact command names the interface is granted, and
// the content security policy.
ShellConfig buildShellConfig(const CspOrigins& origins) {
    ShellConfig config;
    config.windows.push_back(WindowConfig{});
    config.permissions = {
        "plugin:app|name",
        "plugin:app|version",
        "plugin:app|identifier",
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:event|emit",
        "plugin:event|emit_to",
        "plugin:window|inner_size",
        "plugin:window|outer_size",
        "plugin:window|inner_position",
        "plugin:window|outer_position",
        "plugin:window|is_maximized",
        "plugin:window|is_minimized",
        "plugin:window|is_fullscreen",
        "plugin:window|is_focused",
        "plugin:window|title",
        "plugin:window|theme",
        "plugin:window|scale_factor",
        "plugin:window|current_monitor",
        "plugin:window|available_monitors",
        "plugin:window|internal_toggle_maximize",
        "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir",
        "plugin:process|exit",
        "plugin:process|restart",
        "plugin:updater|check",
        "plugin:updater|download",
        "plugin:updater|install",
        "plugin:updater|download_and_install",
    };
    config.contentSecurityPolicy = contentSecurityPolicy(origins);
    return config;
}

namespace {
// Shared between the caller and the build thread. The thread writes either config or failure, and
// the caller reads them only after pthread_join.
struct BuildJob {
    const std::function<ShellConfig()>* build;
    std::optional<ShellConfig> config;
    std::string failure;
};

// Catches every exception, so none can leave the thread function, where an uncaught one would
// terminate the process.
void* runBuild(void* arg) {
    auto* job = static_cast<BuildJob*>(arg);
    try {
        job->config = (*job->build)();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}
}  // namespace

// job lives on the caller's stack and build is only borrowed; both stay valid because the thread
// is joined before returning. A thread that cannot start and a build that throws both become
// startup errors, and the second includes the exception text.
Result<ShellConfig> buildOnLargeStack(const std::function<ShellConfig()>& build) {
    BuildJob job{&build, std::nullopt, {}};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return Error{"startup", "unable to create thread with 8MiB stack"};
    }
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u) == 0 &&
                   pthread_create(&thread, &attr, runBuild, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return Error{"startup", "unable to create thread with 8MiB stack"};
    if (pthread_join(thread, nullptr) != 0 || !job.config) {
        return Error{"startup",
                     "the generated application context failed while being created: " +
                         (job.failure.empty() ? std::string("no configuration") : job.failure)};
    }
    return std::move(*job.config);
}

// The first configured window is the main window; an empty list is an error.
Result<WindowConfig> mainWindowConfig(const ShellConfig& config) {
    if (config.windows.empty()) return Error{"startup", "main window config"};
    return config.windows.front();
}

// Options that have a built-in default pass it to get; workspace, assets and test-steps have none.
// The backend must parse as http or https with a non-empty host. Any positional argument is
// refused, and the message names the first one.
Result<ShellOptions> parseShellOptions(const std::vector<std::string>& args) {
    auto config = Config::parse(args);
    if (!config) return config.error();
    ShellOptions options;
    options.backendUrl = config->get("backend", CORVANTA_BACKEND_URL, "CORVANTA_BACKEND_URL");
    options.apikey = config->get("apikey", CORVANTA_PUBLISHABLE_KEY, "CORVANTA_APIKEY");
    options.dataDir = config->get("data", userDataDir(), "CORVANTA_DATA");
    options.workspace = config->get("workspace");
    options.assetsDir = config->get("assets");
    options.testSteps = config->get("test-steps");
    if (auto url = splitUrl(options.backendUrl);
        !url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
        return Error{"bad-request", "--backend must be an http(s) address", 400};
    }
    if (!config->positionals().empty()) {
        return Error{"bad-request", "unexpected argument " + config->positionals().front(), 400};
    }
    return options;
}

}  // namespace corvanta::shell
