/*
 * Turns failed backend calls into CallError values and sorts them into kinds. fromError maps the
 * HTTP client's status-0 codes onto the offline flag or an error name, and toError maps them back.
 * fromRestBody reads the code and message of a non-2xx body from whichever keys it carries. The
 * predicates then judge from code, status, name and message text whether a failure is a lost
 * connection, worth another try, or a missing table, column or procedure. A code shaped like the
 * backend's own rules out the text checks.
 */
#include "data/backend_errors.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "data/text_util.h"

namespace corvanta::data {
namespace {

// Texts of failed connections as browsers, native stacks and fetch libraries word them.
constexpr std::string_view kNetworkTexts[] = {
    "Failed to fetch",
    "Load failed",
    "NetworkError when attempting to fetch",
    "fetch failed",
    "network connection was lost",
    "Internet connection appears to be offline",
    "Could not connect to the server",
    "hostname could not be found",
    "request timed out",
    "Network request failed",
    "ERR_INTERNET_DISCONNECTED",
    "ERR_NETWORK",
    "ECONNREFUSED",
    "ECONNRESET",
    "ENOTFOUND",
    "ETIMEDOUT",
};

// A failure with one of these names counts as a network error whatever its message says.
constexpr std::string_view kNetworkNames[] = {"AbortError", "TimeoutError",
                                              "AuthRetryableFetchError", "FunctionsFetchError"};

constexpr std::string_view kTimeoutTexts[] = {"timeout", "timed out", "time-out", "time out"};

bool isUpperOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hasNetworkText(std::string_view message) {
    return std::any_of(std::begin(kNetworkTexts), std::end(kNetworkTexts),
                       [&](std::string_view t) { return detail::containsNoCase(message, t); });
}

bool hasTimeoutText(std::string_view message) {
    return std::any_of(std::begin(kTimeoutTexts), std::end(kTimeoutTexts),
                       [&](std::string_view t) { return detail::containsNoCase(message, t); });
}

// Gateway and proxy statuses count as a lost connection even without a code; 501 and 505 do not.
bool isNetworkStatus(int s) {
    return s == 502 || s == 503 || s == 504 || (s >= 520 && s <= 524);
}

// Not the same set as isNetworkStatus: 408, 429 and 500 are tried again, while 521 and 523 count
// as network errors but are not retried by status alone.
bool isTransientStatus(int s) {
    switch (s) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
        case 520:
        case 522:
        case 524:
            return true;
        default:
            return false;
    }
}

}  // namespace

CallError fromError(const Error& error) {
    // Code, message and status are copied as they are; the name starts empty and offline starts
    // false.
    CallError e{error.code, error.message, error.status, {}, false};
    // lib's HTTP client reports failed transfers with these codes and status 0.
    if (error.code == "network") {
        // Clearing the code leaves status 0 with an empty code, which isTransientError treats as
        // worth another try; toError restores "network" from the offline flag.
        e.code.clear();
        e.offline = true;
    } else if (error.code == "timeout") {
        e.code.clear();
        e.name = "TimeoutError";
    } else if (error.code == "cancelled") {
        // Unlike network and timeout, "cancelled" keeps its code.
        e.name = "AbortError";
    } else if (error.code == "offline") {
        // The client's own "not connected" error: no request was made, so no status.
        e.offline = true;
        e.status = 0;
    }
    return e;
}

Error toError(const CallError& e) {
    std::string code = e.code;
    if (code.empty() && e.offline) code = "network";
    if (code.empty() && e.name == "TimeoutError") code = "timeout";
    return Error(code, e.message, e.status);
}

