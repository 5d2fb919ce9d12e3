// SQLite engine: WAL journal, synchronous=FULL so that an acknowledged write survives a crash,
// a pool of connections with a prepared-statement cache each, and a statement deadline.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "corvanta/backend/db.h"
#include "db_pool.h"

namespace corvanta::backend {
namespace {

using Clock = std::chrono::steady_clock;

// JSON containment as PostgreSQL's jsonb @> defines it.
bool jsonContains(const nlohmann::json& a, const nlohmann::json& b) {
    // Objects: every key of b must exist in a with a contained value, and extra keys in a are
    // allowed, so {"a":1,"b":2} contains {"a":1}.
    if (b.is_object()) {
        if (!a.is_object()) return false;
        for (auto it = b.begin(); it != b.end(); ++it) {
            auto found = a.find(it.key());
            if (found == a.end() || !jsonContains(*found, it.value())) return false;
        }
        return true;
    }
    if (b.is_array()) {
        if (!a.is_array()) return false;
        // Arrays: each element of b needs some matching element of a, ignoring order and count, so
        // [1,2,3] contains [3,1] and [1,1].
        for (const auto& needle : b) {
            bool any = false;
            for (const auto& hay : a) {
                if (needle.is_primitive() ? hay == needle : jsonContains(hay, needle)) {
                    any = true;
                    break;
                }
            }
            if (!any) return false;
        }
        return true;
    }
    // A scalar b inside an array a matches an equal element, so [1,2] contains 2.
    if (a.is_array()) {
        for (const auto& hay : a)
            if (hay == b) return true;
        return false;
    }
    // Numbers compare as doubles, so 1 and 1.0 are equal.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
}

void sqlJsonContains(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // A NULL argument yields SQL NULL rather than false.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto text = [](sqlite3_value* v) {
        const unsigned char* t = sqlite3_value_text(v);
        return std::string(t ? reinterpret_cast<const char*>(t) : "", sqlite3_value_bytes(v));
    };
    // Parsing without exceptions turns invalid JSON into a plain 0 instead of a statement error.
    auto a = nlohmann::json::parse(text(argv[0]), nullptr, false);
    auto b = nlohmann::json::parse(text(argv[1]), nullptr, false);
    if (a.is_discarded() || b.is_discarded()) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    sqlite3_result_int(ctx, jsonContains(a, b) ? 1 : 0);
}

// "$12" → "?12" outside quoted text. Placeholders that appear as $1, $2, $3, … in turn become
// plain "?" instead: SQLite looks every "?NNN" up in a list while preparing, which makes a
// statement with thousands of them (a bulk insert) take quadratic time.
std::string translatePlaceholders(const std::string& sql, bool keepNumbers = false) {
    std::string out;
    out.reserve(sql.size());
    char quote = 0;
    long next = 1;
    // Trace: "$1, $2" gives "?, ?". For "$2, $1", the first "$2" does not match next=1, so the
    // whole text restarts with numbers kept and becomes "?2, ?1"; "$1, $1" likewise becomes "?1,
    // ?1". A doubled quote closes and reopens the quote, so it is copied unchanged.
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (quote) {
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '$' && i + 1 < sql.size() &&
                   std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
            size_t end = i + 1;
            while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
            std::string_view digits(sql.data() + i + 1, end - i - 1);
            if (keepNumbers) {
                out += '?';
                out += digits;
            } else if (digits == std::to_string(next)) {
                out += '?';
                ++next;
            } else {
                return translatePlaceholders(sql, true);
            }
            // Setting end-1 makes the loop's increment land on the first character after the
            // digits.
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

// Relies on extended result codes, which openConnection turns on. rc & 0xff takes the primary code
// out of an extended one. An interrupt raised by the progress handler is reported as a statement
// timeout.
Error sqliteError(sqlite3* db, int rc) {
    std::string msg = sqlite3_errmsg(db);
    int ext = sqlite3_extended_errcode(db);
    if (rc == SQLITE_INTERRUPT || ext == SQLITE_INTERRUPT)
        return Error{"57014", "canceling statement due to statement timeout", 500};
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY)
        return Error{"23505", msg, 409};
    if (ext == SQLITE_CONSTRAINT_NOTNULL) return Error{"23502", msg, 400};
    if (ext == SQLITE_CONSTRAINT_CHECK) return Error{"23514", msg, 400};
    if (ext == SQLITE_CONSTRAINT_FOREIGNKEY) return Error{"23503", msg, 409};
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
        return Error{"55P03", "database is busy: " + msg, 503};
    if ((rc & 0xff) == SQLITE_TOOBIG) return Error{"54000", msg, 413};
    return Error{"XX000", "sqlite: " + msg, 500};
}

class SqliteConnection : public Connection {
  public:
    SqliteConnection(sqlite3* db, std::chrono::milliseconds timeout, std::timed_mutex* writer)
        : db_(db), timeout_(timeout), writer_(writer) {
        // The handler runs about every 1000 virtual-machine steps, so a query can overrun its
        // deadline by that much.
        sqlite3_progress_handler(db_, 1000, &SqliteConnection::progress, this);
    }
    ~SqliteConnection() override {
        // Cached statements are finalized before the handle closes.
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    Result<SqlResult> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        sqlite3_stmt* stmt = nullptr;
        auto found = cache_.find(sql);
        if (found != cache_.end()) {
            stmt = found->second;
        } else {
            // The cache is keyed by the original SQL, so translation happens only on a miss.
            std::string text = translatePlaceholders(sql);
            int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                                        SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK) {
                Error e = sqliteError(db_, rc);
                if (stmt) sqlite3_finalize(stmt);
                return e;
            }
            // Past 512 entries every cached statement is finalized; the one just prepared is not
            // yet cached, so it survives.
            if (cache_.size() > 512) {
                for (auto& [s, st] : cache_) sqlite3_finalize(st);
                cache_.clear();
            }
            cache_.emplace(sql, stmt);
        }
        // The guard runs on every return path, leaving the cached statement reset and unbound for
        // its next use.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        for (size_t i = 0; i < params.size(); ++i) {
            const SqlValue& p = params[i];
            int idx = static_cast<int>(i + 1);
            // Extra values are ignored, e.g. three values for "?, ?" bind two.
            if (idx > sqlite3_bind_parameter_count(stmt)) break;
            int rc = SQLITE_OK;
            switch (p.kind) {
                case SqlValue::Kind::Null:
                    rc = sqlite3_bind_null(stmt, idx);
                    break;
                case SqlValue::Kind::Int:
                    rc = sqlite3_bind_int64(stmt, idx, p.i);
                    break;
                case SqlValue::Kind::Real:
                    rc = sqlite3_bind_double(stmt, idx, p.d);
                    break;
                case SqlValue::Kind::Text:
                    // SQLITE_STATIC does not copy. p.s stays alive until query returns, and the
                    // guard clears the binding before then.
                    rc = sqlite3_bind_text(stmt, idx, p.s.data(), static_cast<int>(p.s.size()),
                                           SQLITE_STATIC);
                    break;
            }
            if (rc != SQLITE_OK) return sqliteError(db_, rc);
        }
        // The deadline covers only stepping and is cleared on every exit, so the progress handler
        // does nothing between queries.
        deadline_ = Clock::now() + timeout_;
        SqlResult result;
        int n = sqlite3_column_count(stmt);
        for (int c = 0; c < n; ++c) result.columns.emplace_back(sqlite3_column_name(stmt, c));
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                deadline_ = {};
                return sqliteError(db_, rc);
            }
            SqlRow row;
            row.reserve(n);
            for (int c = 0; c < n; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else {
                    // Every non-null column is returned as SQLite's text form, so numbers arrive
                    // as strings.
                    const unsigned char* t = sqlite3_column_text(stmt, c);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(t),
                                                 sqlite3_column_bytes(stmt, c)));
                }
            }
            result.rows.push_back(std::move(row));
        }
        deadline_ = {};
        result.changes = sqlite3_changes64(db_);
        return result;
    }

    Status execScript(const std::string& sql) override {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : "error";
            sqlite3_free(err);
            // Script failures skip sqliteError mapping and always answer XX000 with 500.
            return Error{"XX000", "sqlite: " + msg, 500};
        }
        return {};
    }

    // Writers of this process take turns here instead of spinning on SQLite's busy handler;
    // BEGIN IMMEDIATE still guards against other processes.
    Status begin(bool write) override {
        if (write) {
            // The lock belongs to this connection until commit or rollback; the wait is the
            // statement timeout plus two seconds.
            writeLock_ = std::unique_lock<std::timed_mutex>(*writer_, std::defer_lock);
            if (!writeLock_.try_lock_for(timeout_ + std::chrono::seconds(2)))
                return Error{"55P03", "database is busy", 503};
        }
        // BEGIN IMMEDIATE takes SQLite's write lock at the start instead of at the first write.
        auto r = query(write ? "BEGIN IMMEDIATE" : "BEGIN", {});
        if (!r) {
            if (writeLock_.owns_lock()) writeLock_.unlock();
            return r.error();
        }
        return {};
    }
    Status commit() override {
        auto r = query("COMMIT", {});
        if (!r) {
            // rollback also frees the writer lock, so a failed commit does not leave writers of
            // this process blocked.
            rollback();
            return r.error();
        }
        if (writeLock_.owns_lock()) writeLock_.unlock();
        return {};
    }
    void rollback() override {
        // Autocommit being off means a transaction is still open.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (writeLock_.owns_lock()) writeLock_.unlock();
    }

    Result<std::vector<std::string>> tableColumns(const std::string& table) override {
        // $1 goes through placeholder translation like any other query.
        auto r = query("SELECT name FROM pragma_table_info($1)", {SqlValue::text(table)});
        if (!r) return r.error();
        std::vector<std::string> out;
        for (auto& row : r->rows)
            if (row[0]) out.push_back(*row[0]);
        return out;
    }

  private:
    // A nonzero return interrupts the running statement, which sqliteError reports as code 57014.
    // A zero deadline means no query is running.
    static int progress(void* self) {
        auto* c = static_cast<SqliteConnection*>(self);
        if (c->deadline_ == Clock::time_point{}) return 0;
        return Clock::now() > c->deadline_ ? 1 : 0;
    }

    sqlite3* db_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_{};
    // Points at the database's mutex, shared by every connection the same SqliteDatabase opens.
    std::timed_mutex* writer_;
    std::unique_lock<std::timed_mutex> writeLock_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class SqliteDatabase : public PooledDatabase {
  public:
    explicit SqliteDatabase(DatabaseOptions options)
        : PooledDatabase(std::move(options), "55P03") {}
    // writer_ is destroyed before the base class's idle list, so idle connections pointing at it
    // must go first.
    ~SqliteDatabase() override { closeIdle(); }

    Dialect dialect() const override { return Dialect::Sqlite; }

    Result<std::unique_ptr<Connection>> openConnection() override {
        sqlite3* db = nullptr;
        // NOMUTEX leaves serialising each handle to its user; the pool gives a connection to one
        // lease at a time.
        int rc = sqlite3_open_v2(options_.sqlitePath.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db ? sqlite3_errmsg(db) : "cannot open";
            if (db) sqlite3_close_v2(db);
            return Error{"XX000", "cannot open " + options_.sqlitePath + ": " + msg, 500};
        }
        // The busy timeout, in milliseconds, covers locks held by other processes.
        sqlite3_busy_timeout(db, static_cast<int>(options_.busyTimeout.count()));
        // Extended codes let sqliteError tell constraint kinds apart.
        sqlite3_extended_result_codes(db, 1);
        // Custom functions are registered per connection, so each new one needs this call.
        sqlite3_create_function_v2(db, "corvanta_json_contains", 2,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &sqlJsonContains,
                                   nullptr, nullptr, nullptr);
        auto c = std::make_unique<SqliteConnection>(db, options_.statementTimeout, &writer_);
        if (auto s = c->execScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                                   "PRAGMA foreign_keys=ON; PRAGMA case_sensitive_like=ON;");
            !s)
            return s.error();
        return std::unique_ptr<Connection>(std::move(c));
    }

    // There is no change feed across processes here; listen succeeds without doing anything.
    Status listen(const std::string&, std::function<void(const std::string&)>) override {
        return {};
    }

  private:
    std::timed_mutex writer_;
};

}  // namespace

std::unique_ptr<Database> openSqlite(const DatabaseOptions& options, Status& status) {
    auto db = std::make_unique<SqliteDatabase>(options);
    auto lease = db->acquire();  // opens the file and sets WAL once
    // The lease goes out of scope on return, so the first connection stays in the pool as idle.
    if (!lease) status = lease.error();
    return db;
}

}  // namespace corvanta::backend
