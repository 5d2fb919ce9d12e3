// The app: scheme: turning a web view request into an http::Request for the interface
// and the interface's answer into what the web view is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/http.h"

namespace corvanta::shell {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://corvanta";
inline constexpr std::string_view kSessionKey = "window-main";

// "app://corvanta/stock?x=1#top" with method, headers and body → a Request whose target
// is "/stock?x=1". Fails for addresses of another scheme or with a malformed path.
Result<http::Request> schemeRequest(std::string_view method, std::string_view uri,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::string body);

// Prepares the interface's answer for the web view: a Content-Type is always present
// (WebKit takes it only from the header map), HTML carries the content-security
// policy unless the interface set its own, and nothing is cached by the web view.
void prepareSchemeResponse(http::Response& response, std::string_view csp);

// The address of the entry document of the main window's configured entry.
std::string entryAddress(std::string_view entryDocument);

}  // namespace corvanta::shell
