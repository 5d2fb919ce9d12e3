// HTTP/1.1 server on Boost.Beast. A few I/O threads run the sockets (each connection on its
// own strand); handlers run on a separate worker pool because they may block on databases.
#include "corvanta/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "corvanta/log.h"

namespace corvanta::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A streamed response whose peer reads nothing is dropped once this much is queued.
constexpr size_t kMaxQueuedStreamBytes = 16 * 1024 * 1024;
// Response bodies are written in pieces so that each gets its own write deadline.
constexpr size_t kWritePiece = 1024 * 1024;
// Bodies up to this size go out in the same write as the header.
constexpr size_t kSmallBody = 64 * 1024;
// After an error answer the rest of the request is read and dropped for at most this long,
// so that the peer sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(3);
// Together with kLingerTime this bounds the drain after an error answer: it ends after 3 s or just
// past 1 MiB of further input, whichever comes first.
constexpr size_t kLingerBytes = 1024 * 1024;

class Session;
class Sink;

// State shared by the server, its sessions and their sinks (which may outlive the server).
struct Shared {
    ServerOptions options;
    Handler handler;
    // Points at the pool owned by Server::Impl. It is set in start before any session can exist.
    net::thread_pool* workers = nullptr;

    // Guards stopping, busy, sessions and streams. changed is notified whenever busy drops or a
    // session leaves, and stop waits on it.
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    size_t busy = 0;  // requests read and not yet answered
    // Keyed by raw pointer so that a Session's destructor, which can no longer make a shared_ptr
    // to itself, can still erase its own entry.
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    // Strong references, so that stop can reach and close every open stream.
    std::unordered_set<std::shared_ptr<Sink>> streams;
};

bool iequals(std::string_view a, std::string_view b) {
    // Equal length, and neither side orders before the other under the case-insensitive
    // comparison, means the two are equal ignoring case.
    return a.size() == b.size() && !CaseInsensitiveLess{}(a, b) && !CaseInsensitiveLess{}(b, a);
}

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    // The tchar set of RFC 9110, which allows letters, digits and these symbols in field names.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validHeader(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return false;
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Status line and the handler's headers, less those the connection itself decides.
std::string headLines(const Response& res, int& status) {
    // The status is clamped and passed back out, so the caller decides body framing on the same
    // value that is sent. For example, a handler status of 42 is sent as 500.
    status = res.status;
    if (status < 100 || status > 999) status = 500;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head.append(reasonPhrase(status)).append("\r\n");
    for (const auto& [name, value] : res.headers.all()) {
        // These three are left out because writeResponse and beginStream always write their own
        // framing headers.
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
            iequals(name, "Connection")) {
            continue;
        }
        if (!validHeader(name, value)) {
            logFailure("http response", "header \"" + name + "\" dropped: not a valid field");
            continue;
        }
        head.append(name).append(": ").append(value).append("\r\n");
    }
    return head;
}

bool wantsClose(const Response& res) {
    const auto c = res.headers.get("Connection");
    // Only an exact, case-insensitive "close" matches. A list value such as "close, foo" does not.
    return c && iequals(*c, "close");
}

// A slice of a string held in shared ownership. The pieces of one large body share a single
// string, and the buffer stays valid for as long as a write to it runs.
struct Piece {
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    size_t length = 0;
};

Piece pieceOf(std::string text) {
    auto data = std::make_shared<const std::string>(std::move(text));
    const size_t n = data->size();
    return {std::move(data), 0, n};
}

