/*
 * Keeps a local queue of record changes and sends them to the backend in order. queueCreate and
 * queueUpdate write entries, merging a new edit into a pending entry of the same record that was
 * never attempted. run takes the file lock and returns entries that a stopped sender left in
 * 'sending' to the queue. It then claims entries one at a time with takeNext, sends each with
 * send, and stores the outcome with record. Claims, merges, outcomes and restores only take effect
 * if the entry's version column still matches. Refused entries wait in 'needs_decision' for retry,
 * discard, restore or resolveConflict.
 */
#include "data/outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "data/backend_errors.h"
#include "data/entities.h"
#include "data/record_numbers.h"
#include "data/unique_key.h"

namespace corvanta::data {

namespace {

// entryFrom reads these columns by position (id at 0 through discarded_with at 14), so a column
// added here must be read there at the same index.
constexpr const char* kEntryColumns =
    "id, seq, tbl, kind, record_id, fields, base, state, reason, attempts, version, conflicts, "
    "last_error, discarded_at, discarded_with";

// One column that both this device and the server changed since the base; conflictsJson stores all
// three values so the user can choose between them.
struct Conflict {
    std::string field;  // column
    Json base, mine, server;
    bool urgent = false;  // status: the server says "Sold" and mine does not
};

}  // namespace

// The in-memory copy of one outbox row. version is the counter that the conditional writes in this
// file compare and then bump, so a write based on a stale read changes nothing.
struct OutboxStore::Entry {
    std::string id;
    long long seq = 0;
    std::string table, kind;  // kind: create, update, activity
    std::string recordId;
    Json fields;         // columns to write
    Json base;           // updates: the value of each changed column as the device knew it
    std::string state;   // pending, sending, needs_decision, discarded
    std::string reason;  // needs_decision: conflict, duplicate, deleted, busy, rejected
    int attempts = 0;
    long long version = 0;
    std::vector<Conflict> conflicts;
    Json lastError;
    long long discardedAt = 0;  // discarded: when (ms since the epoch)
    std::string discardedWith;  // discarded along with this create entry

