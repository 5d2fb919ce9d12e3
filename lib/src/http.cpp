/*
 * Provides the HTTP helpers for request handling: headers stored without regard to case, percent
 * encoding and decoding, splitting a request target into path and query, decoding query and form
 * pairs, building text responses, standard reason phrases, and Content-Disposition values for
 * downloads. Headers keeps a multimap ordered by CaseInsensitiveLess, so set replaces every value
 * under a name while add adds one more. splitTarget fills path and query from target.
 */
#include "corvanta/http.h"

#include <algorithm>
#include <cctype>

namespace corvanta::http {
namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Folds case byte by byte with tolower. A string that is a prefix of the other sorts first, so
// "Host" and "host" compare equal and "Accept" sorts before "Accept-Language".
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char x = lower(a[i]), y = lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

void Headers::set(std::string name, std::string value) {
    // Removing first makes set drop every earlier value under any spelling of the name: setting
    // "content-type" over "Content-Type" leaves one entry.
    remove(name);
    h_.emplace(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
    h_.emplace(std::move(name), std::move(value));  // equal keys keep insertion order
}

void Headers::remove(std::string_view name) {
    const auto [first, last] = h_.equal_range(std::string(name));
    h_.erase(first, last);
}

std::optional<std::string> Headers::get(std::string_view name) const {
    // The lookup ignores case, so get("content-type") finds a header added as "Content-Type".
    const auto it = h_.find(std::string(name));
    if (it == h_.end()) return std::nullopt;
    return it->second;
}

std::string Headers::getOr(std::string_view name, std::string fallback) const {
    auto v = get(name);
    return v ? std::move(*v) : std::move(fallback);
}

bool Headers::has(std::string_view name) const {
    return h_.count(std::string(name)) != 0;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A "%" needs two characters after it; "%4" or a trailing "%" makes the whole decode
            // fail, not just that escape.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Example: "%2F" gives '/' (2*16+15 = 47). Any byte value can result, including NUL
            // from "%00".
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Keeps only the RFC 3986 unreserved characters. Every other byte, including each byte of
        // a UTF-8 sequence, becomes %XX in upper-case hex: "é" (C3 A9) becomes "%C3%A9", and a
        // space becomes "%20".
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                                (u >= '0' && u <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

bool splitTarget(Request& request) {
    const std::string& target = request.target;
    // Refuses targets that do not start with "/" (absolute or asterisk form), paths with a bad
    // escape, and paths holding an encoded NUL. The query stays raw and is decoded later, pair by
    // pair.
    if (target.empty() || target.front() != '/') return false;
    const auto q = target.find('?');
    const std::string_view rawPath =
        q == std::string::npos ? std::string_view(target) : std::string_view(target).substr(0, q);
    // Only the part before the first "?" is decoded, so an encoded "%3F" in the path becomes a "?"
    // in path without starting the query.
    auto path = percentDecode(rawPath);
    if (!path || path->find('\0') != std::string::npos) return false;
    request.path = std::move(*path);
    request.query = q == std::string::npos ? std::string() : target.substr(q + 1);
    return true;
}

namespace {

// Decodes "a=1&b=x+y" pairs in order ("+" is a space); malformed escapes are kept as is.
std::vector<std::pair<std::string, std::string>> decodePairs(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // The "<=" lets the loop handle the last segment. Empty parts from "&&" or a trailing "&" are
    // skipped: "a=1&&b" gives ("a","1") and ("b","").
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view part = std::string_view(query).substr(start, end - start);
        if (!part.empty()) {
            const auto eq = part.find('=');
            // With no "=", substr(0, npos) takes the whole part as the key. Only the first "="
            // splits, so "k=a=b" gives the value "a=b".
            const std::string_view k = part.substr(0, eq);
            const std::string_view v =
                eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            auto dk = percentDecode(k, true);
            auto dv = percentDecode(v, true);
            // A key or value whose escape is malformed keeps its raw text: "q=50%" keeps the value
            // "50%".
            out.emplace_back(dk ? std::move(*dk) : std::string(k),
                             dv ? std::move(*dv) : std::string(v));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Request::queryParams() const {
    return decodePairs(query);
}

std::vector<std::pair<std::string, std::string>> Request::formParams() const {
    return decodePairs(body);
}

// Decodes the whole body again on every call and returns the first match; later pairs with the
// same name are ignored.
std::optional<std::string> Request::formParam(std::string_view name) const {
    for (auto& [k, v] : formParams()) {
        if (k == name) return v;
    }
    return std::nullopt;
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
    for (auto& [k, v] : queryParams()) {
        if (k == name) return v;
    }
    return std::nullopt;
}

Response Response::text(int status, std::string body, std::string contentType) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.set("Content-Type", std::move(contentType));
    return r;
}

Response Response::json(int status, std::string body) {
    return text(status, std::move(body), "application/json; charset=utf-8");
}

Response Response::html(int status, std::string body) {
    return text(status, std::move(body), "text/html; charset=utf-8");
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            break;
    }
    // Codes not listed fall back to the name of their class. Anything outside 100–499, including
    // negative codes and 600 or more, is reported as "Server Error".
    if (status >= 100 && status < 200) return "Informational";
    if (status >= 200 && status < 300) return "Success";
    if (status >= 300 && status < 400) return "Redirection";
    if (status >= 400 && status < 500) return "Client Error";
    return "Server Error";
}

std::string attachmentDisposition(std::string_view fileName) {
    std::string ascii;
    for (size_t i = 0; i < fileName.size(); ++i) {
        auto c = static_cast<unsigned char>(fileName[i]);
        // A multi-byte UTF-8 character is consumed together with its continuation bytes (10xxxxxx)
        // and stands as a single "_", so "Über.pdf" gives the plain filename "_ber.pdf".
        if (c >= 0x80) {
            while (i + 1 < fileName.size() &&
                   (static_cast<unsigned char>(fileName[i + 1]) & 0xc0) == 0x80)
                ++i;  // one "_" per character, not per byte
            ascii += '_';
        } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/') {
            ascii += '_';
        } else {
            ascii += static_cast<char>(c);
        }
    }
    // filename* carries the exact name as percent-encoded UTF-8: "Über.pdf" becomes
    // "%C3%9Cber.pdf".
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           percentEncode(fileName);
}

}  // namespace corvanta::http
