// The outbox against the real backend on loopback: changes queued while offline arrive once,
// whatever fails on the way — an answer lost after the server committed, 503, a reset
// connection, a backend that hangs, a second sending process, a sender killed at each point
// of a send — and a change made elsewhere meanwhile is never overwritten silently.
#include "data/outbox.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "child_process.h"
#include "corvanta/http_client.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "data/offline.h"
#include "data/record_numbers.h"
#include "data/rest_names.h"
#include "workspace_backend.h"

namespace corvanta::data {
namespace {

namespace fs = std::filesystem;

// Backend shared by every test in the suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, and is null outside the suite.
test::WorkspaceBackend* server = nullptr;

using Child = test::ChildProcess;

// A loopback listener that misbehaves: accepts and never answers (hang), accepts and resets
// (reset), or forwards each request to the backend and keeps the answer (the sender waits
// until its deadline, or until it is killed).
class FaultyPeer {
  public:
    // Hang keeps each accepted socket open without a byte of reply. Reset closes it at once with a
    // zero linger. DropAnswer passes the request to upstream_ and then keeps the socket silent.
    enum class Mode { Hang, Reset, DropAnswer };
    // The address is value-initialised, so port 0 lets the kernel pick a free loopback port;
    // getsockname reads it back into url. upstream_ is used only by DropAnswer.
    FaultyPeer(Mode mode, std::string upstream = {}) : mode_(mode), upstream_(std::move(upstream)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // getsockname needs len set to the buffer size before the call.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        // The thread starts last, because serve reads fd_ and the test reads url as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    // Order matters here. stop_ and shutdown make the blocked accept4 fail so serve returns, and
    // join waits for that. Only then are the sockets in open_ closed, because the serve thread
    // appends to open_ without a lock.
    ~FaultyPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : open_) ::close(c);
    }
    std::string url;
    // Counts requests whose upstream send has returned. It is atomic because the test thread polls
    // it while the serve thread increments it.
    std::atomic<int> forwarded{0};

  private:
    // Handles one connection at a time on the peer's thread. In DropAnswer mode the next accept
    // waits until the upstream call for the current request has returned.
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // accept4 fails after the destructor shuts the socket down, and this is how the loop
            // ends.
            if (c < 0) return;
            if (mode_ == Mode::Hang) {
                open_.push_back(c);
                continue;
            }
            if (mode_ == Mode::Reset) {
                // A linger of {on, 0 seconds} makes close send a reset instead of a normal FIN.
                // The sender sees a reset connection, not an empty answer.
                linger l{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(c);
                continue;
            }
            forward(c);
        }
    }
    // Reads one request, sends it to the backend through lib's client, drops the answer.
    void forward(int c) {
        std::string req;
        char buf[4096];
        // bodyAt is the offset just past the blank line, and length is the Content-Length value.
        // Reading goes on until both are known and the body is complete, or until the peer closes
        // or errors.
        size_t bodyAt = std::string::npos, length = 0;
        while (bodyAt == std::string::npos || req.size() < bodyAt + length) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
            // For example, if "\r\n\r\n" starts at index 120, bodyAt becomes 124. With
            // "Content-Length: 50" the loop then reads until req.size() reaches 174.
            if (bodyAt == std::string::npos &&
                (bodyAt = req.find("\r\n\r\n")) != std::string::npos) {
                bodyAt += 4;
                // Two spellings of the header name are looked for. The cl < bodyAt check ignores a
                // match inside the body, and 16 is the length of "Content-Length: ". stoul stops
                // at the trailing "\r".
                auto cl = req.find("Content-Length: ");
                if (cl == std::string::npos) cl = req.find("content-length: ");
                if (cl != std::string::npos && cl < bodyAt)
                    length = std::stoul(req.substr(cl + 16));
            }
        }
        http::ClientRequest out;
        // From a request line such as "POST /rest/x HTTP/1.1", the method is taken up to the first
        // space. The target between the two spaces is appended to the upstream base URL.
        auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        out.method = req.substr(0, sp1);
        out.url = upstream_ + req.substr(sp1 + 1, sp2 - sp1 - 1);
        // Header lines start after the request line's CRLF. The loop stops at bodyAt - 2, which is
        // where the terminating empty line begins.
        size_t at = req.find("\r\n") + 2;
        while (at < bodyAt - 2) {
            size_t end = req.find("\r\n", at);
            std::string h = req.substr(at, end - at);
            at = end + 2;
            auto colon = h.find(':');
            std::string name = h.substr(0, colon);
            std::string lower = name;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
            // Host, Content-Length and Connection describe the hop to this peer, so the client is
            // left to set them for the upstream hop. Any other header keeps its value after ": ".
            if (lower == "host" || lower == "content-length" || lower == "connection") continue;
            out.headers.add(name, h.substr(colon + 2));
        }
        out.body = req.substr(bodyAt);
        // The upstream answer is ignored. What matters is that the backend has processed and
        // committed the request.
        http::Client client;
        (void)client.send(out);
        ++forwarded;
        // The socket stays open and unwritten, so the sender blocks until its timeout or until the
        // test kills it. It is closed only in the destructor.
        open_.push_back(c);  // the server committed; the sender never hears of it
    }
    Mode mode_;
    std::string upstream_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> open_;
};

