// The offline copy on its own (no backend): the query semantics it answers with, snapshot
// replacement, the identical-snapshot check, reads while offline or when the live read
// hangs, a corrupt file and a full disk.
#include "data/offline_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvanta/time.h"
#include "data/offline.h"

namespace corvanta::data {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    // The pid and a per-process counter make each directory distinct. Anything left from an
    // earlier run under the same name is removed first.
    TempDir() {
        path = fs::temp_directory_path() /
               ("corvanta-offline-" + std::to_string(::getpid()) + "-" + std::to_string(++n_));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;

  private:
    // `inline` lets the static counter be defined inside the class.
    static inline int n_ = 0;
};

// Collects each row's id, or "" where a row has none.
Json ids(const Json& rows) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(r.value("id", ""));
    return out;
}

TEST(CopyQuery, SortsFiltersAndLimitsLikeTheBackend) {
    // Row b has a null date and its price as text; row d has an empty date and is soft-deleted.
    Json rows = Json::parse(R"([
        {"id": "a", "sold_at": "2024-03-01T10:00:00.000Z", "price_amount": 900,  "status": "Showroom"},
        {"id": "b", "sold_at": null,                       "price_amount": "1200", "status": "Sold"},
        {"id": "c", "sold_at": "2023-01-01T10:00:00.000Z", "price_amount": 80,   "status": "Workshop"},
        {"id": "d", "sold_at": "",                         "price_amount": 80,   "status": "Showroom",
         "deleted_at": "2024-01-01T00:00:00.000Z"}
    ])");
    // The null `maker` condition is ignored; only the status list filters.
    Json anyOf = {{"status", {"Showroom", "Workshop"}}, {"maker", nullptr}};
    // Date ascending: c (2023), a (2024), then b and d, whose dates are empty, in input order.
    // Descending puts b and d first. Price ascending: c 80, d 80 (the tie keeps input order), a
    // 900, then b, whose "1200" counts as 1200.
    struct Case {
        const char* name;
        CopyQuery q;
        Json want;
    } cases[] = {
        // Empty dates last ascending, first descending.
        {"date asc", {.table = "t", .order = {"sold_at", false}}, {"c", "a", "b", "d"}},
        {"date desc", {.table = "t", .order = {"sold_at", true}}, {"b", "d", "a", "c"}},
        // Numbers numerically, numeric text beside a number too; ties keep their order.
        {"price asc", {.table = "t", .order = {"price_amount", false}}, {"c", "d", "a", "b"}},
        {"soft deleted and limit",
         {.table = "t", .order = {"price_amount", true}, .limit = 2, .softDeleted = true},
         {"b", "a"}},
        {"any of, null ignored",
         {.table = "t", .where = &anyOf, .order = {"id", false}, .softDeleted = true},
         {"a", "c"}},
    };
    // `softDeleted` drops d. Descending price then gives b, a, c, and the limit of 2 keeps b and
    // a; the any-of case leaves a and c.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(applyCopyQuery(rows, c.q)), c.want);
    }
}

struct CopyFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<OfflineDb> db;
    std::shared_ptr<ConnectionMonitor> monitor = std::make_shared<ConnectionMonitor>(nullptr);
    std::shared_ptr<OfflineCopyStore> copy;

    void SetUp() override {
        // One database file per workspace and user, opened with Normal durability.
        auto opened =
            OfflineDb::open(OfflineDb::pathFor(dir.path, "shop", "u-1"), Durability::Normal);
        ASSERT_TRUE(opened) << opened.error().message;
        db = *opened;
        copy = std::make_shared<OfflineCopyStore>(db, monitor);
    }
    // A whole-table read marked as a snapshot, sorted by id and capped at 5000 rows.
    static CopyQuery snapshot() {
        return {.table = "instruments", .order = {"id", false}, .limit = 5000, .snapshot = true};
    }
    // Returns the stored `at` time of one instrument row, or -1 if the query fails or the row is
    // absent. The tests use it to see whether a row was rewritten.
    long long writtenAt(const std::string& id) {
        auto r = db->exec("SELECT at FROM records WHERE t = 'instruments' AND id = ?1", {id});
        return r && !r->rows.empty() ? std::stoll(*r->rows[0][0]) : -1;
    }
};

TEST_F(CopyFixture, FileNamesAreHexOfWorkspaceAndUser) {
    // The expected name contains only hex digits and a dash between the workspace part and the
    // user part. The dots, slashes and spaces in the inputs therefore cannot reach the path.
    EXPECT_EQ(fs::path(OfflineDb::pathFor("/x", " ../a b ", "u/1")).filename(),
              "2e2e2f612062-752f31.sqlite3");
}