// Every asynchronous handler captures shared_from_this, so a Session lives until its last pending
// operation ends. Socket work runs on the connection's strand, so phase_ and the other plain
// fields are only touched there.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<Shared> shared, tcp::socket socket)
        : shared_(std::move(shared)), stream_(std::move(socket)) {
        beast::error_code ec;
        const auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = ep.address().to_string();
    }

    // release covers a request that was never answered. Leaving the sessions map wakes stop, which
    // waits for the map to empty.
    ~Session() {
        release();
        std::lock_guard lock(shared_->mutex);
        shared_->sessions.erase(this);
        shared_->changed.notify_all();
    }

    void start() {
        net::dispatch(stream_.get_executor(),
                      [self = shared_from_this()] { self->waitForRequest(); });
    }

    // Called by the server when it stops: idle connections close at once, requests in flight
    // are answered and then closed.
    void onServerStop() {
        // Posted to the strand so that phase_ is read there. A connection waiting for or reading a
        // request is dropped. One that is being handled, written or streamed finishes its answer
        // first.
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->phase_ == Phase::Idle || self->phase_ == Phase::Reading) {
                self->closeNow();
            } else {
                self->closeAfterWrite_ = true;
            }
        });
    }

    void forceClose() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    }

    // Sink side: queue a chunk (already framed) or end the stream. Run on the strand.
    void postStreamData(std::string framed);
    void postStreamEnd();

    // Worker side: a streamed response begins.
    void beginStream(Response res, bool http11);

  private:
    // Idle waits for the first bytes, Reading parses a request, Handling runs the handler on a
    // worker, Writing sends the answer, Streaming sends a handler's stream, Closing drains input
    // after an error answer, and Closed is final.
    enum class Phase { Idle, Reading, Handling, Writing, Streaming, Closing, Closed };

    void waitForRequest() {
        phase_ = Phase::Idle;
        // A stop or an earlier Connection: close ends keep-alive here, before any further request
        // is read.
        if (closeAfterWrite_ || stopping()) return closeNow();
        // Bytes left in the buffer after the last request are the start of a pipelined request, so
        // they are parsed without waiting.
        if (buffer_.size() > 0) return readHeader();  // a pipelined request is waiting
        // The idle time-out covers only the wait for a request's first bytes. readHeader then
        // replaces it with the read time-out.
        stream_.expires_after(std::chrono::seconds(shared_->options.idleTimeoutSeconds));
        stream_.async_read_some(buffer_.prepare(8192),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return self->closeNow();
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    void readHeader() {
        phase_ = Phase::Reading;
        // Each request needs a fresh parser, which keeps no state from the last one.
        parser_.emplace();
        // header_limit takes a 32-bit value, so a larger option is capped at UINT32_MAX.
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(shared_->options.maxHeaderBytes, UINT32_MAX)));
        parser_->body_limit(static_cast<std::uint64_t>(shared_->options.maxBodyBytes));
        // The whole request must arrive within the read time-out.
        stream_.expires_after(std::chrono::seconds(shared_->options.readTimeoutSeconds));
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) {
                                     if (ec) return self->readFailed(ec);
                                     self->afterHeader();
                                 });
    }

    void afterHeader() {
        // The request is complete when it has no body or the whole body was already buffered. No
        // interim response is needed then.
        if (parser_->is_done()) return onRequest();
        const auto& msg = parser_->get();
        const auto expectField = msg[bhttp::field::expect];
        const std::string_view expect(expectField.data(), expectField.size());
        if (msg.version() >= 11 && iequals(expect, "100-continue")) {
            // The static string outlives every asynchronous write that points into it.
            static const auto kContinue =
                std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            net::async_write(stream_, net::buffer(*kContinue),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->closeNow();
                                 self->readBody();
                             });
            return;
        }
        readBody();
    }

    void readBody() {
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->readFailed(ec);
                              self->onRequest();
                          });
    }

    void readFailed(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return answerError(431, "request header too large");
        if (ec == bhttp::error::body_limit) return answerError(413, "request body too large");
        // The bad_method code only supplies Beast's HTTP error category. Parse errors in that
        // category get a 400, except those that mean the input simply ended.
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
            ec != bhttp::error::need_more) {
            return answerError(400, "malformed request");
        }
        closeNow();  // time-out, reset or the peer went away
    }

    // The server's own answer with an error status: the owner's refusal, else plain text.
    Response refusal(int status, const std::string& text) const {
        // Lets the server's owner shape error bodies, such as JSON. Otherwise the text is sent as
        // plain text.
        if (shared_->options.refusal) return shared_->options.refusal(status, text);
        return Response::text(status, text + "\n");
    }

    // Answers with an error status and closes the connection.
    void answerError(int status, const std::string& text) {
        Response res = refusal(status, text);
        closeAfterWrite_ = true;
        // The peer may still be sending the rest of the request, so it is drained after the answer
        // instead of being met with a reset.
        lingerOnClose_ = true;
        writeResponse(std::move(res), false, true);
    }

    void onRequest() {
        auto msg = parser_->release();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& field : msg) {
            req.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        req.body = std::move(msg.body());
        req.remoteAddress = remote_;
        // Taken from the request's version and Connection header.
        keepAlive_ = msg.keep_alive();
        http11_ = msg.version() >= 11;
        isHead_ = msg.method() == bhttp::verb::head;
        if (!splitTarget(req)) {
            // Closes after the 400 but, unlike answerError, does not linger.
            closeAfterWrite_ = true;
            return writeResponse(refusal(400, "bad request target"), false, true);
        }
        phase_ = Phase::Handling;
        {
            std::lock_guard lock(shared_->mutex);
            // busy counts requests from here until release. counted_ makes sure each request
            // decrements it only once.
            ++shared_->busy;
            counted_ = true;
        }
        // The handler may block, so it runs on the worker pool instead of the I/O strand. The
        // captured shared_ptr keeps the session alive meanwhile.
        net::post(*shared_->workers, [self = shared_from_this(), req = std::move(req)]() mutable {
            self->runHandler(std::move(req));
        });
    }

    // On a worker thread.
    void runHandler(Request req) {
        Response res;
        try {
            res = shared_->handler(req);
        } catch (const std::exception& e) {
            logFailure("http handler", e.what());
            res = refusal(500, "internal error");
        } catch (...) {
            logFailure("http handler", "unknown exception");
            res = refusal(500, "internal error");
        }
        if (res.stream && !isHead_) return beginStream(std::move(res), http11_);
        // Writing is posted back to the strand because phase_ and the queue belong to it.
        net::post(stream_.get_executor(),
                  [self = shared_from_this(), res = std::move(res)]() mutable {
                      self->writeResponse(std::move(res), self->isHead_, false);
                  });
    }

    void writeResponse(Response res, bool head, bool isErrorAnswer) {
        // The connection was closed while the handler ran, such as by forceClose. Only the busy
        // count is settled.
        if (phase_ == Phase::Closed) return release();
        phase_ = Phase::Writing;
        if (wantsClose(res) || !keepAlive_ || stopping()) closeAfterWrite_ = true;
        if (isErrorAnswer) closeAfterWrite_ = true;
        int status = 0;
        std::string out = headLines(res, status);
        // 1xx, 204 and 304 carry no body and get no Content-Length. A HEAD answer still gets the
        // Content-Length of the body it leaves out.
        const bool noBody = status < 200 || status == 204 || status == 304;
        if (!noBody) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        if (closeAfterWrite_) {
            out += "Connection: close\r\n";
        } else if (!http11_) {
            // HTTP/1.0 closes by default, so keeping the connection open must be stated.
            out += "Connection: keep-alive\r\n";
        }
        out += "\r\n";
        const bool sendBody = !noBody && !head && !res.body.empty();
        // For example, a 10 KiB body is sent in the same write as the header. A 2.5 MiB body
        // follows the header as pieces of 1 MiB, 1 MiB and 0.5 MiB.
        if (sendBody && res.body.size() <= kSmallBody) {
            out += res.body;  // one write for the usual small answer
            return enqueue(pieceOf(std::move(out)));
        }
        enqueue(pieceOf(std::move(out)));
        if (sendBody) {
            auto body = std::make_shared<const std::string>(std::move(res.body));
            for (size_t off = 0; off < body->size(); off += kWritePiece) {
                enqueue({body, off, std::min(kWritePiece, body->size() - off)});
            }
        }
    }

    void enqueue(Piece piece) {
        queue_.push_back(std::move(piece));
        // Only one async_write may be outstanding on the stream. A running chain of writes picks
        // up the new piece when it gets to it.
        if (!writing_) pump();
    }

    // The front piece stays queued until afterWrite, so its buffer stays valid while the write
    // runs. Each piece gets its own deadline of at least 10 s.
    void pump() {
        if (queue_.empty() || phase_ == Phase::Closed) {
            writing_ = false;
            return drained();
        }
        writing_ = true;
        const Piece& p = queue_.front();
        stream_.expires_after(
            std::chrono::seconds(std::max(shared_->options.readTimeoutSeconds, 10u)));
        net::async_write(
            stream_, net::buffer(p.data->data() + p.offset, p.length),
            [self = shared_from_this()](beast::error_code ec, size_t) { self->afterWrite(ec); });
    }

    void afterWrite(beast::error_code ec) {
        if (ec || phase_ == Phase::Closed) {
            writing_ = false;
            queue_.clear();
            return closeNow();
        }
        const size_t n = queue_.front().length;
        queue_.pop_front();
        // Reports written bytes to the sink, so its queued count drops and the producer may go on.
        if (phase_ == Phase::Streaming) streamWritten(n);
        pump();
    }

    // The whole answer is out: the request stops counting as busy, and the connection either
    // closes or waits for the next request. A stream whose end was asked for closes once its queue
    // is empty.
    void drained() {
        if (phase_ == Phase::Writing) {
            release();
            if (closeAfterWrite_) return closeGracefully();
            return waitForRequest();
        }
        if (phase_ == Phase::Streaming && streamEnding_) return closeGracefully();
    }

    void streamWritten(size_t n);

    // While streaming, this read runs alongside the writes. Its error, such as the peer closing,
    // ends the stream.
    void startPeerWatch() {
        // While streaming, a read that ends tells that the peer went away.
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (ec) return self->closeNow();
                                    self->startPeerWatch();  // data from the peer is dropped
                                });
    }

    // Half-closes, then drops what the peer still sends for a little while.
    void closeGracefully() {
        if (phase_ == Phase::Closed || phase_ == Phase::Closing) return;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        // Only error answers linger. Any other close, or a failed half-close, drops the connection
        // at once.
        if (!lingerOnClose_ || ec) return closeNow();
        phase_ = Phase::Closing;
        stream_.expires_after(kLingerTime);
        drainThenClose();
    }

    void drainThenClose() {
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    // Bytes read are counted so the drain can stop past
                                    // kLingerBytes. An error, such as the linger deadline, closes
                                    // the connection.
                                    self->lingered_ += n;
                                    if (ec || self->lingered_ > kLingerBytes)
                                        return self->closeNow();
                                    self->drainThenClose();
                                });
    }

    void closeNow();

    // Safe to call more than once: the busy count is lowered only while counted_ is set.
    void release() {
        if (!counted_) return;
        counted_ = false;
        std::lock_guard lock(shared_->mutex);
        --shared_->busy;
        shared_->changed.notify_all();
    }

    bool stopping() {
        std::lock_guard lock(shared_->mutex);
        return shared_->stopping;
    }

    std::shared_ptr<Shared> shared_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // Optional so that readHeader can build a fresh parser for each request.
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string remote_;
    Phase phase_ = Phase::Idle;
    bool keepAlive_ = false;
    std::atomic<bool> http11_{true};
    std::atomic<bool> isHead_{false};
    bool closeAfterWrite_ = false;
    bool lingerOnClose_ = false;
    bool counted_ = false;
    // True while an async_write is outstanding. closeNow uses it to decide whether the queue may
    // be cleared.
    bool writing_ = false;
    bool streamEnding_ = false;
    size_t lingered_ = 0;
    std::deque<Piece> queue_;
    std::array<char, 512> scratch_{};
    // Set while a stream runs. closeNow takes it and marks it closed, so the producer's further
    // writes fail.
    std::shared_ptr<Sink> sink_;
};

