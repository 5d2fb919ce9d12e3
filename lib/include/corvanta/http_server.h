// HTTP/1.1 server: keep-alive, size limits, time-outs, graceful shutdown and
// streamed responses. Handlers run on a pool of worker threads and may block.
#pragma once

#include <memory>
#include <string>

#include "corvanta/error.h"
#include "corvanta/http.h"

namespace corvanta::http {

struct ServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;          // 0 picks a free port
    unsigned threads = 0;             // worker threads; 0 = sized from the cores
    size_t maxHeaderBytes = 16 * 1024;
    size_t maxBodyBytes = 64 * 1024 * 1024;
    unsigned readTimeoutSeconds = 30; // whole request must arrive within this
    unsigned idleTimeoutSeconds = 60; // keep-alive connection without a request
};

class Server {
public:
    Server(ServerOptions options, Handler handler);
    ~Server();  // stops and joins
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving on background threads; returns the bound port.
    Result<unsigned short> start();
    unsigned short port() const;
    std::string baseUrl() const;  // "http://127.0.0.1:PORT"
    // Stops accepting, lets requests in flight finish (at most `graceSeconds`),
    // closes streams, joins the threads. Idempotent.
    void stop(unsigned graceSeconds = 5);
    // Blocks until stop() is called or SIGINT/SIGTERM arrives, then stops.
    void runUntilSignalled();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Prints "listening on http://HOST:PORT" on standard output and flushes it.
void announceListening(const Server& server);

}  // namespace corvanta::http
