/*
 * Keeps a device-side copy of backend tables and tracks whether the backend can be reached.
 * ConnectionMonitor holds one offline flag that live reads set and clear; while offline, a
 * rate-limited probe decides when the flag clears. OfflineCopyStore::read sends each query either
 * to the live callback or to the kept rows, and every successful live answer flows through
 * liveDone into write, which upserts rows into `records` and prunes rows that a whole-table answer
 * no longer returns. Rows read from the copy pass through the optional overlay and then
 * applyCopyQuery, which filters, sorts and limits them in memory. A table stays marked stale from
 * a copy read until a later live answer for it arrives.
 */
#include "data/offline_copy.h"

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "corvanta/log.h"
#include "corvanta/provenance_file.h"
#include "data/backend_errors.h"
#include "data/entities.h"
#include "data/rest_names.h"

namespace corvanta::data {

// ---- connection monitor ----

ConnectionMonitor::ConnectionMonitor(std::function<bool()> probe, std::chrono::milliseconds reprobe)
    : probe_(std::move(probe)), reprobe_(reprobe) {}

// Online answers false without probing. Offline, a probe runs only once `reprobe` has passed since
// the last one: with 20 s and an error at t=0, a call at t=5 s answers true at once and one at
// t=21 s probes. `lastProbe_` is set before the lock is dropped, so threads that arrive during the
// probe answer true instead of probing too. The probe runs unlocked so that reports are not held
// up by it. A failed probe leaves the flag as it is; only a successful one clears it.
bool ConnectionMonitor::isOffline() {
    std::unique_lock lock(m_);
    if (!offline_ || !probe_) return offline_;
    auto now = std::chrono::steady_clock::now();
    if (now - lastProbe_ < reprobe_) return true;
    lastProbe_ = now;
    lock.unlock();
    bool up = probe_();
    lock.lock();
    if (up) offline_ = false;
    return offline_;
}

void ConnectionMonitor::reportNetworkError() {
    std::lock_guard lock(m_);
    // The probe clock starts only on the change to offline, so a stream of errors does not keep
    // pushing the next probe back.
    if (!offline_) lastProbe_ = std::chrono::steady_clock::now();
    offline_ = true;
}

void ConnectionMonitor::reportOnline() {
    std::lock_guard lock(m_);
    offline_ = false;
}

void ConnectionMonitor::setOffline(bool offline) {
    std::lock_guard lock(m_);
    offline_ = offline;
    // Restarting the clock means a forced offline state is not probed away until a full `reprobe`
    // has passed.
    lastProbe_ = std::chrono::steady_clock::now();
}

// ---- query semantics over kept rows ----

namespace {

// Missing, null and empty text all count as empty, and the sort puts all of them together at one
// end.
bool emptyValue(const Json* v) {
    return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

// Numeric text converts only when strtod consumes it to the end: "12" gives 12, while "12x" and ""
// give nothing.
std::optional<double> asNumber(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (end && *end == '\0') return d;
    }
    return std::nullopt;
}

// Negative, zero or positive, for two values that are not empty.
int compareValues(const Json& a, const Json& b) {
    // Numbers win when either side is a number and both convert: 10 against "9" gives 1, whereas
    // the texts "10" and "9" give -1 below. A number against non-numeric text falls through to the
    // text comparison at the end.
    if (a.is_number() || b.is_number()) {
        auto x = asNumber(a), y = asNumber(b);
        if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    }
    if (a.is_boolean() && b.is_boolean()) return int(a.get<bool>()) - int(b.get<bool>());
    // ISO-8601 texts of one width order as their instants.
    if (a.is_string() && b.is_string()) {
        const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Mixed or other kinds compare as text, with non-text JSON values in their serialised form.
    std::string x = a.is_string() ? a.get<std::string>() : a.dump();
    std::string y = b.is_string() ? b.get<std::string>() : b.dump();
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

// All conditions must hold. Each key goes through toColumn before lookup, and a missing column
// reads as null. An array condition holds when any of its elements matches, so [1, null] accepts 1
// or a missing value; a bare null condition is skipped and never filters.
bool matches(const Json& row, const Json& where) {
    for (auto it = where.begin(); it != where.end(); ++it) {
        if (it->is_null()) continue;
        auto col = row.find(toColumn(it.key()));
        const Json cell = col == row.end() ? Json() : *col;
        auto same = [&](const Json& want) {
            // Null equals only null; other pairs go through compareValues, so 5 matches "5".
            if (cell.is_null() || want.is_null()) return cell.is_null() && want.is_null();
            return compareValues(cell, want) == 0;
        };
        if (it->is_array()) {
            if (std::none_of(it->begin(), it->end(), same)) return false;
        } else if (!same(*it)) {
            return false;
        }
    }
    return true;
}

long long nowMs() {
    return toMillis(nowUtc());
}

// Rows without an id key to the empty string. Non-text ids use their JSON text, so 42 and "42"
// share one key.
std::string rowId(const Json& row) {
    auto it = row.find("id");
    if (it == row.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Taking rows by value lets each kept row be moved into the result. Without an order column the
// input order stays and the result is only cut at the limit; a limit of 0 means no limit.
Json applyCopyQuery(Json rows, const CopyQuery& q) {
    Json out = Json::array();
    for (auto& row : rows) {
        if (!row.is_object()) continue;
        // With softDeleted set, a row whose deleted_at is present and not null is dropped.
        if (q.softDeleted) {
            auto d = row.find("deleted_at");
            if (d != row.end() && !d->is_null()) continue;
        }
        if (q.where && q.where->is_object() && !matches(row, *q.where)) continue;
        out.push_back(std::move(row));
    }
    if (!q.order.column.empty()) {
        // Each row's value is looked up once; rows move once, into their sorted places.
        const bool desc = q.order.descending;
        std::vector<const Json*> cell(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The order column is looked up by its name as given, without toColumn.
            auto it = out[i].find(q.order.column);
            cell[i] = it == out[i].end() || emptyValue(&*it) ? nullptr : &*it;
        }
        std::vector<std::size_t> order(out.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const Json* va = cell[a];
            const Json* vb = cell[b];
            if (!va || !vb) {
                // Two empty values tie, and stable_sort keeps them in their input order.
                if (!va == !vb) return false;
                // Empty values last when ascending, first when descending.
                return desc ? !va : !vb;
            }
            int c = compareValues(*va, *vb);
            return desc ? c > 0 : c < 0;
        });
        // The limit applies after sorting: with 10 matches and a limit of 3, only the first three
        // in sorted order move into the result.
        const std::size_t kept = q.limit > 0 ? std::min(q.limit, order.size()) : order.size();
        Json sorted = Json::array();
        sorted.get_ref<Json::array_t&>().reserve(kept);
        for (std::size_t i = 0; i < kept; ++i) sorted.push_back(std::move(out[order[i]]));
        return sorted;
    }
    if (q.limit > 0 && out.size() > q.limit) out.erase(out.begin() + q.limit, out.end());
    return out;
}

// ---- the copy ----

OfflineCopyStore::OfflineCopyStore(std::shared_ptr<OfflineDb> db,
                                   std::shared_ptr<ConnectionMonitor> monitor)
    : OfflineCopyStore(std::move(db), std::move(monitor), Options{}) {}

OfflineCopyStore::OfflineCopyStore(std::shared_ptr<OfflineDb> db,
                                   std::shared_ptr<ConnectionMonitor> monitor, Options options)
    : db_(std::move(db)), monitor_(std::move(monitor)), options_(std::move(options)) {}

// Without an enabled callback the copy is on. When inactive, read goes straight to the live
// callback and the copy is left untouched.
bool OfflineCopyStore::active() const {
    return db_ && (!options_.enabled || options_.enabled());
}

// The meta value is JSON of the form {"at": ms}; a missing row, NULL or unparseable text gives 0.
long long OfflineCopyStore::lastFullRefreshMs() const {
    auto r = db_->exec("SELECT value FROM meta WHERE key = 'lastFullRefresh'");
    if (!r || r->rows.empty() || !r->rows[0][0]) return 0;
    Json v = Json::parse(*r->rows[0][0], nullptr, false);
    return v.is_object() ? v.value("at", 0LL) : 0;
}

void OfflineCopyStore::markFullRefresh(long long ms) {
    auto r = db_->exec(
        "INSERT INTO meta (key, value) VALUES ('lastFullRefresh', ?1) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        {Json{{"at", ms}}.dump()});
    if (!r) logFailure("offline copy write", r.error());
}

bool OfflineCopyStore::holds(std::string_view table) const {
    const EntityInfo* e = findEntityByTable(table);
    return e && e->offlineKept;
}

bool OfflineCopyStore::isOffline() const {
    return monitor_->isOffline();
}

// A table is stale when its last answer came from the copy.
bool OfflineCopyStore::isStale(std::string_view table) const {
    std::lock_guard lock(m_);
    return stale_.find(table) != stale_.end();
}

void OfflineCopyStore::requestRefresh() {
    std::lock_guard lock(m_);
    refreshWanted_ = true;
}

// Answers whether a refresh was asked for since the previous call and clears the request, so each
// request is taken once.
bool OfflineCopyStore::takeRefreshWanted() {
    std::lock_guard lock(m_);
    return std::exchange(refreshWanted_, false);
}

// Rows come back in the text order of their ids. Stored text that does not parse to a JSON object
// is skipped.
Result<Json> OfflineCopyStore::rows(std::string_view table) const {
    auto r = db_->exec("SELECT row FROM records WHERE t = ?1 ORDER BY id", {std::string(table)});
    if (!r) return r.error();
    Json out = Json::array();
    for (auto& row : r->rows) {
        Json parsed = Json::parse(row[0].value_or(""), nullptr, false);
        if (parsed.is_object()) out.push_back(std::move(parsed));
    }
    return out;
}

// True once a snapshot write for the table has stored its `synced:` mark.
bool OfflineCopyStore::synced(std::string_view table) const {
    auto r = db_->exec("SELECT 1 FROM meta WHERE key = ?1", {"synced:" + std::string(table)});
    return r && !r->rows.empty();
}

// The table is marked stale before reading, so isStale reports it until liveDone or refresh clears
// it. The overlay runs before applyCopyQuery, so waiting changes are filtered, sorted and limited
// like kept rows.
Result<Json> OfflineCopyStore::fromCopy(const CopyQuery& q) {
    {
        std::lock_guard lock(m_);
        stale_.insert(q.table);
    }
    auto kept = rows(q.table);
    if (!kept) return kept.error();
    Json shown = std::move(*kept);
    if (options_.overlay) shown = options_.overlay(q.table, std::move(shown));
    return applyCopyQuery(std::move(shown), q);
}

Status OfflineCopyStore::write(const CopyQuery& q, const Json& live, long long readStartedMs) {
    // A non-array answer is ignored and counts as success.
    if (!live.is_array()) return {};
    // Only an answer that must hold the whole table counts as a snapshot: no conditions, and fewer
    // rows than a positive limit. With a limit of 100, an answer of 37 rows prunes the table,
    // while one of 100 rows is only upserted.
    const bool snapshot =
        q.snapshot && (!q.where || !q.where->is_object()) && q.limit > 0 && live.size() < q.limit;
    const long long at = nowMs();
    return db_->transaction([&](OfflineDb& tx) -> Status {
        if (snapshot) {
            const std::string hash = provenance::sha256Hex(live.dump());
            const std::string hashKey = "hash:" + q.table;
            auto old = tx.exec("SELECT value FROM meta WHERE key = ?1", {hashKey});
            if (!old) return old.error();
            // An unchanged hash ends the transaction early, so neither the pruning nor the upserts
            // below run.
            if (!old->rows.empty() && old->rows[0][0] == hash) return {};
            // Rows not in the snapshot go, unless written after the read began.
            auto tmp = tx.exec(
                "CREATE TEMP TABLE IF NOT EXISTS snapshot_ids (id TEXT PRIMARY KEY);"
                "DELETE FROM snapshot_ids;");
            // snapshot_ids is a temp table of this connection, emptied at each use, holding the
            // ids that the answer contains.
            if (!tmp) return tmp.error();
            for (const auto& row : live) {
                auto r =
                    tx.exec("INSERT OR IGNORE INTO snapshot_ids (id) VALUES (?1)", {rowId(row)});
                if (!r) return r.error();
            }
            // The `at < readStartedMs` condition keeps rows that remember() wrote while the live
            // read was running.
            auto gone = tx.exec(
                "DELETE FROM records WHERE t = ?1 AND at < ?2 AND id NOT IN "
                "(SELECT id FROM snapshot_ids)",
                {q.table, readStartedMs});
            if (!gone) return gone.error();
            // The hash and the synced mark are written in one statement, so either both commit or
            // neither does.
            auto set = tx.exec(
                "INSERT INTO meta (key, value) VALUES (?1, ?2), (?3, ?4) "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                {hashKey, hash, "synced:" + q.table, std::to_string(at)});
            if (!set) return set.error();
        }
        // Every row gets the same `at`, which was taken before the transaction began.
        for (const auto& row : live) {
            auto r = tx.exec(
                "INSERT INTO records (t, id, at, row) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT (t, id) DO UPDATE SET at = excluded.at, row = excluded.row",
                {q.table, rowId(row), at, row.dump()});
            if (!r) return r.error();
        }
        return {};
    });
}

void OfflineCopyStore::liveDone(const CopyQuery& q, const Result<Json>& r,
                                long long readStartedMs) {
    // Write failures are only logged, so the live answer still reaches the caller. A non-network
    // error changes neither the monitor nor the stale mark.
    if (r) {
        monitor_->reportOnline();
        if (auto st = write(q, *r, readStartedMs); !st)
            logFailure("offline copy write", st.error());
        std::lock_guard lock(m_);
        stale_.erase(q.table);
    } else if (isNetworkError(r.error())) {
        monitor_->reportNetworkError();
    }
}

Result<Json> OfflineCopyStore::read(const CopyQuery& q, const std::function<Result<Json>()>& live) {
    if (!active()) return live();
    if (monitor_->isOffline()) return fromCopy(q);
    // `started` is taken before the live read, so write can tell which rows were stored while the
    // read ran.
    const long long started = nowMs();
    auto kept = db_->exec("SELECT 1 FROM records WHERE t = ?1 LIMIT 1", {q.table});
    // Only a table with a snapshot mark or at least one stored row can be answered from the copy,
    // so only such a table races the live read.
    const bool hasData = synced(q.table) || (kept && !kept->rows.empty());
    auto self = weak_from_this().lock();
    // Without a shared_ptr owning the store, the background thread could not keep it alive, so the
    // read runs inline instead.
    if (!hasData || !self) {
        auto r = live();
        liveDone(q, r, started);
        return r;
    }
    // Race the live read against the hang deadline; the copy answers what is late.
    struct Race {
        // Shared with the thread, so the result slot outlives this call when the deadline passes
        // first.
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<Json>> result;
    };
    auto race = std::make_shared<Race>();
    // The condition is copied into shared storage because the caller's where pointer may be gone
    // when a late read finishes; the thread points its copy of the query at it.
    auto where = std::make_shared<Json>(q.where ? *q.where : Json());
    CopyQuery cq = q;
    // `self` keeps the store for a read that outlives its caller.
    std::thread([race, live, cq, where, started, self]() mutable {
        cq.where = where->is_null() ? nullptr : where.get();
        auto r = live();
        self->liveDone(cq, r, started);
        std::lock_guard lock(race->m);
        race->result = std::move(r);
        race->cv.notify_all();
    }).detach();
    std::unique_lock lock(race->m);
    // Returns as soon as a result is stored, or when `hang` runs out.
    race->cv.wait_for(lock, options_.hang, [&] { return race->result.has_value(); });
    if (race->result) {
        Result<Json> r = *race->result;
        lock.unlock();
        // liveDone on the thread has already reported the network error; the copy answers instead.
        if (!r && isNetworkError(r.error())) return fromCopy(q);
        return r;
    }
    lock.unlock();
    // Going offline sends later reads straight to the copy until a probe succeeds. The thread
    // still writes its answer and clears the stale mark when the answer arrives.
    monitor_->reportNetworkError();
    requestRefresh();  // the late live answer may differ from what the copy shows
    return fromCopy(q);
}

// Unlike read, a write that fails here is returned as an error. The answer is written as a
// snapshot whenever it has no conditions and fewer rows than a positive limit.
Result<Json> OfflineCopyStore::refresh(const CopyQuery& q,
                                       const std::function<Result<Json>()>& live) {
    const long long started = nowMs();
    auto r = live();
    if (!r) {
        if (isNetworkError(r.error())) monitor_->reportNetworkError();
        return r;
    }
    monitor_->reportOnline();
    CopyQuery strict = q;
    strict.snapshot = true;
    if (auto st = write(strict, *r, started); !st) return st.error();
    std::lock_guard lock(m_);
    stale_.erase(q.table);
    return r;
}

void OfflineCopyStore::remember(std::string_view table, const Json& row) {
    // Only object rows of kept tables are stored. They are stamped now, so a snapshot whose read
    // began earlier does not prune them.
    if (!holds(table) || !row.is_object()) return;
    auto r = db_->exec(
        "INSERT INTO records (t, id, at, row) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (t, id) DO UPDATE SET at = excluded.at, row = excluded.row",
        {std::string(table), rowId(row), nowMs(), row.dump()});
    if (!r) logFailure("offline copy write", r.error());
}

void OfflineCopyStore::forget(std::string_view table, std::string_view id) {
    // Deletes without checking holds(); a missing row changes nothing.
    auto r = db_->exec("DELETE FROM records WHERE t = ?1 AND id = ?2",
                       {std::string(table), std::string(id)});
    if (!r) logFailure("offline copy write", r.error());
}

Status OfflineCopyStore::clear() {
    // Both copy tables are emptied in one transaction; the outbox tables stay.
    return db_->transaction([](OfflineDb& tx) -> Status {
        if (auto r = tx.exec("DELETE FROM records; DELETE FROM meta;"); !r) return r.error();
        return {};
    });
}

}  // namespace corvanta::data
