// The pages of the offline copy and the outbox in-process, against the real backend behind a
// loopback relay the test can cut: the wording of a network failure while the copy is active,
// the sync review's field-by-field choice (nothing overwritten silently), the header's
// offline/outbox state and the question sign-out asks about unsent changes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "app/data_access.h"
#include "app/pages.h"
#include "app/storage.h"
#include "corvanta/http.h"
#include "corvanta/uuid.h"
#include "data/offline.h"
#include "data/rest_names.h"
#include "inventory/stock_cache.h"
#include "workspace_backend.h"

namespace corvanta::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Forwards loopback connections to the backend until cut: then open connections are closed
// and new ones reset at once (the backend cannot be reached), until restored.
class Relay {
  public:
    explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        accepting_ = std::thread([this] { accept(); });
    }
    ~Relay() {
        stop_ = true;
        cut();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accepting_.join();
        for (auto& t : pumps_) t.join();
    }
    void cut() {
        cut_ = true;
        std::lock_guard lock(m_);
        for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    void restore() { cut_ = false; }
    // Holds every request whose first bytes contain `marker` before it reaches the backend,
    // until released.
    void hold(std::string marker) {
        std::lock_guard lock(m_);
        marker_ = std::move(marker);
    }
    void release() {
        {
            std::lock_guard lock(m_);
            marker_.clear();
        }
        released_.notify_all();
    }
    int held() {
        std::lock_guard lock(m_);
        return held_;
    }
    std::string url;

  private:
    void accept() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            int up = cut_ ? -1 : connectUpstream();
            if (up < 0) {
                linger l{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(c);
                continue;
            }
            std::lock_guard lock(m_);
            open_.push_back(c);
            open_.push_back(up);
            pumps_.emplace_back([this, c, up] { pump(c, up); });
        }
    }
    int connectUpstream() {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(upstream_));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
    void pump(int a, int b) {
        char buf[16384];
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!cut_) {
            if (::poll(p, 2, 200) < 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (i == 0 && n > 0) waitWhileHeld(std::string_view(buf, static_cast<size_t>(n)));
                if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
            }
            if (done) break;
        }
        std::lock_guard lock(m_);
        std::erase(open_, a);
        std::erase(open_, b);
        ::close(a);
        ::close(b);
    }
    void waitWhileHeld(std::string_view bytes) {
        std::unique_lock lock(m_);
        if (marker_.empty() || bytes.find(marker_) == std::string_view::npos) return;
        ++held_;
        released_.wait(lock, [&] { return marker_.empty(); });
    }
    int upstream_;
    int fd_ = -1;
    std::string marker_;
    int held_ = 0;
    std::condition_variable released_;
    std::atomic<bool> stop_{false}, cut_{false};
    std::thread accepting_;
    std::mutex m_;
    std::vector<int> open_;
    std::vector<std::thread> pumps_;
};

test::WorkspaceBackend* server = nullptr;
std::string userId;

