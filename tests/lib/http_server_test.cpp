// The HTTP server and client talking over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "corvanta/http_client.h"
#include "corvanta/http_server.h"

// Passed to posix_spawn so the child program inherits this process's environment.
extern char** environ;

namespace corvanta::http {
namespace {

using namespace std::chrono_literals;

// Upper bound for every cross-thread wait below; a wait that runs past it is reported as a failure
// instead of hanging the run.
constexpr auto kWait = 30s;  // generous: the machine may be busy

// Lower-cases byte by byte through unsigned char, since std::tolower on a negative char is
// undefined. Used so header checks match whatever capitalisation the server sends.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A plain TCP connection, for what a well-behaved client never sends.
class RawConnection {
  public:
    // One parsed reply; status comes from the three characters after "HTTP/1.1 " in the status
    // line.
    struct Reply {
        int status = 0;
        std::string head;  // status line and headers, lower case
        std::string body;
    };

    explicit RawConnection(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() { closeNow(); }

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL keeps a send to a peer that has already closed from raising SIGPIPE and killing
    // the test process. The result is ignored; later reads show what happened.
    void send(std::string_view data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
    // Resetting fd_ to -1 turns a second call, including the one from the destructor, into a
    // no-op.
    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads until `marker` has arrived; false when the peer closed or 20 s passed first.
    bool readUntil(std::string_view marker) {
        // buffer_ keeps everything read so far, so a marker that arrived during an earlier call is
        // found without reading again.
        while (buffer_.find(marker) == std::string::npos) {
            if (!readSome()) return false;
        }
        return true;
    }

    // Reads one response with a Content-Length body (none for HEAD).
    std::optional<Reply> readReply(bool head = false) {
        if (!readUntil("\r\n\r\n")) return std::nullopt;
        // end counts the four bytes of the blank line, so it is also where the body starts.
        const size_t end = buffer_.find("\r\n\r\n") + 4;
        Reply r;
        r.head = lower(buffer_.substr(0, end));
        // Offset 9 skips "http/1.1 " and takes the three status digits; a head shorter than that
        // would make substr or stoi throw.
        r.status = std::stoi(r.head.substr(9, 3));
        size_t length = 0;
        // A HEAD reply announces the length a GET would get but sends no body, so length stays 0
        // there; a reply without the header is also read as bodiless.
        if (const auto pos = r.head.find("content-length: "); pos != std::string::npos && !head) {
            // 16 is the length of "content-length: ", so stoul starts at the digits and stops at
            // the CR.
            length = std::stoul(r.head.substr(pos + 16));
        }
        // Reads until the whole body is buffered; bytes beyond it, such as the next pipelined
        // reply, stay in buffer_.
        while (buffer_.size() < end + length) {
            if (!readSome()) return std::nullopt;
        }
        r.body = buffer_.substr(end, length);
        // Erases only this reply's bytes, leaving any following reply for the next call.
        buffer_.erase(0, end + length);
        return r;
    }

    // True once the peer has closed the connection (what it sent before is kept).
    bool peerClosed() {
        // Drains until recv fails. closed_ is set only by an orderly close or a reset, so running
        // into the 20-second time-out returns false.
        while (readSome()) {
        }
        return closed_;
    }

    // The raw bytes as received, not lower-cased, including anything read after the last parsed
    // reply.
    const std::string& received() const { return buffer_; }

  private:
    bool readSome() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            buffer_.append(buf, static_cast<size_t>(n));
            return true;
        }
        // errno is consulted only when n is negative, thanks to the short-circuit. A reset counts
        // as closed too; a time-out leaves closed_ false.
        if (n == 0 || errno == ECONNRESET) closed_ = true;
        return false;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// Hands the sinks of streamed responses from the server's workers to the test.
class SinkBox {
  public:
    // Called on a server worker thread from the stream callback; notify_all wakes a test blocked
    // in next().
    void put(std::shared_ptr<StreamSink> sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(std::move(sink));
        cv_.notify_all();
    }
    std::shared_ptr<StreamSink> next() {
        std::unique_lock lock(mutex_);
        // Hands out sinks oldest first, or nullptr when none arrives within kWait, so a test can
        // assert instead of hanging.
        if (!cv_.wait_for(lock, kWait, [&] { return !sinks_.empty(); })) return nullptr;
        auto s = sinks_.front();
        sinks_.pop_front();
        return s;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<StreamSink>> sinks_;
};

// Waits for a flag set from another thread.
class Signal {
  public:
    // The flag is never reset, so any wait after set returns true at once.
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        // The predicate copes with spurious wake-ups and with set() having run before wait()
        // started.
        return cv_.wait_for(lock, kWait, [&] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Reflects the method, decoded path, first "q" parameter, X-Test header and body into a plain-text
// reply, so tests can check what the server parsed; "-" marks an absent value. The /throw path
// makes the handler throw, to check that the server turns it into a 500.
Response echo(const Request& req) {
    if (req.path == "/throw") throw std::runtime_error("handler broke");
    std::string text = req.method + " " + req.path + "\n";
    text += "q=" + req.queryParam("q").value_or("-") + "\n";
    text += "x=" + req.headers.getOr("X-Test", "-") + "\n";
    text += "body=" + req.body;
    auto res = Response::text(200, text);
    // Lets tests check the size of the parsed body independently of the echoed text.
    res.headers.set("X-Body-Length", std::to_string(req.body.size()));
    return res;
}

// Builds a response with no body but a stream callback. The server calls it with a sink, which
// goes into the box; the test takes the sink from there and writes events from its own thread. box
// is captured by reference, so it must outlive the server.
Response streamTo(SinkBox& box) {
    Response res;
    res.headers.set("Content-Type", "text/event-stream");
    res.stream = [&box](std::shared_ptr<StreamSink> sink) { box.put(std::move(sink)); };
    return res;
}

// A failed start is reported through EXPECT and yields port 0, so later connects fail rather than
// the test dereferencing an error result.
unsigned short startOrFail(Server& server) {
    auto port = server.start();
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().describe());
    return port.ok() ? *port : 0;
}

TEST(HttpServer, AnswersOverKeepAliveConnections) {
    Server server({}, echo);
    const unsigned short port = startOrFail(server);
    Client client;

    ClientRequest req;
    req.method = "PUT";
    // The expected body shows %20 in the path decoded to a space, + in the query decoded to a
    // space, and only the first of the two q values used.
    req.url = server.baseUrl() + "/items%20x?q=a+b&q=second";
    req.headers.set("X-Test", "yes");
    req.body = "payload";
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << res.error().describe();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "PUT /items x\nq=a b\nx=yes\nbody=payload");
    // The lower-case lookup finds the X-Body-Length header echo set, so client header names are
    // case-insensitive; 7 is the length of "payload".
    EXPECT_EQ(res->headers.get("x-body-length"), "7");
    EXPECT_EQ(res->headers.get("Content-Type"), "text/plain; charset=utf-8");

    auto failed = client.get(server.baseUrl() + "/throw");
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->status, 500);

    // Pipelined requests on one connection, a HEAD among them, then a close.
    RawConnection raw(port);
    ASSERT_TRUE(raw.connected());
    // All three requests leave in one send, so the server must split them out of one buffer and
    // answer in order. The POST carries 5 body bytes, as its Content-Length says.
    raw.send(
        "GET /a?q=1 HTTP/1.1\r\nHost: t\r\n\r\n"
        "HEAD /b HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    auto a = raw.readReply();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /a\nq=1\nx=-\nbody=");
    auto b = raw.readReply(true);
    ASSERT_TRUE(b);
    // 21 is the length of the echo text "HEAD /b\nq=-\nx=-\nbody=" (8 + 4 + 4 + 5): the HEAD reply
    // announces it but sends no body.
    EXPECT_NE(b->head.find("content-length: 21"), std::string::npos) << b->head;
    auto c = raw.readReply();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->body, "POST /c\nq=-\nx=-\nbody=hello");
    // The last request asks to close, so the reply carries "connection: close" and the server then
    // closes the socket.
    raw.send("GET /d HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto d = raw.readReply();
    ASSERT_TRUE(d);
    EXPECT_NE(d->head.find("connection: close"), std::string::npos);
    EXPECT_TRUE(raw.peerClosed());

    // A client that waits for "100 Continue" before its body gets it.
    RawConnection patient(port);
    // Only the head is sent. The body is held back until the interim reply arrives, so the test
    // times out unless the server sends 100 Continue before waiting for the body.
    patient.send(
        "POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(patient.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    patient.send("wait");
    ASSERT_TRUE(patient.readUntil("body=wait"));

    // HTTP/1.0 without keep-alive closes after the answer.
    RawConnection old(port);
    // No Host header and no keep-alive: an HTTP/1.0 request is still answered, and the connection
    // is then closed.
    old.send("GET /old HTTP/1.0\r\n\r\n");
    auto o = old.readReply();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 200);
    EXPECT_TRUE(old.peerClosed());

    // Several threads share one client.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // 6 threads times 20 requests gives 120. Each body is unique to its thread and iteration, so a
    // reply delivered to the wrong caller fails the comparison.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string body = std::to_string(t) + ":" + std::to_string(i);
                auto r = client.postJson(server.baseUrl() + "/p", body);
                if (r.ok() && r->status == 200 && r->body == "POST /p\nq=-\nx=-\nbody=" + body)
                    ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 120);
}

TEST(HttpServer, RejectsOversizedAndMalformedRequests) {
    std::atomic<int> handled{0};
    ServerOptions options;
    // The body limit is checked exactly at 1024 below; the header limit of 2048 is exceeded by the
    // 4096-byte header case.
    options.maxBodyBytes = 1024;
    options.maxHeaderBytes = 2048;
    Server server(options, [&](const Request& r) {
        ++handled;
        return echo(r);
    });
    const unsigned short port = startOrFail(server);
    Client client;

    // A body of exactly maxBodyBytes is accepted, so the limit is inclusive.
    auto fits = client.postJson(server.baseUrl() + "/p", std::string(1024, 'x'));
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->status, 200);
    // A 64 KiB body is refused with an HTTP 413 reply rather than a transport error, so the
    // client's send still returns ok.
    auto tooLarge = client.postJson(server.baseUrl() + "/p", std::string(64 * 1024, 'x'));
    ASSERT_TRUE(tooLarge.ok()) << tooLarge.error().describe();
    EXPECT_EQ(tooLarge->status, 413);

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Each case goes out as raw bytes on a new connection. The announced length is refused from
    // the headers alone, with no body sent. The chunk size 800 is hex for 2048, twice the limit,
    // so the limit also applies to chunked data that has no Content-Length.
    const Case cases[] = {
        {"announced body too large",
         "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n", 413},
        {"chunked body too large",
         "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
             std::string(2048, 'y') + "\r\n0\r\n\r\n",
         413},
        {"header too large",
         "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", 431},
        {"not HTTP", "NONSENSE\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9.x\r\nHost: t\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
        {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12x\r\n\r\n", 400},
        {"target not a path", "GET relative HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"malformed escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    };
    // Every bad request must get its status, a "connection: close" header and a closed connection,
    // so nothing further can be sent on it.
    for (const auto& c : cases) {
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected());
        raw.send(c.request);
        auto reply = raw.readReply();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_NE(reply->head.find("connection: close"), std::string::npos) << c.name;
        EXPECT_TRUE(raw.peerClosed()) << c.name;
    }
    // handled counts handler calls: the 64 KiB post and every raw case are refused before reaching
    // the handler.
    EXPECT_EQ(handled.load(), 1);  // only the request that fit reached the handler
}

TEST(HttpServer, DropsSlowAndIdleConnections) {
    ServerOptions options;
    // One-second limits keep the time-out checks well inside RawConnection's 20-second receive
    // time-out, so peerClosed can tell a drop from a stall.
    options.readTimeoutSeconds = 1;
    options.idleTimeoutSeconds = 1;
    Server server(options, echo);
    const unsigned short port = startOrFail(server);

    RawConnection slow(port);
    // A request cut off in the middle of a header line is dropped by the read time-out without any
    // reply, which the check on received() confirms.
    slow.send("GET / HTTP/1.1\r\nHo");
    // A connection that sends nothing at all is dropped by the idle time-out.
    RawConnection idle(port);
    EXPECT_TRUE(slow.peerClosed());
    EXPECT_TRUE(idle.peerClosed());
    EXPECT_TRUE(slow.received().empty());

    RawConnection kept(port);
    kept.send("GET /k HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(kept.readReply());
    // After a complete answer the kept-alive connection falls under the idle time-out.
    EXPECT_TRUE(kept.peerClosed());  // idle after its answer
}

TEST(HttpServer, StreamsEventsAsTheyAreWritten) {
    SinkBox box;
    // Every request gets a streaming response; the handler returns at once and its sink arrives
    // through the box.
    Server server({}, [&](const Request&) { return streamTo(box); });
    startOrFail(server);
    Client client;

    std::mutex mutex;
    std::condition_variable cv;
    std::string received;
    ClientRequest req;
    req.url = server.baseUrl() + "/events";
    // onData receives body bytes as they arrive; returning true keeps reading. The mutex and
    // condition variable let the test wait for a given amount of data.
    req.onData = [&](std::string_view data) {
        std::lock_guard lock(mutex);
        received.append(data);
        cv.notify_all();
        return true;
    };
    // send blocks until the stream ends, so it runs on another thread while this thread drives the
    // sink.
    auto call = std::async(std::launch::async, [&] { return client.send(req); });

    auto sink = box.next();
    ASSERT_TRUE(sink);
    EXPECT_TRUE(sink->write("data: one\n\n"));
    {
        // The first event arrives while the response is still open.
        std::unique_lock lock(mutex);
        // Waiting for the first event before writing more shows that bytes are delivered while the
        // response is still open, not gathered until it closes.
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return received == "data: one\n\n"; }))
            << received;
    }
    // It returns true and does not end the response, as the later write still arrives.
    EXPECT_TRUE(sink->write(""));  // nothing to send, not an end
    EXPECT_TRUE(sink->write("data: two\n\n"));
    Signal closedCallback;
    // Registered while the sink is open, the callback runs when close() takes effect; the wait
    // confirms it ran.
    sink->onClose([&] { closedCallback.set(); });
    sink->close();
    EXPECT_TRUE(closedCallback.wait());
    EXPECT_FALSE(sink->write("data: late\n\n"));

    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    auto res = call.get();
    ASSERT_TRUE(res.ok()) << res.error().describe();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.get("Content-Type"), "text/event-stream");
    // Streamed responses use chunked transfer coding. Because onData took every byte, the body
    // kept in the result stays empty.
    EXPECT_EQ(res->headers.get("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
}

TEST(HttpServer, NoticesAPeerThatLeavesMidStream) {
    SinkBox box;
    Server server({},
                  [&](const Request& r) { return r.path == "/events" ? streamTo(box) : echo(r); });
    const unsigned short port = startOrFail(server);

    // A raw connection is used so the test can drop it abruptly, without an orderly end to the
    // response.
    RawConnection raw(port);
    raw.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    auto sink = box.next();
    ASSERT_TRUE(sink);
    Signal gone;
    sink->onClose([&] { gone.set(); });
    ASSERT_TRUE(sink->write("data: first\n\n"));
    ASSERT_TRUE(raw.readUntil("data: first"));
    EXPECT_NE(lower(raw.received()).find("transfer-encoding: chunked"), std::string::npos);
    // The sink stays open after this until the server notices the departure.
    raw.closeNow();

    // Writes racing the departure must not hurt; once noticed they fail.
    std::thread writer([&] {
        // The loop ends at the first failed write or after 200 tries, whichever comes first.
        for (int i = 0; i < 200 && sink->write("data: more\n\n"); ++i) std::this_thread::yield();
    });
    // gone is set by the onClose callback once the server has detected that the peer left.
    EXPECT_TRUE(gone.wait());
    writer.join();
    EXPECT_TRUE(sink->closed());
    EXPECT_FALSE(sink->write("data: after\n\n"));
    Signal lateCallback;
    sink->onClose([&] { lateCallback.set(); });  // runs at once on a closed sink
    EXPECT_TRUE(lateCallback.wait());

    Client client;
    // A new request on a fresh connection shows the server keeps serving after a stream's peer
    // vanished.
    auto after = client.get(server.baseUrl() + "/still-there");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->status, 200);
}

TEST(HttpClient, CancelsStopsAndTimesOut) {
    SinkBox box;
    Server server({}, [&](const Request&) { return streamTo(box); });
    startOrFail(server);
    Client client;
    const std::string url = server.baseUrl() + "/events";

    // Cancelled from another thread while the response is open.
    {
        // The flag is shared with the client, which checks it while the response is open; the
        // shared_ptr lets this thread set it.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        Signal firstData;
        ClientRequest req;
        req.url = url;
        req.cancel = cancel;
        req.onData = [&](std::string_view) {
            firstData.set();
            return true;
        };
        auto call = std::async(std::launch::async, [&] { return client.send(req); });
        auto sink = box.next();
        ASSERT_TRUE(sink);
        sink->write("data: x\n\n");
        // Cancelling only after the first data arrived makes the cancel hit an open response
        // rather than the connect.
        ASSERT_TRUE(firstData.wait());
        cancel->store(true);
        ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
        auto res = call.get();
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().code, "cancelled");
        // No status is reported with this error: the code alone says the call was cancelled.
        EXPECT_EQ(res.error().status, 0);
    }
    // The reader stops by itself: a successful transfer.
    {
        ClientRequest req;
        req.url = url;
        // Returning false from onData stops reading, and the client counts that as a successful
        // transfer with the status already received.
        req.onData = [](std::string_view) { return false; };
        auto call = std::async(std::launch::async, [&] { return client.send(req); });
        auto sink = box.next();
        ASSERT_TRUE(sink);
        sink->write("data: enough\n\n");
        ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
        auto res = call.get();
        ASSERT_TRUE(res.ok()) << res.error().describe();
        EXPECT_EQ(res->status, 200);
    }
    // A response that never ends runs into the time-out.
    {
        ClientRequest req;
        req.url = url;
        // Nothing is written to this request's sink, so the only way out is the one-second
        // time-out.
        req.timeout = 1000ms;
        auto res = client.send(req);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().code, "timeout");
    }
    // Cancelled before it starts, and nobody listening.
    {
        ClientRequest req;
        req.url = url;
        // The flag is already true when send starts, so the call fails as cancelled.
        req.cancel = std::make_shared<std::atomic<bool>>(true);
        auto res = client.send(req);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().code, "cancelled");
    }
    {
        // A server started and stopped at once leaves a port with no listener, so the connect
        // fails and is reported as "network".
        Server gone({}, echo);
        const unsigned short port = startOrFail(gone);
        gone.stop();
        auto res = client.get("http://127.0.0.1:" + std::to_string(port) + "/");
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().code, "network");
    }
}