class OutboxTest : public ::testing::Test {
  protected:
    // One backend serves the whole suite. userId is the authUserId of the first row that the
    // "ZeltoUser" client lists, and every store and tool run uses it.
    static void SetUpTestSuite() {
        server = new test::WorkspaceBackend(CORVANTA_BACKEND_BIN);
        ASSERT_TRUE(server->start());
        auto me = server->client("ZeltoUser");
        auto rows = me.list();
        ASSERT_TRUE(rows && !rows->empty());
        userId = (*rows)[0].value("authUserId", "");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // Each test gets a directory keyed by process id and test name. It is wiped before and after
    // the test, so no store from an earlier run or test leaks in.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("corvanta-outbox-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The offline database file for workspace "shop" and this user. Every store a test opens
        // points at this one file.
        path = OfflineDb::pathFor(dir.string(), "shop", userId);
    }
    void TearDown() override { fs::remove_all(dir); }

    static BackendOptions options(const std::string& url = server->url) {
        BackendOptions o;
        o.baseUrl = url;
        o.apikey = server->apikey;
        std::string t = server->token;
        // The token is captured by value, so the lambda returns the token as it was when options()
        // ran.
        o.token = [t] { return t; };
        return o;
    }
    // A sender's client: no retries, a short deadline (a hang ends quickly in tests).
    static std::shared_ptr<BackendClient> sender(const std::string& url = server->url) {
        BackendOptions o = options(url);
        // A single try means one failed request ends run() with stoppedBy set, which the failure
        // tests rely on. 1.5 s bounds the Hang cases.
        o.retry.maxTries = 1;
        o.timeout = std::chrono::milliseconds(1500);
        return BackendClient::create(o);
    }
    // Each call opens a separate connection to the same database file. Several stores built this
    // way act like separate windows of one device. They share the lock file at path +
    // ".send-lock", and checkpoint receives the names of the send points, such as "sending".
    std::shared_ptr<OutboxStore> outbox(std::shared_ptr<BackendClient> backend = sender(),
                                        std::function<void(std::string_view)> checkpoint = {}) {
        auto db = OfflineDb::open(path, Durability::Full);
        EXPECT_TRUE(db) << (db ? "" : db.error().message);
        return std::make_shared<OutboxStore>(OutboxStore::Settings{.db = *db,
                                                                   .backend = std::move(backend),
                                                                   .userId = userId,
                                                                   .tenantId = server->tenantId,
                                                                   .lockPath = path + ".send-lock",
                                                                   .checkpoint = checkpoint});
    }
    // Arguments for the outbox tool process, in the order the tool expects them. The kill and
    // two-process tests append options such as --stop-at and --once.
    std::vector<std::string> toolArgs(const std::string& url = server->url) {
        return {OUTBOX_TOOL_BIN, path,         userId, server->tenantId, url,
                server->apikey,  server->token};
    }
    static const EntityInfo& instruments() { return *findEntityByTable("instruments"); }
    static const EntityInfo& contacts() { return *findEntityByTable("contacts"); }

    // Rows of the server with this id (by a plain client, tenant-scoped).
    static Json serverRows(const std::string& table, const std::string& column,
                           const std::string& value) {
        // Any table other than "instruments" is read through the Contact client. Columns here use
        // the server's camelCase names (stockNo), while queued fields use snake_case.
        auto c = server->client(table == "instruments" ? "Instrument" : "Contact");
        auto rows = c.filter({{column, value}});
        EXPECT_TRUE(rows);
        return rows ? *rows : Json::array();
    }
    // Built locally with a fresh uuid and snake_case fields. It exists on the server only once a
    // queued create is sent.
    static Json newInstrument(const std::string& stockNo) {
        return {{"id", newUuid()},
                {"stock_no", stockNo},
                {"maker", "Gand"},
                {"status", "Showroom"},
                {"tenant_id", server->tenantId}};
    }
    // Creates the row on the server first and returns it in local snake_case form via fieldsToRow.
    // Tests pass it as the base of a queued update.
    static Json liveInstrument(const std::string& stockNo, int price) {
        auto c = server->client("Instrument");
        auto made = c.create({{"stockNo", stockNo},
                              {"maker", "Gand"},
                              {"status", "Showroom"},
                              {"priceAmount", price}});
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return fieldsToRow(*made);
    }
    // Entries still owed work: the waiting ones plus those needing a decision. -1 on a failed
    // count never equals an expected number, so such a failure shows up as a mismatch.
    int waiting(OutboxStore& o) {
        auto c = o.counts();
        return c ? c->waiting() + c->needsDecision : -1;
    }

    static inline std::string userId;
    fs::path dir;
    std::string path;
};

