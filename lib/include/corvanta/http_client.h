// HTTP client on libcurl: time-outs, TLS, streamed bodies, cancellation.
// Thread-safe: one Client may be used from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvanta/error.h"
#include "corvanta/http.h"

namespace corvanta::http {

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;  // absolute
    Headers headers;  // without a Content-Type the body goes without one
    std::string body;
    std::chrono::milliseconds timeout{30000};         // whole transfer; 0 = none
    std::chrono::milliseconds connectTimeout{10000};
    // When set, body bytes are handed here as they arrive instead of collected;
    // return false to stop the transfer (the call then still succeeds with the status
    // and headers received so far).
    std::function<bool(std::string_view)> onData;
    // Set to true from another thread to cancel; the call then fails with "cancelled"
    // (noticed within about a second, at once when body bytes arrive).
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Network failures come back as Error{code "network" (or "timeout", "cancelled"),
// message with curl's text, status 0}. Any HTTP status is a successful transfer.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Result<ClientResponse> send(const ClientRequest& request) const;
    Result<ClientResponse> get(const std::string& url, const Headers& headers = {}) const;
    Result<ClientResponse> postJson(const std::string& url, std::string body,
                                    const Headers& headers = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::http