TEST(HttpServer, StopEndsStreamsAndIdleConnections) {
    SinkBox box;
    // Held in a unique_ptr so the server can be destroyed mid-test while the sink is still held.
    auto server = std::make_unique<Server>(ServerOptions{}, [&](const Request& r) {
        return r.path == "/events" ? streamTo(box) : echo(r);
    });
    const unsigned short port = startOrFail(*server);
    Client client;

    ClientRequest req;
    req.url = server->baseUrl() + "/events";
    req.onData = [](std::string_view) { return true; };
    auto call = std::async(std::launch::async, [&] { return client.send(req); });
    auto sink = box.next();
    ASSERT_TRUE(sink);
    Signal closed;
    sink->onClose([&] { closed.set(); });
    sink->write("data: hello\n\n");

    // A kept-alive connection with one finished exchange, to check that stop closes idle
    // connections too.
    RawConnection idle(port);
    idle.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(idle.readReply());

    // Stopping closes the open stream (its onClose runs and writes fail) and the idle connection.
    server->stop();
    server->stop();  // idempotent
    EXPECT_TRUE(closed.wait());
    EXPECT_FALSE(sink->write("data: after stop\n\n"));
    EXPECT_TRUE(idle.peerClosed());
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    (void)call.get();  // ended either way; what matters is that it ended
    // Destroys the server while this test still holds the sink.
    server.reset();
    EXPECT_FALSE(sink->write("data: server gone\n\n"));  // the sink outlives the server
}

