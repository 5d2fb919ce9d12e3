/*
 * Decides which interface commands the desktop shell will run and which addresses the interface
 * may ask it to open. classifyCommand maps a command name either to a CommandKind the shell
 * handles, or to a Refused or NotOffered decision that carries a message; window queries, app info
 * and event commands also carry the sub-command name. splitUrl breaks a URL into a lowercased
 * scheme, host and path without decoding anything. checkOpenUrl uses splitUrl and
 * backendHostingDomain to allow mailto:, tel: and http(s): addresses, and webcal: addresses only
 * when they point to the backend's calendar feed.
 */
#include "corvanta/shell/commands.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvanta::shell {
namespace {

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower's argument in its defined
// range for bytes above 0x7f.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// substr clamps to the string's size, so an s shorter than prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
// The size check comes first because s.size() - suffix.size() would wrap around for a short s.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isIpLiteral(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6 (brackets removed)
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Read-only window queries the interface may make.
constexpr std::array kWindowQueries = {
    "scale_factor",       "inner_position", "outer_position",  "inner_size",
    "outer_size",         "is_fullscreen",  "is_minimized",    "is_maximized",
    "is_focused",         "is_decorated",   "is_resizable",    "is_maximizable",
    "is_minimizable",     "is_closable",    "is_visible",      "is_enabled",
    "is_always_on_top",   "title",          "current_monitor", "primary_monitor",
    "available_monitors", "theme",
};

}  // namespace

// Four exact top-level names are matched first. Everything else must look like
// plugin:<plugin>|<command>, and each plugin has its own allowed set. Refused means the shell
// forbids the command; NotOffered means the name is known but this build does not provide it. Both
// put the full name in the message.
CommandDecision classifyCommand(std::string_view name) {
    auto refused = [&](std::string why) {
        return CommandDecision{
            CommandKind::Refused, {}, "refused: " + std::string(name) + " " + std::move(why)};
    };
    auto notOffered = [&] {
        return CommandDecision{
            CommandKind::NotOffered,
            {},
            "not offered: " + std::string(name) + " is not available in this build"};
    };
    if (name == "print_page") return {CommandKind::PrintPage, {}, {}};
    if (name == "passkey_available") return {CommandKind::PasskeyAvailable, {}, {}};
    if (name == "passkey_create") return {CommandKind::PasskeyCreate, {}, {}};
    if (name == "passkey_get") return {CommandKind::PasskeyGet, {}, {}};

    if (!startsWith(name, "plugin:")) return refused("is not a command of this program");
    auto bar = name.find('|');
    if (bar == std::string_view::npos) return refused("is not a command of this program");
    // The 7 skipped bytes are "plugin:", so "plugin:window|title" gives plugin "window" and
    // command "title"; everything after the first '|' is the command.
    std::string_view plugin = name.substr(7, bar - 7);
    std::string_view command = name.substr(bar + 1);

    if (plugin == "opener") {
        if (command == "open_url") return {CommandKind::OpenUrl, {}, {}};
        if (command == "reveal_item_in_dir") return {CommandKind::RevealItem, {}, {}};
        return refused("is not allowed");
    }
    if (plugin == "process") {
        if (command == "exit") return {CommandKind::ProcessExit, {}, {}};
        if (command == "restart") return {CommandKind::ProcessRestart, {}, {}};
        return refused("is not allowed");
    }
    if (plugin == "window") {
        if (command == "internal_toggle_maximize") return {CommandKind::ToggleMaximize, {}, {}};
        // A linear scan over the fixed list. A match returns the query name as the decision's
        // argument, so the caller knows which piece of state to read.
        for (const char* q : kWindowQueries) {
            if (command == q) return {CommandKind::WindowQuery, std::string(command), {}};
        }
        // Everything else moves, resizes, hides, closes or creates a window.
        return refused("is not allowed: the interface may only read the window's state");
    }
    if (plugin == "webview") {
        return refused("is not allowed: the interface may not create or change web views");
    }
    if (plugin == "app") {
        if (command == "name" || command == "version" || command == "identifier") {
            return {CommandKind::AppInfo, std::string(command), {}};
        }
        return notOffered();
    }
    if (plugin == "event") {
        if (command == "listen" || command == "unlisten" || command == "emit" ||
            command == "emit_to") {
            return {CommandKind::Event, std::string(command), {}};
        }
        return refused("is not allowed");
    }
    // Updates come in a later version; until then the updater is not offered.
    if (plugin == "updater") {
        // The four updater operations are known but answered NotOffered; any other updater name is
        // refused outright.
        if (command == "check" || command == "download" || command == "install" ||
            command == "download_and_install") {
            return notOffered();
        }
        return refused("is not allowed");
    }
    // The rest of the window shell's basic set: nothing of it is offered here.
    if (plugin == "image" || plugin == "menu" || plugin == "tray" || plugin == "resources" ||
        plugin == "path") {
        return notOffered();
    }
    // An unknown plugin falls through to a refusal, so a new plugin stays blocked until it is
    // listed above.
    return refused("is not allowed");
}