// Two edits made before any send are merged into the waiting create. The first run sends one
// request per record with the last values. A second run finds nothing.
TEST_F(OutboxTest, QueuedCreatesAndEditsArriveOnceWithTheirLastValues) {
    auto o = outbox();
    Json guitar = newInstrument("OB-1");
    ASSERT_TRUE(o->queueCreate(instruments(), guitar, false));
    // Two edits before sending merge into the waiting create.
    const std::string id = guitar["id"];
    ASSERT_TRUE(o->queueUpdate(instruments(), id, {{"maker", "Sacconi"}}, nullptr, false));
    ASSERT_TRUE(o->queueUpdate(instruments(), id, {{"price_amount", 4200}}, nullptr, false));
    Json ada = {{"id", newUuid()}, {"name", "Ada Queued"}, {"tenant_id", server->tenantId}};
    ASSERT_TRUE(o->queueCreate(contacts(), ada, false));
    auto listed = o->entries();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);  // one create each

    auto run = o->run();
    EXPECT_EQ(run.sent, 2);
    EXPECT_FALSE(run.stoppedBy) << run.stoppedBy->message;
    Json rows = serverRows("instruments", "stockNo", "OB-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["maker"], "Sacconi");
    EXPECT_EQ(rows[0]["priceAmount"], 4200);
    EXPECT_EQ(serverRows("contacts", "name", "Ada Queued").size(), 1u);
    EXPECT_EQ(waiting(*o), 0);
    EXPECT_EQ(o->run().sent, 0);
}

// With base price 100, editing to 120 and then back to 100 cancels out, so nothing waits to be
// sent.
TEST_F(OutboxTest, AChangeMadeBackToTheKnownValueLeavesNothingToSend) {
    Json row = liveInstrument("OB-BACK", 100);
    auto o = outbox();
    const std::string id = row["id"];
    ASSERT_TRUE(o->queueUpdate(instruments(), id, {{"price_amount", 120}}, &row, false));
    ASSERT_TRUE(o->queueUpdate(instruments(), id, {{"price_amount", 100}}, &row, false));
    EXPECT_EQ(waiting(*o), 0);
}