TEST(HttpServer, ListensOnIpv6Loopback) {
    ServerOptions options;
    options.host = "::1";
    Server server(options, echo);
    auto port = server.start();
    if (!port.ok()) GTEST_SKIP() << "no IPv6 loopback: " << port.error().describe();
    EXPECT_EQ(server.baseUrl(), "http://[::1]:" + std::to_string(*port));
    Client client;
    auto res = client.get(server.baseUrl() + "/six");
    ASSERT_TRUE(res.ok()) << res.error().describe();
    EXPECT_EQ(res->body, "GET /six\nq=-\nx=-\nbody=");
}

// Runs the program at CORVANTA_TEST_STATIC_BIN as a child with its stdout on a pipe. Port 0 lets
// the system choose the port, and the first line the program prints says which one.
TEST(HttpServer, ProgramAnnouncesItsAddressAndStopsOnSigterm) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes the child's stdout. Closing the read end in the child keeps the child
    // from holding the pipe open itself.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {CORVANTA_TEST_STATIC_BIN, "--listen", "127.0.0.1:0", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // The parent has closed its write end, so the read sees end of file if the child exits without
    // printing a line.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string base = line.substr(std::string("listening on ").size());

    Client client;
    auto page = client.get(base + "/");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->status, 200);
    // The title and content type show the program serves an HTML page at the root; an unknown file
    // gives 404.
    EXPECT_NE(page->body.find("<title>Corvanta test page</title>"), std::string::npos);
    EXPECT_EQ(page->headers.get("Content-Type"), "text/html; charset=utf-8");
    auto missing = client.get(base + "/nothing-here.css");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);

    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // Polls up to 300 times, 100 ms apart, about 30 s in all, for the child to exit after SIGTERM.
    for (int i = 0; i < 300 && done == 0; ++i) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(100ms);
    }
    // If the child is still running, it is killed and reaped so no stray process outlives the
    // test, and the test fails.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the server did not stop on SIGTERM";
    }
    // A clean SIGTERM shutdown must end in a normal exit with status 0, not death by the signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvanta::http