    // A discarded entry may come back for 30 days, unless it is a conflict the user settled.
    bool restorable(long long now) const {
        // A conflict entry with no fields left is what resolveConflict writes when the user
        // settles its last field (conflicts '[]'), so such an entry is never offered for
        // restoring.
        const bool settled = reason == "conflict" && conflicts.empty();
        return state == "discarded" && !settled && now - discardedAt <= kDiscardKeep.count();
    }
};

namespace {

using Entry = OutboxStore::Entry;

long long nowMs() {
    return toMillis(nowUtc());
}

// Missing, null and the empty string all count as empty, so clearing a field from null to "" is
// not a change.
bool isEmpty(const Json* v) {
    return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

// Reads a JSON number or numeric text: 12.5 and "12.5" both give 12.5. "12x" and "12.5 " give
// nothing, because strtod must consume every character.
std::optional<double> numberOf(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod on "" returns 0 with end at the terminator, so without the empty check an empty
    // string would read as zero.
    if (s.empty() || !end || *end != '\0') return std::nullopt;
    return d;
}

bool priceColumn(std::string_view c) {
    return c == "price_amount" || c == "price_amount_gross" || c == "sold_price" ||
           c == "recent_sales_price";
}

// The bookkeeping columns listed here and client-only keys starting with "_" are never queued for
// update or compared for writing.
bool writableColumn(std::string_view c) {
    return !c.starts_with("_") && c != "id" && c != "tenant_id" && c != "created_at" &&
           c != "updated_at" && c != "deleted_at";
}

std::string text(const std::optional<std::string>& v) {
    return v.value_or("");
}

// A NULL column gives JSON null. Unparseable text gives a discarded value rather than an
// exception, so callers check is_object or is_array before use.
Json parsed(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return Json::parse(*v, nullptr, false);
}

Json conflictsJson(const std::vector<Conflict>& list) {
    Json out = Json::array();
    for (const auto& c : list) {
        Json one = Json::object();
        one["field"] = c.field;
        one["base"] = c.base;
        one["mine"] = c.mine;
        one["server"] = c.server;
        one["urgent"] = c.urgent;
        out.push_back(std::move(one));
    }
    return out;
}

// NULL columns read as empty text, 0 or JSON null, and a conflicts value that is not an array
// reads as no conflicts.
Entry entryFrom(const std::vector<std::optional<std::string>>& r) {
    Entry e;
    e.id = text(r[0]);
    e.seq = std::stoll(r[1].value_or("0"));
    e.table = text(r[2]);
    e.kind = text(r[3]);
    e.recordId = text(r[4]);
    e.fields = parsed(r[5]);
    e.base = parsed(r[6]);
    e.state = text(r[7]);
    e.reason = text(r[8]);
    e.attempts = std::stoi(r[9].value_or("0"));
    e.version = std::stoll(r[10].value_or("0"));
    Json conflicts = parsed(r[11]);
    if (conflicts.is_array())
        for (const auto& c : conflicts)
            e.conflicts.push_back(Conflict{c.value("field", ""), c.value("base", Json()),
                                           c.value("mine", Json()), c.value("server", Json()),
                                           c.value("urgent", false)});
    e.lastError = parsed(r[12]);
    e.discardedAt = std::stoll(r[13].value_or("0"));
    e.discardedWith = text(r[14]);
    return e;
}

// The message and details are cut to their first 500 characters, and the time of the failure is
// stamped in.
Json errorJson(const Error& e) {
    return {{"code", e.code},
            {"status", e.status},
            {"message", e.message.substr(0, 500)},
            {"details", e.details.substr(0, 500)},
            {"at", nowMs()}};
}

// Network (or a sign-in that must be refreshed): the entry waits for the next run.
bool waitsForNetwork(const Error& e) {
    if (isNetworkError(e)) return true;
    // A 429 status, a 401 status, or an answer with neither a status nor a code is treated as
    // temporary.
    if (e.status == 429 || e.status == 401 || (e.status == 0 && e.code.empty())) return true;
    // A 5xx waits only when its code contains a non-digit and does not start with "PGRST". An
    // empty or all-digit code such as "23505", or a PGRST code, falls through to the checks below.
    if (e.status >= 500 && e.code.find_first_not_of("0123456789") != std::string::npos &&
        e.code.rfind("PGRST", 0) != 0)
        return true;  // a server error without a backend code
    return e.code == "PGRST301" || e.code == "PGRST303";
}

// The columns a send that did not finish sets (the network failed, or the sender stopped):
// back to the queue, or discarded from now (parameter `?nowParam`) when a discard was asked
// for meanwhile; it may have arrived either way.
std::string unfinishedSend(int nowParam) {
    // The caller picks the parameter number so the clause fits after its own parameters: record
    // passes 4 and run passes 3.
    const std::string now = "?" + std::to_string(nowParam);
    // may_have_arrived is set because the request may have reached the server before the failure.
    // version is bumped so that a late outcome written against the old version matches nothing.
    return "state = CASE WHEN discard_requested = 1 THEN 'discarded' ELSE 'pending' END, "
           "discarded_at = CASE WHEN discard_requested = 1 THEN " +
           now + " ELSE discarded_at END, may_have_arrived = 1, version = version + 1";
}

// A file lock held for one run; released when it goes out of scope.
class SendLock {
  public:
    explicit SendLock(const std::string& path) {
        if (path.empty()) return;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_NB makes a lock held by another process fail at once instead of blocking; the
        // descriptor is then closed, and -2 marks the lock as held elsewhere.
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -2;
        }
    }
    ~SendLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    // Only -2 means not held. An empty path, or a file that could not be opened, leaves -1, and
    // the run goes ahead without a lock.
    bool held() const { return fd_ != -2; }

  private:
    int fd_ = -1;
};

}  // namespace

// Compares two values loosely, so that formatting differences do not count as changes. For price
// columns, or when either side is a JSON number, both sides are compared as numbers when both read
// as numbers: "100.00" against 100 is equal, and so is 5 against "5".
bool sameValue(std::string_view column, const Json* a, const Json* b) {
    if (isEmpty(a) || isEmpty(b)) return isEmpty(a) && isEmpty(b);
    if (priceColumn(column) || a->is_number() || b->is_number()) {
        auto x = numberOf(*a), y = numberOf(*b);
        if (x && y) return *x == *y;
    }
    if (a->is_string() && b->is_string()) {
        const auto& x = a->get_ref<const std::string&>();
        const auto& y = b->get_ref<const std::string&>();
        if (x == y) return true;
        // A string counts as a date-time when a 'T' or a space is followed by a digit. Only when
        // both strings pass this test and both parse are their instants compared; otherwise
        // different strings stay unequal.
        auto dateTime = [](const std::string& s) {
            auto t = s.find_first_of("T ");
            return t != std::string::npos && t + 1 < s.size() && std::isdigit(s[t + 1]);
        };
        if (dateTime(x) && dateTime(y)) {
            auto tx = parseIso8601(x), ty = parseIso8601(y);
            if (tx && ty) return *tx == *ty;
        }
        return false;
    }
    // Booleans, objects, arrays and a number against non-numeric text are compared as plain JSON.
    return *a == *b;
}

// The outcome of one send, read by record. Done deletes the entry; Network puts it back in the
// queue, or discards it if a discard was asked for; Decision parks it in needs_decision with a
// reason and any conflicts.
struct OutboxStore::Sent {
    enum class Kind { Done, Network, Decision } kind = Kind::Done;
    Json row{};  // Done: the row as stored
    std::string reason{};
    std::vector<Conflict> conflicts{};
    std::optional<Error> error{};
    Json notices = Json::array();  // Done: {type, from, to} of numbers changed on the way
};

OutboxStore::OutboxStore(Settings settings) : settings_(std::move(settings)) {}

// ---- the server side of one update ----

namespace {

struct ThreeWay {
    Json toWrite = Json::object();
    std::vector<Conflict> conflicts;
};

// For each column in mine: if the server already has the value it is skipped; if the server still
// equals the base it is written; otherwise it is a conflict. Example: with base status "Listed"
// and mine "Reserved", a server value of "Listed" writes "Reserved", while "Sold" gives an urgent
// conflict.
ThreeWay compareThreeWay(const Json& server, const Json& mine, const Json& base) {
    ThreeWay out;
    for (auto it = mine.begin(); it != mine.end(); ++it) {
        const std::string& col = it.key();
        if (!writableColumn(col)) continue;
        auto s = server.find(col);
        // A column absent from the server row compares as empty.
        const Json* sv = s == server.end() ? nullptr : &*s;
        if (sameValue(col, sv, &*it)) continue;  // the server has it already
        const Json* bv = nullptr;
        if (base.is_object())
            if (auto b = base.find(col); b != base.end()) bv = &*b;
        // Without a base value (no base object, or the column is not in it), this passes only when
        // the server value is empty too.
        if (sameValue(col, sv, bv)) {
            out.toWrite[col] = *it;  // nobody else changed it
            continue;
        }
        Conflict c{col, bv ? *bv : Json(), *it, sv ? *sv : Json(), false};
        // Urgent only when the server holds "Sold" and this device wants another status; any other
        // column or server status gives a plain conflict.
        c.urgent = col == "status" && sv && sv->is_string() && *sv == "Sold" && *it != "Sold";
        out.conflicts.push_back(std::move(c));
    }
    return out;
}

struct Guarded {
    Json row;
    std::vector<Conflict> conflicts;
};

// Up to three passes of read, compare and the guarded write. Errors: the read's, code
// "PGRST116" (no row), "deleted", "busy" (changed elsewhere on every pass).
Result<Guarded> guardedWrite(BackendClient& backend, const std::string& table,
                             const std::string& tenantId, std::string_view id, const Json& mine,
                             const Json& base) {
    // The update is filtered on the updated_at read in this pass. If another write touched the row
    // between the read and the update, no row matches, the update returns nothing, and the loop
    // reads again.
    for (int round = 0; round < OutboxStore::kGuardRounds; ++round) {
        TableQuery q{.table = table};
        q.filters.emplace_back("id", "eq." + std::string(id));
        q.filters.emplace_back("tenant_id", "eq." + tenantId);
        auto current = backend.selectOne(q);
        if (!current) return current.error();
        // No visible row is reported with the backend's not-found code, which sendUpdate maps to
        // the reason "deleted".
        if (!*current) return Error{"PGRST116", "The row is gone or no longer visible", 404};
        const Json& server = **current;
        // A row with any non-null deleted_at is not written.
        if (auto d = server.find("deleted_at"); d != server.end() && !d->is_null())
            return Error{"deleted", "The row was deleted", 409};
        ThreeWay w = compareThreeWay(server, mine, base);
        // Nothing left to write, because every column is already on the server or in conflict: the
        // server row comes back unchanged, together with any conflicts.
        if (w.toWrite.empty()) return Guarded{server, std::move(w.conflicts)};
        QueryParams filters{{"id", "eq." + std::string(id)}, {"tenant_id", "eq." + tenantId}};
        auto stamp = server.find("updated_at");
        // A row without a string updated_at is matched with is.null, so the guard still applies
        // when the stamp is missing.
        if (stamp != server.end() && stamp->is_string())
            filters.emplace_back("updated_at", "eq." + stamp->get<std::string>());
        else
            filters.emplace_back("updated_at", "is.null");
        auto written = backend.update(table, filters, w.toWrite);
        if (!written) return written.error();
        // The non-conflicting columns are written at this point; the conflicts go back to the
        // caller together with the stored row.
        if (!written->empty()) return Guarded{std::move(written->front()), std::move(w.conflicts)};
        // Changed in between: read again.
    }
    return Error{"busy", "The row kept changing while it was written", 409};
}

}  // namespace

Result<Json> OutboxStore::writeGuarded(const EntityInfo& entity, std::string_view id,
                                       const Json& changes, const Json& base) {
    auto g = guardedWrite(*settings_.backend, std::string(entity.table), settings_.tenantId, id,
                          changes, base);
    if (!g) return g.error();
    // When this error returns, the non-conflicting columns have already been written by
    // guardedWrite.
    if (!g->conflicts.empty())
        return Error{"conflict", "Changed elsewhere meanwhile; the outbox asks the user", 409};
    return g->row;
}

// ---- queueing ----

Result<Json> OutboxStore::storedRow(std::string_view table, std::string_view id) const {
    // The locally kept copy of a record. No row gives JSON null, which queueUpdate treats as
    // knowing no earlier values.
    auto r = settings_.db->exec("SELECT row FROM records WHERE t = ?1 AND id = ?2",
                                {std::string(table), std::string(id)});
    if (!r) return r.error();
    if (r->rows.empty()) return Json(nullptr);
    return parsed(r->rows[0][0]);
}

Status OutboxStore::insertEntry(OfflineDb& tx, const std::string& table, const std::string& kind,
                                const std::string& recordId, const Json& fields, const Json& base,
                                const std::string& baseUpdatedAt, bool attempted) {
    const long long now = nowMs();
    // seq is computed in the same statement as one past the highest in the table. ?10 stamps both
    // created_at and updated_at, and ?11 sets both attempts and may_have_arrived, so an entry
    // queued with attempted starts with one attempt counted.
    auto r = tx.exec(
        "INSERT INTO outbox (id, seq, user_id, tenant_id, tbl, kind, record_id, fields, base, "
        "base_updated_at, created_at, updated_at, attempts, state, may_have_arrived) "
        "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox), ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?10, ?11, 'pending', ?11)",
        {newUuid(), settings_.userId, settings_.tenantId, table, kind, recordId, fields.dump(),
         base.is_null() ? DbValue(nullptr) : DbValue(base.dump()),
         baseUpdatedAt.empty() ? DbValue(nullptr) : DbValue(baseUpdatedAt), now,
         attempted ? 1LL : 0LL});
    if (!r) return r.error();
    return {};
}

Result<Json> OutboxStore::queueCreate(const EntityInfo& entity, const Json& row, bool attempted) {
    // The id must come with the row: sendCreate writes it as the row's id and, after a lost
    // answer, looks the row up by it.
    if (!row.is_object() || !row.contains("id") || !row["id"].is_string())
        return Error{"bad-request", "A queued create carries its id", 400};
    Json fields = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it)
        if (!it.key().starts_with("_")) fields[it.key()] = *it;
    if (!fields.contains("created_at") || fields["created_at"].is_null())
        fields["created_at"] = formatIso8601(nowUtc());
    const std::string table(entity.table);
    // Rows of the activities table are queued as kind "activity". send gives such rows extra
    // retries, counts skips them, and overlay and takeNext's blocking rule leave them out.
    const std::string kind = table == "activities" ? "activity" : "create";
    const std::string id = fields["id"].get<std::string>();
    auto st = settings_.db->transaction([&](OfflineDb& tx) -> Status {
        return insertEntry(tx, table, kind, id, fields, nullptr, "", attempted);
    });
    if (!st) return st.error();
    // What the caller shows until the send succeeds: the queued fields, flagged as pending and
    // new.
    Json shown = fields;
    shown["_pending"] = true;
    shown["_pendingNew"] = true;
    return shown;
}