// Failures on the way: the entry waits, nothing arrives twice, and the next run sends it.
TEST_F(OutboxTest, NetworkFailuresLeaveTheChangeWaitingAndItArrivesOnce) {
    // Each factory returns a sender that fails in one way. peers owns any FaultyPeer the factory
    // makes, so the peer outlives the failing store within one iteration.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<BackendClient>(std::vector<std::unique_ptr<FaultyPeer>>&)>
            failing;
        bool committed;  // the server has the row although the sender heard nothing
    } cases[] = {
        {"503",
         [](auto&) {
             BackendOptions o = options();
             o.retry.maxTries = 1;
             // Replacing the transport means no socket is used: every request gets status 503 with
             // an empty JSON body.
             o.transport = [](const http::ClientRequest&) -> Result<http::ClientResponse> {
                 http::ClientResponse r;
                 r.status = 503;
                 r.body = "{}";
                 return r;
             };
             return BackendClient::create(o);
         },
         false},
        {"reset",
         [](auto& peers) {
             peers.push_back(std::make_unique<FaultyPeer>(FaultyPeer::Mode::Reset));
             return sender(peers.back()->url);
         },
         false},
        {"hang past the deadline",
         [](auto& peers) {
             peers.push_back(std::make_unique<FaultyPeer>(FaultyPeer::Mode::Hang));
             return sender(peers.back()->url);
         },
         false},
        {"answer lost after the commit",
         [](auto& peers) {
             peers.push_back(
                 std::make_unique<FaultyPeer>(FaultyPeer::Mode::DropAnswer, server->url));
             return sender(peers.back()->url);
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<FaultyPeer>> peers;
        // A distinct stock number per case keeps the row counts of one case apart from the others.
        const std::string stock = "OB-NET-" + std::to_string(++n);
        Json row = newInstrument(stock);
        {
            // The failing store is destroyed at the end of this block. The good store that follows
            // then reads the same database and must find the entry still waiting.
            auto failing = outbox(c.failing(peers));
            ASSERT_TRUE(failing->queueCreate(instruments(), row, false));
            auto run = failing->run();
            EXPECT_EQ(run.sent, 0);
            ASSERT_TRUE(run.stoppedBy);
            EXPECT_EQ(waiting(*failing), 1);
        }
        // Only the dropped-answer case has the row on the server already. That case proves the
        // next send does not create a second row.
        EXPECT_EQ(serverRows("instruments", "stockNo", stock).size(), c.committed ? 1u : 0u);
        auto good = outbox();
        EXPECT_EQ(good->run().sent, 1);
        EXPECT_EQ(serverRows("instruments", "stockNo", stock).size(), 1u);
        EXPECT_EQ(waiting(*good), 0);
    }
}

TEST_F(OutboxTest, AReplayedCreateReadsTheRowBackInsteadOfDuplicatingIt) {
    Json row = newInstrument("OB-REPLAY");
    auto first = server->client("Instrument");
    // The row is created on the server directly, as if a send had arrived but its answer was lost.
    // The queued create that follows is then the replay.
    ASSERT_TRUE(first.create(rowToFields(row)));  // it arrived; the device never heard
    auto o = outbox();
    ASSERT_TRUE(o->queueCreate(instruments(), row, true));
    // The replay counts as sent, needs no decision and leaves exactly one row.
    auto run = o->run();
    EXPECT_EQ(run.sent, 1);
    EXPECT_EQ(run.decided, 0);
    EXPECT_EQ(serverRows("instruments", "stockNo", "OB-REPLAY").size(), 1u);
}

// The base price is 100, this device sets 120 and another sets 150. Only the price collides, so
// only the price becomes a conflict, and the untouched description is still written.
TEST_F(OutboxTest, AStaleUpdateBecomesAConflictAndNothingIsOverwrittenSilently) {
    Json seen = liveInstrument("OB-STALE", 100);
    const std::string id = seen["id"];
    auto o = outbox();
    // Offline: price 100 → 120 and a note; meanwhile another device sets the price to 150.
    ASSERT_TRUE(o->queueUpdate(
        instruments(), id, {{"price_amount", 120}, {"description", "new strings"}}, &seen, false));
    auto other = server->client("Instrument");
    ASSERT_TRUE(other.update(id, {{"priceAmount", 150}}));

    auto run = o->run();
    EXPECT_EQ(run.decided, 1);
    auto listed = o->entries();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const Json& e = (*listed)[0];
    EXPECT_EQ(e["state"], "needs_decision");
    EXPECT_EQ(e["reason"], "conflict");
    ASSERT_EQ(e["conflicts"].size(), 1u);
    EXPECT_EQ(e["conflicts"][0]["field"], "price_amount");
    EXPECT_EQ(e["conflicts"][0]["base"], 100);
    EXPECT_EQ(e["conflicts"][0]["mine"], 120);
    EXPECT_EQ(e["conflicts"][0]["server"], 150);
    // The field nobody else touched was written.
    Json now = serverRows("instruments", "stockNo", "OB-STALE")[0];
    EXPECT_EQ(now["priceAmount"], 150);
    EXPECT_EQ(now["description"], "new strings");

    // "Use my value" queues my value over the server's and sends it.
    ASSERT_TRUE(o->resolveConflict(e["id"].get<std::string>(), "price_amount", Keep::Mine));
    EXPECT_EQ(o->run().sent, 1);
    EXPECT_EQ(serverRows("instruments", "stockNo", "OB-STALE")[0]["priceAmount"], 120);
}

// The server moved the status to "Sold" while this device queued "On Approval". The conflict is
// flagged urgent and counted in counts()->urgent.
TEST_F(OutboxTest, LeaveAsIsKeepsTheServersValueAndASoldConflictIsUrgent) {
    Json seen = liveInstrument("OB-SOLD", 100);
    const std::string id = seen["id"];
    auto o = outbox();
    ASSERT_TRUE(o->queueUpdate(instruments(), id, {{"status", "On Approval"}}, &seen, false));
    ASSERT_TRUE(server->client("Instrument").update(id, {{"status", "Sold"}}));
    o->run();
    auto listed = o->entries();
    ASSERT_TRUE(listed && listed->size() == 1u);
    EXPECT_EQ((*listed)[0]["conflicts"][0]["urgent"], true);
    auto counts = o->counts();
    EXPECT_EQ(counts->urgent, 1);
    // Keep::Server settles the entry without sending anything, so the server keeps "Sold".
    ASSERT_TRUE(o->resolveConflict((*listed)[0]["id"].get<std::string>(), "status", Keep::Server));
    EXPECT_EQ(waiting(*o), 0);
    EXPECT_EQ(o->run().sent, 0);
    EXPECT_EQ(serverRows("instruments", "stockNo", "OB-SOLD")[0]["status"], "Sold");
}

// Window A's checkpoint blocks its sending thread at the first "sending" point until go is set.
// The first flag keeps later sends from blocking. Window B's edit, made during that pause, must
// arrive as its own change and not be folded into A's entry, which is already being sent.
TEST_F(OutboxTest, AChangeMadeWhileAnotherWindowSendsIsNotMergedIntoTheSentEntry) {
    Json seen = liveInstrument("OB-MERGE", 100);
    const std::string id = seen["id"];
    auto sending = std::make_shared<std::promise<void>>();
    auto go = std::make_shared<std::promise<void>>();
    auto goFuture = go->get_future().share();
    bool first = true;
    auto windowA = outbox(sender(), [&, goFuture](std::string_view point) {
        if (point != "sending" || !first) return;
        first = false;
        sending->set_value();
        goFuture.wait();
    });
    auto windowB = outbox();
    ASSERT_TRUE(windowA->queueUpdate(instruments(), id, {{"price_amount", 110}}, &seen, false));
    // Run on another thread, because the checkpoint blocks the calling thread until go is set.
    auto run = std::async(std::launch::async, [&] { return windowA->run(); });
    sending->get_future().wait();
    // Window B edits the same instrument while A sends the first change.
    ASSERT_TRUE(windowB->queueUpdate(instruments(), id, {{"maker", "Pressenda"}}, &seen, false));
    go->set_value();
    // Whichever window ends up sending B's edit, the two runs together send exactly two changes,
    // and both fields reach the server.
    EXPECT_EQ(run.get().sent + windowB->run().sent, 2);
    Json now = serverRows("instruments", "stockNo", "OB-MERGE")[0];
    EXPECT_EQ(now["priceAmount"], 110);
    EXPECT_EQ(now["maker"], "Pressenda");
}

// Thirty creates are queued in one file, and two tool processes send at once. Their reported
// totals must add up to 30, with 30 rows on the server, so each change was sent by exactly one
// process.
TEST_F(OutboxTest, TwoProcessesSendingAtOnceSendEveryChangeOnce) {
    auto o = outbox();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(
            o->queueCreate(instruments(), newInstrument("OB-TWO-" + std::to_string(i)), false));
    Child a(toolArgs()), b(toolArgs());
    auto sentBy = [](Child& c) {
        EXPECT_EQ(c.wait(), 0);
        for (const auto& l : c.lines)
            if (l.rfind("done sent=", 0) == 0) return std::stoi(l.substr(10));
        return -1;
    };
    // Both outputs are read to the end before the exit codes are checked inside sentBy.
    a.readToEnd();
    b.readToEnd();
    int total = sentBy(a) + sentBy(b);
    EXPECT_EQ(total, 30);
    auto c = server->client("Instrument");
    auto rows = c.list();
    ASSERT_TRUE(rows);
    int arrived = 0;
    for (const auto& r : *rows)
        if (r.value("stockNo", "").rfind("OB-TWO-", 0) == 0) ++arrived;
    EXPECT_EQ(arrived, 30);
    EXPECT_EQ(waiting(*o), 0);
}

// kill -9 of the sending process at each point; a new sender finishes the job, once.
TEST_F(OutboxTest, ASenderKilledAtAnyPointLosesAndDuplicatesNothing) {
    struct Case {
        const char* name;
        // A non-empty stopAt is a checkpoint at which the tool prints "stopped at <name>" and
        // waits. The empty one selects the proxy that withholds the answer.
        const char* stopAt;  // the tool's checkpoint, or "" for the proxy that holds the answer
        bool update;
    } cases[] = {
        {"after the sending commit", "sending", false},
        {"during the outcome write", "outcome", false},
        {"after the sending commit (update)", "sending", true},
        {"during the outcome write (update)", "outcome", true},
        {"after the server committed, before the answer", "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stock = "OB-KILL-" + std::to_string(++n);
        auto o = outbox();
        std::string id;
        if (c.update) {
            Json seen = liveInstrument(stock, 100);
            id = seen["id"];
            ASSERT_TRUE(o->queueUpdate(instruments(), id, {{"price_amount", 130}}, &seen, false));
        } else {
            Json row = newInstrument(stock);
            id = row["id"];
            ASSERT_TRUE(o->queueCreate(instruments(), row, false));
        }
        if (*c.stopAt) {
            Child tool([&] {
                auto args = toolArgs();
                args.insert(args.end(), {"--stop-at", c.stopAt, "--once"});
                return args;
            }());
            // The kill comes only after the tool reports the checkpoint. kill -9 leaves it no
            // chance to clean up, so the database holds whatever state that point left.
            ASSERT_TRUE(tool.waitFor(std::string("stopped at ") + c.stopAt));
            tool.kill9();
        } else {
            // The server commits; the answer never comes back, and the sender is killed
            // while it waits.
            FaultyPeer proxy(FaultyPeer::Mode::DropAnswer, server->url);
            Child tool([&] {
                auto args = toolArgs(proxy.url);
                args.insert(args.end(), {"--stop-at", "never", "--once"});
                return args;
            }());
            // The tool is waited for at "sending", and then forwarded is polled for up to 1000 × 5
            // ms = 5 s. The kill then lands after the server has committed the request.
            ASSERT_TRUE(tool.waitFor("at sending"));
            for (int i = 0; i < 1000 && proxy.forwarded == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            tool.kill9();
        }
        // A fresh sender (the program started again) finishes it.
        auto again = outbox();
        auto run = again->run();
        EXPECT_FALSE(run.stoppedBy) << run.stoppedBy->message;
        EXPECT_EQ(waiting(*again), 0);
        Json rows = serverRows("instruments", "stockNo", stock);
        ASSERT_EQ(rows.size(), 1u);
        if (c.update) {
            EXPECT_EQ(rows[0]["priceAmount"], 130);
        }
    }
}

// Through the entity client, as the pages use it: offline, lists come from the copy with the
// waiting changes shown; an edit and a create wait; back online they arrive once.
TEST_F(OutboxTest, OfflineTheEntityClientReadsTheCopyAndQueuesTheWrites) {
    Json seen = liveInstrument("OB-EC-1", 500);
    // write = true makes openOffline return an outbox as well as the copy. The hooks it provides
    // connect entity clients to the copy, the outbox and the offline monitor.
    auto parts = openOffline({.dir = dir.string(),
                              .workspace = "shop",
                              .userId = userId,
                              .tenantId = server->tenantId,
                              .backend = BackendClient::create(options()),
                              .sender = sender(),
                              .write = true});
    ASSERT_TRUE(parts.copy && parts.outbox);
    EntityScope scope{.tenantId = server->tenantId};
    auto client = [&](std::string_view entity) {
        return *EntityClient::forEntity(BackendClient::create(options()), entity, scope,
                                        parts.hooks());
    };
    auto instrumentsClient = client("Instrument");
    // A list while online fills the local copy, after which the table counts as synced.
    ASSERT_TRUE(instrumentsClient.list());  // online: the copy takes the snapshot
    EXPECT_TRUE(parts.copy->synced("instruments"));

    parts.monitor->setOffline(true);
    const std::string id = seen["id"];
    Json base = rowToFields(seen);
    // With Queue and a base row, the update is stored in the outbox and answered at once with a
    // row marked _pending.
    auto edited = instrumentsClient.update(id, {{"priceAmount", 650}},
                                           {.offline = OfflineWrite::Queue, .base = &base});
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ((*edited)["_pending"], true);
    auto contactsClient = client("Contact");
    auto made = contactsClient.create({{"name", "Offline Olga"}}, {.offline = OfflineWrite::Queue});
    ASSERT_TRUE(made) << made.error().message;
    // A plain write fails at once as offline.
    auto plain = instrumentsClient.update(id, {{"priceAmount", 1}});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code, "offline");

    // While offline, reads come from the copy with the queued edit applied: 650 and _pending are
    // shown here, while the server still has 500.
    auto shown = instrumentsClient.filter({{"stockNo", "OB-EC-1"}});
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ((*shown)[0]["priceAmount"], 650);
    EXPECT_EQ((*shown)[0]["_pending"], true);
    EXPECT_EQ(serverRows("instruments", "stockNo", "OB-EC-1")[0]["priceAmount"], 500);

    // Back online, one run sends both queued writes: the edit and the contact create. A second run
    // has nothing left to send.
    parts.monitor->setOffline(false);
    auto run = parts.outbox->run();
    EXPECT_EQ(run.sent, 2);
    EXPECT_EQ(serverRows("instruments", "stockNo", "OB-EC-1")[0]["priceAmount"], 650);
    EXPECT_EQ(serverRows("contacts", "name", "Offline Olga").size(), 1u);
    EXPECT_EQ(parts.outbox->run().sent, 0);
}

// Numbers taken meanwhile are renumbered when the create is sent, each change with a notice:
// two offline creates of a stock number that exists become -2 and -3; a contact number in use
// becomes the highest in use + 1.
TEST_F(OutboxTest, TakenNumbersAreRenumberedOnSendingWithANotice) {
    liveInstrument("OB-RN", 100);
    auto contactsLive = server->client("Contact");
    auto before = contactsLive.list();
    ASSERT_TRUE(before);
    std::vector<std::string> numbers;
    for (const auto& c : *before)
        if (c.contains("contactNo") && c["contactNo"].is_string()) numbers.push_back(c["contactNo"]);
    // nextContactNumber picks a number past those in use. A contact is then created with it, so a
    // queued create using the same number finds it taken.
    const std::string taken = nextContactNumber(numbers);
    ASSERT_TRUE(contactsLive.create({{"name", "Number Holder"}, {"contactNo", taken}}));
    numbers.push_back(taken);

    auto o = outbox();
    // Both queued creates reuse "OB-RN", which already exists on the server. They are sent as
    // OB-RN-2 and OB-RN-3, and the contact gets nextContactNumber of the list including the taken
    // number.
    Json first = newInstrument("OB-RN"), second = newInstrument("OB-RN");
    ASSERT_TRUE(o->queueCreate(instruments(), first, false));
    ASSERT_TRUE(o->queueCreate(instruments(), second, false));
    Json ada = {{"id", newUuid()},
                {"name", "Numbered Ada"},
                {"contact_no", taken},
                {"tenant_id", server->tenantId}};
    ASSERT_TRUE(o->queueCreate(contacts(), ada, false));

    auto run = o->run();
    EXPECT_EQ(run.sent, 3);
    EXPECT_FALSE(run.stoppedBy) << run.stoppedBy->message;
    for (const char* n : {"OB-RN", "OB-RN-2", "OB-RN-3"})
        EXPECT_EQ(serverRows("instruments", "stockNo", n).size(), 1u) << n;
    Json olga = serverRows("contacts", "name", "Numbered Ada");
    ASSERT_EQ(olga.size(), 1u);
    EXPECT_EQ(olga[0]["contactNo"], nextContactNumber(numbers));

    auto notes = o->notices();
    ASSERT_TRUE(notes);
    // Notices are reduced to (type, from, to) and sorted, so the comparison does not depend on the
    // order they were stored in.
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& n : *notes) seen.emplace_back(n["type"], n["from"], n["to"]);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, std::string>>{
                        {"contact_no_changed", taken, nextContactNumber(numbers)},
                        {"stock_no_changed", "OB-RN", "OB-RN-2"},
                        {"stock_no_changed", "OB-RN", "OB-RN-3"}}));
    // Dismissing one notice leaves the other two.
    ASSERT_TRUE(o->dismissNotice((*notes)[0]["id"].get<std::string>()));
    EXPECT_EQ(o->notices()->size(), 2u);
}

