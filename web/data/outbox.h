// The outbox: changes of the queue tables (`EntityInfo::queueTable`) made while the backend
// could not be reached, kept durably in the offline store of the workspace and user
// (`offline_db.h`, its own connection with synchronous=FULL) and sent in order when the
// connection is back. Nothing is overwritten silently: an update is sent field by field
// against what the server holds now, and a field changed elsewhere meanwhile waits for the
// user's decision (the sync review page).
//
//   auto outbox = std::make_shared<OutboxStore>(OutboxStore::Settings{
//       .db = *OfflineDb::open(path, Durability::Full), .backend = sender,
//       .userId = authUserId, .tenantId = tenantId, .lockPath = path + ".send-lock"});
//   hooks.outbox = outbox;                           // EntityHooks: creates and updates queue
//   auto summary = outbox->run();                    // send what waits (one sender per store)
//   for (const auto& e : outbox->entries()) …        // the review page's sections
//   outbox->resolveConflict(entryId, "price_amount", Keep::Mine);
//
// Durability and races: every state change is committed before the network call it
// announces; a change is taken (`pending` → `sending`) only when it is still pending at the
// version read; a new change merges only into an entry never attempted (`state='pending'
// AND attempts=0`), so a change merged in one window while another sends it is never lost;
// a sent entry is deleted by id and version in the same transaction that stores the
// returned row in the copy. Creates carry their client-made id, so a replay reads the row
// back instead of duplicating it. Updates use the guarded write
// `PATCH …?id=eq.X&updated_at=eq.V` (the backend makes `updated_at` strictly increasing).
// One sender per store across windows and processes: `run` holds an exclusive `flock` on
// `lockPath` and skips when another sender holds it; entries it finds `sending` were left
// by a sender that died and go back to `pending` (counted as attempted).
//
// Threads: every method may be called from any thread; `run` sends on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "data/entity_client.h"
#include "data/offline_db.h"

namespace corvanta::data {

// Two values equal for the outbox: empty values (null, missing, "") alike; numbers (or
// numeric texts beside a number, or in the instruments' price columns) by value; objects and
// lists deeply; date-time texts by instant.
bool sameValue(std::string_view column, const Json* a, const Json* b);

struct OutboxCounts {
    int pending = 0, sending = 0, needsDecision = 0, conflicts = 0, urgent = 0, discarded = 0;
    int waiting() const { return pending + sending; }
};

struct OutboxRun {
    bool skipped = false;  // another sender holds the store, or nothing to do
    int sent = 0, decided = 0;
    std::optional<Error> stoppedBy;  // the network failure that ended the run
};

enum class Keep { Mine, Server };

// How long discarded entries (restorable) and notices are kept.
inline constexpr std::chrono::milliseconds kDiscardKeep{30LL * 24 * 3600 * 1000};
// The wait before the next run after `failedRuns` runs in a row ended by the network:
// 5 s, 15 s, 60 s, then 5 minutes.
std::chrono::milliseconds outboxBackoff(int failedRuns);
// Drops what is older than `kDiscardKeep` from one store: discarded entries and notices.
Status purgeOutbox(OfflineDb& db, long long nowMs);
// The same over every other store in `dir` (other users and workspaces of this device);
// `except` is the path of the store in use.
void purgeOtherOutboxes(const std::string& dir, const std::string& except, long long nowMs);

class OutboxStore final : public Outbox {
  public:
    static constexpr int kGuardRounds = 3;
    static constexpr int kActivityMaxAttempts = 5;
    static constexpr int kStockRetries = 5;  // renumberings of a taken stock number

    struct Settings {
        std::shared_ptr<OfflineDb> db{};
        // Sends the queue: no retries of its own, its deadline the send time-out.
        std::shared_ptr<BackendClient> backend{};
        std::string userId{}, tenantId{};
        std::string lockPath{};
        // Called at the named points of a send ("sending": the take is committed;
        // "outcome": inside the outcome's transaction, before its commit). Fault tests stop
        // the process there.
        std::function<void(std::string_view point)> checkpoint{};
        // The copy the sent rows are remembered in (same file; none: not remembered).
        bool rememberSent = true;
    };

    explicit OutboxStore(Settings settings);

    // ---- the entity client's seam ----
    bool active() const override { return settings_.db != nullptr; }
    bool isWaitingCreate(RefKind kind, std::string_view id) const override;
    bool isWaiting(std::string_view table, std::string_view id) const override;
    Result<Json> queueCreate(const EntityInfo& entity, const Json& row, bool attempted) override;
    Result<Json> queueUpdate(const EntityInfo& entity, std::string_view id, const Json& changes,
                             const Json* base, bool attempted) override;
    Result<Json> writeGuarded(const EntityInfo& entity, std::string_view id, const Json& changes,
                              const Json& base) override;

    // ---- sending ----
    // Purges old discarded entries and notices, puts back what a stopped sender left
    // `sending`, then sends in order until done or the network fails.
    OutboxRun run();

    // ---- review ----
    // The entries of this user and workspace in send order, each {id, seq, table, kind,
    // recordId, fields, base, state, reason, attempts, conflicts: [{field, base, mine,
    // server, urgent}], lastError, waitsFor, restorable, discardedWith}.
    Result<Json> entries() const;
    Result<OutboxCounts> counts() const;
    // The rows of a table read from the copy with the waiting changes applied (`_pending`,
    // `_pendingNew`, `_pendingState` set).
    Json overlay(std::string_view table, Json rows) const;
    // Notes left by sends, oldest first: {id, type (stock_no_changed, contact_no_changed,
    // discarded_arrived), table, recordId, from, to, at}.
    Result<Json> notices() const;
    Status dismissNotice(std::string_view noticeId);
    Status retry(std::string_view entryId);
    Status discard(std::string_view entryId);
    // Brings a discarded entry back within 30 days (not a conflict the user settled), with
    // everything discarded along with it: pending again, at the end of the queue in their
    // order, sent and compared with the server's row as any change. Errors: "not-found",
    // "not-restorable" (too old, or a settled conflict).
    Status restore(std::string_view entryId);
    Status discardAll();
    // Settles one conflicting field: Mine queues an update writing my value over the
    // server's; Server leaves the server's value. The last settled field discards the entry.
    Status resolveConflict(std::string_view entryId, std::string_view field, Keep keep);

    struct Entry;  // one row of the queue (outbox.cpp)

  private:
    struct Sent;
    Result<std::optional<Entry>> takeNext(const std::vector<std::string>& taken);
    Sent send(const Entry& entry);
    Sent sendCreate(const Entry& entry);
    Sent sendUpdate(const Entry& entry);
    Status record(const Entry& entry, const Sent& outcome);
    Result<std::optional<Json>> readRow(std::string_view table, std::string_view id) const;
    // The numbers (`column`) of the tenant's other rows on the server (contacts: live ones)
    // and of the other waiting creates.
    Result<std::vector<std::string>> numbersInUse(const Entry& e, const std::string& column) const;
    Result<Json> storedRow(std::string_view table, std::string_view id) const;
    Status insertEntry(OfflineDb& tx, const std::string& table, const std::string& kind,
                       const std::string& recordId, const Json& fields, const Json& base,
                       const std::string& baseUpdatedAt, bool attempted);
    Settings settings_;
};

}  // namespace corvanta::data
