// The offline copy: the tenant's working tables kept on the device (in the offline store of
// the workspace and user, `offline_db.h`), so that lists stay readable without a network.
// Which tables are kept is declared in the entity table (`EntityInfo::offlineKept`).
//
//   auto db = OfflineDb::open(OfflineDb::pathFor(dir, slug, userId), Durability::Normal);
//   auto monitor = std::make_shared<ConnectionMonitor>(probe);       // probe: GET health
//   auto copy = std::make_shared<OfflineCopyStore>(*db, monitor);
//   hooks.copy = copy;                                               // EntityHooks
//
// Reading a kept table (`read`): offline, the copy answers (with the query applied and the
// outbox's overlay) and the table is marked stale; online, the live read runs and, when the
// copy holds the table, races a hang deadline (8 s): a network error, or no answer by then,
// answers from the copy. A live answer is written into the copy: a snapshot read (no
// conditions, fewer rows than the limit) replaces the table's rows in one transaction, rows
// written after the read began excepted; an identical snapshot (same SHA-256 of the rows) is
// not written again. Write failures are logged and ignored: the copy never fails a read that
// the backend answered.
//
// Threads: every method may be called from any thread; a live read that passed its deadline
// finishes on a thread of its own and still refreshes the copy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "corvanta/json.h"
#include "corvanta/time.h"
#include "data/entity_client.h"
#include "data/offline_db.h"

namespace corvanta::data {

// Whether the backend can be reached: online until a network error says otherwise; while
// offline, a probe (at most every `reprobe`) decides when it is back.
class ConnectionMonitor {
  public:
    // `probe` answers true when the backend answered below 500 (5 s limit).
    explicit ConnectionMonitor(std::function<bool()> probe,
                               std::chrono::milliseconds reprobe = std::chrono::seconds(20));
    bool isOffline();
    void reportNetworkError();
    void reportOnline();
    // Forces the state (tests, and the platform's own offline signal).
    void setOffline(bool offline);

  private:
    std::function<bool()> probe_;
    std::chrono::milliseconds reprobe_;
    std::mutex m_;
    bool offline_ = false;
    std::chrono::steady_clock::time_point lastProbe_{};
};

// Applies a copy query to rows in backend form: conditions (camelCase keys against snake_case
// columns, a list means any of, null ignored), deleted rows left out, one sort column (empty
// values last ascending and first descending; numbers numerically, false before true, texts
// by code units; ties keep their order), then the limit.
Json applyCopyQuery(Json rows, const CopyQuery& query);

class OfflineCopyStore final : public OfflineCopy,
                               public std::enable_shared_from_this<OfflineCopyStore> {
  public:
    struct Options {
        std::chrono::milliseconds hang{8000};  // a live read this slow answers from the copy
        // The outbox's waiting changes over rows read from the copy (none: rows as kept).
        std::function<Json(std::string_view table, Json rows)> overlay{};
        // False turns the copy off (the workspace's vault was seen).
        std::function<bool()> enabled{};
    };

    OfflineCopyStore(std::shared_ptr<OfflineDb> db, std::shared_ptr<ConnectionMonitor> monitor);
    OfflineCopyStore(std::shared_ptr<OfflineDb> db, std::shared_ptr<ConnectionMonitor> monitor,
                     Options options);

    bool active() const override;
    bool holds(std::string_view table) const override;
    bool isOffline() const override;
    bool isStale(std::string_view table) const override;
    void requestRefresh() override;
    Result<Json> read(const CopyQuery& query, const std::function<Result<Json>()>& live) override;
    Result<Json> refresh(const CopyQuery& query,
                         const std::function<Result<Json>()>& live) override;
    void remember(std::string_view table, const Json& row) override;
    void forget(std::string_view table, std::string_view id) override;

    // The kept rows of a table (backend form, in key order) and whether a snapshot was taken.
    Result<Json> rows(std::string_view table) const;
    bool synced(std::string_view table) const;
    // Writes a live answer (see the header); `readStartedMs` is when the read began.
    Status write(const CopyQuery& query, const Json& rows, long long readStartedMs);
    // Rows, marks and hashes of every table go; the outbox stays.
    Status clear();
    // Refreshes wanted since the last call (the pages' full refresh asks).
    bool takeRefreshWanted();
    // When the last full refresh of the kept tables completed (ms since the epoch; 0: never),
    // kept in the store's `meta`.
    long long lastFullRefreshMs() const;
    void markFullRefresh(long long ms);

    ConnectionMonitor& monitor() const { return *monitor_; }
    const std::shared_ptr<OfflineDb>& db() const { return db_; }

  private:
    Result<Json> fromCopy(const CopyQuery& query);
    void liveDone(const CopyQuery& query, const Result<Json>& live, long long readStartedMs);
    std::shared_ptr<OfflineDb> db_;
    std::shared_ptr<ConnectionMonitor> monitor_;
    Options options_;
    mutable std::mutex m_;
    std::set<std::string, std::less<>> stale_;
    bool refreshWanted_ = false;
};

}  // namespace corvanta::data
