// How the program reads a failed backend call: network errors, transient errors worth a
// retry, the codes that mean "this feature is not deployed", and the retry loop itself.
//
//   CallError                  code, message, status, name, offline flag of one failure
//   fromError(error)           view of a corvanta::Error (lib's HTTP client codes
//                              "network", "timeout", "cancelled" become transport failures)
//   toError(callError)         back to a corvanta::Error for callers (status 0 stays 0)
//   fromRestBody(status, body) the backend's JSON error body ({code, message, details, hint}
//                              or {error, error_description} / {msg}) with its HTTP status
//   isBackendCode(code)        "PGRST" + letters/digits, or exactly five capitals/digits
//   isNetworkError(e)          offline flag, 502-504/520-524, fetch error names, the known
//                              connection texts; never for a backend code
//   isTransientError(e)        57014, time-out texts, 408/429/500/502/503/504/520/522/524,
//                              status 0 without code, the connection texts
//   isTableMissing / isColumnMissing / isProcedureMissing / isMissingFeature (code)
//   isStatementTimeout / isUniqueViolation / isRowSecurity / isSessionExpired
//   retryTransient(op, sleep)  runs op(attempt) up to 4 times, waiting 500, 1500, 4000 ms
//                              between tries while the failure is transient
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::data {

struct CallError {
    std::string code;      // backend code ("PGRST205", "57014") or empty
    std::string message;   // raw text; never shown to users as it stands
    int status = 0;        // HTTP status; 0 when no answer arrived
    std::string name;      // kind of transport failure ("AbortError", "TimeoutError", …)
    bool offline = false;  // the call was not made or could not reach the backend
};

CallError fromError(const Error& error);
Error toError(const CallError& error);
CallError fromRestBody(int status, std::string_view body);

bool isBackendCode(std::string_view code);
bool isNetworkError(const CallError& e);
bool isNetworkError(const Error& e);
bool isTransientError(const CallError& e);
bool isTransientError(const Error& e);

bool isTableMissing(std::string_view code);      // 42P01, PGRST205
bool isColumnMissing(std::string_view code);     // 42703, PGRST204
bool isProcedureMissing(std::string_view code);  // 42883, PGRST202
bool isMissingFeature(std::string_view code);    // any of the three
bool isStatementTimeout(std::string_view code);  // 57014
bool isUniqueViolation(std::string_view code);   // 23505
bool isRowSecurity(std::string_view code);       // 42501
bool isSessionExpired(const CallError& e);       // PGRST301, PGRST303 or status 401

struct RetryPolicy {
    int maxTries = 4;
    // Wait before try 2, 3, 4.
    std::array<std::chrono::milliseconds, 3> waits{std::chrono::milliseconds(500),
                                                   std::chrono::milliseconds(1500),
                                                   std::chrono::milliseconds(4000)};
    std::chrono::milliseconds waitBefore(int nextTry) const;
};

// Blocks (or schedules) for the given time; tests record the calls instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// `op` is called with the try number (1-based) and returns Result<T>. A success or a
// failure that is not transient is returned at once; otherwise up to policy.maxTries tries.
template <class Op>
auto retryTransient(Op&& op, const Sleeper& sleep, const RetryPolicy& policy = {})
    -> decltype(op(1)) {
    for (int attempt = 1;; ++attempt) {
        auto result = op(attempt);
        if (result.ok() || attempt >= policy.maxTries || !isTransientError(result.error()))
            return result;
        sleep(policy.waitBefore(attempt + 1));
    }
}

}  // namespace corvanta::data
