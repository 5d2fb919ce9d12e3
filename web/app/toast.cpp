/*
 * Builds toasts with the static makers and chained setters, then toastEventDetail turns a list of
 * them into the detail of the corvo-toast event, cleaning each text and choosing which action, if
 * any, goes with it. mergeToastTrigger and triggerOnBody rewrite an HX-Trigger value. Both first
 * read it with triggerEvents into an object of event name to detail. One then adds the toast
 * event, and the other marks every detail for the body. failure logs the raw error and offers the
 * problem report only for the generic message.
 */
#include "app/toast.h"

#include <nlohmann/json.hpp>

#include "app/error_text.h"
#include "app/texts.h"
#include "corvanta/log.h"

namespace corvanta::web {

namespace {

Toast make(ToastKind kind, std::string title, std::string description) {
    Toast t;
    t.kind = kind;
    t.title = std::move(title);
    t.description = std::move(description);
    return t;
}

// Method and path are set, but actionJson sends only label, undo, report and message for a report
// action, and toastEventDetail skips the ownPath check for it.
ToastAction reportAction(std::string message) {
    ToastAction a;
    a.label = t("ui_report_nav");
    a.method = "GET";
    a.path = "/_app/report-problem";
    a.reportProblem = true;
    a.reportMessage = std::move(message);
    return a;
}

// "/…" of this program; never "//host/…" or another scheme.
bool ownPath(const std::string& path) {
    // A lone "/" fails too, as do "/\…" forms that browsers may read like "//". "/_app/x" passes;
    // "//example.org" does not.
    return path.size() > 1 && path[0] == '/' && path[1] != '/' && path[1] != '\\';
}

// A repeated form key keeps only its last value, since each JSON object key is unique. An empty
// target is left out, so the answer swaps nothing.
nlohmann::json actionJson(const ToastAction& a) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [k, v] : a.values) values[k] = v;
    nlohmann::json j = {{"label", a.label}, {"undo", a.undo}};
    if (a.reportProblem) {
        j["report"] = true;
        j["message"] = a.reportMessage;
    } else {
        j["method"] = a.method;
        j["path"] = a.path;
        j["values"] = std::move(values);
        if (!a.target.empty()) j["target"] = a.target;
    }
    return j;
}

}  // namespace

Toast Toast::success(std::string title, std::string description) {
    return make(ToastKind::Success, std::move(title), std::move(description));
}
Toast Toast::error(std::string title, std::string description) {
    return make(ToastKind::Error, std::move(title), std::move(description));
}
Toast Toast::info(std::string title, std::string description) {
    return make(ToastKind::Info, std::move(title), std::move(description));
}

Toast Toast::failure(const Error& e, std::string_view area) {
    logFailure(area, e);
    UserMessage m = userErrorMessage(e);
    Toast toast = error(t("toast_error"), m.text);
    // Only the generic message gets "Report a problem", pre-filled with the error's full
    // description.
    if (m.key == kGenericErrorKey) toast.action = reportAction(e.describe());
    return toast;
}

Toast& Toast::withAction(std::string label, std::string path,
                         std::vector<std::pair<std::string, std::string>> values,
                         std::string method) {
    ToastAction a;
    a.label = std::move(label);
    a.path = std::move(path);
    a.values = std::move(values);
    a.method = std::move(method);
    action = std::move(a);
    return *this;
}

Toast& Toast::withUndo(std::string label, std::string path,
                       std::vector<std::pair<std::string, std::string>> values) {
    // Replaces any action set before, and always uses POST.
    withAction(std::move(label), std::move(path), std::move(values));
    action->undo = true;
    return *this;
}

Toast& Toast::swapInto(std::string selector) {
    // Does nothing without an action, so it must come after withAction or withUndo.
    if (action) action->target = std::move(selector);
    return *this;
}

Toast& Toast::lasting(int milliseconds) {
    durationMs = milliseconds;
    return *this;
}

std::string toastEventDetail(const std::vector<Toast>& toasts, bool offlineCopyActive) {
    nlohmann::json list = nlohmann::json::array();
    for (const Toast& toast : toasts) {
        CleanToast clean = cleanToastTexts(toast.title, toast.description, toast.action.has_value(),
                                           offlineCopyActive);
        if (clean.replaced) logInfo("[toast] raw error text replaced: " + clean.raw);
        nlohmann::json j = {
            {"title", clean.title},
            {"description", clean.description},
            {"variant", toast.kind == ToastKind::Error ? "destructive" : "default"},
            {"success", toast.kind == ToastKind::Success},
        };
        // An absent, zero or negative duration is left out, so toasts.js uses its default.
        if (toast.durationMs && *toast.durationMs > 0) j["duration"] = *toast.durationMs;
        // An action with a path outside this program is logged and dropped. Because the branches
        // stop here, such a toast then carries no action at all, not even the offered report.
        if (toast.action && !toast.action->reportProblem && !ownPath(toast.action->path)) {
            logFailure("toast",
                       "action left out: not an address of this program: " + toast.action->path);
        } else if (toast.action) {
            j["action"] = actionJson(*toast.action);
        } else if (clean.offerReport) {
            j["action"] = actionJson(reportAction(clean.reportMessage));
        }
        list.push_back(std::move(j));
    }
    nlohmann::json detail = {{"toasts", std::move(list)}};
    return detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string toastClientTexts() {
    nlohmann::json j = {{"close", t("toast_close")},
                        {"ctrl", t("toast_undo_shortcut_ctrl")},
                        {"error", t("toast_error")},
                        {"network", t(kNetworkErrorKey)},
                        {"region", t("toast_region")}};
    // Unlike the event detail, non-ASCII characters stay raw UTF-8 here.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The events of an HX-Trigger value (an event name, a comma list, a JSON object, or empty) as a
// JSON object of name → detail (null for a bare name).
nlohmann::json triggerEvents(std::string_view existing) {
    nlohmann::json events = nlohmann::json::object();
    auto parsed = nlohmann::json::parse(existing, nullptr, false);
    // Only a JSON object is taken whole. Anything else, even a JSON array or string, is split on
    // commas into bare names: "a, b," gives {"a":null,"b":null}.
    if (!existing.empty() && parsed.is_object()) return parsed;
    std::string_view rest = existing;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) events[std::string(name)] = nullptr;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return events;
}

std::string triggerText(const nlohmann::json& events) {
    return events.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string mergeToastTrigger(std::string_view existing, std::string_view detail) {
    nlohmann::json events = triggerEvents(existing);
    // An existing corvo-toast event is replaced, and the other events keep their details.
    events["corvo-toast"] = nlohmann::json::parse(detail, nullptr, false);
    return triggerText(events);
}

std::string triggerOnBody(std::string_view header) {
    nlohmann::json events = triggerEvents(header);
    for (auto& [name, detail] : events.items()) {
        // htmx hands a detail that is no object to listeners as {"value": detail}.
        if (detail.is_null())
            detail = nlohmann::json::object();
        else if (!detail.is_object())
            detail = nlohmann::json{{"value", detail}};
        // "saved" becomes {"saved":{"target":"body"}}, and {"x":5} becomes
        // {"x":{"value":5,"target":"body"}}. An object detail keeps its fields, and any target it
        // had is overwritten.
        detail["target"] = "body";
    }
    return triggerText(events);
}

}  // namespace corvanta::web
