// The shell's fixed configuration, the thread it is built on, and the flags.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::shell {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Corvanta";
    int width = 1440, height = 900;
    int minWidth = 1024, minHeight = 700;
    bool fullscreen = false;
};

struct ShellConfig {
    std::string productName = "Corvanta";
    std::string version = CORVANTA_VERSION;
    std::string identifier = CORVANTA_APP_ID;
    std::string entryDocument = "index.html";
    std::string devUrl = "http://localhost:5173/";
    std::vector<WindowConfig> windows;
    // Built-in command names the main window may call besides the program's own four
    // (the permission table; classifyCommand is its executable form).
    std::vector<std::string> permissions;
    std::string contentSecurityPolicy;
};

struct CspOrigins {
    std::string backendUrl;     // e.g. "https://abc.example.co"
    std::string serviceDomain;  // e.g. "corvanta.app"
};
// The content-security policy every served HTML document carries.
std::string contentSecurityPolicy(const CspOrigins& origins);

ShellConfig buildShellConfig(const CspOrigins& origins);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Errors:
// "unable to create thread with 8MiB stack" when the thread cannot start, or the
// build's own failure (an exception) as "generated application context failed".
Result<ShellConfig> buildOnLargeStack(const std::function<ShellConfig()>& build);

// The first window of the configuration, or the error "main window config".
Result<WindowConfig> mainWindowConfig(const ShellConfig& config);

struct ShellOptions {
    std::string backendUrl;
    std::string apikey;
    std::string dataDir;
    std::optional<std::string> workspace;
    std::optional<std::string> assetsDir;
    std::optional<std::string> testSteps;  // test driver: a JSON file of steps
};
// `corvanta --backend URL --apikey KEY [--data DIR] [--workspace SLUG] [--assets DIR]`;
// defaults from the build settings and CORVANTA_BACKEND_URL / CORVANTA_APIKEY.
Result<ShellOptions> parseShellOptions(const std::vector<std::string>& args);

}  // namespace corvanta::shell