TEST(OutboxRules, BackOffAndFreeNumbers) {
    struct Backoff {
        int failedRuns;
        long long ms;
    } waits[] = {{0, 0}, {1, 5000}, {2, 15000}, {3, 60000}, {4, 300000}, {9, 300000}};
    for (const auto& w : waits)
        EXPECT_EQ(outboxBackoff(w.failedRuns).count(), w.ms) << w.failedRuns;

    struct Free {
        const char* number;
        std::vector<std::string> taken;
        const char* free;
    } frees[] = {
        {"V-12", {"V-12"}, "V-12-2"},
        {"V-12", {"V-12", "V-12-2"}, "V-12-3"},
        {"V-12-2", {"V-12", "V-12-2"}, "V-12-3"},    // the stem is taken: continue from 3
        {"V-12-2", {"V-12-2"}, "V-12-2-2"},          // the stem is free: a number of its own
        {"2024-1", {"2024-1", "2024"}, "2024-1-2"},  // "-1" is no suffix of ours
    };
    for (const auto& f : frees) {
        // A number is taken when it appears in the case's list.
        auto taken = [&](const std::string& n) {
            return std::find(f.taken.begin(), f.taken.end(), n) != f.taken.end();
        };
        EXPECT_EQ(freeSuffixedNumber(f.number, taken), f.free) << f.number;
    }
}