// The producer's handle on a streamed response. It may be called from any thread, and mutex_
// guards closed_, queued_ and callbacks_. queued_ counts bytes handed over but not yet written.
// Going past kMaxQueuedStreamBytes drops the stream.
class Sink : public StreamSink, public std::enable_shared_from_this<Sink> {
  public:
    Sink(std::weak_ptr<Session> session, std::weak_ptr<Shared> shared, bool chunked)
        : session_(std::move(session)), shared_(std::move(shared)), chunked_(chunked) {}

    bool write(std::string chunk) override {
        // An empty chunk is not sent, because in chunked encoding a zero-size chunk would end the
        // stream. The return value only says whether the stream is still open.
        if (chunk.empty()) return !closed();
        std::unique_lock lock(mutex_);
        if (closed_) return false;
        if (queued_ + chunk.size() > kMaxQueuedStreamBytes) {
            lock.unlock();
            logFailure("http stream", "peer does not read; stream dropped");
            abort();
            return false;
        }
        auto session = session_.lock();
        if (!session) {
            lock.unlock();
            markClosed();
            return false;
        }
        queued_ += chunk.size();
        std::string framed;
        if (chunked_) {
            char size[24];
            // The chunk size in hex. For example, a 300-byte chunk goes out as "12c\r\n", the
            // data, then "\r\n".
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            framed.reserve(chunk.size() + 16);
            framed.append(size).append(chunk).append("\r\n");
        } else {
            framed = std::move(chunk);
        }
        // Posted under the lock so that nothing is posted once the sink is closed.
        session->postStreamData(std::move(framed));
        return true;
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            // The end is posted under the lock, after any data already posted. Data posted after
            // it is ignored by the session because streamEnding_ is set.
            if (auto session = session_.lock()) session->postStreamEnd();
        }
        markClosed();
    }

    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void onClose(std::function<void()> callback) override {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                callbacks_.push_back(std::move(callback));
                return;
            }
        }
        // On an already closed sink the callback runs at once, on the caller's thread.
        callback();
    }

    void written(size_t n) {
        std::lock_guard lock(mutex_);
        // n counts framed bytes and the response head, so the min keeps queued_ from going below
        // zero.
        queued_ -= std::min(queued_, n);
    }

    // The stream is over (either side, or the server stops): later writes fail and the
    // close callbacks run once.
    void markClosed() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            callbacks.swap(callbacks_);
        }
        // The callbacks run outside both locks, so they may call back into the sink. Leaving the
        // server's set drops the server's reference to the sink.
        if (auto shared = shared_.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->streams.erase(shared_from_this());
        }
        for (auto& cb : callbacks) {
            try {
                cb();
            } catch (const std::exception& e) {
                logFailure("http stream close callback", e.what());
            }
        }
    }

  private:
    void abort() {
        // The connection is closed as well, so a peer that reads nothing does not keep it open.
        if (auto session = session_.lock()) session->forceClose();
        markClosed();
    }

    // Weak references, because the sink may outlive both its session and the server.
    std::weak_ptr<Session> session_;
    std::weak_ptr<Shared> shared_;
    const bool chunked_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    size_t queued_ = 0;
    std::vector<std::function<void()>> callbacks_;
};