CallError fromRestBody(int status, std::string_view body) {
    CallError e;
    e.status = status;
    // Parsing does not throw: a body that is not JSON gives a non-object value, so text() answers
    // "" for every key and the message falls back to the first 500 characters of the raw body.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    auto text = [&](const char* key) -> std::string {
        if (!parsed.is_object()) return {};
        auto it = parsed.find(key);
        if (it == parsed.end()) return {};
        if (it->is_string()) return it->get<std::string>();
        // An integer code such as 409 becomes the text "409".
        if (it->is_number_integer()) return std::to_string(it->get<long long>());
        return {};
    };
    e.code = text("code");
    if (e.code.empty()) e.code = text("error_code");
    // Server functions answer {error: code, message}; sign-in's {error, error_description}
    // keeps its HTTP status as the code.
    if (auto fn = text("error"); e.code.empty() && !fn.empty() &&
                                 fn.find(' ') == std::string::npos && !text("message").empty())
        e.code = fn;
    e.message = text("message");
    if (e.message.empty()) e.message = text("msg");
    if (e.message.empty()) e.message = text("error_description");
    // For a sign-in body {"error":"invalid_grant","error_description":"…"} the code stays empty
    // (there is no message key) and the message comes from error_description.
    if (e.message.empty()) e.message = text("error");
    if (e.message.empty() && !parsed.is_object()) e.message = std::string(body.substr(0, 500));
    return e;
}

bool isBackendCode(std::string_view code) {
    // "PGRST205" passes on its suffix "205"; "42P01" and "23505" pass the five-character check;
    // "network" and "timeout" fail both checks.
    if (code.size() > 5 && code.substr(0, 5) == "PGRST")
        return std::all_of(code.begin() + 5, code.end(),
                           [](char c) { return isUpperOrDigit(c) || (c >= 'a' && c <= 'z'); });
    return code.size() == 5 && std::all_of(code.begin(), code.end(), isUpperOrDigit);
}

bool isNetworkError(const CallError& e) {
    // A backend code decides first, so a 502 that carries one is not a network error.
    if (isBackendCode(e.code)) return false;
    if (e.offline || isNetworkStatus(e.status)) return true;
    if (std::find(std::begin(kNetworkNames), std::end(kNetworkNames), e.name) !=
        std::end(kNetworkNames))
        return true;
    return hasNetworkText(e.message);
}

bool isNetworkError(const Error& e) {
    return isNetworkError(fromError(e));
}

bool isTransientError(const CallError& e) {
    // A statement time-out is retried even though its code is a backend code, and a transient
    // status wins over any code, because both checks come before the backend-code check.
    if (isStatementTimeout(e.code)) return true;
    if (isTransientStatus(e.status)) return true;
    if (e.status == 0 && e.code.empty()) return true;
    if (isBackendCode(e.code)) return false;  // a backend answer is never a lost connection
    return hasTimeoutText(e.message) || hasNetworkText(e.message);
}

bool isTransientError(const Error& e) {
    return isTransientError(fromError(e));
}

bool isTableMissing(std::string_view code) {
    return code == "42P01" || code == "PGRST205";
}
bool isColumnMissing(std::string_view code) {
    return code == "42703" || code == "PGRST204";
}
bool isProcedureMissing(std::string_view code) {
    return code == "42883" || code == "PGRST202";
}
bool isMissingFeature(std::string_view code) {
    return isTableMissing(code) || isColumnMissing(code) || isProcedureMissing(code);
}
bool isStatementTimeout(std::string_view code) {
    return code == "57014";
}
bool isUniqueViolation(std::string_view code) {
    return code == "23505";
}
bool isRowSecurity(std::string_view code) {
    return code == "42501";
}
bool isSessionExpired(const CallError& e) {
    return e.code == "PGRST301" || e.code == "PGRST303" || e.status == 401;
}

std::chrono::milliseconds RetryPolicy::waitBefore(int nextTry) const {
    // With waits of 500, 1500 and 4000 ms, try 2 waits 500 and try 4 waits 4000; try 1 is clamped
    // to the first wait and try 9 to the last.
    int i = std::clamp(nextTry - 2, 0, static_cast<int>(waits.size()) - 1);
    return waits[static_cast<std::size_t>(i)];
}

}  // namespace corvanta::data
