/*
 * Turns the table descriptions of a Registry into SQLite or Postgres DDL and brings a database up
 * to date with it. migrate() leases one connection and does all its work in one transaction. First
 * it creates the schema_migrations table, then creates missing tables, adds missing columns and
 * creates indexes. Last, it runs each numbered migration whose version is not yet recorded and
 * records it. Type names and default expressions differ by dialect, so the same column description
 * gives different DDL for SQLite and Postgres.
 */
#include "corvanta/backend/migrate.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "corvanta/log.h"
#include "corvanta/time.h"

namespace corvanta::backend {
namespace {

// Doubles each single quote inside the literal, so O'Brien becomes 'O''Brien'.
std::string quoteLiteral(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Returns the SQL for a column default, or an empty string for none. On SQLite, NewUuid has no
// expression, so such columns get no default there. A Value default is parsed as JSON. A string in
// a non-JSON column is quoted as it is, so "draft" gives 'draft'. A JSON value is quoted in its
// dumped form: [] in a Json column gives '[]'::jsonb on Postgres and '[]' on SQLite.
std::string defaultSql(Dialect d, const Column& c) {
    switch (c.defaultKind) {
        case DefaultKind::None:
            return {};
        case DefaultKind::Now:
            return d == Dialect::Sqlite ? "(strftime('%Y-%m-%dT%H:%M:%fZ','now'))" : "now()";
        case DefaultKind::NewUuid:
            return d == Dialect::Postgres ? "gen_random_uuid()" : "";
        case DefaultKind::Value: {
            // nlohmann::json::parse throws when defaultJson is not JSON, and nothing in this
            // function catches it.
            auto v = nlohmann::json::parse(c.defaultJson);
            if (v.is_null()) return "NULL";
            if (v.is_boolean()) {
                if (d == Dialect::Sqlite) return v.get<bool>() ? "1" : "0";
                return v.get<bool>() ? "true" : "false";
            }
            if (v.is_number()) return v.dump();
            if (v.is_string() && !isJsonLike(c.type)) return quoteLiteral(v.get<std::string>());
            std::string lit = quoteLiteral(v.dump());
            return d == Dialect::Postgres ? lit + "::jsonb" : lit;
        }
    }
    return {};
}

}  // namespace

// SQLite is given only INTEGER, REAL and TEXT, so uuids, timestamps, JSON and arrays are all
// stored as TEXT there. On Postgres, both kinds of array are stored as jsonb.
std::string columnSqlType(Dialect d, ColumnType type) {
    if (d == Dialect::Sqlite) {
        switch (type) {
            case ColumnType::Integer:
            case ColumnType::Boolean:
                return "INTEGER";
            case ColumnType::Number:
                return "REAL";
            default:
                return "TEXT";
        }
    }
    switch (type) {
        case ColumnType::Uuid:
            return "uuid";
        case ColumnType::Integer:
            return "bigint";
        case ColumnType::Number:
            return "double precision";
        case ColumnType::Boolean:
            return "boolean";
        case ColumnType::Timestamp:
            return "timestamptz";
        case ColumnType::Json:
        case ColumnType::TextArray:
        case ColumnType::UuidArray:
            return "jsonb";
        default:
            return "text";
    }
}

// In a CREATE TABLE, a non-nullable column is always NOT NULL. In an ADD COLUMN, it becomes NOT
// NULL only when it also gets a default, because adding a NOT NULL column without one fails on a
// table that already has rows. Example: a non-nullable Now column added on SQLite loses its
// default and comes out as just "name" TEXT.
std::string columnDefinition(Dialect d, const Column& c, bool forAddColumn) {
    std::string sql = "\"" + c.name + "\" " + columnSqlType(d, c.type);
    std::string def = defaultSql(d, c);
    // SQLite cannot add a column whose default is an expression; rows written by the server
    // always carry the value, so the column is added without it.
    if (forAddColumn && d == Dialect::Sqlite && c.defaultKind == DefaultKind::Now) def.clear();
    if (!c.nullable && (!def.empty() || !forAddColumn)) sql += " NOT NULL";
    if (!def.empty()) sql += " DEFAULT " + def;
    return sql;
}

// Columns appear in registry order. The primary key constraint is named after the table with the
// suffix _pkey. IF NOT EXISTS makes a repeated run harmless.
std::string createTableSql(Dialect d, const Table& t) {
    std::string sql = "CREATE TABLE IF NOT EXISTS \"" + t.name + "\" (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) sql += ", ";
        sql += columnDefinition(d, t.columns[i], false);
    }
    sql += ", CONSTRAINT \"" + t.name + "_pkey\" PRIMARY KEY (\"" + t.primaryKey + "\"))";
    return sql;
}

// Builds the unique indexes first, then the plain ones, and every statement is idempotent through
// IF NOT EXISTS. Inside cols, "created_at DESC" becomes "created_at" DESC, while an entry
// containing a parenthesis, such as lower(email), is passed through unquoted. The size check keeps
// a bare " DESC" from being stripped to an empty name.
std::vector<std::string> createIndexesSql(const Table& t) {
    auto cols = [](const std::vector<std::string>& columns) {
        std::string s;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i) s += ", ";
            const auto& c = columns[i];
            // An expression as it stands; a column, quoted, with its direction when it has one.
            bool descending = c.size() > 5 && c.ends_with(" DESC");
            std::string name = descending ? c.substr(0, c.size() - 5) : c;
            s += c.find('(') != std::string::npos
                     ? c
                     : "\"" + name + "\"" + (descending ? " DESC" : "");
        }
        return s;
    };
    std::vector<std::string> out;
    for (const auto& k : t.uniqueKeys)
        out.push_back("CREATE UNIQUE INDEX IF NOT EXISTS \"" + k.name + "\" ON \"" + t.name +
                      "\" (" + cols(k.columns) + ")");
    for (const auto& i : t.indexes)
        out.push_back("CREATE INDEX IF NOT EXISTS \"" + i.name + "\" ON \"" + t.name + "\" (" +
                      cols(i.columns) + ")");
    return out;
}