void Session::postStreamData(std::string framed) {
    net::post(stream_.get_executor(),
              [self = shared_from_this(), framed = std::move(framed)]() mutable {
                  // Data is ignored once the stream is over or was never started.
                  if (self->phase_ != Phase::Streaming || self->streamEnding_) return;
                  self->enqueue(pieceOf(std::move(framed)));
              });
}

void Session::postStreamEnd() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->phase_ != Phase::Streaming || self->streamEnding_) return;
        self->streamEnding_ = true;
        // HTTP/1.1 ends the body with the zero-size chunk, and drained then closes. HTTP/1.0 has
        // no framing, so closing marks the end. If a write is pending, drained closes once the
        // queue is empty.
        if (self->http11_) {
            self->enqueue(pieceOf("0\r\n\r\n"));
        } else if (!self->writing_) {
            self->closeGracefully();
        }
    });
}

void Session::streamWritten(size_t n) {
    if (sink_) sink_->written(n);
}

// Runs on a worker thread. The sink is registered so that stop can close it. During a stop the
// stream is refused with a 503.
void Session::beginStream(Response res, bool http11) {
    auto sink = std::make_shared<Sink>(weak_from_this(), shared_, http11);
    bool refused = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) {
            refused = true;
        } else {
            shared_->streams.insert(sink);
        }
    }
    if (refused) {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->closeAfterWrite_ = true;
            self->writeResponse(self->refusal(503, "server is stopping"), false, false);
        });
        return;
    }
    int status = 0;
    std::string head = headLines(res, status);
    if (http11) head += "Transfer-Encoding: chunked\r\n";
    // A stream has no known length, so the connection always closes after it.
    head += "Connection: close\r\n\r\n";
    // This post comes before any chunk the stream posts from this thread, so the head reaches the
    // strand first.
    net::post(stream_.get_executor(),
              [self = shared_from_this(), sink, head = std::move(head)]() mutable {
                  if (self->phase_ == Phase::Closed) {
                      // The connection was closed while the handler ran. The sink is closed too,
                      // so the producer's writes fail.
                      sink->markClosed();
                      return self->release();
                  }
                  self->phase_ = Phase::Streaming;
                  self->sink_ = sink;
                  self->release();  // a stream does not hold up the server's stop
                  self->stream_.expires_never();
                  self->startPeerWatch();
                  self->enqueue(pieceOf(std::move(head)));
              });
    try {
        // Called on this worker thread. The callback may write everything before it returns, or
        // keep the sink and write later.
        res.stream(sink);
    } catch (const std::exception& e) {
        logFailure("http stream", e.what());
        sink->close();
    }
}