Result<Json> OutboxStore::queueUpdate(const EntityInfo& entity, std::string_view id,
                                      const Json& changes, const Json* base, bool attempted) {
    const std::string table(entity.table);
    const std::string recordId(id);
    auto stored = storedRow(table, id);
    if (!stored) return stored.error();
    // A base passed by the caller wins over the kept copy. Only columns that differ from it are
    // queued, each with its known value as the base, or null when the value is unknown.
    const Json& known = base ? *base : *stored;
    Json fields = Json::object(), bases = Json::object();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (!writableColumn(it.key())) continue;
        const Json* was = nullptr;
        if (known.is_object())
            if (auto k = known.find(it.key()); k != known.end()) was = &*k;
        if (sameValue(it.key(), was, &*it)) continue;
        fields[it.key()] = *it;
        bases[it.key()] = was ? *was : Json();
    }
    std::string baseUpdatedAt;
    if (known.is_object() && known.contains("updated_at") && known["updated_at"].is_string())
        baseUpdatedAt = known["updated_at"].get<std::string>();

    auto st = settings_.db->transaction([&](OfflineDb& tx) -> Status {
        if (fields.empty() && !attempted) {
            // Nothing changed against what the device knew; a waiting entry may still hold
            // the fields changed back, so merge below.
        }
        // Only the newest waiting entry of the record can take the merge; if it cannot, a new
        // entry is queued after it.
        auto newest =
            tx.exec(std::string("SELECT ") + kEntryColumns +
                        " FROM outbox WHERE tbl = ?1 AND record_id = ?2 AND user_id = ?3 AND "
                        "tenant_id = ?4 AND state IN ('pending', 'sending', 'needs_decision') "
                        "ORDER BY seq DESC LIMIT 1",
                    {table, recordId, settings_.userId, settings_.tenantId});
        if (!newest) return newest.error();
        if (!newest->rows.empty()) {
            Entry e = entryFrom(newest->rows[0]);
            // An entry that was claimed or attempted may already have reached the server, so it is
            // never changed; the edit goes into a new entry instead.
            if (e.state == "pending" && e.attempts == 0) {
                Json merged = e.fields.is_object() ? e.fields : Json::object();
                Json mergedBase = e.base.is_object() ? e.base : Json::object();
                // Every incoming change is merged, not only the ones that differ from the known
                // row, so a field set back to an earlier value overwrites the waiting one. A
                // create entry also takes non-writable columns other than id and "_" keys, because
                // it carries the whole row.
                for (auto it = changes.begin(); it != changes.end(); ++it) {
                    if (!writableColumn(it.key()) &&
                        !(e.kind == "create" && it.key() != "id" && !it.key().starts_with("_")))
                        continue;
                    merged[it.key()] = *it;
                    // A column keeps the base from its first queued change; later edits of the
                    // same column do not replace it.
                    if (e.kind == "update" && !mergedBase.contains(it.key()))
                        mergedBase[it.key()] = bases.value(it.key(), Json());
                }
                // Columns that are back at their base are dropped. Example: a waiting price of 120
                // over a base of 100, then the user sets 100, so merged 100 equals base 100 and
                // both are removed; if nothing remains, the entry is deleted below.
                if (e.kind == "update")
                    for (auto it = mergedBase.begin(); it != mergedBase.end();) {
                        const Json* now = merged.contains(it.key()) ? &merged[it.key()] : nullptr;
                        if (sameValue(it.key(), now, &*it)) {
                            merged.erase(it.key());
                            it = mergedBase.erase(it);
                        } else {
                            ++it;
                        }
                    }
                // Conditional: only an entry still never attempted takes the merge.
                auto r =
                    merged.empty()
                        ? tx.exec(
                              "DELETE FROM outbox WHERE id = ?1 AND version = ?2 AND "
                              "state = 'pending' AND attempts = 0",
                              {e.id, e.version})
                        : tx.exec(
                              "UPDATE outbox SET fields = ?1, base = ?2, updated_at = ?3, "
                              "version = version + 1 WHERE id = ?4 AND version = ?5 AND "
                              "state = 'pending' AND attempts = 0",
                              {merged.dump(),
                               e.kind == "update" ? DbValue(mergedBase.dump()) : DbValue(nullptr),
                               nowMs(), e.id, e.version});
                if (!r) return r.error();
                // Zero changes means the entry was claimed or changed after it was read; execution
                // then falls through and queues the changes as a new entry.
                if (r->changes == 1) return {};
            }
        }
        if (fields.empty()) return {};
        return insertEntry(tx, table, "update", recordId, fields, bases, baseUpdatedAt, attempted);
    });
    if (!st) return st.error();
    // The shown row takes every incoming change, including values that matched the known row and
    // were not queued.
    Json shown = stored->is_object() ? *stored : Json{{"id", recordId}};
    for (auto it = changes.begin(); it != changes.end(); ++it) shown[it.key()] = *it;
    shown["_pending"] = true;
    return shown;
}

