// The device's offline store: one SQLite file per workspace and user, holding the offline
// copy (`records`, `meta`) and the outbox (`outbox`, `notices`). Both names come from outside,
// so the file name hex-encodes them: `<dir>/<hex(workspace)>-<hex(userId)>.sqlite3`.
//
//   auto db = OfflineDb::open(OfflineDb::pathFor(dir, "shop", userId), Durability::Full);
//   if (!db) return db.error();            // unreadable or corrupt: the caller goes live only
//   auto st = (*db)->transaction([&](OfflineDb& tx) -> Status {
//       auto n = tx.exec("UPDATE outbox SET state = 'sending' WHERE id = ?1 AND state = 'pending'",
//                        {entryId});
//       if (!n) return n.error();
//       return n->changes == 1 ? Status{} : Error{"taken", "sent by another window"};
//   });
//
// WAL journal; the schema is migrated by `user_version` (1: records and meta, 2: outbox and
// notices). `Durability::Full` (the outbox's connection) makes every commit reach the disk
// before it returns; the copy's connection uses NORMAL. A full disk answers code
// "disk-full" and the transaction is rolled back whole.
//
// Threads: one connection per object; calls are serialised by an internal mutex, and a
// transaction holds it for its whole body. Several objects (windows, processes) may open the
// same file; SQLite's locks order their writes (busy time-out 5 s).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::data {

enum class Durability { Normal, Full };

using DbValue = std::variant<std::nullptr_t, long long, std::string>;

struct DbRows {
    std::vector<std::vector<std::optional<std::string>>> rows;
    long long changes = 0;  // rows changed by an INSERT/UPDATE/DELETE
};

class OfflineDb {
  public:
    static constexpr int kSchemaVersion = 3;

    // `<dir>/<hex(workspace)>-<hex(userId)>.sqlite3` (both trimmed first).
    static std::string pathFor(const std::string& dir, std::string_view workspace,
                               std::string_view userId);
    // Opens (creating and migrating when needed). A file that is not a database, or whose
    // check fails, answers code "offline-store-unavailable".
    static Result<std::shared_ptr<OfflineDb>> open(const std::string& path, Durability durability);
    ~OfflineDb();
    OfflineDb(const OfflineDb&) = delete;
    OfflineDb& operator=(const OfflineDb&) = delete;

    const std::string& path() const { return path_; }

    // One statement with ?1…?n parameters; the rows as text (NULL → nullopt).
    Result<DbRows> exec(std::string_view sql, const std::vector<DbValue>& params = {});
    // BEGIN IMMEDIATE … COMMIT around `body`; rolled back when it or the commit fails.
    // Nested calls on the same object run inside the outer transaction.
    Status transaction(const std::function<Status(OfflineDb&)>& body);

    // Test hook: the largest number of pages the file may grow to (a full disk beyond).
    Status limitPages(long long pages);

  private:
    struct Impl;
    OfflineDb(std::string path, std::unique_ptr<Impl> impl);
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hex of the bytes of `text`.
std::string hexName(std::string_view text);

}  // namespace corvanta::data
