/*
 * Runs commands from the interface after classifyCommand's policy allows them, and answers each
 * through a reply callback with JSON text or an Error. invoke classifies the name, parses the
 * argument object (empty text or JSON null count as an empty object), then dispatches on the
 * CommandKind to the Opener, WindowPort or ProcessPort it holds, or answers from its settings.
 * Helpers in the anonymous namespace build request errors, turn a window snapshot into
 * physical-pixel JSON, and check passkey request fields before the fixed "unsupported" answer.
 * Printing replies from the window's completion callback, and the listener id counter is the only
 * state that changes between calls.
 */
#include "corvanta/shell/bridge.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "corvanta/log.h"
#include "corvanta/shell/commands.h"

namespace corvanta::shell {
namespace {

using nlohmann::json;

// The message names the failing field: badRequest("url") gives "bad-request: url".
Error badRequest(const std::string& field) {
    return Error{"bad-request", "bad-request: " + field, 400};
}

int physical(int logical, double scale) {
    return static_cast<int>(std::lround(logical * scale));
}

json monitorJson(const MonitorInfo& m) {
    return {{"name", m.name},
            {"position", {{"x", m.x}, {"y", m.y}}},
            {"size", {{"width", m.width}, {"height", m.height}}},
            {"scaleFactor", m.scaleFactor}};
}

// Answers one read-only window query from a snapshot of the window. Sizes and
// positions are physical pixels, as the window shell's queries report them.
json windowQuery(const std::string& query, const WindowState& w) {
    double s = w.scaleFactor;
    if (query == "scale_factor") return s;
    // Both position queries report the same snapshot position, because WindowState keeps only one.
    if (query == "inner_position" || query == "outer_position") {
        return {{"x", physical(w.x, s)}, {"y", physical(w.y, s)}};
    }
    if (query == "inner_size") {
        return {{"width", physical(w.innerWidth, s)}, {"height", physical(w.innerHeight, s)}};
    }
    if (query == "outer_size") {
        return {{"width", physical(w.outerWidth, s)}, {"height", physical(w.outerHeight, s)}};
    }
    if (query == "is_fullscreen") return w.fullscreen;
    if (query == "is_minimized") return w.minimized;
    if (query == "is_maximized") return w.maximized;
    if (query == "is_focused") return w.focused;
    if (query == "is_decorated") return w.decorated;
    if (query == "is_resizable" || query == "is_maximizable") return w.resizable;
    // These answers are fixed and not read from the snapshot.
    if (query == "is_minimizable" || query == "is_closable" || query == "is_enabled") return true;
    if (query == "is_visible") return w.visible;
    if (query == "is_always_on_top") return false;
    if (query == "title") return w.title;
    if (query == "theme") return w.theme;
    if (query == "current_monitor") {
        return w.currentMonitor ? monitorJson(*w.currentMonitor) : json(nullptr);
    }
    if (query == "primary_monitor") {
        // The first monitor in the snapshot's list counts as the primary one.
        return w.monitors.empty() ? json(nullptr) : monitorJson(w.monitors.front());
    }
    if (query == "available_monitors") {
        json list = json::array();
        for (const auto& m : w.monitors) list.push_back(monitorJson(m));
        return list;
    }
    // An unknown query name answers null rather than an error.
    return nullptr;
}

// Whether `value` is a byte string (numbers 0–255) of `min` to `max` bytes.
bool byteString(const json& value, std::size_t min, std::size_t max) {
    // Type and length are checked before the elements, so [0, 255] passes for min 1 and max 64,
    // while [256], [1.5] and [] fail.
    if (!value.is_array() || value.size() < min || value.size() > max) return false;
    for (const auto& b : value)
        if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255)
            return false;
    return true;
}

// The first broken rule of a passkey request, checked in the order of its fields: a relying
// party other than the service domain is "unsupported", a malformed field "bad-request: <f>".
std::optional<Error> passkeyRequestError(CommandKind kind, const json& req,
                                         const std::string& serviceDomain) {
    // The relying party is checked first, so a wrong or missing rpId answers "unsupported" even
    // when later fields are also malformed.
    if (!req.contains("rpId") || !req["rpId"].is_string() || req["rpId"] != serviceDomain)
        return Error{"unsupported", "unsupported", 501};
    if (!byteString(req.value("challenge", json()), 16, 64)) return badRequest("challenge");
    if (kind == CommandKind::PasskeyCreate) {
        // The user id must be 1 to 64 bytes, and the user name 1 to 256 bytes of UTF-8 text, since
        // size() counts bytes.
        if (!byteString(req.value("userId", json()), 1, 64)) return badRequest("user");
        const json& name = req.value("userName", json());
        if (!name.is_string() || name.get<std::string>().empty() ||
            name.get<std::string>().size() > 256)
            return badRequest("name");
    } else if (!byteString(req.value("credentialId", json()), 1, 1024)) {
        // Only PasskeyGet reaches this branch, and it needs a credential id of 1 to 1024 bytes.
        return badRequest("credential");
    }
    // Both kinds need a salt of exactly 32 bytes.
    if (!byteString(req.value("salt", json()), 32, 32)) return badRequest("salt");
    return std::nullopt;
}

}  // namespace

// The three ports are held by reference, so they must outlive the Bridge.
Bridge::Bridge(BridgeSettings settings, Opener& opener, WindowPort& window, ProcessPort& process)
    : settings_(std::move(settings)), opener_(opener), window_(window), process_(process) {}

