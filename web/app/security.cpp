/*
 * Builds the Content-Security-Policy header value and makes the browser-mode Host and Origin
 * checks. cspOriginsFor derives the backend, backend socket and service origins that
 * contentSecurityPolicy lists, and scriptHashSource produces the hash sources it adds to
 * script-src. Header values are compared as lower-case copies against the allowed lists.
 */
#include "app/security.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace corvanta::web {
namespace {

// The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string originOf(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    auto end = url.find_first_of("/?#", sep + 3);
    if (end == std::string_view::npos) end = url.size();
    if (end == sep + 3) return {};
    return lower(url.substr(0, end));
}

CspOrigins cspOriginsFor(std::string_view backendUrl, std::string_view serviceDomain) {
    CspOrigins o;
    o.backendOrigin = originOf(backendUrl);
    // The socket origin mirrors the backend scheme, https to wss and http to ws; any other scheme
    // or an empty backend origin leaves it empty, and join then drops it.
    if (o.backendOrigin.rfind("https://", 0) == 0) {
        o.backendSocketOrigin = "wss://" + o.backendOrigin.substr(8);
    } else if (o.backendOrigin.rfind("http://", 0) == 0) {
        o.backendSocketOrigin = "ws://" + o.backendOrigin.substr(7);
    }
    // Set in every case, without checking serviceDomain.
    o.serviceWebOrigin = "https://www." + std::string(serviceDomain);
    return o;
}

std::string scriptHashSource(std::string_view scriptText) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(scriptText.data()), scriptText.size(), digest);
    // A 32-byte digest encodes to 44 Base64 characters plus the NUL that EVP_EncodeBlock writes,
    // so 64 bytes suffice; n counts the characters without the NUL.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string contentSecurityPolicy(const CspOrigins& o, const std::vector<std::string>& hashes,
                                  std::string_view nonce) {
    // Skips empty sources so that unset origins leave no extra spaces in a directive.
    auto join = [](std::initializer_list<std::string_view> parts) {
        std::string out;
        for (auto p : parts) {
            if (p.empty()) continue;
            if (!out.empty()) out += ' ';
            out += p;
        }
        return out;
    };
    std::string script = "'self' 'wasm-unsafe-eval'";
    for (const auto& h : hashes) script += " " + h;
    // The nonce source appears only when a nonce is given; the hash sources are always listed.
    if (!nonce.empty()) script += " 'nonce-" + std::string(nonce) + "'";
    std::string csp;
    auto add = [&](std::string_view directive, const std::string& sources) {
        csp += directive;
        csp += ' ';
        csp += sources;
        csp += "; ";
    };
    add("base-uri", "'self'");
    add("connect-src", join({"ipc:", "http://ipc.localhost", "'self'", "data:", "blob:",
                             o.backendOrigin, o.backendSocketOrigin, o.serviceWebOrigin}));
    add("default-src", "'self' customprotocol: asset:");
    add("font-src", "'self' data:");
    add("form-action", "'self'");
    add("frame-ancestors", "'self'");
    add("frame-src", join({"'self'", "blob:", o.backendOrigin}));
    add("img-src", join({"'self'", "asset:", "http://asset.localhost",
                         "blob:", "data:", o.backendOrigin, o.serviceWebOrigin}));
    add("media-src", join({"'self'", "blob:", o.backendOrigin, o.serviceWebOrigin}));
    add("object-src", "'none'");
    add("script-src", script);
    add("style-src", "'self' 'unsafe-inline'");
    add("worker-src", "'self' blob:");
    // Removes the "; " that the last add appended.
    csp.resize(csp.size() - 2);
    return csp;
}

// An exact match on the whole lower-cased header, port included; allowedHosts are compared as
// given, so they must already be lower case.
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowedHosts) {
    if (hostHeader.empty()) return false;
    std::string h = lower(hostHeader);
    return std::find(allowedHosts.begin(), allowedHosts.end(), h) != allowedHosts.end();
}

bool originAllowed(std::string_view method, const std::string* originHeader,
                   const std::string* secFetchSite,
                   const std::vector<std::string>& allowedOrigins) {
    // These methods pass without looking at any header.
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
    // A present Origin decides alone, so Sec-Fetch-Site is read only without one, and a request
    // with neither is refused; allowedOrigins must be lower case to match.
    if (originHeader) {
        std::string o = lower(*originHeader);
        return std::find(allowedOrigins.begin(), allowedOrigins.end(), o) != allowedOrigins.end();
    }
    return secFetchSite && *secFetchSite == "same-origin";
}

}  // namespace corvanta::web