// A database error reads as "not waiting". RefKind::Instrument selects the instruments table, and
// any other kind selects contacts.
bool OutboxStore::isWaitingCreate(RefKind kind, std::string_view id) const {
    auto r = settings_.db->exec(
        "SELECT 1 FROM outbox WHERE tbl = ?1 AND record_id = ?2 AND kind = 'create' AND "
        "state IN ('pending', 'sending', 'needs_decision') AND user_id = ?3 AND tenant_id = ?4",
        {std::string(kind == RefKind::Instrument ? "instruments" : "contacts"), std::string(id),
         settings_.userId, settings_.tenantId});
    return r && !r->rows.empty();
}

bool OutboxStore::isWaiting(std::string_view table, std::string_view id) const {
    auto r = settings_.db->exec(
        "SELECT 1 FROM outbox WHERE tbl = ?1 AND record_id = ?2 AND "
        "state IN ('pending', 'sending', 'needs_decision') AND user_id = ?3 AND tenant_id = ?4",
        {std::string(table), std::string(id), settings_.userId, settings_.tenantId});
    return r && !r->rows.empty();
}

// ---- sending ----

Result<std::optional<Entry>> OutboxStore::takeNext(const std::vector<std::string>& taken) {
    // An entry is held back by an earlier undecided entry of the same record, unless that entry is
    // a conflict or an activity. Entries after a conflict are still sent and are compared with the
    // server's row on their own.
    auto r = settings_.db->exec(
        std::string("SELECT ") + kEntryColumns +
            " FROM outbox o WHERE state = 'pending' AND user_id = ?1 AND tenant_id = ?2 AND "
            "NOT EXISTS (SELECT 1 FROM outbox b WHERE b.tbl = o.tbl AND b.record_id = o.record_id "
            "AND b.seq < o.seq AND b.state = 'needs_decision' AND b.reason <> 'conflict' AND "
            "b.kind <> 'activity') ORDER BY seq, created_at",
        {settings_.userId, settings_.tenantId});
    if (!r) return r.error();
    for (const auto& row : r->rows) {
        Entry e = entryFrom(row);
        // Entries already claimed in this run are skipped, so a run sends each entry at most once,
        // even if it went back to pending.
        if (std::find(taken.begin(), taken.end(), e.id) != taken.end()) continue;
        // The claim only succeeds if nothing changed the entry since the select; attempts counts
        // claims, not finished sends.
        auto t = settings_.db->exec(
            "UPDATE outbox SET state = 'sending', attempts = attempts + 1, last_attempt_at = ?1, "
            "version = version + 1 WHERE id = ?2 AND state = 'pending' AND version = ?3",
            {nowMs(), e.id, e.version});
        if (!t) return t.error();
        if (t->changes != 1) continue;  // merged or discarded meanwhile: read again next time
        // The in-memory copy is brought in line with the claimed row so that record's version
        // checks match it.
        e.state = "sending";
        e.attempts += 1;
        e.version += 1;
        return std::optional<Entry>(std::move(e));
    }
    return std::optional<Entry>();
}

Result<std::optional<Json>> OutboxStore::readRow(std::string_view table,
                                                 std::string_view id) const {
    TableQuery q{.table = std::string(table)};
    q.filters.emplace_back("id", "eq." + std::string(id));
    q.filters.emplace_back("tenant_id", "eq." + settings_.tenantId);
    return settings_.backend->selectOne(q);
}