// Can be called more than once. Shutting down and closing cancels pending operations, and their
// handlers run into the early return. The sink is closed last so the producer stops.
void Session::closeNow() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (!writing_) queue_.clear();  // else the pending write still points into it
    release();
    if (sink_) {
        auto sink = std::move(sink_);
        sink->markClosed();
    }
}

unsigned coreCount() {
    // hardware_concurrency may return 0, so at least 1 is used.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Owns the io_context and its I/O threads, the acceptor on its own strand, and the worker pool.
// stopMutex serializes start and stop.
struct Server::Impl {
    ServerOptions options;
    std::shared_ptr<Shared> shared;
    net::io_context ioc;
    // Keeps ioc.run from returning while there is no work. stop resets it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    tcp::acceptor acceptor;
    // Uses the acceptor's strand, so retries never run alongside an accept handler.
    net::steady_timer acceptRetry;
    std::unique_ptr<net::thread_pool> workers;
    std::vector<std::thread> ioThreads;
    unsigned short boundPort = 0;
    std::string hostText;

    std::mutex stopMutex;
    bool started = false;
    bool stopped = false;

    std::mutex signalMutex;
    std::condition_variable signalCv;
    bool stopRequested = false;
    // A signal handler waiting here runs only while the I/O threads run the io_context.
    std::unique_ptr<net::signal_set> signals;  // guarded by signalMutex

    Impl(ServerOptions o, Handler h)
        : options(std::move(o)),
          shared(std::make_shared<Shared>()),
          ioc(static_cast<int>(std::min(4u, coreCount()))),
          acceptor(net::make_strand(ioc)),
          acceptRetry(acceptor.get_executor()) {
        shared->options = options;
        shared->handler = std::move(h);
    }

    void accept() {
        acceptor.async_accept(
            net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
                // Closing the acceptor in stop ends the accept loop here.
                if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
                if (ec) {
                    // Out of descriptors and the like: try again shortly rather than spin.
                    logFailure("http accept", ec.message());
                    acceptRetry.expires_after(std::chrono::milliseconds(100));
                    acceptRetry.async_wait([this](beast::error_code e) {
                        if (!e && acceptor.is_open()) accept();
                    });
                    return;
                }
                beast::error_code nodelayEc;
                // Turns off Nagle's delay so small answers go out at once. A failure is ignored.
                socket.set_option(tcp::no_delay(true), nodelayEc);
                auto session = std::make_shared<Session>(shared, std::move(socket));
                bool refused = false;
                {
                    std::lock_guard lock(shared->mutex);
                    // During a stop the new session is never started. It is dropped when session
                    // goes out of scope, which closes its socket.
                    if (shared->stopping) {
                        refused = true;
                    } else {
                        shared->sessions.emplace(session.get(), session);
                    }
                }
                if (!refused) session->start();
                accept();
            });
    }

    // Takes strong references under the lock, so sessions can be called after it is released.
    // Entries whose session is already being destroyed are skipped.
    std::vector<std::shared_ptr<Session>> liveSessions() {
        std::vector<std::shared_ptr<Session>> out;
        std::lock_guard lock(shared->mutex);
        for (auto& [raw, weak] : shared->sessions) {
            if (auto s = weak.lock()) out.push_back(std::move(s));
        }
        return out;
    }
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
    stop();
}

