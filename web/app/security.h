// Content-security policy of every HTML answer, and the checks browser mode makes on
// where a request comes from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::web {

struct CspOrigins {
    std::string backendOrigin;        // "https://api.example" (from the backend address)
    std::string backendSocketOrigin;  // same host under ws:/wss:
    std::string serviceWebOrigin;     // "https://www.<service domain>"
};

CspOrigins cspOriginsFor(std::string_view backendUrl, std::string_view serviceDomain);

// "'sha256-…'" for an inline script's exact text.
std::string scriptHashSource(std::string_view scriptText);

// The policy: our own files, the backend, the pre-paint script by its hash and the scripts
// this answer injects by `nonce`.
std::string contentSecurityPolicy(const CspOrigins& origins,
                                  const std::vector<std::string>& scriptHashSources,
                                  std::string_view nonce);

// "scheme://host[:port]" of an absolute address (lower case), "" when it has none.
std::string originOf(std::string_view url);

// Browser mode: is `hostHeader` one of the names this server answers to?
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowedHosts);
// Browser mode: may a request with this method and Origin / Sec-Fetch-Site change state?
// Safe methods always may; others need an Origin among `allowedOrigins` (or, without an
// Origin header, Sec-Fetch-Site "same-origin").
bool originAllowed(std::string_view method, const std::string* originHeader,
                   const std::string* secFetchSite, const std::vector<std::string>& allowedOrigins);

}  // namespace corvanta::web
