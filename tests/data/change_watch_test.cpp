// The change watch against a backend on loopback (two workspaces, two tables with a change
// feed): each key hears its own table's rows of its own filter, a refused key stays closed,
// and a watch whose stream dropped opens again with the newest source and says that changes
// may have been missed.
#include "data/change_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvanta/uuid.h"
#include "support.h"

namespace corvanta::data {
namespace {

using namespace std::chrono_literals;
using backend::test::World;

// What the listener of one key heard.
class Heard {
  public:
    ChangeWatch::Listener listener() {
        return [this](const Change& c) {
            std::lock_guard lock(mutex_);
            changes_.push_back(c);
            cv_.notify_all();
            return true;
        };
    }
    bool waitFor(const std::function<bool(const std::vector<Change>&)>& done) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 30s, [&] { return done(changes_); });
    }
    bool waitForId(const std::string& id) {
        return waitFor([&](const std::vector<Change>& all) {
            for (const auto& c : all)
                if (c.id == id) return true;
            return false;
        });
    }
    // A change with no row: the stream was lost or opened again.
    bool waitForRowless(std::size_t n) {
        return waitFor([&](const std::vector<Change>& all) {
            std::size_t seen = 0;
            for (const auto& c : all) seen += c.type.empty() ? 1 : 0;
            return seen >= n;
        });
    }
    // The rows heard, in order, as "TYPE id".
    std::vector<std::string> rows() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& c : changes_)
            if (!c.type.empty()) out.push_back(c.type + " " + c.id);
        return out;
    }
    long long lastVersion() {
        std::lock_guard lock(mutex_);
        return changes_.empty() ? 0 : changes_.back().version;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Change> changes_;
};

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class ChangeWatchTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(world.setUp(false)); }
    void TearDown() override {
        watch.clear();
        world.tearDown();
    }

    FeedSource source(const std::string& as) {
        return {world.server.baseUrl(), world.apikey, [t = world.tokens.at(as)] { return t; }};
    }
    // Writes a row with a known id and answers the id.
    std::string write(const std::string& method, const std::string& table, const std::string& as,
                      const std::string& tenant, std::string id = {}) {
        Json body = {{"tenant_id", tenant}};
        if (table == "instruments") body["stock_no"] = "W-" + newUuid().substr(0, 8);
        if (table == "test_items") body["code"] = "c-" + newUuid().substr(0, 8);
        std::string path = "/rest/v1/" + table;
        if (method == "POST") {
            if (id.empty()) id = newUuid();
            body["id"] = id;
        } else {
            path += "?id=eq." + id;
        }
        auto r = world.call(method, path, as, body.dump());
        EXPECT_LT(r.status, 300) << method << " " << table << ": " << r.body;
        return id;
    }

    World world;
    ChangeWatch watch{ChangeWatch::Options{50ms, 200ms}};
};