Result<unsigned short> Server::start() {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->started) return Error("listen-failed", "server already started", 500);
    const auto& opt = impl_->options;
    beast::error_code ec;
    // A literal address is used as it is. Otherwise the first address the name resolves to is
    // taken.
    auto address = net::ip::make_address(opt.host, ec);
    if (ec) {
        tcp::resolver resolver(impl_->ioc);
        auto results = resolver.resolve(opt.host, std::to_string(opt.port), ec);
        if (ec || results.empty()) {
            return Error("listen-failed", "cannot resolve " + opt.host + ": " + ec.message(), 500);
        }
        address = results.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, opt.port);
    auto& acc = impl_->acceptor;
    // Closes the acceptor on failure and leaves started false, so start may be tried again.
    const auto fail = [&](const char* what) {
        beast::error_code ignored;
        acc.close(ignored);
        return Error("listen-failed",
                     std::string(what) + " " + opt.host + ":" + std::to_string(opt.port) + ": " +
                         ec.message(),
                     500);
    };
    if (acc.open(endpoint.protocol(), ec)) return fail("cannot open");
    if (acc.set_option(net::socket_base::reuse_address(true), ec)) return fail("cannot set up");
    if (acc.bind(endpoint, ec)) return fail("cannot bind");
    if (acc.listen(net::socket_base::max_listen_connections, ec)) return fail("cannot listen on");
    // With port 0 the system picks a free port. That port is what start returns.
    impl_->boundPort = acc.local_endpoint(ec).port();
    // IPv6 addresses are bracketed so that baseUrl forms a valid URL.
    impl_->hostText = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();

    // For example, with 8 cores and no thread count set, 16 workers are made.
    const unsigned workers = opt.threads > 0 ? opt.threads : std::max(4u, 2 * coreCount());
    impl_->workers = std::make_unique<net::thread_pool>(workers);
    impl_->shared->workers = impl_->workers.get();
    // Set before the I/O threads start, so ioc.run does not return on an empty queue.
    impl_->guard.emplace(impl_->ioc.get_executor());
    net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
    const unsigned ioThreads = std::min(4u, coreCount());
    for (unsigned i = 0; i < ioThreads; ++i) {
        impl_->ioThreads.emplace_back([impl = impl_.get()] {
            for (;;) {
                try {
                    // An exception from a handler is logged and the loop resumes. A normal return
                    // from run, after stop, ends the thread.
                    impl->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    logFailure("http server", e.what());
                }
            }
        });
    }
    impl_->started = true;
    return impl_->boundPort;
}