Status migrate(Database& db, const Registry& registry) {
    auto lease = db.acquire();
    if (!lease) return lease.error();
    Connection& c = lease->get();
    Dialect d = db.dialect();
    return inTransaction(c, true, [&]() -> Status {
        if (d == Dialect::Postgres) {
            // Several processes may start at once against one database.
            auto r = c.query("SELECT pg_advisory_xact_lock(4711003)", {});
            if (!r) return r.error();
        }
        // This table is created before the version query below, so that query also works on an
        // empty database.
        if (auto s = c.execScript("CREATE TABLE IF NOT EXISTS schema_migrations (version " +
                                  std::string(d == Dialect::Sqlite ? "INTEGER" : "bigint") +
                                  " PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
            !s)
            return s;
        for (const auto& t : registry.tables()) {
            auto existing = c.tableColumns(t.name);
            if (!existing) return existing.error();
            // A table that reports no columns is treated as absent and is created whole.
            if (existing->empty()) {
                if (auto s = c.execScript(createTableSql(d, t)); !s) return s;
            } else {
                // Columns are only ever added: existing columns are never dropped, retyped or
                // given new defaults here.
                for (const auto& col : t.columns) {
                    if (std::find(existing->begin(), existing->end(), col.name) != existing->end())
                        continue;
                    std::string sql = "ALTER TABLE \"" + t.name + "\" ADD COLUMN " +
                                      columnDefinition(d, col, true);
                    if (auto s = c.execScript(sql); !s) return s;
                }
            }
            // Indexes run for new and existing tables alike, so an index added to the registry
            // later is still created.
            for (const auto& sql : createIndexesSql(t))
                if (auto s = c.execScript(sql); !s) return s;
        }
        auto done = c.query("SELECT version FROM schema_migrations", {});
        if (!done) return done.error();
        std::vector<long long> applied;
        for (auto& row : done->rows)
            if (row[0]) applied.push_back(std::stoll(*row[0]));
        auto migrations = registry.migrations();
        // Sorts a local copy by ascending version, so migrations run in version order whatever
        // their registration order.
        std::sort(migrations.begin(), migrations.end(),
                  [](const Migration& a, const Migration& b) { return a.version < b.version; });
        for (const auto& m : migrations) {
            if (std::find(applied.begin(), applied.end(), m.version) != applied.end()) continue;
            // A migration with no SQL for this dialect still gets its version recorded, which
            // marks it as done without running anything.
            const std::string& sql = d == Dialect::Sqlite ? m.sqliteSql : m.postgresSql;
            if (!sql.empty())
                if (auto s = c.execScript(sql); !s) return s;
            // Postgres receives an explicit bigint cast for the version parameter, while SQLite
            // takes it as it is. The timestamp is recorded as ISO 8601 UTC text.
            auto r = c.query(d == Dialect::Sqlite
                                 ? "INSERT INTO schema_migrations (version, name, applied_at) "
                                   "VALUES ($1, $2, $3)"
                                 : "INSERT INTO schema_migrations (version, name, applied_at) "
                                   "VALUES ($1::bigint, $2, $3)",
                             {SqlValue::integer(m.version), SqlValue::text(m.name),
                              SqlValue::text(formatIso8601(nowUtc()))});
            if (!r) return r.error();
        }
        return {};
    });
}

}  // namespace corvanta::backend