TEST_F(ChangeWatchTest, EachKeyHearsItsOwnTableAndRows) {
    std::string taggedId = newUuid();
    struct Case {
        const char* name;
        WatchKey key;
        const char* as;
    };
    const Case cases[] = {
        {"alpha's items", WatchKey::tenantRows("test_items", world.tenantA), "adminA"},
        {"beta's items", WatchKey::tenantRows("test_items", world.tenantB), "adminB"},
        {"alpha's instruments", WatchKey::tenantRows("instruments", world.tenantA), "adminA"},
        {"one item by id", WatchKey{"test_items", "id=eq." + taggedId}, "adminA"},
    };
    std::map<std::string, Heard> heard;
    for (const auto& c : cases) {
        watch.listen(c.key, heard[c.name].listener());
        watch.watch(c.key, source(c.as));
    }
    // A filter on a column the table lacks is refused by the backend.
    WatchKey refused{"test_items", "no_such_column=eq.1"};
    watch.watch(refused, source("adminA"));
    for (const auto& c : cases)
        ASSERT_TRUE(waitUntil([&] { return watch.connected(c.key); })) << c.name;

    // Writes in order; each stream hears its rows in the order they were written, so a row
    // that does not belong would stand between them.
    std::string item1 = write("POST", "test_items", "adminA", world.tenantA);
    std::string instrument = write("POST", "instruments", "adminA", world.tenantA);
    std::string betaItem = write("POST", "test_items", "adminB", world.tenantB);
    std::string tagged = write("POST", "test_items", "adminA", world.tenantA, taggedId);
    ASSERT_EQ(tagged, taggedId);
    write("PATCH", "test_items", "adminA", world.tenantA, taggedId);
    write("PATCH", "instruments", "adminA", world.tenantA, instrument);
    write("PATCH", "test_items", "adminB", world.tenantB, betaItem);
    std::string item2 = write("POST", "test_items", "adminA", world.tenantA);

    const std::map<std::string, std::vector<std::string>> expected = {
        {"alpha's items",
         {"INSERT " + item1, "INSERT " + taggedId, "UPDATE " + taggedId, "INSERT " + item2}},
        {"beta's items", {"INSERT " + betaItem, "UPDATE " + betaItem}},
        {"alpha's instruments", {"INSERT " + instrument, "UPDATE " + instrument}},
        {"one item by id", {"INSERT " + taggedId, "UPDATE " + taggedId}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& h = heard[c.name];
        const auto& want = expected.at(c.name);
        ASSERT_TRUE(
            h.waitFor([&](const std::vector<Change>& all) { return all.size() >= want.size(); }));
        EXPECT_EQ(h.rows(), want);
        // Every change raised the key's version, and the version is the key's own.
        EXPECT_EQ(h.lastVersion(), watch.version(c.key));
        EXPECT_EQ(watch.version(c.key), 1 + static_cast<long long>(want.size()));
    }
    EXPECT_FALSE(watch.connected(refused));
    EXPECT_EQ(watch.version(refused), 1);
}

TEST_F(ChangeWatchTest, OpensAgainWithTheNewestSourceAfterTheStreamDrops) {
    auto key = WatchKey::tenantRows("test_items", world.tenantA);
    Heard heard;
    watch.listen(key, heard.listener());
    watch.watch(key, source("adminA"));
    ASSERT_TRUE(waitUntil([&] { return watch.connected(key); }));
    std::string before = write("POST", "test_items", "adminA", world.tenantA);
    ASSERT_TRUE(heard.waitForId(before));

    // The backend goes away: the loss raises the version (changes may be missed meanwhile).
    world.server.stop();
    ASSERT_TRUE(heard.waitForRowless(1));
    EXPECT_FALSE(watch.connected(key));
    long long whileDown = watch.version(key);

    // It comes back at another address; the pages' next request hands the watch the new
    // source, and the subscription opens again there, raising the version once more.
    ASSERT_TRUE(world.restart());
    watch.watch(key, source("adminA"));
    ASSERT_TRUE(heard.waitForRowless(2));
    ASSERT_TRUE(waitUntil([&] { return watch.connected(key); }));
    EXPECT_GT(watch.version(key), whileDown);

    std::string after = write("POST", "test_items", "adminA", world.tenantA);
    ASSERT_TRUE(heard.waitForId(after));
    EXPECT_EQ(heard.rows(), (std::vector<std::string>{"INSERT " + before, "INSERT " + after}));
}

// bump() raises the version at once for every listener of the key, and a listener that
// answers false is not called again.
TEST(ChangeWatch, BumpTellsTheListenersUntilTheyLeave) {
    ChangeWatch watch;
    WatchKey key{"test_items", "tenant_id=eq.a"};
    WatchKey other{"test_items", "tenant_id=eq.b"};
    std::vector<long long> staying, leaving;
    watch.listen(key, [&](const Change& c) {
        staying.push_back(c.version);
        return true;
    });
    watch.listen(key, [&](const Change& c) {
        leaving.push_back(c.version);
        return false;
    });
    watch.bump(key);
    watch.bump(key);
    watch.bump(other);
    EXPECT_EQ(staying, (std::vector<long long>{2, 3}));
    EXPECT_EQ(leaving, (std::vector<long long>{2}));
    EXPECT_EQ(watch.version(key), 3);
    EXPECT_EQ(watch.version(other), 2);
}

// The feed's text arrives in arbitrary pieces: events are whole only at their blank line.
TEST(EventStreamParser, EventsAndCommentsAcrossPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> heard;  // "name:data" per event, "#text" per comment
    };
    const Case cases[] = {
        {"one piece",
         {": subscribed\n\nevent: INSERT\ndata: {\"a\":1}\n\n"},
         {"#subscribed", "INSERT:{\"a\":1}"}},
        {"split inside a line and between the lines",
         {"eve", "nt: UPD", "ATE\ndata: x\n", "\n"},
         {"UPDATE:x"}},
        {"carriage returns, several data lines, no name",
         {"data: one\r\ndata: two\r\n\r\n"},
         {"message:one\ntwo"}},
        {"an event without its blank line is not yet whole", {"event: INSERT\ndata: y\n"}, {}},
        {"a refusal's JSON body is neither", {"{\"code\":\"PGRST100\"}"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> heard;
        EventStreamParser parser(
            [&](std::string_view name, std::string_view data) {
                heard.push_back(std::string(name) + ":" + std::string(data));
            },
            [&](std::string_view text) { heard.push_back("#" + std::string(text)); });
        for (const auto& p : c.pieces) parser.feed(p);
        EXPECT_EQ(heard, c.heard);
    }
}

}  // namespace
}  // namespace corvanta::data