// Inserts the queued row with the tenant filled in. It first renumbers a contact number that is
// taken, and if the stock number is taken it retries with a suffixed one. Failures are sorted into
// network waits, duplicates and rejections.
OutboxStore::Sent OutboxStore::sendCreate(const Entry& e) {
    auto failed = [&](const Error& err) {
        Sent s;
        if (waitsForNetwork(err)) {
            s.kind = Sent::Kind::Network;
        } else {
            s.kind = Sent::Kind::Decision;
            s.reason = isUniqueViolation(err.code) ? "duplicate" : "rejected";
        }
        s.error = err;
        return s;
    };
    // Attempted before (an answer may have been lost): the row may be there already.
    if (e.attempts > 1) {
        auto there = readRow(e.table, e.recordId);
        if (!there) return failed(there.error());
        if (*there) return Sent{.row = **there};
    }
    Json row = e.fields;
    row["id"] = e.recordId;
    row["tenant_id"] = settings_.tenantId;
    Json notices = Json::array();
    // Each renumbering adds a notice holding the old and the new number before the row takes the
    // new one; record stores these notices for the user.
    auto renumbered = [&](const char* type, const char* column, std::string to) {
        notices.push_back({{"type", type}, {"from", row[column]}, {"to", to}});
        row[column] = std::move(to);
    };
    // A contact number taken meanwhile (on the server, or by another waiting create) becomes
    // the highest in use + 1.
    if (e.table == "contacts" && row.contains("contact_no") && row["contact_no"].is_string() &&
        !row["contact_no"].get<std::string>().empty()) {
        // numbersInUse leaves out this record and this entry, so the contact's own number does not
        // count as taken.
        auto used = numbersInUse(e, "contact_no");
        if (!used) return failed(used.error());
        const std::string mine = row["contact_no"];
        if (std::find(used->begin(), used->end(), mine) != used->end())
            renumbered("contact_no_changed", "contact_no", nextContactNumber(*used));
    }
    for (int round = 0;; ++round) {
        auto written = settings_.backend->insert(e.table, row);
        if (written) {
            // An insert that returns no rows still counts as done, and the row as sent is used.
            Sent done{.row = written->empty() ? row : written->front()};
            done.notices = std::move(notices);
            return done;
        }
        // Only a clash on the stock-number key is retried, at most kStockRetries times; a clash on
        // any other unique key goes to the check below.
        if (e.table == "instruments" && round < kStockRetries &&
            violatesUniqueKey(written.error(), kStockNoUniqueKey) && row["stock_no"].is_string()) {
            // The stock number is taken: the first free one with "-2", "-3", … instead.
            auto used = numbersInUse(e, "stock_no");
            if (!used) return failed(used.error());
            auto taken = [&](const std::string& n) {
                return std::find(used->begin(), used->end(), n) != used->end();
            };
            renumbered("stock_no_changed", "stock_no",
                       freeSuffixedNumber(row["stock_no"].get<std::string>(), taken));
            continue;
        }
        // A unique violation on another key may come from this very row, sent by an earlier
        // attempt whose answer was lost. If a row with this id exists it counts as sent; otherwise
        // failed reports "duplicate".
        if (isUniqueViolation(written.error().code)) {
            // The same id arrived earlier: done, not a duplicate.
            auto there = readRow(e.table, e.recordId);
            if (there && *there) return Sent{.row = **there};
        }
        return failed(written.error());
    }
}

// Numbers taken in column: those of every server row of the tenant except this record (for
// contacts, only rows not deleted), plus those in other waiting creates of the same table.
Result<std::vector<std::string>> OutboxStore::numbersInUse(const Entry& e,
                                                           const std::string& column) const {
    std::vector<std::string> out;
    TableQuery q{.table = e.table, .select = "id," + column};
    q.filters.emplace_back("tenant_id", "eq." + settings_.tenantId);
    if (e.table == "contacts") q.filters.emplace_back("deleted_at", "is.null");
    q.order = OrderBy{"id", false};
    Status walked = settings_.backend->walkById(q, [&](const Json& rows) -> Status {
        for (const auto& r : rows)
            if (auto it = r.find(column);
                it != r.end() && it->is_string() && r.value("id", "") != e.recordId)
                out.push_back(it->get<std::string>());
        return {};
    });
    if (!walked) return walked.error();
    auto waiting = settings_.db->exec(
        "SELECT fields FROM outbox WHERE tbl = ?1 AND kind = 'create' AND id <> ?2 AND "
        "state IN ('pending', 'sending', 'needs_decision') AND user_id = ?3 AND tenant_id = ?4",
        {e.table, e.id, settings_.userId, settings_.tenantId});
    if (!waiting) return waiting.error();
    for (const auto& r : waiting->rows) {
        Json f = parsed(r[0]);
        if (f.is_object() && f.contains(column) && f[column].is_string())
            out.push_back(f[column].get<std::string>());
    }
    return out;
}

// Runs the guarded three-way write for an update entry and turns its result or error into an
// outcome for record.
OutboxStore::Sent OutboxStore::sendUpdate(const Entry& e) {
    auto g =
        guardedWrite(*settings_.backend, e.table, settings_.tenantId, e.recordId, e.fields, e.base);
    if (g) {
        if (g->conflicts.empty()) return Sent{.row = g->row};
        // A conflict becomes a decision even though the other columns were written; only the
        // conflicting fields stay in the entry.
        Sent s{.kind = Sent::Kind::Decision, .row = g->row, .reason = "conflict"};
        s.conflicts = std::move(g->conflicts);
        return s;
    }
    const Error& err = g.error();
    Sent s;
    s.error = err;
    if (waitsForNetwork(err)) {
        s.kind = Sent::Kind::Network;
    } else {
        s.kind = Sent::Kind::Decision;
        // A missing or deleted row gives "deleted", a row that kept changing gives "busy", a
        // unique violation gives "duplicate", and anything else gives "rejected".
        s.reason = err.code == "PGRST116" || err.code == "deleted" ? "deleted"
                   : err.code == "busy"                            ? "busy"
                   : isUniqueViolation(err.code)                   ? "duplicate"
                                                                   : "rejected";
    }
    return s;
}

OutboxStore::Sent OutboxStore::send(const Entry& e) {
    if (e.kind == "update") return sendUpdate(e);
    // Creates and activities share the insert path. When a rejected activity is turned into
    // Network, it goes back to pending and, like any network failure, ends the run.
    Sent s = sendCreate(e);
    // An activity is retried a few times before it asks for a decision.
    if (e.kind == "activity" && s.kind == Sent::Kind::Decision && s.reason == "rejected" &&
        e.attempts < kActivityMaxAttempts)
        s.kind = Sent::Kind::Network;
    return s;
}

