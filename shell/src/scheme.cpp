/*
 * Connects the web view's custom app scheme to the in-process HTTP handler. schemeRequest turns a
 * scheme URI into an http::Request, prepareSchemeResponse fills in default headers on the reply,
 * and entryAddress builds the first address to load.
 */
#include "corvanta/shell/scheme.h"

namespace corvanta::shell {

// The host part is dropped; path and query are kept, and the fragment is cut. For
// <scheme>://localhost?x=1 the target becomes "/?x=1", and an address with nothing after the host
// gets "/". The method defaults to GET and is upper-cased for ASCII letters only.
Result<http::Request> schemeRequest(std::string_view method, std::string_view uri,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::string body) {
    std::string prefix = std::string(kAppScheme) + "://";
    if (uri.substr(0, prefix.size()) != prefix) {
        return Error{"bad-request", "not an app: address", 400};
    }
    std::string_view rest = uri.substr(prefix.size());
    auto slash = rest.find_first_of("/?#");
    std::string_view target =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    target = target.substr(0, target.find('#'));
    http::Request request;
    request.method = method.empty() ? "GET" : std::string(method);
    for (char& c : request.method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    request.target =
        target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    if (!http::splitTarget(request)) return Error{"bad-request", "malformed address", 400};
    for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
    request.body = std::move(body);
    return request;
}

// Headers the handler set are kept. Content-Type defaults to application/octet-stream. The policy
// is added only when the type starts with "text/html" (case-sensitive, so "text/html;
// charset=utf-8" counts), no policy is set yet and csp is non-empty. Cache-Control defaults to
// no-store.
void prepareSchemeResponse(http::Response& response, std::string_view csp) {
    if (!response.headers.has("Content-Type")) {
        response.headers.set("Content-Type", "application/octet-stream");
    }
    std::string type = response.headers.getOr("Content-Type");
    if (type.rfind("text/html", 0) == 0 && !response.headers.has("Content-Security-Policy") &&
        !csp.empty()) {
        response.headers.set("Content-Security-Policy", std::string(csp));
    }
    if (!response.headers.has("Cache-Control")) response.headers.set("Cache-Control", "no-store");
}

std::string entryAddress(std::string_view entryDocument) {
    // The interface serves its entry document at the root; the router takes it from there.
    if (entryDocument.empty() || entryDocument == "index.html")
        return std::string(kAppOrigin) + "/";
    // Any other entry document is appended to the origin, so "about.html" becomes the origin plus
    // "/about.html".
    return std::string(kAppOrigin) + "/" + std::string(entryDocument);
}

}  // namespace corvanta::shell
