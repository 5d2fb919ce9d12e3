// PostgreSQL engine through libpq: a pool of connections, each with its own prepared
// statements, and a LISTEN connection for the change feed across processes.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "corvanta/backend/db.h"
#include "db_pool.h"
#include "corvanta/log.h"

namespace corvanta::backend {
namespace {

using Clock = std::chrono::steady_clock;

// The 409 codes are tested before the 23 prefix, so 23505 and 23503 give 409 while any other 23xxx
// code gives 400; codes not listed give 500.
int statusForSqlState(const std::string& code) {
    if (code == "23505" || code == "23503" || code == "40001" || code == "40P01") return 409;
    if (code == "42501") return 403;
    if (code.rfind("22", 0) == 0 || code.rfind("23", 0) == 0 || code == "42703" ||
        code == "42P10" || code == "54000")
        return 400;
    if (code == "55P03" || code == "53300") return 503;
    return 500;
}

// With a null result every field is empty, so the message falls back to the connection's error and
// the code to 08006, which maps to 500.
Error pgError(PGconn* conn, PGresult* res) {
    auto field = [&](int f) {
        const char* v = res ? PQresultErrorField(res, f) : nullptr;
        return std::string(v ? v : "");
    };
    std::string code = field(PG_DIAG_SQLSTATE);
    std::string msg = field(PG_DIAG_MESSAGE_PRIMARY);
    if (msg.empty()) msg = PQerrorMessage(conn);
    if (code.empty()) code = "08006";
    return Error{code, msg, statusForSqlState(code), field(PG_DIAG_MESSAGE_DETAIL),
                 field(PG_DIAG_MESSAGE_HINT)};
}

class PgConnection : public Connection {
  public:
    // Owns the libpq handle from here on; the destructor finishes it.
    PgConnection(PGconn* c, std::chrono::milliseconds timeout) : conn_(c), timeout_(timeout) {}
    ~PgConnection() override { PQfinish(conn_); }

    // Runs on every new or reset connection, since session settings are lost on reconnect;
    // statement_timeout takes milliseconds here.
    Status setup() {
        std::string sql = "SET statement_timeout = " + std::to_string(timeout_.count()) +
                          "; SET TIME ZONE 'UTC'; SET client_min_messages = warning";
        return execScript(sql);
    }

    Result<SqlResult> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        // A broken connection is reset once before the query. Prepared statements die with the old
        // session, so the cache is emptied.
        if (PQstatus(conn_) != CONNECTION_OK) {
            PQreset(conn_);
            cache_.clear();
            if (PQstatus(conn_) != CONNECTION_OK)
                return Error{"08006", std::string("connection lost: ") + PQerrorMessage(conn_),
                             503};
            if (auto s = setup(); !s) return s.error();
        }
        std::string name;
        auto found = cache_.find(sql);
        if (found != cache_.end()) {
            name = found->second;
        } else {
            // Names come from a per-connection counter (s1, s2, …). A failed prepare is not
            // cached, so the next call prepares again.
            name = "s" + std::to_string(++counter_);
            PGresult* prep = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
            if (PQresultStatus(prep) != PGRES_COMMAND_OK) {
                Error e = pgError(conn_, prep);
                PQclear(prep);
                return e;
            }
            PQclear(prep);
            cache_.emplace(sql, name);
        }
        // texts keeps the strings alive so the c_str pointers stay valid through PQexecPrepared; a
        // null pointer sends SQL NULL.
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            if (params[i].kind == SqlValue::Kind::Null) {
                values[i] = nullptr;
            } else {
                texts[i] = params[i].asText();
                values[i] = texts[i].c_str();
            }
        }
        // Parameter types are left to the server, and values and results both travel as text.
        PGresult* res = PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                       values.data(), nullptr, nullptr, 0);
        ExecStatusType st = PQresultStatus(res);
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
            Error e = pgError(conn_, res);
            PQclear(res);
            return e;
        }
        SqlResult out;
        int nf = PQnfields(res), nt = PQntuples(res);
        for (int f = 0; f < nf; ++f) out.columns.emplace_back(PQfname(res, f));
        out.rows.reserve(nt);
        for (int r = 0; r < nt; ++r) {
            SqlRow row;
            row.reserve(nf);
            for (int f = 0; f < nf; ++f) {
                if (PQgetisnull(res, r, f))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(std::string(PQgetvalue(res, r, f), PQgetlength(res, r, f)));
            }
            out.rows.push_back(std::move(row));
        }
        const char* changed = PQcmdTuples(res);
        // PQcmdTuples yields an empty string for commands without a row count, which gives 0.
        out.changes = changed && *changed ? std::atoll(changed) : 0;
        PQclear(res);
        return out;
    }

    Status execScript(const std::string& sql) override {
        PGresult* res = PQexec(conn_, sql.c_str());
        ExecStatusType st = PQresultStatus(res);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            Error e = pgError(conn_, res);
            PQclear(res);
            return e;
        }
        PQclear(res);
        return {};
    }
    // The read/write flag is ignored; locking is left to the server.
    Status begin(bool) override { return execScript("BEGIN"); }
    Status commit() override {
        auto s = execScript("COMMIT");
        // rollback only issues ROLLBACK when libpq reports the session as not idle.
        if (!s) rollback();
        return s;
    }
    void rollback() override {
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            PGresult* res = PQexec(conn_, "ROLLBACK");
            PQclear(res);
        }
    }
    Result<std::vector<std::string>> tableColumns(const std::string& table) override {
        // The table name is bound as a parameter and looked up in the current schema only; null
        // entries are skipped.
        auto r = query(
            "SELECT column_name::text FROM information_schema.columns WHERE "
            "table_schema = current_schema() AND table_name = $1::text",
            {SqlValue::text(table)});
        if (!r) return r.error();
        std::vector<std::string> out;
        for (auto& row : r->rows)
            if (row[0]) out.push_back(*row[0]);
        return out;
    }

  private:
    PGconn* conn_;
    std::chrono::milliseconds timeout_;
    std::unordered_map<std::string, std::string> cache_;
    unsigned long counter_ = 0;
};