// Discarded changes and notices older than 30 days go, in this store and in the device's other
// stores; younger ones stay (they may still be restored).
TEST_F(OutboxTest, DiscardedChangesAndNoticesGoAfterThirtyDays) {
    const long long now = toMillis(nowUtc());
    // old lies one second beyond the keep period, and young is one second old. seq 1 or 2 keeps
    // the two rows of a store distinct.
    const long long old = now - kDiscardKeep.count() - 1000, young = now - 1000;
    // A store of another user in the same directory, standing in for the device's other stores.
    const std::string otherPath = OfflineDb::pathFor(dir.string(), "shop", "someone-else");
    for (const std::string& p : {path, otherPath}) {
        auto db = OfflineDb::open(p, Durability::Full);
        ASSERT_TRUE(db);
        // Each store gets an "old" and a "young" discarded outbox row and an "old" and a "young"
        // notice, inserted with raw SQL so their timestamps can be set.
        for (const auto& [id, at] : {std::pair{"old", old}, std::pair{"young", young}}) {
            ASSERT_TRUE((*db)->exec(
                "INSERT INTO outbox (id, seq, user_id, tenant_id, tbl, kind, record_id, fields, "
                "created_at, updated_at, state, discarded_at) VALUES (?1, ?2, 'u', 't', "
                "'contacts', 'create', ?1, '{}', ?3, ?3, 'discarded', ?3)",
                {std::string(id), at == old ? 1LL : 2LL, at}));
            ASSERT_TRUE(
                (*db)->exec("INSERT INTO notices (id, type, body, at) VALUES (?1, "
                            "'stock_no_changed', '{}', ?2)",
                            {std::string(id), at}));
        }
    }
    // Only stores other than path are purged here. The other store loses its old rows, while this
    // user's store keeps all four until its own run.
    purgeOtherOutboxes(dir.string(), path, now);
    auto left = [](const std::string& p) {
        auto db = OfflineDb::open(p, Durability::Full);
        EXPECT_TRUE(db);
        // Ids are unioned from both tables, so each kept age appears twice: once as an outbox row
        // and once as a notice.
        auto r = (*db)->exec("SELECT id FROM outbox UNION ALL SELECT id FROM notices");
        std::vector<std::string> ids;
        for (const auto& row : r->rows) ids.push_back(*row[0]);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(left(otherPath), (Ids{"young", "young"}));
    EXPECT_EQ(left(path), (Ids{"old", "old", "young", "young"}));  // not this store's purge
    auto o = outbox();
    (void)o->run();  // a run purges its own store first
    EXPECT_EQ(left(path), (Ids{"young", "young"}));
}

// Restore brings a discarded change back with what was discarded along with it, at the end of
// the queue, and it is compared with the server's row again when sent; settled conflicts and
// changes discarded more than 30 days ago stay discarded.
TEST_F(OutboxTest, ARestoredChangeComesBackWithWhatWentWithItAndIsComparedAgain) {
    auto o = outbox();
    // all() gives an empty array if listing fails, and entry() gives a null Json when no entry
    // matches.
    auto all = [&] {
        auto listed = o->entries();
        return listed ? *listed : Json::array();
    };
    auto entry = [&](const std::string& table, const std::string& recordId) {
        for (const auto& e : all())
            if (e["table"] == table && e["recordId"] == recordId) return e;
        return Json();
    };
    // A create tried once (its answer lost), then an edit of the same record: discarding the
    // create takes the edit with it.
    Json guitar = newInstrument("OB-RESTORE");
    const std::string guitarId = guitar["id"];
    ASSERT_TRUE(o->queueCreate(instruments(), guitar, false));
    {
        // A peer that resets makes one failed attempt at the create through a second store on the
        // same file. The edit queued after that attempt becomes an entry of its own.
        auto refused = std::make_unique<FaultyPeer>(FaultyPeer::Mode::Reset);
        ASSERT_TRUE(outbox(sender(refused->url))->run().stoppedBy);
    }
    ASSERT_TRUE(o->queueUpdate(instruments(), guitarId, {{"maker", "Sacconi"}}, &guitar, false));
    // A price changed here from 100 to 120 while another device sets 150.
    Json seen = liveInstrument("OB-RESTORE-P", 100);
    const std::string priced = seen["id"];
    ASSERT_TRUE(o->queueUpdate(instruments(), priced, {{"price_amount", 120}}, &seen, false));
    ASSERT_TRUE(server->client("Instrument").update(priced, {{"priceAmount", 150}}));

    // Discarding the create also discards the edit queued behind it. Every entry is then discarded
    // and still restorable.
    const std::string create = entry("instruments", guitarId)["id"];
    ASSERT_TRUE(o->discard(create));
    ASSERT_TRUE(o->discard(entry("instruments", priced)["id"].get<std::string>()));
    for (const auto& e : all()) {
        EXPECT_EQ(e["state"], "discarded");
        EXPECT_EQ(e["restorable"], true);
    }
    // Queued after the discards, so the restored entries must come back behind it.
    Json later = {{"id", newUuid()}, {"name", "Rita Later"}, {"tenant_id", server->tenantId}};
    ASSERT_TRUE(o->queueCreate(contacts(), later, false));

    // The create brings its edit back, behind what was queued meanwhile.
    ASSERT_TRUE(o->restore(create));
    ASSERT_TRUE(o->restore(entry("instruments", priced)["id"].get<std::string>()));
    std::vector<std::string> order;
    for (const auto& e : all()) {
        EXPECT_EQ(e["state"], "pending");
        order.push_back(e["table"].get<std::string>() + " " + e["kind"].get<std::string>());
    }
    // The restored create and its edit come back together, followed by the price edit, all behind
    // the contact.
    EXPECT_EQ(order, (std::vector<std::string>{"contacts create", "instruments create",
                                               "instruments update", "instruments update"}));
    auto run = o->run();
    // Three changes are sent: the contact, the create and the maker edit. The restored price edit
    // is compared with the server again and becomes a conflict, 120 against 150.
    EXPECT_EQ(run.sent, 3);
    EXPECT_EQ(run.decided, 1);
    Json arrived = serverRows("instruments", "stockNo", "OB-RESTORE");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0]["maker"], "Sacconi");
    Json conflict = entry("instruments", priced);
    EXPECT_EQ(conflict["reason"], "conflict");
    ASSERT_EQ(conflict["conflicts"].size(), 1u);
    EXPECT_EQ(conflict["conflicts"][0]["mine"], 120);
    EXPECT_EQ(conflict["conflicts"][0]["server"], 150);
    EXPECT_EQ(serverRows("instruments", "stockNo", "OB-RESTORE-P")[0]["priceAmount"], 150);

    // Leave as is settles it: no way back. Nor for a change discarded 30 days ago.
    ASSERT_TRUE(
        o->resolveConflict(conflict["id"].get<std::string>(), "price_amount", Keep::Server));
    Json old = {{"id", newUuid()}, {"name", "Otto Old"}, {"tenant_id", server->tenantId}};
    ASSERT_TRUE(o->queueCreate(contacts(), old, false));
    const std::string oldEntry = entry("contacts", old["id"])["id"];
    ASSERT_TRUE(o->discard(oldEntry));
    auto db = OfflineDb::open(path, Durability::Full);
    ASSERT_TRUE((*db)->exec("UPDATE outbox SET discarded_at = ?1 WHERE id = ?2",
                            {toMillis(nowUtc()) - kDiscardKeep.count() - 1000, oldEntry}));
    for (const std::string& id : {conflict["id"].get<std::string>(), oldEntry}) {
        for (const auto& e : all()) {
            if (e["id"] != id) continue;
            EXPECT_EQ(e["restorable"], false);
        }
        auto refused = o->restore(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "not-restorable");
    }
    EXPECT_EQ(waiting(*o), 0);
}