unsigned short Server::port() const {
    return impl_->boundPort;
}

std::string Server::baseUrl() const {
    return "http://" + impl_->hostText + ":" + std::to_string(impl_->boundPort);
}

// Sets stopRequested first, so runUntilSignalled wakes even when stop is called directly. Later
// calls return early. The steps are: block new sessions and streams, close the acceptor, close
// streams, tell sessions to finish, wait for busy requests, wait for connections to end, force
// what remains, then stop the threads.
void Server::stop(unsigned graceSeconds) {
    std::lock_guard stopLock(impl_->stopMutex);
    {
        std::lock_guard lock(impl_->signalMutex);
        impl_->stopRequested = true;
    }
    impl_->signalCv.notify_all();
    if (impl_->stopped) return;
    impl_->stopped = true;
    if (!impl_->started) return;
    auto& shared = *impl_->shared;

    std::vector<std::shared_ptr<Sink>> streams;
    {
        std::lock_guard lock(shared.mutex);
        shared.stopping = true;
        streams.assign(shared.streams.begin(), shared.streams.end());
    }
    // No new connections from here on.
    auto acceptorClosed = std::make_shared<std::promise<void>>();
    net::post(impl_->acceptor.get_executor(), [impl = impl_.get(), acceptorClosed] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->acceptRetry.cancel();
        acceptorClosed->set_value();
    });
    // Waits at most 5 s for the acceptor's strand to close it.
    acceptorClosed->get_future().wait_for(std::chrono::seconds(5));
    for (auto& sink : streams) sink->close();
    streams.clear();
    for (auto& session : impl_->liveSessions()) session->onServerStop();

    // Requests in flight may finish within the grace time.
    {
        std::unique_lock lock(shared.mutex);
        // Waits up to graceSeconds for every answered request to be released.
        shared.changed.wait_for(lock, std::chrono::seconds(graceSeconds),
                                [&] { return shared.busy == 0; });
    }
    // Closed streams and answered requests let their connections go by themselves; what
    // is left after that is closed.
    const auto allGone = [&] {
        std::unique_lock lock(shared.mutex);
        return shared.changed.wait_for(lock, std::chrono::seconds(1),
                                       [&] { return shared.sessions.empty(); });
    };
    if (!allGone()) {
        for (auto& session : impl_->liveSessions()) session->forceClose();
        allGone();
    }
    impl_->guard.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->ioThreads) t.join();
    impl_->ioThreads.clear();
    beast::error_code ec;
    impl_->acceptor.close(ec);  // in case the I/O threads never got to it
    {
        // Signals get their default meaning back.
        std::lock_guard lock(impl_->signalMutex);
        impl_->signals.reset();
    }
    // Blocks until every handler that is still running returns.
    impl_->workers->join();
}

