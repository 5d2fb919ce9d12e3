// The storage engines behind one small interface: SQLite (embedded default) and PostgreSQL.
// SQL text is written with "$1, $2, ..." placeholders in both dialects; values are always
// bound, never spliced into the text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::backend {

enum class Dialect { Sqlite, Postgres };

struct SqlValue {
    enum class Kind { Null, Int, Real, Text } kind = Kind::Null;
    long long i = 0;
    double d = 0;
    std::string s;

    static SqlValue null() { return {}; }
    static SqlValue integer(long long v) {
        SqlValue x;
        x.kind = Kind::Int;
        x.i = v;
        return x;
    }
    static SqlValue real(double v) {
        SqlValue x;
        x.kind = Kind::Real;
        x.d = v;
        return x;
    }
    static SqlValue text(std::string v) {
        SqlValue x;
        x.kind = Kind::Text;
        x.s = std::move(v);
        return x;
    }
    std::string asText() const;  // the value as text (for engines that send text)
};

using SqlRow = std::vector<std::optional<std::string>>;

struct SqlResult {
    std::vector<std::string> columns;
    std::vector<SqlRow> rows;
    long long changes = 0;
};

// One connection; not thread-safe, used by one request at a time through a Lease.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual Result<SqlResult> query(const std::string& sql,
                                    const std::vector<SqlValue>& params) = 0;
    virtual Status execScript(const std::string& sql) = 0;  // DDL, no parameters
    virtual Status begin(bool write) = 0;
    virtual Status commit() = 0;
    virtual void rollback() = 0;
    // Existing column names of a table (empty when it does not exist).
    virtual Result<std::vector<std::string>> tableColumns(const std::string& table) = 0;
};

class Database;

// A connection borrowed from the pool; returned when the lease ends.
class Lease {
  public:
    Lease(Database* db, std::unique_ptr<Connection> c) : db_(db), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() { return c_.get(); }
    Connection& operator*() { return *c_; }
    Connection& get() { return *c_; }

  private:
    Database* db_;
    std::unique_ptr<Connection> c_;
};

struct DatabaseOptions {
    std::string sqlitePath;   // used when postgresUrl is empty
    std::string postgresUrl;  // "postgresql://..."
    unsigned poolSize = 8;
    std::chrono::milliseconds statementTimeout{8000};
    std::chrono::milliseconds busyTimeout{10000};
};

class Database {
  public:
    virtual ~Database() = default;
    virtual Dialect dialect() const = 0;
    // Waits for a free connection (opening one if the pool is not full).
    virtual Result<Lease> acquire() = 0;
    virtual void release(std::unique_ptr<Connection> connection) = 0;
    // PostgreSQL: a dedicated connection that LISTENs on `channel` and hands each payload to
    // `onNotify` from a background thread until the database is closed. SQLite: no-op.
    virtual Status listen(const std::string& channel,
                          std::function<void(const std::string&)> onNotify) = 0;

    static Result<std::unique_ptr<Database>> open(const DatabaseOptions& options);
};

std::unique_ptr<Database> openSqlite(const DatabaseOptions& options, Status& status);
std::unique_ptr<Database> openPostgres(const DatabaseOptions& options, Status& status);

// Runs `body` in a transaction on `c`, committing on success and rolling back on error.
template <class F>
auto inTransaction(Connection& c, bool write, F&& body) -> decltype(body()) {
    if (auto s = c.begin(write); !s) return s.error();
    auto r = body();
    if (!r) {
        c.rollback();
        return r;
    }
    if (auto s = c.commit(); !s) return s.error();
    return r;
}

}  // namespace corvanta::backend