Result<UrlParts> splitUrl(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return Error{"bad-request", "url contains white space or control characters", 400};
        }
    }
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return Error{"bad-request", "url has no scheme", 400};
    }
    UrlParts parts;
    parts.scheme = lower(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(parts.scheme[0])) ||
        !std::all_of(parts.scheme.begin(), parts.scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return Error{"bad-request", "url has an invalid scheme", 400};
    }
    std::string_view rest = url.substr(colon + 1);
    if (startsWith(rest, "//")) {
        parts.hasAuthority = true;
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        parts.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
        auto query = parts.path.find_first_of("?#");
        if (query != std::string::npos) parts.path.resize(query);
        // rfind takes the last '@', so everything before it counts as user info, even when it
        // contains further '@' characters.
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            parts.hasUserInfo = true;
            authority.remove_prefix(at + 1);
        }
        // For a bracketed IPv6 host, the host is the text inside the brackets and anything after
        // ']' is ignored; a missing ']' is an error.
        if (startsWith(authority, "[")) {
            auto close = authority.find(']');
            if (close == std::string_view::npos)
                return Error{"bad-request", "url has a bad host", 400};
            parts.host = lower(authority.substr(1, close - 1));
        } else {
            parts.host = lower(authority.substr(0, authority.find(':')));
        }
        while (!parts.host.empty() && parts.host.back() == '.') parts.host.pop_back();
    } else {
        // Without "//" the rest, up to '?' or '#', is the path and the host stays empty; for
        // example, "mailto:a@b" gives the path "a@b".
        parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    }
    return parts;
}

// Returns the domain that webcal: hosts may belong to. An IP literal is returned as it is. A host
// with two or more dots loses its first label, so "api.example.com" becomes "example.com". Any
// other host is returned unchanged. The result is empty when the URL does not parse or has no
// host.
std::string backendHostingDomain(std::string_view backendUrl) {
    auto parts = splitUrl(backendUrl);
    if (!parts || parts->host.empty()) return {};
    const std::string& host = parts->host;
    if (isIpLiteral(host)) return host;
    if (std::count(host.begin(), host.end(), '.') >= 2) return host.substr(host.find('.') + 1);
    return host;
}

// Parse errors pass through unchanged; every refusal made here is a 403 that names the reason.
Status checkOpenUrl(std::string_view url, std::string_view backendUrl) {
    auto parts = splitUrl(url);
    if (!parts) return parts.error();
    auto refuse = [&](std::string why) {
        return Error{"refused", "refused: open_url " + std::move(why), 403};
    };
    const std::string& scheme = parts->scheme;
    if (scheme == "mailto" || scheme == "tel") {
        if (parts->hasAuthority) return refuse("of a malformed " + scheme + ": address");
        return {};
    }
    if (scheme == "http" || scheme == "https") {
        if (!parts->hasAuthority || parts->host.empty())
            return refuse("of a web address without host");
        return {};
    }
    if (scheme == "webcal") {
        std::string domain = backendHostingDomain(backendUrl);
        const std::string& host = parts->host;
        // An empty domain means the backend URL itself gave no host, so no webcal: address can
        // match it.
        if (!parts->hasAuthority || host.empty() || domain.empty() || parts->hasUserInfo) {
            return refuse("of a webcal: address outside the backend");
        }
        // With domain "example.com", the hosts "example.com" and "feeds.example.com" pass, but
        // "badexample.com" does not, because the suffix includes the leading dot. An IP-literal
        // domain allows only an exact match.
        bool onBackend = host == domain || (!isIpLiteral(domain) && endsWith(host, "." + domain));
        if (!onBackend) return refuse("of a webcal: address on another host");
        const std::string& path = parts->path;
        // The path is compared raw, which is why the dot-segment, percent and backslash checks
        // below must also pass.
        if (!startsWith(path, "/functions/v1/calendar-feed")) {
            return refuse("of a webcal: address other than the calendar feed");
        }
        // The feed address never needs dot segments or escapes in its path; refusing them
        // keeps the prefix check honest.
        if (path.find("/.") != std::string::npos || path.find('%') != std::string::npos ||
            path.find('\\') != std::string::npos) {
            return refuse("of a webcal: address with a disguised path");
        }
        return {};
    }
    // Every other scheme is refused, and the message names it.
    return refuse("of a " + scheme + ": address is not allowed");
}

}  // namespace corvanta::shell