int portOf(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// Waits for a condition the app reaches on a thread of its own (an outbox run).
bool eventually(const std::function<bool()>& reached) {
    for (int i = 0; i < 1200; ++i) {
        if (reached()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class OfflinePages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new test::WorkspaceBackend(CORVANTA_BACKEND_BIN);
        ASSERT_TRUE(server->start());
        auto rows = server->client("ZeltoUser").list();
        ASSERT_TRUE(rows && !rows->empty());
        userId = (*rows)[0].value("authUserId", "");
        ASSERT_TRUE(
            server->process().createUser("shop", "clerk@shop.example", "Staff", server->password));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("corvanta-offline-pages-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        relay = std::make_unique<Relay>(portOf(server->url));
        auto created = App::create(settings());
        ASSERT_TRUE(created);
        app = std::move(*created);
        signIn("admin");
    }
    // Signs in a member of the shop (the admin, or another made by the suite).
    void signIn(const std::string& who) {
        ASSERT_EQ(post("/_app/auth/password",
                       "email=" + who + "%40shop.example&password=" + server->password, false)
                      .status,
                  303);
    }
    // Signs the window out (`choice`: the answer to the question about unsent changes). One
    // that reaches the backend ends every session of the account, the suite's token's too: a
    // new one is taken.
    void signOut(const std::string& choice = "") {
        EXPECT_EQ(post("/_app/sign-out", choice.empty() ? "" : "choice=" + choice)
                      .headers.getOr("HX-Redirect"),
                  "/");
        auto fresh = server->process().token("admin@shop.example");
        ASSERT_TRUE(fresh);
        server->token = *fresh;
    }
    AppSettings settings() {
        AppSettings s;
        s.backendUrl = relay->url;
        s.apikey = server->apikey;
        s.dataDir = dir.string();
        s.workspace = "shop";
        s.offlineCopy = true;
        // A live call of the backend that is not one of the copy's reads.
        s.extraPages = [](Pages& pages) {
            pages.action("POST", "/_app/test/live", [](PageContext& c) -> Result<PageResult> {
                data::BackendClient::Call call{.path = "/auth/v1/user", .retry = false};
                auto answer = backendClient(c)->call(call);
                if (!answer) return answer.error();
                return PageResult::outcome(Toast::success("reached"));
            });
        };
        return s;
    }
    void TearDown() override {
        app.reset();
        relay.reset();
        fs::remove_all(dir);
    }

    http::Response request(const std::string& method, const std::string& target,
                           const std::string& body, bool htmx) {
        http::Request r;
        r.method = method;
        r.target = target;
        EXPECT_TRUE(http::splitTarget(r));
        r.body = body;
        r.headers.set("Host", "127.0.0.1");
        if (htmx) r.headers.set("HX-Request", "true");
        if (method == "POST") r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        return app->handle(r, "window-1");
    }
    http::Response get(const std::string& target, bool htmx = false) {
        return request("GET", target, "", htmx);
    }
    http::Response post(const std::string& target, const std::string& body, bool htmx = true) {
        return request("POST", target, body, htmx);
    }
    void setMode(const std::string& mode) {
        ASSERT_EQ(post("/_app/sync/mode", "mode=" + mode).status, 204);
        // The stock page and the header's line open the session's copy (and outbox).
        ASSERT_EQ(get("/stock").status, 200);
        (void)status();
    }
    // The header's line: its state and text.
    std::pair<std::string, std::string> status() {
        std::string html = get("/_app/sync/status", true).body;
        auto at = html.find("data-state=\"");
        std::string state =
            at == std::string::npos ? "" : html.substr(at + 12, html.find('"', at + 12) - at - 12);
        auto close = html.find('>');
        std::string text = html.substr(close + 1, html.rfind("</a>") - close - 1);
        return {state, text};
    }
    // The admin's outbox on this device; `sending`: with a sender of the admin's own, straight
    // to the backend.
    std::shared_ptr<data::OutboxStore> outbox(bool sending = false) {
        const std::string path =
            data::OfflineDb::pathFor((dir / "offline").string(), "shop", userId);
        auto db = data::OfflineDb::open(path, data::Durability::Full);
        EXPECT_TRUE(db) << (db ? "" : db.error().message);
        std::shared_ptr<data::BackendClient> sender;
        if (sending)
            sender = data::outboxSender({.baseUrl = server->url,
                                         .apikey = server->apikey,
                                         .token = [t = server->token] { return t; }});
        return std::make_shared<data::OutboxStore>(data::OutboxStore::Settings{
            .db = *db, .backend = sender, .userId = userId, .tenantId = server->tenantId});
    }
    int waiting() {
        auto c = outbox()->counts();
        return c ? c->waiting() + c->needsDecision : -1;
    }
    static json liveInstrument(const std::string& stockNo, int price) {
        auto made = server->client("Instrument")
                        .create({{"stockNo", stockNo},
                                 {"maker", "Gand"},
                                 {"status", "Showroom"},
                                 {"priceAmount", price}});
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return made ? data::fieldsToRow(*made) : json::object();
    }
    // A new instrument as a create made on this device carries it.
    static json freshInstrument(const std::string& stockNo) {
        return json{{"id", newUuid()},
                    {"stock_no", stockNo},
                    {"maker", "Gand"},
                    {"status", "Showroom"},
                    {"tenant_id", server->tenantId}};
    }
    static json serverRow(const std::string& id) {
        auto row = server->client("Instrument").get(id);
        EXPECT_TRUE(row && *row) << (row ? "missing" : row.error().message);
        return row && *row ? **row : json::object();
    }
    static const data::EntityInfo& instruments() { return *data::findEntityByTable("instruments"); }

    fs::path dir;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<App> app;
};

std::string toastDescription(const http::Response& r) {
    json trigger = json::parse(r.headers.getOr("HX-Trigger"), nullptr, false);
    if (!trigger.is_object() || !trigger.contains("corvo-toast")) return "";
    return trigger["corvo-toast"]["toasts"][0].value("description", "");
}

TEST_F(OfflinePages, ANetworkFailureNeedsAConnectionWhileTheCopyIsActive) {
    struct Case {
        const char* mode;
        const char* text;
    } cases[] = {{"off", "No connection to the server. Please try again."},
                 {"read", "Needs a connection"},
                 {"write", "Needs a connection"}};
    for (const auto& c : cases) {
        relay->restore();
        setMode(c.mode);
        EXPECT_EQ(toastDescription(post("/_app/test/live", "")), "") << c.mode;
        relay->cut();
        EXPECT_EQ(toastDescription(post("/_app/test/live", "")), c.text) << c.mode;
    }
}

TEST_F(OfflinePages, TheReviewAsksFieldByFieldAndOverwritesNothingSilently) {
    struct Case {
        const char* keep;
        int serverAfter;
    } cases[] = {{"server", 15000}, {"mine", 12000}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        relay->restore();
        json row = liveInstrument("R-" + std::to_string(++n), 10000);
        const std::string id = row["id"];
        setMode("write");
        EXPECT_EQ(status().first, "sent");

        // Offline: the price goes to 120 here while another device sets 150.
        relay->cut();
        ASSERT_TRUE(
            outbox()->queueUpdate(instruments(), id, {{"price_amount", 12000}}, &row, false));
        ASSERT_TRUE(eventually([&] { return status().first == "waiting"; }));
        EXPECT_NE(status().second.find("No connection"), std::string::npos);
        EXPECT_NE(status().second.find("1 change waiting"), std::string::npos);
        ASSERT_TRUE(server->client("Instrument").update(id, {{"priceAmount", 15000}}));

        // Back online: the change needs a decision, the server keeps its value meanwhile.
        relay->restore();
        ASSERT_EQ(post("/_app/sync/send", "").status, 200);
        ASSERT_TRUE(eventually([&] { return status().first == "decision"; }));
        EXPECT_EQ(serverRow(id)["priceAmount"], 15000);
        std::string page = get("/sync").body;
        auto at = page.find("data-testid=\"sync-conflict\" data-entry=\"");
        ASSERT_NE(at, std::string::npos) << page;
        std::string entry = page.substr(at + 40, page.find('"', at + 40) - at - 40);
        EXPECT_NE(page.find("data-field=\"price_amount\""), std::string::npos);
        EXPECT_NE(page.find("<dd data-testid=\"sync-mine\">12000</dd>"), std::string::npos);
        EXPECT_NE(page.find("<dd data-testid=\"sync-server\">15000</dd>"), std::string::npos);

        auto decided =
            post("/_app/sync/decide", "entry=" + entry + "&field=price_amount&keep=" + c.keep);
        EXPECT_EQ(decided.status, 200);
        EXPECT_EQ(decided.body.find("data-testid=\"sync-conflict\""), std::string::npos);
        ASSERT_TRUE(eventually([&] { return status().first == "sent"; }));
        EXPECT_EQ(serverRow(id)["priceAmount"], c.serverAfter);
        EXPECT_EQ(waiting(), 0);
    }
}

TEST_F(OfflinePages, SignOutAsksAboutUnsentChangesAndKeepsOrDiscardsThem) {
    setMode("write");
    relay->cut();
    ASSERT_TRUE(outbox()->queueCreate(instruments(), freshInstrument("S-KEPT"), false));

    // Asked first: nothing is signed out, nothing dropped.
    auto asked = post("/_app/sign-out", "");
    EXPECT_EQ(asked.headers.getOr("HX-Retarget"), "body");
    EXPECT_NE(asked.body.find("1 change from this Mac has not been sent yet."), std::string::npos);
    EXPECT_NE(asked.body.find("sync-signout-keep"), std::string::npos);
    EXPECT_NE(asked.body.find("sync-signout-discard"), std::string::npos);
    EXPECT_EQ(asked.headers.getOr("HX-Redirect"), "");
    EXPECT_TRUE(eventually([&] { return status().first == "waiting"; }));

    // Keep: signed out, the change stays on the device and goes with the next sign-in.
    auto kept = post("/_app/sign-out", "choice=keep");
    EXPECT_EQ(kept.headers.getOr("HX-Redirect"), "/");
    EXPECT_EQ(waiting(), 1);
    relay->restore();
    ASSERT_EQ(post("/_app/auth/password",
                   "email=admin%40shop.example&password=" + server->password, false)
                  .status,
              303);
    ASSERT_EQ(post("/_app/sync/send", "").status, 200);
    ASSERT_TRUE(eventually([&] { return status().first == "sent"; }));
    auto arrived = server->client("Instrument").filter({{"stockNo", "S-KEPT"}});
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->size(), 1u);

    // Discard: signed out, and the change never leaves the device.
    relay->cut();
    ASSERT_TRUE(outbox()->queueCreate(instruments(), freshInstrument("S-DROPPED"), false));
    ASSERT_EQ(post("/_app/sign-out", "").headers.getOr("HX-Retarget"), "body");
    auto discarded = post("/_app/sign-out", "choice=discard");
    EXPECT_EQ(discarded.headers.getOr("HX-Redirect"), "/");
    EXPECT_EQ(waiting(), 0);
    auto counts = outbox()->counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->discarded, 1);
}

// Offline, the stock page lists the copy's instruments with the changes still waiting.
TEST_F(OfflinePages, OfflineTheStockPageShowsTheCopyWithTheWaitingChanges) {
    json row = liveInstrument("ST-OFF-1", 100);
    setMode("write");  // online: the header's status takes the kept tables into the copy
    relay->cut();
    ASSERT_TRUE(outbox()->queueUpdate(instruments(), row["id"].get<std::string>(),
                                      {{"maker", "Rocca"}}, &row, false));
    ASSERT_TRUE(outbox()->queueCreate(instruments(), freshInstrument("ST-OFF-NEW"), false));
    inventory::StockCache::shared().invalidate(server->tenantId);
    auto page = get("/stock");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("ST-OFF-1"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("ST-OFF-NEW"), std::string::npos);
    EXPECT_NE(page.body.find("Rocca"), std::string::npos);
}

// A discarded change is offered for restoring on the review page, and once restored it is
// sent like any other.
TEST_F(OfflinePages, TheReviewRestoresADiscardedChange) {
    setMode("write");
    relay->cut();
    ASSERT_TRUE(outbox()->queueCreate(instruments(), freshInstrument("RESTORED-1"), false));
    auto listed = outbox()->entries();
    ASSERT_TRUE(listed && listed->size() == 1u);
    const std::string entry = (*listed)[0]["id"];
    ASSERT_TRUE(outbox()->discard(entry));
    std::string page = get("/sync").body;
    EXPECT_NE(page.find("data-testid=\"sync-discarded\" data-entry=\"" + entry + "\""),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("data-testid=\"sync-restore\""), std::string::npos);

    relay->restore();
    auto restored = post("/_app/sync/restore", "entry=" + entry);
    EXPECT_EQ(restored.status, 200);
    EXPECT_EQ(restored.body.find("data-testid=\"sync-restore\""), std::string::npos);
    ASSERT_TRUE(eventually([&] {
        auto rows = server->client("Instrument").filter({{"stockNo", "RESTORED-1"}});
        return rows && rows->size() == 1u;
    }));
    EXPECT_TRUE(eventually([&] { return waiting() == 0; }));
}

// The sign-in screen tells the last user of this device what waits for them, and, with the
// copy on and no connection, that signing in needs one.
TEST_F(OfflinePages, TheSignInScreenSaysWhatWaitsAndThatSigningInNeedsAConnection) {
    setMode("write");
    signOut();
    for (const char* stockNo : {"L-1", "L-2"})
        ASSERT_TRUE(outbox()->queueCreate(instruments(), freshInstrument(stockNo), false));
    const std::string waitingText = "2 changes from this Mac are waiting for your sign-in.";
    const std::string offlineText = "Signing in needs a connection";
    struct Case {
        const char* name;
        const char* mode;
        bool cut;
        bool waitingShown, offlineShown;
    } cases[] = {
        {"online", "write", false, true, false},
        {"no connection", "write", true, true, true},
        {"the copy off", "off", true, false, false},
    };
    auto device = DeviceStorage::open(dir.string());
    ASSERT_TRUE(device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE((*device)->set("corvo.offline.mode", c.mode));
        if (c.cut)
            relay->cut();
        else
            relay->restore();
        std::string page = get("/").body;
        ASSERT_NE(page.find("data-testid=\"signin-card\""), std::string::npos) << page;
        EXPECT_EQ(page.find(waitingText) != std::string::npos, c.waitingShown);
        EXPECT_EQ(page.find(offlineText) != std::string::npos, c.offlineShown);
    }

    // Nothing waiting any more: no line.
    relay->restore();
    ASSERT_TRUE((*device)->set("corvo.offline.mode", "write"));
    ASSERT_TRUE(outbox()->discardAll());
    EXPECT_EQ(get("/").body.find("from this Mac"), std::string::npos);
}

// A send in progress when its user signs out (or the window closes) finishes; nothing after
// it leaves with no sign-in or with the next account's: the rest waits for the same user.
TEST_F(OfflinePages, ASenderOutlivingItsSessionSendsNothingMore) {
    // (The account allows ten password sign-ins in a row: the same user's next sending is the
    // suite's own sender.)
    for (const char* end : {"window-closed", "sign-out"}) {
        SCOPED_TRACE(end);
        setMode("write");
        relay->cut();
        const std::string first = std::string("H1-") + end, second = std::string("H2-") + end;
        for (const auto& stockNo : {first, second})
            ASSERT_TRUE(outbox()->queueCreate(instruments(), freshInstrument(stockNo), false));
        relay->hold("POST /rest/v1/instruments");
        relay->restore();
        ASSERT_EQ(post("/_app/sync/send", "").status, 200);
        ASSERT_TRUE(eventually([&] { return relay->held() == 1; }));

        // While the first is held: signed out, and another member signs in in the same window;
        // or the window is closed.
        const bool bySignOut = std::string_view(end) == "sign-out";
        if (bySignOut) {
            signOut("keep");
            signIn("clerk");
        } else {
            app.reset();
        }
        relay->release();
        ASSERT_TRUE(eventually([&] {
            auto c = outbox()->counts();
            return c && c->sending == 0;
        }));
        auto arrived = [](const std::string& stockNo) {
            auto rows = server->client("Instrument").filter({{"stockNo", stockNo}});
            return rows ? static_cast<int>(rows->size()) : -1;
        };
        EXPECT_EQ(arrived(second), 0);
        auto counts = outbox()->counts();
        ASSERT_TRUE(counts);
        EXPECT_GE(counts->pending, 1);  // waiting, not refused as somebody else's change
        EXPECT_EQ(counts->needsDecision, 0);

        // The same user's next sending: what waits goes, once.
        EXPECT_GE(outbox(true)->run().sent, 1);
        if (!bySignOut) {
            auto created = App::create(settings());
            ASSERT_TRUE(created);
            app = std::move(*created);
            signIn("admin");
        }
        ASSERT_TRUE(eventually([&] { return arrived(second) == 1; }));
        EXPECT_EQ(arrived(first), 1);
        ASSERT_TRUE(eventually([&] { return waiting() == 0; }));
    }
}

// Once the workspace's vault is seen, no plain copy stays on the device; a store still holding
// changes never sent is kept until the user decides, and goes when they discard them.
TEST_F(OfflinePages, AStoreWithUnsentChangesIsAskedAboutBeforeTheVaultRemovesIt) {
    setMode("write");
    relay->cut();
    json fresh = {{"id", newUuid()}, {"name", "Vera Vault"}, {"tenant_id", server->tenantId}};
    ASSERT_TRUE(outbox()->queueCreate(*data::findEntityByTable("contacts"), fresh, false));
    const std::string store = data::OfflineDb::pathFor((dir / "offline").string(), "shop", userId);
    {
        auto device = DeviceStorage::open(dir.string());
        ASSERT_TRUE(device);
        ASSERT_TRUE((*device)->set("corvo.vault.seen.shop", "1"));
    }
    EXPECT_EQ(status().first, "decision");
    std::string page = get("/sync").body;
    EXPECT_NE(page.find("data-testid=\"sync-vault-held\""), std::string::npos);
    EXPECT_NE(page.find("1 change from this Mac has not been sent yet."), std::string::npos);
    EXPECT_TRUE(fs::exists(store));

    auto dropped = post("/_app/sync/vault-drop", "");
    EXPECT_EQ(dropped.body.find("sync-vault-held"), std::string::npos);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(status().first, "off");
}

}  // namespace
}  // namespace corvanta::web
