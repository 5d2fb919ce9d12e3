// The command bridge's policy: which command names the interface may call, and which
// addresses the opener may open. Pure functions, no platform.
#pragma once

#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::shell {

enum class CommandKind {
    PrintPage,
    PasskeyAvailable,
    PasskeyCreate,
    PasskeyGet,
    OpenUrl,
    RevealItem,
    ProcessExit,
    ProcessRestart,
    WindowQuery,     // read-only; `query` names which
    ToggleMaximize,  // the internal maximize toggle
    AppInfo,         // name, version, identifier; `query` names which
    Event,           // plugin:event|listen, unlisten, emit, emit_to
    NotOffered,      // allowed by the permission table but not offered by this shell yet
    Refused,         // not allowed
};

struct CommandDecision {
    CommandKind kind = CommandKind::Refused;
    std::string query;   // for WindowQuery, AppInfo and Event: the part after "|"
    std::string reason;  // for Refused and NotOffered: the error text sent back
};

CommandDecision classifyCommand(std::string_view name);

// Whether `plugin:opener|open_url` may open `url`: mailto:, tel:, http(s): with a host,
// and webcal: on a sub-host of the backend's hosting domain whose path begins
// /functions/v1/calendar-feed. `backendUrl` is the backend's base address.
Status checkOpenUrl(std::string_view url, std::string_view backendUrl);

// The hosting domain of the backend: its host without the first label when the host
// has three or more labels ("abc.example.co" → "example.co"); IP literals, "localhost"
// and two-label hosts stand for themselves. Empty when `backendUrl` has no host.
std::string backendHostingDomain(std::string_view backendUrl);

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets, port or user info
    bool hasUserInfo = false;
    bool hasAuthority = false;
    std::string path;  // as written
};
// Splits an absolute URL; nullopt-like error when it has no valid scheme or contains
// white space or control characters.
Result<UrlParts> splitUrl(std::string_view url);

}  // namespace corvanta::shell