TEST_F(CopyFixture, SnapshotReplacesTheTableButKeepsRowsWrittenDuringTheRead) {
    Json first = Json::array();
    for (int i = 0; i < 5; ++i) first.push_back({{"id", "r" + std::to_string(i)}, {"n", i}});
    // The third argument is the time the snapshot read started.
    ASSERT_TRUE(copy->write(snapshot(), first, toMillis(nowUtc())));
    EXPECT_TRUE(copy->synced("instruments"));

    const long long readStarted = toMillis(nowUtc());
    // The sleep makes the remembered row's time strictly later than `readStarted`.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    copy->remember("instruments", {{"id", "new-during-read"}});
    // The snapshot read began before that row was written: r0 and r1 are gone, the new row
    // stays.
    Json second = Json::parse(R"([{"id":"r2","n":2},{"id":"r3","n":3},{"id":"r4","n":40}])");
    // Rows missing from a snapshot and written before its read began are dropped (r0, r1). The row
    // remembered after `readStarted` survives.
    ASSERT_TRUE(copy->write(snapshot(), second, readStarted));
    auto kept = copy->rows("instruments");
    ASSERT_TRUE(kept);
    EXPECT_EQ(ids(*kept), Json({"new-during-read", "r2", "r3", "r4"}));

    // The same snapshot again is recognised and not written again.
    const long long before = writtenAt("r2");
    // The sleep means any rewrite would leave a later `at` on r2.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(copy->write(snapshot(), second, toMillis(nowUtc())));
    EXPECT_EQ(writtenAt("r2"), before);
}

TEST_F(CopyFixture, OfflineAndHangingReadsAnswerFromTheCopyAndMarkTheTableStale) {
    // Written with read time 0.
    ASSERT_TRUE(copy->write(snapshot(), Json::parse(R"([{"id":"a"},{"id":"b"}])"), 0));
    CopyQuery q = snapshot();

    // While offline, the live read is never called; the copy answers and the table is marked
    // stale.
    monitor->setOffline(true);
    int liveCalls = 0;
    auto never = [&]() -> Result<Json> {
        ++liveCalls;
        return Json::array();
    };
    auto rows = copy->read(q, never);
    ASSERT_TRUE(rows);
    EXPECT_EQ(ids(*rows), Json({"a", "b"}));
    EXPECT_EQ(liveCalls, 0);
    EXPECT_TRUE(copy->isStale("instruments"));

    // Online again, a network error answers from the copy as well.
    monitor->setOffline(false);
    auto down = [] { return Result<Json>(Error{"network", "ECONNREFUSED", 0}); };
    rows = copy->read(q, down);
    ASSERT_TRUE(rows);
    EXPECT_EQ(ids(*rows), Json({"a", "b"}));

    // A read that hangs past the deadline: the copy answers; the late live answer still
    // refreshes the copy and clears the mark.
    monitor->setOffline(false);
    // A second store with a 50 ms deadline for the live read.
    auto hanging = std::make_shared<OfflineCopyStore>(
        db, monitor, OfflineCopyStore::Options{.hang = std::chrono::milliseconds(50)});
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The live read blocks until `release` is set, so the first answer has to come from the copy.
    auto late = [released]() -> Result<Json> {
        released.wait();
        return Json::parse(R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
    };
    rows = hanging->read(q, late);
    ASSERT_TRUE(rows);
    EXPECT_EQ(ids(*rows), Json({"a", "b"}));
    EXPECT_TRUE(hanging->isStale("instruments"));
    release->set_value();
    // Waits up to 500 × 10 ms = 5 s for the background live read to finish and clear the stale
    // mark.
    for (int i = 0; i < 500 && hanging->isStale("instruments"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(hanging->isStale("instruments"));
    EXPECT_EQ(ids(*hanging->rows("instruments")), Json({"a", "b", "c"}));
}

TEST(OfflineStore, ACorruptFileLeavesTheHooksEmptyAndNothingCrashes) {
    TempDir dir;
    const std::string path = OfflineDb::pathFor(dir.path.string(), "shop", "u-1");
    {
        // The file starts with the SQLite header text, but what follows is not a valid database.
        std::ofstream f(path, std::ios::binary);
        std::string junk(64 * 1024, '\0');
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 7919 % 251);
        f << "SQLite format 3" << junk;
    }
    auto db = OfflineDb::open(path, Durability::Full);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, "offline-store-unavailable");
    // Because the store cannot open, `openOffline` returns no copy, no outbox and empty hooks.
    auto parts = openOffline({.dir = dir.path.string(),
                              .workspace = "shop",
                              .userId = "u-1",
                              .tenantId = "t",
                              .write = true});
    EXPECT_FALSE(parts.copy);
    EXPECT_FALSE(parts.outbox);
    EXPECT_FALSE(parts.hooks().copy);
}

TEST_F(CopyFixture, AFullDiskIsReportedAndTheSnapshotIsNotHalfWritten) {
    Json small = Json::parse(R"([{"id":"keep-1"},{"id":"keep-2"}])");
    ASSERT_TRUE(copy->write(snapshot(), small, 0));
    // Caps the file at its current page count plus two, so a large write runs out of room.
    auto pages = db->exec("PRAGMA page_count");
    ASSERT_TRUE(pages);
    ASSERT_TRUE(db->limitPages(std::stoll(*pages->rows[0][0]) + 2));
    Json big = Json::array();
    // 2000 rows, each with 200 characters of text, far exceed two extra pages.
    for (int i = 0; i < 2000; ++i)
        big.push_back({{"id", "big-" + std::to_string(i)}, {"text", std::string(200, 'x')}});
    auto st = copy->write(snapshot(), big, toMillis(nowUtc()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, "disk-full");
    auto kept = copy->rows("instruments");
    ASSERT_TRUE(kept);
    // The failed snapshot left the earlier rows exactly as they were.
    EXPECT_EQ(ids(*kept), Json({"keep-1", "keep-2"}));
}

}  // namespace
}  // namespace corvanta::data
