// HTTP/1.1 server: keep-alive, size limits, time-outs, graceful shutdown and
// streamed responses. Handlers run on a pool of worker threads and may block.
//
// Answers the server gives by itself: 400 for a malformed request, 413 when the body is
// over maxBodyBytes, 431 when the header (request line included) is over maxHeaderBytes
// (each closes the connection), 500 when a handler throws, 503 while stopping. They are
// plain text unless the owner gives `refusal`, which shapes them as its other answers. A streamed
// response (Response::stream) goes out chunked and closes the connection when it ends. The `stream`
// callback runs on a worker thread: it should hand the sink on and return rather than loop (a
// blocked callback holds a worker). Sink close callbacks may run on an I/O thread: keep them short,
// and never call stop() from one. stop() and the destructor end every open stream.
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
    // The server's own answers (status, short English reason). Runs on an I/O or worker
    // thread: keep it to building the answer.
    std::function<Response(int status, const std::string& reason)> refusal;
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
    friend void announceListening(const Server& server);
    void catchSignals() const;  // SIGINT/SIGTERM from now on request a stop

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Prints "listening on http://HOST:PORT" on standard output and flushes it. From then on
// SIGINT and SIGTERM are caught for runUntilSignalled, so a signal sent as soon as the line
// is read is not lost.
void announceListening(const Server& server);

}  // namespace corvanta::http
