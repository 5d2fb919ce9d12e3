/*
 * Computes the values that server-stamped columns receive. Every write gets the request time and
 * the caller's id. Inserts also get the caller's member name in the row's workspace, read from
 * zelto_users and cached per tenant for the life of the object. For Now-stamped timestamps in an
 * update, updateSql produces a SQL expression that compares against the stored value inside the
 * statement, so the row's current value decides the result.
 */
#include "stamps.h"

#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "corvanta/uuid.h"
#include "sql.h"

namespace corvanta::backend {

Stamps::Stamps(const Table& table, const Caller& caller, Connection& connection, Dialect dialect,
               std::string now)
    : table_(table),
      caller_(caller),
      connection_(connection),
      dialect_(dialect),
      now_(std::move(now)) {}

Json Stamps::valueForUpdate(const Column& column) const {
    // A column with no stamp counts as Now. CallerName, and CallerId for an anonymous caller, give
    // null here.
    switch (column.stamp.value_or(Stamp::Now)) {
        case Stamp::Now:
            return now_;
        case Stamp::CallerId:
            return caller_.anonymous ? Json(nullptr) : Json(caller_.userId);
        case Stamp::CallerName:
            break;  // insert only (TableBuilder::build)
    }
    return nullptr;
}

Result<std::string> Stamps::updateSql(SqlBuilder& b, const Column& column,
                                      const std::string& stored) const {
    auto value = [&]() -> Result<std::string> {
        auto v = jsonToSql(table_, column, valueForUpdate(column));
        if (!v) return v.error();
        return b.param(column.type, std::move(*v));
    };
    auto now = value();
    if (!now) return now.error();
    // Only Now-stamped timestamp columns get the increasing form; every other stamp is just its
    // bound value.
    if (column.type != ColumnType::Timestamp || column.stamp.value_or(Stamp::Now) != Stamp::Now)
        return *now;
    // GREATEST picks the request time unless the stored time, truncated to milliseconds, plus one
    // millisecond is later. So a stored 12:00:00.500 with a request time of 12:00:00.500 gives
    // 12:00:00.501.
    if (dialect_ == Dialect::Postgres)
        return "GREATEST(" + *now + ", date_trunc('milliseconds', " + stored +
               ") + interval '1 millisecond')";
    // SQLite keeps times as ISO-8601 text of one width, so text order is time order.
    auto again = value();
    if (!again) return again.error();
    // The CASE writes the second bound copy of the request time when nothing is stored or the new
    // time is later. Otherwise it writes the stored time plus one millisecond, in the same text
    // format.
    return "CASE WHEN " + stored + " IS NULL OR " + *now + " > " + stored + " THEN " + *again +
           " ELSE strftime('%Y-%m-%dT%H:%M:%fZ', " + stored + ", '+0.001 seconds') END";
}

// Anonymous callers and tenant values that are not ids get an empty name without a query.
// Otherwise only an active member row of the caller in that tenant counts. A missing row caches
// the empty name too, so each tenant is queried at most once per object.
Result<std::string> Stamps::memberName(const std::string& tenantId) {
    if (caller_.anonymous || !isUuid(tenantId)) return std::string();
    std::string tenant = lowerText(tenantId);
    if (auto it = names_.find(tenant); it != names_.end()) return it->second;
    SqlBuilder b(dialect_);
    std::string sql = "SELECT full_name FROM zelto_users WHERE tenant_id = " +
                      b.param(ColumnType::Uuid, SqlValue::text(tenant)) + " AND auth_user_id = " +
                      b.param(ColumnType::Uuid, SqlValue::text(caller_.userId)) +
                      " AND active IS TRUE";
    auto r = connection_.query(sql, b.params);
    if (!r) return r.error();
    std::string name = r->rows.empty() ? std::string() : r->rows[0][0].value_or("");
    names_[tenant] = name;
    return name;
}

// Every stamp overwrites whatever the client sent for that column. CallerName reads the tenant
// from the row itself, so it needs the tenant column set in the row as a string.
Status Stamps::applyToInsert(Json& row) {
    for (const auto& c : table_.columns) {
        if (!c.stamp) continue;
        if (*c.stamp != Stamp::CallerName) {
            row[c.name] = valueForUpdate(c);
            continue;
        }
        auto tenant = row.find(table_.tenantColumn);
        auto name =
            memberName(tenant != row.end() && tenant->is_string() ? tenant->get<std::string>()
                                                                  : std::string());
        if (!name) return name.error();
        row[c.name] = *name;
    }
    return {};
}

}  // namespace corvanta::backend