// Stores the outcome of one send in a single transaction; each branch writes against the version
// taken at claim time.
Status OutboxStore::record(const Entry& e, const Sent& s) {
    return settings_.db->transaction([&](OfflineDb& tx) -> Status {
        Result<DbRows> r = DbRows{};
        switch (s.kind) {
            case Sent::Kind::Done:
                // Matches only if nothing touched the entry since it was claimed; otherwise the
                // entry is removed by id and a discarded_arrived notice is added.
                r = tx.exec("DELETE FROM outbox WHERE id = ?1 AND version = ?2", {e.id, e.version});
                if (r && r->changes == 0) {
                    // A discard was asked for while it was sent: it arrived all the same.
                    r = tx.exec("DELETE FROM outbox WHERE id = ?1", {e.id});
                    if (r)
                        r = tx.exec(
                            "INSERT INTO notices (id, type, entry_id, tbl, record_id, body, at) "
                            "VALUES (?1, 'discarded_arrived', ?2, ?3, ?4, '{}', ?5)",
                            {newUuid(), e.id, e.table, e.recordId, nowMs()});
                }
                // Stops at the first failed statement; the error is returned below.
                for (const auto& n : s.notices) {
                    if (!r) break;
                    r = tx.exec(
                        "INSERT INTO notices (id, type, entry_id, tbl, record_id, body, at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        {newUuid(), n.value("type", ""), e.id, e.table, e.recordId,
                         Json{{"from", n["from"]}, {"to", n["to"]}}.dump(), nowMs()});
                }
                // The row as the server stored it replaces the kept copy, but only for tables
                // whose entity info is marked offlineKept.
                if (r && settings_.rememberSent && s.row.is_object()) {
                    const EntityInfo* info = findEntityByTable(e.table);
                    if (info && info->offlineKept)
                        r = tx.exec(
                            "INSERT INTO records (t, id, at, row) VALUES (?1, ?2, ?3, ?4) "
                            "ON CONFLICT (t, id) DO UPDATE SET at = excluded.at, "
                            "row = excluded.row",
                            {e.table, e.recordId, nowMs(), s.row.dump()});
                }
                break;
            case Sent::Kind::Network:
                // ?4 is the discarded_at time inside unfinishedSend(4). If a discard bumped the
                // version meanwhile, nothing matches and the entry stays in 'sending'; the next
                // run's recovery applies the same clause and discards it.
                r = tx.exec(
                    "UPDATE outbox SET " + unfinishedSend(4) +
                        ", last_error = ?1 WHERE id = ?2 AND version = ?3",
                    {s.error ? errorJson(*s.error).dump() : "{}", e.id, e.version, nowMs()});
                break;
            case Sent::Kind::Decision: {
                // A conflict keeps only the conflicting fields.
                Json fields = e.fields, base = e.base;
                // Example: fields {price, status} where price was written and status conflicted
                // become fields {status} with its base, so resolving concerns only the open field.
                if (s.reason == "conflict") {
                    fields = Json::object();
                    base = Json::object();
                    for (const auto& c : s.conflicts) {
                        fields[c.field] = c.mine;
                        base[c.field] = c.base;
                    }
                }
                r = tx.exec(
                    "UPDATE outbox SET state = 'needs_decision', reason = ?1, conflicts = ?2, "
                    "fields = ?3, base = ?4, last_error = ?5, version = version + 1 "
                    "WHERE id = ?6 AND version = ?7",
                    {s.reason, conflictsJson(s.conflicts).dump(), fields.dump(),
                     base.is_null() ? DbValue(nullptr) : DbValue(base.dump()),
                     s.error ? DbValue(errorJson(*s.error).dump()) : DbValue(nullptr), e.id,
                     e.version});
                break;
            }
        }
        if (!r) return r.error();
        // The checkpoint hook runs inside the transaction, after the outcome has been written.
        if (settings_.checkpoint) settings_.checkpoint("outcome");
        return {};
    });
}

// Sends the queue until it is empty, a network failure occurs, or the store fails. The result
// counts sent and decided entries, and holds the error that stopped the run.
OutboxRun OutboxStore::run() {
    OutboxRun out;
    SendLock lock(settings_.lockPath);
    if (!lock.held()) {
        out.skipped = true;
        return out;
    }
    // Holding the lock, nobody else sends: what is marked sending was left by a sender that
    // stopped; it goes back to the queue, counted as attempted.
    auto recovered =
        settings_.db->exec("UPDATE outbox SET " + unfinishedSend(3) +
                               " WHERE state = 'sending' AND user_id = ?1 AND tenant_id = ?2",
                           {settings_.userId, settings_.tenantId, nowMs()});
    if (!recovered) {
        logFailure("outbox run", recovered.error());
        out.stoppedBy = recovered.error();
        return out;
    }
    // A failed purge is logged and does not stop the sending.
    if (auto st = purgeOutbox(*settings_.db, nowMs()); !st) logFailure("outbox purge", st.error());
    std::vector<std::string> taken;
    for (;;) {
        auto next = takeNext(taken);
        if (!next) {
            logFailure("outbox run", next.error());
            out.stoppedBy = next.error();
            break;
        }
        if (!*next) break;
        const Entry& e = **next;
        taken.push_back(e.id);
        if (settings_.checkpoint) settings_.checkpoint("sending");
        Sent s = send(e);
        if (auto st = record(e, s); !st) {
            logFailure("outbox run", st.error());
            out.stoppedBy = st.error();
            break;
        }
        // Decisions do not stop the run; later entries are still sent, except those that takeNext
        // holds back behind this one.
        if (s.kind == Sent::Kind::Done) ++out.sent;
        if (s.kind == Sent::Kind::Decision) ++out.decided;
        if (s.kind == Sent::Kind::Network) {
            // A network outcome ends the run; record has already put the entry back in the queue.
            out.stoppedBy = s.error.value_or(Error{"network", "the connection is down"});
            break;
        }
    }
    return out;
}

// The wait before the next run after failedRuns failures in a row: 0 or fewer gives none, 1 gives
// 5 s, 2 gives 15 s, 3 gives 60 s, and 4 or more give 5 minutes.
std::chrono::milliseconds outboxBackoff(int failedRuns) {
    constexpr long long kSteps[] = {5000, 15000, 60000};
    if (failedRuns <= 0) return std::chrono::milliseconds(0);
    if (failedRuns <= 3) return std::chrono::milliseconds(kSteps[failedRuns - 1]);
    return std::chrono::milliseconds(300000);
}

Status purgeOutbox(OfflineDb& db, long long now) {
    const long long before = now - kDiscardKeep.count();
    return db.transaction([&](OfflineDb& tx) -> Status {
        // Discarded entries whose discarded_at is NULL are never purged here; notices older than
        // the same cutoff are removed too.
        auto r = tx.exec(
            "DELETE FROM outbox WHERE state = 'discarded' AND discarded_at IS NOT NULL AND "
            "discarded_at < ?1",
            {before});
        if (r) r = tx.exec("DELETE FROM notices WHERE at < ?1", {before});
        if (!r) return r.error();
        return {};
    });
}