// This store has no lock path or checkpoint. The page limit is set to the file's current page
// count, so any write needing a new page fails.
TEST_F(OutboxTest, AFullDiskRefusesTheChangeWholeAndSaysSo) {
    auto db = OfflineDb::open(path, Durability::Full);
    ASSERT_TRUE(db);
    auto o = std::make_shared<OutboxStore>(OutboxStore::Settings{
        .db = *db, .backend = sender(), .userId = userId, .tenantId = server->tenantId});
    ASSERT_TRUE(o->queueCreate(instruments(), newInstrument("OB-FULL-0"), false));
    auto pages = (*db)->exec("PRAGMA page_count");
    ASSERT_TRUE((*db)->limitPages(std::stoll(*pages->rows[0][0])));
    Json big = newInstrument("OB-FULL-1");
    // 64 KiB of description cannot fit without new pages, so this queue call must fail with
    // "disk-full".
    big["description"] = std::string(64 * 1024, 'x');
    auto queued = o->queueCreate(instruments(), big, false);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().code, "disk-full");
    auto listed = o->entries();
    ASSERT_TRUE(listed);
    // Only the first change is listed, so the refused change left no partial entry.
    EXPECT_EQ(listed->size(), 1u);  // the first change is intact, the second not half there
}

}  // namespace
}  // namespace corvanta::data
