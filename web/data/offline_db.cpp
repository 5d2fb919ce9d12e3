/*
 * Opens and serves one SQLite connection per store file. open creates the directory and file, sets
 * WAL and the durability level, refuses a file that fails quick_check or carries a newer
 * user_version, and runs the missing migration steps in one transaction. exec runs a text of one
 * or more statements under the object's recursive mutex and returns the last statement's rows as
 * text. transaction wraps a body in BEGIN IMMEDIATE and COMMIT, and a depth counter makes nested
 * calls run inside the outer one. SQLite failures become Errors whose code follows the primary
 * result code.
 */
#include "data/offline_db.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>

namespace corvanta::data {

namespace {

// Each step of the schema, by the user_version it leads to.
constexpr const char* kMigrations[] = {
    // 1: the copy of the kept tables and its marks
    "CREATE TABLE IF NOT EXISTS records (t TEXT NOT NULL, id TEXT NOT NULL, at INTEGER NOT NULL,"
    " row TEXT NOT NULL, PRIMARY KEY (t, id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    // 2: the outbox and its notices
    "CREATE TABLE IF NOT EXISTS outbox (id TEXT PRIMARY KEY, seq INTEGER NOT NULL,"
    " user_id TEXT NOT NULL, tenant_id TEXT NOT NULL, tbl TEXT NOT NULL, kind TEXT NOT NULL,"
    " record_id TEXT NOT NULL, fields TEXT NOT NULL, base TEXT, base_updated_at TEXT,"
    " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_attempt_at INTEGER,"
    " attempts INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 1,"
    " state TEXT NOT NULL, reason TEXT, last_error TEXT, conflicts TEXT, discarded_at INTEGER,"
    " discard_requested INTEGER NOT NULL DEFAULT 0, may_have_arrived INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS outbox_seq ON outbox (seq);"
    "CREATE TABLE IF NOT EXISTS notices (id TEXT PRIMARY KEY, type TEXT NOT NULL,"
    " entry_id TEXT, tbl TEXT, record_id TEXT, body TEXT NOT NULL, at INTEGER NOT NULL);",
    // 3: the discarded create an entry was discarded with (restored together)
    "ALTER TABLE outbox ADD COLUMN discarded_with TEXT;",
};
// Entry i moves user_version i to i+1, so steps are only appended, and this check ties their count
// to kSchemaVersion.
static_assert(std::size(kMigrations) == OfflineDb::kSchemaVersion);

// Strips spaces, tabs and line breaks at both ends; text made only of these gives an empty string.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

// Two lower-case digits per byte, high nibble first: "ab" gives "6162". The digits never include
// '-', so the separator in pathFor keeps the two names apart.
std::string hexName(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char ch : text) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// Trimming first makes " shop " and "shop" open the same file.
std::string OfflineDb::pathFor(const std::string& dir, std::string_view workspace,
                               std::string_view userId) {
    return (std::filesystem::path(dir) /
            (hexName(trimmed(workspace)) + "-" + hexName(trimmed(userId)) + ".sqlite3"))
        .string();
}

// The mutex is recursive so that transaction can call exec while it already holds the lock.
struct OfflineDb::Impl {
    sqlite3* db = nullptr;
    std::recursive_mutex m;
    int depth = 0;  // nesting of transaction()
    ~Impl() {
        if (db) sqlite3_close(db);
    }
    Error error(int rc, std::string_view what) const {
        // Masking with 0xff reduces an extended result code to its primary one, so every busy or
        // locked variant maps to "store-busy".
        const int primary = rc & 0xff;
        std::string code = primary == SQLITE_FULL                               ? "disk-full"
                           : primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? "store-busy"
                           : primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB
                               ? "offline-store-unavailable"
                               : "offline-store";
        return Error{code,
                     std::string(what) + ": " + sqlite3_errstr(rc) + " (" +
                         (db ? sqlite3_errmsg(db) : "") + ")",
                     500};
    }
};

OfflineDb::OfflineDb(std::string path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

OfflineDb::~OfflineDb() = default;

Result<std::shared_ptr<OfflineDb>> OfflineDb::open(const std::string& path, Durability durability) {
    std::error_code ec;
    // Errors from directory creation are ignored; a missing directory shows up as the open
    // failure.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    auto impl = std::make_unique<Impl>();
    // NOMUTEX leaves serialisation to Impl's mutex. A handle that SQLite allocates even on failure
    // is closed by Impl's destructor.
    int rc =
        sqlite3_open_v2(path.c_str(), &impl->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto unavailable = [&](const Error& e) {
        return Error{"offline-store-unavailable", e.message, 500};
    };
    if (rc != SQLITE_OK) return unavailable(impl->error(rc, "open"));
    // Waits up to 5 s for another connection's lock before a statement answers busy.
    sqlite3_busy_timeout(impl->db, 5000);
    std::shared_ptr<OfflineDb> db(new OfflineDb(path, std::move(impl)));
    std::string pragmas = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                          (durability == Durability::Full ? "FULL" : "NORMAL") + ";";
    auto setUp = db->exec(pragmas);
    if (!setUp) return unavailable(setUp.error());
    auto check = db->exec("PRAGMA quick_check");
    if (!check) return unavailable(check.error());
    // quick_check answers a single "ok" row when it finds no fault; any other answer refuses the
    // file.
    if (check->rows.empty() || check->rows[0].empty() || check->rows[0][0] != "ok")
        return Error{"offline-store-unavailable", "the offline store failed its check", 500};
    auto version = db->exec("PRAGMA user_version");
    if (!version) return unavailable(version.error());
    int have = std::stoi(version->rows.at(0).at(0).value_or("0"));
    if (have > kSchemaVersion)
        return Error{"offline-store-unavailable", "the offline store is of a newer program", 500};
    if (have < kSchemaVersion) {
        // BEGIN IMMEDIATE holds the write lock, so the version read again inside the transaction
        // is final and two processes cannot run the same steps.
        auto migrated = db->transaction([&](OfflineDb& tx) -> Status {
            auto again = tx.exec("PRAGMA user_version");  // another process may have migrated
            if (!again) return again.error();
            int now = std::stoi(again->rows.at(0).at(0).value_or("0"));
            // Steps run from the version read again: a file at version 1 runs entries 1 and 2.
            for (int step = now; step < kSchemaVersion; ++step) {
                if (auto r = tx.exec(kMigrations[step]); !r) return r.error();
            }
            auto r = tx.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
            if (!r) return r.error();
            return {};
        });
        if (!migrated) return unavailable(migrated.error());
    }
    return db;
}

// Statements run in turn from `tail`. Rows are cleared for each statement, so the result holds
// only the last statement's rows and change count.
Result<DbRows> OfflineDb::exec(std::string_view sql, const std::vector<DbValue>& params) {
    std::lock_guard lock(impl_->m);
    sqlite3* db = impl_->db;
    DbRows out;
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    bool first = true;
    while (tail < end) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &st, &tail);
        if (rc != SQLITE_OK) return impl_->error(rc, "prepare");
        if (!st) continue;  // only white space or a comment was left
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
        if (first) {
            // Parameters belong to the first statement of the text.
            for (size_t i = 0; i < params.size(); ++i) {
                const int at = static_cast<int>(i + 1);
                if (std::holds_alternative<std::nullptr_t>(params[i]))
                    rc = sqlite3_bind_null(st, at);
                else if (auto* n = std::get_if<long long>(&params[i]))
                    rc = sqlite3_bind_int64(st, at, *n);
                else {
                    const auto& s = std::get<std::string>(params[i]);
                    // SQLITE_STATIC is enough here because params outlives the statement, which
                    // guard finalizes before the next loop.
                    rc = sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()),
                                           SQLITE_STATIC);
                }
                if (rc != SQLITE_OK) return impl_->error(rc, "bind");
            }
            first = false;
        }
        out.rows.clear();
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            std::vector<std::optional<std::string>> row;
            row.reserve(n);
            for (int i = 0; i < n; ++i) {
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else {
                    // Every non-NULL value is read as text, so integers come back as decimal
                    // strings such as "1".
                    const auto* text = sqlite3_column_text(st, i);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                                 sqlite3_column_bytes(st, i)));
                }
            }
            out.rows.push_back(std::move(row));
        }
        // A failure in any statement returns at once; the statements before it have already run.
        if (rc != SQLITE_DONE) return impl_->error(rc, "step");
        out.changes = sqlite3_changes(db);
    }
    return out;
}

Status OfflineDb::transaction(const std::function<Status(OfflineDb&)>& body) {
    // The mutex is held for the whole body, which keeps other threads that use this object out of
    // the transaction.
    std::lock_guard lock(impl_->m);
    // A nested call runs inside the outer transaction; its failure goes back to the outer body,
    // which decides whether the whole transaction rolls back.
    if (impl_->depth > 0) return body(*this);
    if (auto r = exec("BEGIN IMMEDIATE"); !r) return r.error();
    ++impl_->depth;
    Status st = body(*this);
    --impl_->depth;
    if (st) {
        auto c = exec("COMMIT");
        if (c) return {};
        st = c.error();
    }
    (void)exec("ROLLBACK");
    return st;
}

Status OfflineDb::limitPages(long long pages) {
    // Writes that would grow the file past this page count fail with SQLITE_FULL, which error
    // reports as "disk-full".
    auto r = exec("PRAGMA max_page_count = " + std::to_string(pages));
    if (!r) return r.error();
    return {};
}

}  // namespace corvanta::data
