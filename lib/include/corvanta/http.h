// Transport-neutral HTTP request and response values, shared by the HTTP server,
// the desktop shell's app: scheme and the HTTP client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::http {

// Case-insensitive header names; several values of one name are kept in order.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
class Headers {
public:
    void set(std::string name, std::string value);  // replaces
    void add(std::string name, std::string value);  // appends another value
    void remove(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;  // first value
    std::string getOr(std::string_view name, std::string fallback = {}) const;
    bool has(std::string_view name) const;
    const std::multimap<std::string, std::string, CaseInsensitiveLess>& all() const { return h_; }

private:
    std::multimap<std::string, std::string, CaseInsensitiveLess> h_;
};

struct Request {
    std::string method = "GET";  // upper case
    std::string target;          // as received: path with query, e.g. "/rest/v1/t?id=eq.1"
    std::string path;            // percent-decoded path without query
    std::string query;           // raw query text after "?", not decoded
    Headers headers;
    std::string body;
    std::string remoteAddress;   // peer IP address, "" for in-process transports

    // Decoded query parameters in order ("+" is a space); malformed escapes are kept as is.
    std::vector<std::pair<std::string, std::string>> queryParams() const;
    std::optional<std::string> queryParam(std::string_view name) const;
    // The same for a posted form (application/x-www-form-urlencoded body).
    std::vector<std::pair<std::string, std::string>> formParams() const;
    std::optional<std::string> formParam(std::string_view name) const;
};

// Fills path and query from target; false if the target is not an origin-form path
// or its percent-encoding is malformed.
bool splitTarget(Request& request);

// A sink for a streamed response body (server-sent events). Writes are thread-safe
// and never block: they are queued and sent in order. After the peer goes away
// `write` returns false and `closed()` is true; `onClose` callbacks run once.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual bool write(std::string chunk) = 0;
    virtual void close() = 0;  // ends the response
    virtual bool closed() const = 0;
    virtual void onClose(std::function<void()> callback) = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, headers are sent without Content-Length, then `stream` is called once
    // with the sink; the connection stays open until the sink or the peer closes it.
    std::function<void(std::shared_ptr<StreamSink>)> stream;

    static Response text(int status, std::string body,
                         std::string contentType = "text/plain; charset=utf-8");
    static Response json(int status, std::string body);
    static Response html(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;

// Reason phrase for a status ("Not Found").
std::string_view reasonPhrase(int status);
// Percent-decoding; nullopt on a malformed escape. `plusIsSpace` for query text.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);
// Percent-encoding of everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), with
// upper-case hex digits: safe as a path segment, a query name or a query value anywhere.
std::string percentEncode(std::string_view text);

// `Content-Disposition` of a file to save: `attachment` with the name twice, as plain ASCII
// (each other character, quote, backslash, slash or control character "_") for old clients
// and as `filename*=UTF-8''…` (percent-encoded) for everyone else.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace corvanta::http
