// /rest/v1/<table>: reads, inserts, upserts, updates and deletes under the table's row rule.
#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "corvanta/backend/json_input.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "row_rule.h"
#include "service_impl.h"
#include "sql.h"
#include "stamps.h"

namespace corvanta::backend {
namespace {

// Options gathered from every Prefer header; defaults hold when an item is absent, and a later
// item overrides an earlier one across all headers.
struct Prefer {
    std::string returning = "minimal";  // representation | minimal | headers-only
    bool count = false;
    std::string resolution;  // merge-duplicates | ignore-duplicates | ""
};

// Splits each Prefer value on commas, trims spaces and matches item prefixes; any count= value
// turns counting on, and unknown items are ignored. Example: "return=representation, count=exact"
// sets returning to representation and count to true.
Prefer parsePrefer(const http::Request& req) {
    Prefer p;
    for (const auto& [name, value] : req.headers.all()) {
        // Two case-insensitive less-than tests: the header is skipped unless neither orders before
        // the other, that is unless its name equals prefer ignoring case.
        if (http::CaseInsensitiveLess{}(name, "prefer") ||
            http::CaseInsensitiveLess{}("prefer", name))
            continue;
        size_t start = 0;
        // The <= bound lets an empty item after a trailing comma be read; the loop ends through
        // the npos break below.
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string item =
                value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // An all-space item is cleared whole here, since find_first_not_of gives npos; the
            // next erase then starts at npos + 1, which is zero, and removes nothing more.
            item.erase(0, item.find_first_not_of(' '));
            item.erase(item.find_last_not_of(' ') + 1);
            if (item.rfind("return=", 0) == 0)
                p.returning = item.substr(7);
            else if (item.rfind("count=", 0) == 0)
                p.count = true;
            else if (item.rfind("resolution=", 0) == 0)
                p.resolution = item.substr(11);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return p;
}

// True when Accept asks for a single object; it is a substring match, so that media type may be
// listed among others.
bool wantsObject(const http::Request& req) {
    auto accept = req.headers.get("Accept");
    return accept && accept->find("application/vnd.pgrst.object+json") != std::string::npos;
}

// The 406 error used wherever a single object was asked for but the row count n is not one.
Error notSingle(size_t n) {
    return Error{"PGRST116", "JSON object requested, multiple (or no) rows returned", 406,
                 "The result contains " + std::to_string(n) + " rows"};
}

// A write denial is worded as a row-level policy breach and a read denial as a table permission;
// anonymous callers get 401, others 403.
Error denied(const Table& t, const Caller& caller, bool write) {
    return Error{"42501",
                 write ? "new row violates row-level security policy for table \"" + t.name + "\""
                       : "permission denied for table " + t.name,
                 caller.anonymous ? 401 : 403};
}

Error badJson() {
    return Error{"PGRST102", "Empty or invalid json", 400};
}

// Output columns: the select list (validated) or every column.
Result<std::vector<std::pair<const Column*, std::string>>> outputColumns(const Table& t,
                                                                         const ParsedQuery& q) {
    std::vector<std::pair<const Column*, std::string>> out;
    // With selectAll the named select items are still appended after every column, so one column
    // may appear twice under different keys.
    if (q.selectAll)
        for (const auto& c : t.columns) out.emplace_back(&c, c.name);
    for (const auto& s : q.select) {
        const Column* c = t.column(s.column);
        // Fails on the first unknown column, before any SQL is built.
        if (!c) return unknownColumn(t, s.column);
        out.emplace_back(c, s.alias.empty() ? s.column : s.alias);
    }
    return out;
}

Json project(const Json& row, const std::vector<std::pair<const Column*, std::string>>& cols) {
    Json o = Json::object();
    // Each value is keyed by its alias, and a column missing from the row comes out as JSON null.
    for (const auto& [c, name] : cols) o[name] = row.value(c->name, Json());
    return o;
}

http::Response rowsResponse(int status, const http::Request& req, const Prefer& prefer, Json rows,
                            const std::vector<std::pair<const Column*, std::string>>& cols) {
    if (prefer.returning != "representation") {
        http::Response r;
        r.status = status == 201 ? 201 : 204;
        r.headers.set("Content-Range", "*/*");
        return r;
    }
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(project(row, cols));
    if (wantsObject(req)) {
        if (out.size() != 1) return errorResponse(notSingle(out.size()));
        return jsonResponse(status, out[0]);
    }
    return jsonResponse(status, out);
}

}  // namespace

// Serves one request on one table: it resolves and validates the query, then branches on method.
// Reads build one filtered SELECT; POST, PATCH and DELETE check the table's rule, run inside a
// transaction, and collect change events that are published only after that transaction succeeds.
http::Response Service::Impl::rest(const http::Request& req, const Caller& caller,
                                   const std::string& name) {
    const Table* tp = registry->find(name);
    // An unexposed table answers exactly as an absent one does.
    if (!tp || !tp->exposed)
        return errorResponse(Error{
            "PGRST205", "Could not find the table 'public." + name + "' in the schema cache", 404});
    const Table& t = *tp;
    auto parsed = parseQuery(req.queryParams());
    if (!parsed) return errorResponse(parsed.error());
    ParsedQuery& q = *parsed;
    Prefer prefer = parsePrefer(req);
    auto cols = outputColumns(t, q);
    if (!cols) return errorResponse(cols.error());
    // Order columns are checked up front, so a bad name gives unknownColumn instead of an engine
    // error.
    for (const auto& o : q.order)
        if (!t.hasColumn(o.column)) return errorResponse(unknownColumn(t, o.column));
    const Dialect dialect = db->dialect();
    // One timestamp string for the whole request, shared by defaults and stamps.
    const std::string now = formatIso8601(nowUtc());

    // ---- read ----
    if (req.method == "GET" || req.method == "HEAD") {
        SqlBuilder b(dialect);
        auto vis = visibilitySql(b, t, caller, t.rule.select, true);
        // No clause means the rule grants this caller nothing: an anonymous reader is refused,
        // while a signed-in reader gets the always-false 1=0 and so an empty result instead of an
        // error.
        if (!vis) {
            if (caller.anonymous) return errorResponse(denied(t, caller, false));
            vis = "1=0";
        }
        auto where = filterSql(b, t, q.where);
        if (!where) return errorResponse(where.error());
        // An empty visibility clause adds no condition.
        std::string whereSql = " WHERE " + *where + (vis->empty() ? "" : " AND " + *vis);
        // Range rows count from the query offset: offset=10 with Range 5-9 gives offset 15 and at
        // most 5 rows.
        long long offset = q.offset.value_or(0);
        std::optional<long long> limit = q.limit;
        if (auto header = req.headers.get("Range")) {
            auto range = parseRowRange(*header);
            if (!range) return errorResponse(range.error());
            // A start past the largest row number is refused, never wrapped around; a range
            // to the largest row number reads to the end.
            if (__builtin_add_overflow(offset, range->from, &offset))
                return errorResponse(unsatisfiableRange("The range is past the last row number"));
            if (range->to) {
                long long rows = 0;
                // When to minus from is already the largest long long, the +1 overflows and the
                // row count is clamped to that largest value.
                if (__builtin_add_overflow(*range->to - range->from, 1LL, &rows))
                    rows = std::numeric_limits<long long>::max();
                // The smaller of limit= and the range length wins.
                limit = limit ? std::min(*limit, rows) : rows;
            }
        }
        auto lease = db->acquire();
        if (!lease) return errorResponse(lease.error());
        Connection& c = lease->get();
        // A read with a count runs both statements on one snapshot.
        if (prefer.count)
            if (auto s = c.begin(false); !s) return errorResponse(s.error());
        std::optional<long long> total;
        if (prefer.count) {
            auto r = c.query("SELECT COUNT(*) FROM " + quoteIdent(t.name) + whereSql, b.params);
            if (!r) return errorResponse(r.error());
            // A count column with no value reads as zero.
            total = std::stoll(r->rows.at(0).at(0).value_or("0"));
        }
        std::string sql = "SELECT ";
        for (size_t i = 0; i < cols->size(); ++i)
            sql += (i ? ", " : "") + b.selectExpr(*(*cols)[i].first, (*cols)[i].second);
        sql += " FROM " + quoteIdent(t.name) + whereSql;
        std::vector<OrderTerm> order = q.order;
        // The primary key is the last sort key, so ties in the requested order still come back in
        // one stable order across pages.
        order.push_back({t.primaryKey, false, std::nullopt});
        sql += " ORDER BY " + orderSql(t, order);
        if (limit)
            sql += " LIMIT " + b.param(ColumnType::Integer, SqlValue::integer(*limit));
        else if (offset && dialect == Dialect::Sqlite)
            sql += " LIMIT -1";
        if (offset) sql += " OFFSET " + b.param(ColumnType::Integer, SqlValue::integer(offset));
        auto r = c.query(sql, b.params);
        // Rolled back whether or not the SELECT succeeded; the transaction only serves to read
        // both statements on one snapshot.
        if (prefer.count) c.rollback();
        if (!r) return errorResponse(r.error());
        size_t n = r->rows.size();
        std::string range =
            n == 0 ? "*" : std::to_string(offset) + "-" + std::to_string(offset + n - 1);
        range += "/" + (total ? std::to_string(*total) : std::string("*"));
        // Rows are written as JSON text straight from the engine's values.
        auto appendRow = [&](std::string& out, size_t i) {
            out += '{';
            // Result column k is output column k, because the SELECT list was built in the same
            // order.
            for (size_t k = 0; k < cols->size(); ++k) {
                if (k) out += ',';
                appendJsonString(out, (*cols)[k].second);
                out += ':';
                appendJsonValue(out, *(*cols)[k].first, r->rows[i][k]);
            }
            out += '}';
        };
        http::Response resp;
        if (wantsObject(req)) {
            if (n != 1) return errorResponse(notSingle(n));
            std::string body;
            appendRow(body, 0);
            resp = http::Response::json(200, std::move(body));
            resp.headers.set("Content-Type", "application/vnd.pgrst.object+json; charset=utf-8");
        } else {
            int status = 200;
            // 206 marks a partial page: a count is known, some rows came back, and rows exist
            // before or after them. Offset 0 with 10 of 42 rows gives 206; 42 of 42 gives 200.
            if (total && n > 0 && (offset > 0 || offset + static_cast<long long>(n) < *total))
                status = 206;
            // An empty page starting past the end of a non-empty table is refused; offset 0 on an
            // empty table, or a read without a count, still returns [].
            if (total && n == 0 && offset > 0 && offset >= *total && *total > 0)
                return errorResponse(unsatisfiableRange("An offset of " + std::to_string(offset) +
                                                        " was requested, but there are only " +
                                                        std::to_string(*total) + " rows."));
            std::string body = "[";
            body.reserve(n * 256);
            for (size_t i = 0; i < n; ++i) {
                if (i) body += ',';
                appendRow(body, i);
            }
            body += ']';
            resp = http::Response::json(status, std::move(body));
        }
        resp.headers.set("Content-Range", range);
        // HEAD keeps the status and headers, Content-Range included, and drops only the body.
        if (req.method == "HEAD") resp.body.clear();
        return resp;
    }

    // ---- writes share body checks ----
    if (req.method != "POST" && req.method != "PATCH" && req.method != "DELETE")
        return errorResponse(Error{"PGRST117", "Unsupported HTTP method: " + req.method, 405});
    Json body;
    // DELETE takes no body; the other writes need JSON that parses and is not null.
    if (req.method != "DELETE") {
        auto parsed = parseJsonBody(req, options.maxJsonBodyBytes);
        if (!parsed) return errorResponse(parsed.error());
        if (parsed->is_null()) return errorResponse(badJson());
        body = std::move(*parsed);
    }
    std::vector<ChangeEvent> events;
    Json written = Json::array();
    // Stays 200 for PATCH and DELETE; POST sets 201 below.
    int status = 200;

    auto lease = db->acquire();
    if (!lease) return errorResponse(lease.error());
    Connection& c = lease->get();

    if (req.method == "POST") {
        status = 201;
        std::vector<Json> rows;
        // A lone object is one row, and an array must hold only objects; anything else is refused.
        if (body.is_object())
            rows.push_back(body);
        else if (body.is_array()) {
            for (auto& r : body) {
                if (!r.is_object()) return errorResponse(badJson());
                rows.push_back(r);
            }
        } else {
            return errorResponse(badJson());
        }
        // An empty array writes nothing and reaches neither the rules nor the database.
        if (rows.empty()) return rowsResponse(201, req, prefer, Json::array(), *cols);
        // The columns named by the payload (or by columns=).
        std::vector<std::string> payloadKeys;
        // payloadKeys is the union of keys across all rows in first-seen order, and each key must
        // be a column.
        for (const auto& r : rows)
            for (auto it = r.begin(); it != r.end(); ++it) {
                if (!t.hasColumn(it.key())) return errorResponse(unknownWriteColumn(t, it.key()));
                if (std::find(payloadKeys.begin(), payloadKeys.end(), it.key()) ==
                    payloadKeys.end())
                    payloadKeys.push_back(it.key());
            }
        // columns= replaces that union: row keys outside it are ignored, and listed columns
        // missing from a row fall back to defaults.
        if (!q.columns.empty()) {
            for (const auto& k : q.columns)
                if (!t.hasColumn(k)) return errorResponse(unknownWriteColumn(t, k));
            payloadKeys = q.columns;
        }
        // Any resolution turns the insert into an upsert, but only merge-duplicates and
        // ignore-duplicates are accepted.
        bool upsert = !prefer.resolution.empty();
        bool merge = prefer.resolution == "merge-duplicates";
        if (upsert && prefer.resolution != "ignore-duplicates" && !merge)
            return errorResponse(Error{"PGRST100", "unknown resolution " + prefer.resolution, 400});
        // Without on_conflict= the primary key is the conflict target; an upsert target must match
        // a key known to keyNameFor.
        std::vector<std::string> conflict =
            q.onConflict.empty() ? std::vector<std::string>{t.primaryKey} : q.onConflict;
        // A merge updates rows without the before-read that the PATCH branch does for checkChange,
        // so tables with that check refuse merges.
        if (upsert && merge && t.rule.checkChange)
            return errorResponse(Error{
                "42501",
                "merging upserts are not accepted for " + t.name + "; change its rows with updates",
                403});
        if (upsert && !t.keyNameFor(conflict))
            return errorResponse(Error{"42P10",
                                       "there is no unique or exclusion constraint matching the "
                                       "ON CONFLICT columns",
                                       400});
        // Who may insert where.
        if (t.rule.insert == Who::Nobody ||
            (caller.anonymous && !caller.satisfiesWithoutTenant(t.rule.insert)))
            return errorResponse(denied(t, caller, true));
        // Full rows with server defaults and stamps.
        std::vector<std::vector<SqlValue>> values;
        std::vector<Json> fullRows;
        Stamps stamps(t, caller, c, dialect, now);
        for (const auto& r : rows) {
            std::vector<SqlValue> v;
            Json input = Json::object();
            // Every row gets every column: the payload value if the key is in payloadKeys and
            // present in that row, else the column's default, else JSON null.
            for (const auto& col : t.columns) {
                bool given = std::find(payloadKeys.begin(), payloadKeys.end(), col.name) !=
                                 payloadKeys.end() &&
                             r.contains(col.name);
                Json value;
                if (given) {
                    value = r[col.name];
                } else if (col.defaultKind == DefaultKind::NewUuid) {
                    value = newUuid();
                } else if (col.defaultKind == DefaultKind::Now) {
                    value = now;
                } else if (col.defaultKind == DefaultKind::Value) {
                    value = Json::parse(col.defaultJson);
                }
                input[col.name] = std::move(value);
            }
            // applyToInsert sees the row with defaults filled in, and a failure there fails the
            // whole request before anything is written.
            if (auto s = stamps.applyToInsert(input); !s) return errorResponse(s.error());
            Json full = Json::object();
            for (const auto& col : t.columns) {
                // Each value is converted to its SQL form, and full records it as stored, so the
                // tenant check and rule.check judge normalized values, not the raw payload.
                auto sv = jsonToSql(t, col, input[col.name]);
                if (!sv) return errorResponse(sv.error());
                if (sv->kind != SqlValue::Kind::Null)
                    full[col.name] = sqlToJson(col, sv->asText());
                else
                    full[col.name] = nullptr;
                v.push_back(std::move(*sv));
            }
            // Unless the insert rule holds without a tenant, the stored tenant must be a string
            // the caller holds for that rule.
            if (!t.tenantColumn.empty() && !caller.satisfiesWithoutTenant(t.rule.insert)) {
                auto tenant = full[t.tenantColumn];
                if (!tenant.is_string() ||
                    !caller.hasTenant(t.rule.insert, tenant.get<std::string>()))
                    return errorResponse(denied(t, caller, true));
            }
            if (t.rule.check)
                if (auto s = t.rule.check(caller, WriteKind::Insert, full); !s)
                    return errorResponse(s.error());
            values.push_back(std::move(v));
            fullRows.push_back(std::move(full));
        }
        auto result = inTransaction(c, true, [&]() -> Status {
            // Rows are split into statements of 30000 divided by the column count, at least one
            // row each: 12 columns gives 2500 rows per INSERT.
            size_t perStatement = std::max<size_t>(1, 30000 / t.columns.size());
            for (size_t start = 0; start < values.size(); start += perStatement) {
                size_t end = std::min(values.size(), start + perStatement);
                SqlBuilder b(dialect);
                std::string sql = "INSERT INTO " + quoteIdent(t.name) + " (";
                for (size_t i = 0; i < t.columns.size(); ++i)
                    sql += (i ? ", " : "") + quoteIdent(t.columns[i].name);
                sql += ") VALUES ";
                for (size_t r = start; r < end; ++r) {
                    sql += r == start ? "(" : ", (";
                    for (size_t i = 0; i < t.columns.size(); ++i)
                        sql += (i ? ", " : "") + b.param(t.columns[i].type, values[r][i]);
                    sql += ")";
                }
                // ignore-duplicates becomes DO NOTHING; merge-duplicates sets every stamped column
                // plus payload columns that are client-updatable and not in the conflict target.
                if (upsert) {
                    sql += " ON CONFLICT (";
                    for (size_t i = 0; i < conflict.size(); ++i)
                        sql += (i ? ", " : "") + quoteIdent(conflict[i]);
                    sql += ")";
                    if (!merge) {
                        sql += " DO NOTHING";
                    } else {
                        auto vis = visibilitySql(b, t, caller, t.rule.update, false);
                        // Merges are governed by the update rule; no clause means this caller may
                        // not update at all.
                        if (!vis) return denied(t, caller, true);
                        std::string set;
                        for (const auto& col : t.columns) {
                            bool inPayload = std::find(payloadKeys.begin(), payloadKeys.end(),
                                                       col.name) != payloadKeys.end();
                            bool isConflict = std::find(conflict.begin(), conflict.end(),
                                                        col.name) != conflict.end();
                            if (col.stampedOnWrite()) {
                                auto v = stamps.updateSql(b, col, b.columnRef(t, col));
                                if (!v) return v.error();
                                set += (set.empty() ? "" : ", ") + quoteIdent(col.name) + " = " +
                                       *v;
                            } else if (inPayload && !isConflict && col.clientUpdatable()) {
                                set += (set.empty() ? "" : ", ") + quoteIdent(col.name) +
                                       " = excluded." + quoteIdent(col.name);
                            }
                        }
                        // A merge with nothing to set still needs a SET clause, so the first
                        // conflict column is assigned its own incoming value, which leaves it
                        // unchanged.
                        if (set.empty())
                            set =
                                quoteIdent(conflict[0]) + " = excluded." + quoteIdent(conflict[0]);
                        sql += " DO UPDATE SET " + set + (vis->empty() ? "" : " WHERE " + *vis);
                    }
                }
                sql += " RETURNING " + allColumnsSelect(b, t);
                auto r = c.query(sql, b.params);
                if (!r)
                    return r.error().code == "23505" ? describeUniqueViolation(t, r.error())
                                                     : r.error();
                // With a merge, every input row must come back; a row missing from RETURNING was
                // filtered by the update clause, and the whole batch fails as denied.
                if (merge && r->rows.size() != end - start) return denied(t, caller, true);
                for (size_t i = 0; i < r->rows.size(); ++i) {
                    Json row = rowToJson(t, *r, i);
                    if (t.changeFeed)
                        events.push_back({t.name, upsert && merge ? "UPDATE" : "INSERT", row});
                    written.push_back(std::move(row));
                }
            }
            if (t.changeFeed && upsert && merge) {
                // A merged upsert may have inserted: subscribers of inserts hear of it too.
                for (auto& e : events) e.type = "INSERT";
            }
            // The guard gets, for each written row, only the payload keys as stored plus the full
            // row, and runs inside the same transaction as the insert.
            if (t.rule.guard) {
                Json changes = Json::array(), rows = Json::array();
                for (const auto& row : written) {
                    Json given = Json::object();
                    for (const auto& k : payloadKeys)
                        if (row.contains(k)) given[k] = row[k];
                    changes.push_back(std::move(given));
                    rows.push_back(row);
                }
                if (auto s = t.rule.guard(t, c, WriteKind::Insert, changes, rows); !s) return s;
            }
            return notifyInTransaction(c, events);
        });
        if (!result) return errorResponse(result.error());
    } else if (req.method == "PATCH") {
        // PATCH takes a single object, applied to every row that the filters and the update rule
        // let through.
        if (!body.is_object()) return errorResponse(badJson());
        if (t.rule.update == Who::Nobody ||
            (caller.anonymous && !caller.satisfiesWithoutTenant(t.rule.update)))
            return errorResponse(denied(t, caller, true));
        SqlBuilder b(dialect);
        std::string set;
        // The changes as they will be stored (ids in lower case, times in one form): the
        // rules below judge those, as they judge the full row of an insert.
        Json patch = Json::object();
        for (auto it = body.begin(); it != body.end(); ++it) {
            const Column* col = t.column(it.key());
            if (!col) return errorResponse(unknownWriteColumn(t, it.key()));
            if (!col->clientUpdatable()) continue;  // stamped, or fixed once made
            auto v = jsonToSql(t, *col, it.value());
            if (!v) return errorResponse(v.error());
            // patch keeps the converted value, so the tenant check, rule.check and the claim test
            // below all see stored forms.
            patch[it.key()] =
                v->kind == SqlValue::Kind::Null ? Json(nullptr) : sqlToJson(*col, v->asText());
            const Json& stored = patch[it.key()];
            // Setting the tenant column needs the new tenant to be one the caller holds for
            // updates, unless the rule holds without a tenant.
            if (col->name == t.tenantColumn && !caller.satisfiesWithoutTenant(t.rule.update) &&
                (!stored.is_string() ||
                 !caller.hasTenant(t.rule.update, stored.get<std::string>())))
                return errorResponse(denied(t, caller, true));
            set += (set.empty() ? "" : ", ") + quoteIdent(col->name) + " = " +
                   b.param(col->type, std::move(*v));
        }
        // From here body holds only the client-updatable keys in stored form; the guard later gets
        // it as each row's changes.
        body = std::move(patch);
        Stamps stamps(t, caller, c, dialect, now);
        // Stamped columns are set on every update, even when the client sent none of them.
        for (const auto& col : t.columns) {
            if (!col.stampedOnWrite()) continue;
            auto v = stamps.updateSql(b, col, b.columnRef(t, col));
            if (!v) return errorResponse(v.error());
            set += (set.empty() ? "" : ", ") + quoteIdent(col.name) + " = " + *v;
        }
        if (t.rule.check)
            if (auto s = t.rule.check(caller, WriteKind::Update, body); !s)
                return errorResponse(s.error());
        auto vis = visibilitySql(b, t, caller, t.rule.update, false);
        // A claim: the caller writes its own account id onto an unclaimed row with its e-mail.
        bool claim = !t.rule.claimColumn.empty() && !caller.anonymous && !caller.email.empty() &&
                     body.size() == 1 && body.contains(t.rule.claimColumn) &&
                     body[t.rule.claimColumn].is_string() &&
                     body[t.rule.claimColumn].get<std::string>() == caller.userId;
        // Writing the claim column any other way needs ordinary update rights.
        if (!claim && !t.rule.claimColumn.empty() && body.contains(t.rule.claimColumn) && !vis)
            return errorResponse(denied(t, caller, true));
        if (claim) {
            std::string email = caller.email;
            for (auto& ch : email)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string own =
                "(lower(" + quoteIdent(t.name) + "." + quoteIdent(t.rule.emailColumn) +
                ") = " + b.param(ColumnType::Text, SqlValue::text(email)) + " AND " +
                quoteIdent(t.name) + "." + quoteIdent(t.rule.claimColumn) + " IS NULL)";
            // A claim widens visibility: with no grant it becomes just the own-row clause, a
            // restricted grant becomes grant OR own-row, and an unrestricted grant stays
            // unrestricted.
            vis = vis ? (vis->empty() ? std::string() : "(" + *vis + " OR " + own + ")") : own;
        }
        if (!vis) return errorResponse(denied(t, caller, true));
        auto where = filterSql(b, t, q.where);
        if (!where) return errorResponse(where.error());
        // Nothing left to set, with every key skipped and no stamped column, answers with an empty
        // result and runs no SQL.
        if (set.empty()) return rowsResponse(200, req, prefer, Json::array(), *cols);
        std::string sql = "UPDATE " + quoteIdent(t.name) + " SET " + set + " WHERE " + *where +
                          (vis->empty() ? "" : " AND " + *vis) + " RETURNING " +
                          allColumnsSelect(b, t);
        // The rows as they were, for the table's change check: read in the same transaction,
        // locked on PostgreSQL so that a concurrent change waits and is then judged against
        // the row this one wrote.
        std::string beforeSql;
        // The before-read keeps its own builder, so its parameters stay apart from those of the
        // UPDATE.
        SqlBuilder beforeParams(dialect);
        if (t.rule.checkChange) {
            auto beforeVis = visibilitySql(beforeParams, t, caller, t.rule.update, false);
            auto beforeWhere = filterSql(beforeParams, t, q.where);
            if (!beforeVis || !beforeWhere) return errorResponse(denied(t, caller, true));
            beforeSql = "SELECT " + allColumnsSelect(beforeParams, t) + " FROM " +
                        quoteIdent(t.name) + " WHERE " + *beforeWhere +
                        (beforeVis->empty() ? "" : " AND " + *beforeVis) +
                        (dialect == Dialect::Postgres ? " FOR UPDATE" : "");
        }
        auto result = inTransaction(c, true, [&]() -> Status {
            std::map<std::string, Json> before;
            if (!beforeSql.empty()) {
                auto old = c.query(beforeSql, beforeParams.params);
                if (!old) return old.error();
                for (size_t i = 0; i < old->rows.size(); ++i) {
                    Json row = rowToJson(t, *old, i);
                    std::string key = row.value(t.primaryKey, std::string());
                    before[key] = std::move(row);
                }
            }
            auto r = c.query(sql, b.params);
            if (!r)
                return r.error().code == "23505" ? describeUniqueViolation(t, r.error())
                                                 : r.error();
            // The single-object test runs inside the transaction, so a wrong row count fails it
            // before any events are recorded.
            if (wantsObject(req) && prefer.returning == "representation" && r->rows.size() != 1)
                return notSingle(r->rows.size());
            if (t.rule.checkChange) {
                for (size_t i = 0; i < r->rows.size(); ++i) {
                    Json after = rowToJson(t, *r, i);
                    // Each updated row is judged against the before-row with the same primary key.
                    auto was = before.find(after.value(t.primaryKey, std::string()));
                    if (was == before.end()) continue;
                    if (auto s = t.rule.checkChange(caller, was->second, after); !s)
                        return s.error();
                }
            }
            // A claim that matched no row is an error, not an empty success.
            if (claim && r->rows.empty())
                return Error{"42501",
                             "self-link refused: the row is not unclaimed or its e-mail differs",
                             403};
            for (size_t i = 0; i < r->rows.size(); ++i) {
                Json row = rowToJson(t, *r, i);
                if (t.changeFeed) events.push_back({t.name, "UPDATE", row});
                written.push_back(std::move(row));
            }
            if (t.rule.guard && !written.empty()) {
                Json changes = Json::array(), rows = Json::array();
                // Every updated row is paired with the same patch as its changes.
                for (const auto& row : written) changes.push_back(body), rows.push_back(row);
                if (auto s = t.rule.guard(t, c, WriteKind::Update, changes, rows); !s) return s;
            }
            return notifyInTransaction(c, events);
        });
        if (!result) return errorResponse(result.error());
    } else {  // DELETE
        if (t.rule.remove == Who::Nobody ||
            (caller.anonymous && !caller.satisfiesWithoutTenant(t.rule.remove)))
            return errorResponse(denied(t, caller, true));
        // rule.check sees an empty object for deletes, since there is no payload.
        if (t.rule.check)
            if (auto s = t.rule.check(caller, WriteKind::Delete, Json::object()); !s)
                return errorResponse(s.error());
        SqlBuilder b(dialect);
        auto vis = visibilitySql(b, t, caller, t.rule.remove, false);
        if (!vis) return errorResponse(denied(t, caller, true));
        auto where = filterSql(b, t, q.where);
        if (!where) return errorResponse(where.error());
        std::string sql = "DELETE FROM " + quoteIdent(t.name) + " WHERE " + *where +
                          (vis->empty() ? "" : " AND " + *vis) + " RETURNING " +
                          allColumnsSelect(b, t);
        auto result = inTransaction(c, true, [&]() -> Status {
            auto r = c.query(sql, b.params);
            if (!r) return r.error();
            if (wantsObject(req) && prefer.returning == "representation" && r->rows.size() != 1)
                return notSingle(r->rows.size());
            // This branch records no change events, so publishAfterCommit receives none for a
            // delete.
            written = rowsToJson(t, *r);
            if (t.rule.guard && !written.empty()) {
                Json changes = Json::array(), rows = Json::array();
                for (const auto& row : written)
                    changes.push_back(Json::object()), rows.push_back(row);
                if (auto s = t.rule.guard(t, c, WriteKind::Delete, changes, rows); !s) return s;
            }
            return {};
        });
        if (!result) return errorResponse(result.error());
    }
    // Reached only after the chosen write's transaction succeeded; each failure above has already
    // returned.
    publishAfterCommit(events);
    // Members changed: sessions may have ended (see session_gate.h) and memberships moved.
    if (t.name == "zelto_users") sessions->forget("");
    // POST answers 201 with or without a body; PATCH and DELETE answer 200 with a representation,
    // else 204.
    auto resp = rowsResponse(status, req, prefer, std::move(written), *cols);
    return resp;
}

}  // namespace corvanta::backend