void Server::catchSignals() const {
    std::lock_guard lock(impl_->signalMutex);
    // Sets up the signal set at most once, and not after a stop was requested.
    if (impl_->signals || impl_->stopRequested) return;
    impl_->signals = std::make_unique<net::signal_set>(impl_->ioc, SIGINT, SIGTERM);
    impl_->signals->async_wait([impl = impl_.get()](beast::error_code ec, int) {
        // An error here means the wait was cancelled, such as when stop destroys the signal set.
        if (ec) return;
        {
            std::lock_guard lock(impl->signalMutex);
            impl->stopRequested = true;
        }
        impl->signalCv.notify_all();
    });
}

// Blocks the calling thread until SIGINT, SIGTERM or a call to stop, then stops the server.
void Server::runUntilSignalled() {
    catchSignals();
    {
        std::unique_lock lock(impl_->signalMutex);
        impl_->signalCv.wait(lock, [&] { return impl_->stopRequested; });
    }
    stop();
}

void announceListening(const Server& server) {
    // Signals are caught before the line is printed, so a signal sent after seeing the line stops
    // the server. The flush makes the line appear at once even when stdout is a pipe.
    server.catchSignals();
    std::printf("listening on %s\n", server.baseUrl().c_str());
    std::fflush(stdout);
}

}  // namespace corvanta::http