void Bridge::invoke(const std::string& command, const std::string& argsJson, BridgeReply reply) {
    // Refused and not-offered names are answered before the arguments are parsed, so their
    // arguments are never examined.
    CommandDecision decision = classifyCommand(command);
    if (decision.kind == CommandKind::Refused || decision.kind == CommandKind::NotOffered) {
        reply(Error{decision.kind == CommandKind::Refused ? "refused" : "not-offered",
                    decision.reason, 403});
        return;
    }
    // Passing false for allow_exceptions makes malformed text yield a discarded value instead of
    // throwing.
    json args = json::parse(argsJson.empty() ? "{}" : argsJson, nullptr, false);
    // Only an object or null is accepted: "[1]", "5" and broken text all answer "bad-request:
    // args".
    if (args.is_discarded() || !(args.is_object() || args.is_null())) {
        reply(badRequest("args"));
        return;
    }
    if (args.is_null()) args = json::object();
    // Serialises the answer: ok(false) sends "false" and ok(nullptr) sends "null". It captures
    // reply by reference, so it may only be called before invoke returns.
    auto ok = [&](const json& value) { reply(value.dump()); };

    switch (decision.kind) {
        case CommandKind::PrintPage:
            // reply is captured by copy because the print outcome may arrive after invoke has
            // returned.
            window_.print([reply](Status status) {
                if (status)
                    reply(std::string("null"));
                else
                    reply(Error{status.error().code, status.error().message});
            });
            return;
        case CommandKind::PasskeyAvailable:
            // Passkeys with PRF come from the operating system's authentication services;
            // this platform offers none to the program.
            ok(false);
            return;
        case CommandKind::PasskeyCreate:
        case CommandKind::PasskeyGet:
            // The request is still validated, so a malformed one learns which field is wrong
            // before the fixed "unsupported" answer.
            if (!args.contains("req") || !args["req"].is_object()) {
                reply(badRequest("req"));
                return;
            }
            if (auto broken =
                    passkeyRequestError(decision.kind, args["req"], settings_.serviceDomain)) {
                reply(*broken);
                return;
            }
            // This platform has no passkeys with PRF (passkey_available is false).
            reply(Error{"unsupported", "unsupported", 501});
            return;
        case CommandKind::OpenUrl: {
            if (!args.contains("url") || !args["url"].is_string()) {
                reply(badRequest("url"));
                return;
            }
            std::string url = args["url"].get<std::string>();
            // A "with" of JSON null counts as absent, and any other value is refused.
            if (args.contains("with") && !args["with"].is_null()) {
                reply(Error{"refused", "refused: open_url with a chosen program is not allowed",
                            403});
                return;
            }
            // The policy error from checkOpenUrl is passed back unchanged.
            if (auto allowed = checkOpenUrl(url, settings_.backendUrl); !allowed) {
                reply(allowed.error());
                return;
            }
            // Opener failures are logged and also returned to the caller.
            if (auto opened = opener_.openUrl(url); !opened) {
                logFailure("open_url", opened.error());
                reply(opened.error());
                return;
            }
            ok(nullptr);
            return;
        }
        case CommandKind::RevealItem: {
            std::string path;
            // "path" is preferred; otherwise "paths" must hold exactly one string, so ["/a", "/b"]
            // leaves path empty and is rejected.
            if (args.contains("path") && args["path"].is_string()) {
                path = args["path"].get<std::string>();
            } else if (args.contains("paths") && args["paths"].is_array() &&
                       args["paths"].size() == 1 && args["paths"][0].is_string()) {
                path = args["paths"][0].get<std::string>();
            }
            // Only absolute paths without a NUL byte go on: "docs/a.pdf" is rejected.
            if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
                reply(badRequest("path"));
                return;
            }
            if (auto shown = opener_.revealItem(path); !shown) {
                logFailure("reveal_item_in_dir", shown.error());
                reply(shown.error());
                return;
            }
            ok(nullptr);
            return;
        }
        case CommandKind::ProcessExit: {
            int code = 0;
            if (args.contains("code")) {
                // A code that is present must be a JSON integer; 1.5 or "1" answers "bad-request:
                // code".
                if (!args["code"].is_number_integer()) {
                    reply(badRequest("code"));
                    return;
                }
                code = args["code"].get<int>();
            }
            // The reply goes out before exit, so the interface's call completes before the process
            // port ends the program.
            ok(nullptr);
            process_.exit(code);
            return;
        }
        case CommandKind::ProcessRestart:
            ok(nullptr);
            process_.restart();
            return;
        case CommandKind::WindowQuery:
            // A fresh snapshot is taken for every query.
            ok(windowQuery(decision.query, window_.state()));
            return;
        case CommandKind::ToggleMaximize:
            window_.toggleMaximize();
            ok(nullptr);
            return;
        case CommandKind::AppInfo:
            // Any query other than name or version answers with the identifier.
            if (decision.query == "name")
                ok(settings_.productName);
            else if (decision.query == "version")
                ok(settings_.version);
            else
                ok(settings_.identifier);
            return;
        case CommandKind::Event:
            // The shell itself emits no events and listens to none: a listener gets an id
            // and never fires; emitting reaches no native listener.
            if (decision.query == "listen")
                ok(nextListenerId_++);
            else
                ok(nullptr);
            return;
        // These kinds were answered before the switch, and they are listed only so that it covers
        // every enumerator.
        case CommandKind::Refused:
        case CommandKind::NotOffered:
            break;
    }
}

}  // namespace corvanta::shell