// Purges each .sqlite3 file in dir except the path in except, opening each with full durability. A
// failure is logged and the next file is tried; if dir cannot be listed, ec is set and the loop
// does nothing.
void purgeOtherOutboxes(const std::string& dir, const std::string& except, long long now) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
        const std::string path = f.path().string();
        if (f.path().extension() != ".sqlite3" || path == except) continue;
        auto db = OfflineDb::open(path, Durability::Full);
        if (!db) {
            logFailure("outbox purge", db.error());
            continue;
        }
        if (auto st = purgeOutbox(**db, now); !st) logFailure("outbox purge", st.error());
    }
}

// ---- review ----

namespace {

// All of the user's entries in queue order, discarded ones included.
Result<std::vector<Entry>> loadEntries(OfflineDb& db, const std::string& userId,
                                       const std::string& tenantId) {
    auto r = db.exec(std::string("SELECT ") + kEntryColumns +
                         " FROM outbox WHERE user_id = ?1 AND tenant_id = ?2 "
                         "ORDER BY seq, created_at",
                     {userId, tenantId});
    if (!r) return r.error();
    std::vector<Entry> out;
    for (const auto& row : r->rows) out.push_back(entryFrom(row));
    return out;
}

}  // namespace

// One JSON object per entry for review, with restorable computed at the current time.
Result<Json> OutboxStore::entries() const {
    auto all = loadEntries(*settings_.db, settings_.userId, settings_.tenantId);
    if (!all) return all.error();
    const long long now = nowMs();
    Json out = Json::array();
    for (size_t i = 0; i < all->size(); ++i) {
        const Entry& e = (*all)[i];
        Json one = Json::object();
        one["id"] = e.id;
        one["seq"] = e.seq;
        one["table"] = e.table;
        one["kind"] = e.kind;
        one["recordId"] = e.recordId;
        one["fields"] = e.fields;
        one["base"] = e.base;
        one["state"] = e.state;
        one["reason"] = e.reason;
        one["attempts"] = e.attempts;
        one["conflicts"] = conflictsJson(e.conflicts);
        one["lastError"] = e.lastError;
        one["restorable"] = e.restorable(now);
        one["discardedWith"] = e.discardedWith;
        // What waits for an undecided entry of the same record.
        one["waitsFor"] = "";
        // Uses the same blocking rule as takeNext's query, so the UI can show which undecided
        // entry holds this one back; a discarded entry never waits.
        for (size_t j = 0; j < i; ++j) {
            const Entry& b = (*all)[j];
            if (b.table == e.table && b.recordId == e.recordId && b.state == "needs_decision" &&
                b.reason != "conflict" && b.kind != "activity" && e.state != "discarded") {
                one["waitsFor"] = b.id;
                break;
            }
        }
        out.push_back(std::move(one));
    }
    return out;
}

Result<OutboxCounts> OutboxStore::counts() const {
    auto all = loadEntries(*settings_.db, settings_.userId, settings_.tenantId);
    if (!all) return all.error();
    OutboxCounts c;
    for (const auto& e : *all) {
        // Log entries travel along with the changes; they are not counted as changes.
        if (e.kind == "activity") continue;
        if (e.state == "pending") ++c.pending;
        if (e.state == "sending") ++c.sending;
        if (e.state == "discarded") ++c.discarded;
        if (e.state == "needs_decision") {
            ++c.needsDecision;
            // conflicts counts conflicting fields; urgent counts those where the server holds
            // "Sold".
            c.conflicts += static_cast<int>(e.conflicts.size());
            for (const auto& f : e.conflicts) c.urgent += f.urgent ? 1 : 0;
        }
    }
    return c;
}

// Lays the waiting changes over the rows fetched for table, in queue order, so a later change of a
// column wins. A failed load returns the rows untouched.
Json OutboxStore::overlay(std::string_view table, Json rows) const {
    auto all = loadEntries(*settings_.db, settings_.userId, settings_.tenantId);
    if (!all) {
        logFailure("outbox overlay", all.error());
        return rows;
    }
    if (!rows.is_array()) rows = Json::array();
    // Positions by id, made once and only when a change of this table waits.
    std::unordered_map<std::string_view, std::size_t> at;
    for (const auto& e : *all) {
        if (e.table != table || e.state == "discarded" || e.kind == "activity") continue;
        // The id map is built at the first waiting entry of this table; if there is no such entry,
        // the rows come back untouched.
        if (at.empty())
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (auto id = rows[i].is_object() ? rows[i].find("id") : rows[i].end();
                    id != rows[i].end() && id->is_string())
                    at.emplace(id->get_ref<const std::string&>(), i);
        auto found = at.find(e.recordId);
        std::size_t i = found == at.end() ? rows.size() : found->second;
        // A create whose row was not fetched is appended; an update of a row that was not fetched
        // is skipped.
        if (i == rows.size()) {
            if (e.kind != "create") continue;
            Json row = e.fields;
            row["id"] = e.recordId;
            row["_pendingNew"] = true;
            rows.push_back(std::move(row));  // later changes of the record find it here
            at.emplace(e.recordId, i);
        }
        Json& shown = rows[i];
        if (e.fields.is_object())
            for (auto f = e.fields.begin(); f != e.fields.end(); ++f) shown[f.key()] = *f;
        shown["_pending"] = true;
        shown["_pendingState"] = e.state;
    }
    return rows;
}

// The stored body (from and to, for renumbering) is merged into the top level of each notice.
Result<Json> OutboxStore::notices() const {
    auto r = settings_.db->exec(
        "SELECT id, type, tbl, record_id, body, at FROM notices ORDER BY at, id", {});
    if (!r) return r.error();
    Json out = Json::array();
    for (const auto& row : r->rows) {
        Json body = parsed(row[4]);
        Json one = {{"id", text(row[0])},
                    {"type", text(row[1])},
                    {"table", text(row[2])},
                    {"recordId", text(row[3])},
                    {"at", std::stoll(row[5].value_or("0"))}};
        if (body.is_object()) one.update(body);
        out.push_back(std::move(one));
    }
    return out;
}

Status OutboxStore::dismissNotice(std::string_view noticeId) {
    auto r = settings_.db->exec("DELETE FROM notices WHERE id = ?1", {std::string(noticeId)});
    if (!r) return r.error();
    return {};
}