class PgDatabase : public PooledDatabase {
  public:
    // 53300 is the code the pool answers when it times out waiting.
    explicit PgDatabase(DatabaseOptions o) : PooledDatabase(std::move(o), "53300") {}
    ~PgDatabase() override {
        // Listener threads see stop_ within their 250 ms poll or 500 ms retry sleep and close
        // their own connections before join returns.
        closeIdle();
        stop_ = true;
        for (auto& t : listeners_)
            if (t.joinable()) t.join();
    }
    Dialect dialect() const override { return Dialect::Postgres; }

    Result<std::unique_ptr<PgConnection>> connect() {
        PGconn* c = PQconnectdb(options_.postgresUrl.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(c);
            PQfinish(c);
            return Error{"08006", "cannot connect to PostgreSQL: " + msg, 503};
        }
        auto conn = std::make_unique<PgConnection>(c, options_.statementTimeout);
        // On setup failure conn is destroyed, which finishes the handle.
        if (auto s = conn->setup(); !s) return s.error();
        return conn;
    }

    Result<std::unique_ptr<Connection>> openConnection() override {
        auto c = connect();
        if (!c) return c.error();
        return std::unique_ptr<Connection>(std::move(c.value()));
    }

    Status listen(const std::string& channel,
                  std::function<void(const std::string&)> onNotify) override {
        // Connect once up front so that a wrong address fails the start.
        PGconn* first = PQconnectdb(options_.postgresUrl.c_str());
        if (PQstatus(first) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(first);
            PQfinish(first);
            return Error{"08006", "cannot connect to PostgreSQL: " + msg, 503};
        }
        // Double quotes keep the channel name's case.
        std::string listenSql = "LISTEN \"" + channel + "\"";
        PGresult* res = PQexec(first, listenSql.c_str());
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        if (!ok) {
            PQfinish(first);
            return Error{"08006", "LISTEN failed", 503};
        }
        // Each call adds one thread that owns the first connection. It captures this, so the
        // destructor must join it before members go away.
        listeners_.emplace_back([this, first, listenSql, onNotify = std::move(onNotify)]() mutable {
            PGconn* conn = first;
            while (!stop_) {
                // A dropped connection is replaced after 500 ms and LISTEN is reissued without
                // checking the result; a still-broken connection is caught on the next pass.
                if (!conn || PQstatus(conn) != CONNECTION_OK) {
                    if (conn) PQfinish(conn);
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    conn = PQconnectdb(options_.postgresUrl.c_str());
                    PGresult* r = PQexec(conn, listenSql.c_str());
                    PQclear(r);
                    continue;
                }
                pollfd pfd{PQsocket(conn), POLLIN, 0};
                // The 250 ms poll bounds how long a stop request waits.
                if (::poll(&pfd, 1, 250) > 0) {
                    // If input cannot be read, the loop goes round, and the status check
                    // reconnects a dropped link.
                    if (!PQconsumeInput(conn)) continue;
                    while (PGnotify* n = PQnotifies(conn)) {
                        // The payload is copied before the notice is freed, and a missing payload
                        // becomes an empty string.
                        std::string payload = n->extra ? n->extra : "";
                        PQfreemem(n);
                        onNotify(payload);
                    }
                }
            }
            if (conn) PQfinish(conn);
        });
        return {};
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> listeners_;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const DatabaseOptions& options, Status& status) {
    auto db = std::make_unique<PgDatabase>(options);
    // Taking a lease opens the first connection, so a bad URL surfaces in status; the lease then
    // returns it to the pool as idle.
    auto lease = db->acquire();
    if (!lease) status = lease.error();
    return db;
}

}  // namespace corvanta::backend