// Conflicts are left to resolveConflict. Other decisions go back to pending with their seq and
// attempts unchanged, so they are still sent before later changes of the record.
Status OutboxStore::retry(std::string_view entryId) {
    auto r = settings_.db->exec(
        "UPDATE outbox SET state = 'pending', reason = NULL, version = version + 1 "
        "WHERE id = ?1 AND state = 'needs_decision' AND reason <> 'conflict'",
        {std::string(entryId)});
    if (!r) return r.error();
    return {};
}

Status OutboxStore::discard(std::string_view entryId) {
    return settings_.db->transaction([&](OfflineDb& tx) -> Status {
        const std::string id(entryId);
        // An entry being sent is only marked here. record, or the next run's recovery, later
        // removes it with a notice if it arrived, or discards it if it did not. The second update
        // skips it because its state is 'sending'.
        auto mark = tx.exec(
            "UPDATE outbox SET discard_requested = 1, version = version + 1 "
            "WHERE id = ?1 AND state = 'sending'",
            {id});
        if (!mark) return mark.error();
        // A discarded create takes the later changes of its record with it (and brings them
        // back when restored).
        auto r = tx.exec(
            "UPDATE outbox SET state = 'discarded', discarded_at = ?1, version = version + 1, "
            "discarded_with = CASE WHEN id = ?2 THEN NULL ELSE ?2 END, "
            "may_have_arrived = CASE WHEN attempts > 0 AND kind = 'create' THEN 1 "
            "ELSE may_have_arrived END "
            "WHERE state IN ('pending', 'needs_decision') AND (id = ?2 OR EXISTS ("
            "SELECT 1 FROM outbox c WHERE c.id = ?2 AND c.kind = 'create' AND "
            "c.tbl = outbox.tbl AND c.record_id = outbox.record_id AND c.seq < outbox.seq))",
            {nowMs(), id});
        if (!r) return r.error();
        return {};
    });
}

Status OutboxStore::restore(std::string_view entryId) {
    return settings_.db->transaction([&](OfflineDb& tx) -> Status {
        auto r = tx.exec(std::string("SELECT ") + kEntryColumns +
                             " FROM outbox WHERE (id = ?1 OR discarded_with = ?1) AND "
                             "state = 'discarded' AND user_id = ?2 AND tenant_id = ?3 ORDER BY seq",
                         {std::string(entryId), settings_.userId, settings_.tenantId});
        if (!r) return r.error();
        std::vector<Entry> back;
        for (const auto& row : r->rows) back.push_back(entryFrom(row));
        auto asked =
            std::find_if(back.begin(), back.end(), [&](const Entry& e) { return e.id == entryId; });
        if (asked == back.end()) return Error{"not-found", "No such discarded change", 404};
        // Only the requested entry is checked for restorability; the entries discarded with it
        // follow it back.
        if (!asked->restorable(nowMs()))
            return Error{"not-restorable", "This change can no longer be restored", 409};
        // At the end of the queue, in their order; sent as any change is, so a restored update
        // is compared field by field with the server's row again.
        for (const auto& e : back) {
            // Each update reads MAX(seq) after the previous entry moved, so the restored entries
            // get consecutive numbers at the end of the queue, in their old order.
            auto u = tx.exec(
                "UPDATE outbox SET state = 'pending', seq = (SELECT MAX(seq) + 1 FROM outbox), "
                "reason = NULL, conflicts = NULL, discarded_at = NULL, discarded_with = NULL, "
                "discard_requested = 0, updated_at = ?1, version = version + 1 "
                "WHERE id = ?2 AND version = ?3 AND state = 'discarded'",
                {nowMs(), e.id, e.version});
            if (!u) return u.error();
            // A version mismatch fails the whole transaction with store-busy.
            if (u->changes != 1) return Error{"store-busy", "The entry changed meanwhile", 409};
        }
        return {};
    });
}

// Unlike discard, this sets no discarded_with, so restoring one entry does not bring the others
// back.
Status OutboxStore::discardAll() {
    return settings_.db->transaction([&](OfflineDb& tx) -> Status {
        auto r = tx.exec(
            "UPDATE outbox SET discard_requested = 1, version = version + 1 "
            "WHERE state = 'sending' AND user_id = ?1 AND tenant_id = ?2;",
            {settings_.userId, settings_.tenantId});
        if (!r) return r.error();
        r = tx.exec(
            "UPDATE outbox SET state = 'discarded', discarded_at = ?1, version = version + 1 "
            "WHERE state IN ('pending', 'needs_decision') AND user_id = ?2 AND tenant_id = ?3",
            {nowMs(), settings_.userId, settings_.tenantId});
        if (!r) return r.error();
        return {};
    });
}

Status OutboxStore::resolveConflict(std::string_view entryId, std::string_view field, Keep keep) {
    return settings_.db->transaction([&](OfflineDb& tx) -> Status {
        auto r = tx.exec(std::string("SELECT ") + kEntryColumns +
                             " FROM outbox WHERE id = ?1 AND state = 'needs_decision' AND "
                             "reason = 'conflict'",
                         {std::string(entryId)});
        if (!r) return r.error();
        if (r->rows.empty()) return Error{"not-found", "No such conflict", 404};
        Entry e = entryFrom(r->rows[0]);
        auto it = std::find_if(e.conflicts.begin(), e.conflicts.end(),
                               [&](const Conflict& c) { return c.field == field; });
        if (it == e.conflicts.end()) return Error{"not-found", "No such field in conflict", 404};
        // The new entry's base is the server's value, so its guarded send writes mine only if the
        // server still holds what the user saw; otherwise it becomes a new conflict. Keeping the
        // server's value needs no write.
        if (keep == Keep::Mine) {
            // My value over the server's, as the server showed it.
            if (auto st =
                    insertEntry(tx, e.table, "update", e.recordId, Json{{it->field, it->mine}},
                                Json{{it->field, it->server}}, "", false);
                !st)
                return st;
        }
        e.conflicts.erase(it);
        // With its last field settled, the entry is discarded with conflicts '[]', which
        // restorable treats as settled and so never offers again.
        auto u = e.conflicts.empty()
                     ? tx.exec(
                           "UPDATE outbox SET state = 'discarded', discarded_at = ?1, "
                           "conflicts = '[]', version = version + 1 WHERE id = ?2 AND "
                           "version = ?3",
                           {nowMs(), e.id, e.version})
                     : tx.exec(
                           "UPDATE outbox SET conflicts = ?1, version = version + 1 "
                           "WHERE id = ?2 AND version = ?3",
                           {conflictsJson(e.conflicts).dump(), e.id, e.version});
        if (!u) return u.error();
        if (u->changes != 1) return Error{"store-busy", "The entry changed meanwhile", 409};
        return {};
    });
}

}  // namespace corvanta::data
