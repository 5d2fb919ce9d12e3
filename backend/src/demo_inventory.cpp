/*
 * Seeds one tenant's instruments from the packed demo bundle. A count query first turns the call
 * into a no-op for a tenant that already has instruments. Otherwise instruments.json is parsed and
 * each object becomes one parameterized INSERT, with id, tenant and timestamps set here. The
 * result is the number of rows written.
 */
#include "demo_inventory.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "corvanta/embedded.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "sql.h"

// Declared here rather than through a header; the store below reads instruments.json from the
// bundle it returns.
const corvanta::embedded::Bundle& corvantaBackendDemo();

namespace corvanta::backend {

Result<int> seedDemoInstruments(Connection& c, Dialect d, const std::string& tenantId) {
    const Table* table = Registry::standard().find("instruments");
    if (!table) return Error{"42P01", "no table instruments", 500};
    {
        SqlBuilder b(d);
        std::string sql = "SELECT count(*) FROM instruments WHERE tenant_id = " +
                          b.param(ColumnType::Uuid, SqlValue::text(tenantId));
        auto r = c.query(sql, b.params);
        if (!r) return r.error();
        // Any count other than "0" means the tenant is already stocked and nothing is written. No
        // row or a null count falls through to seeding.
        if (!r->rows.empty() && r->rows[0][0] && *r->rows[0][0] != "0") return 0;
    }
    embedded::Store store(corvantaBackendDemo());
    auto text = store.read("instruments.json");
    if (!text) return Error{"not_found", "demo data instruments.json is not packed", 500};
    Json data;
    try {
        data = Json::parse(*text);
    } catch (const std::exception& e) {
        return Error{"bad-data", std::string("demo data: ") + e.what(), 500};
    }
    auto now = nowUtc();
    int written = 0;
    // A missing "instruments" key gives an empty list and 0 rows written; entries that are not
    // objects are skipped.
    for (const auto& item : data.value("instruments", Json::array())) {
        if (!item.is_object()) continue;
        Json row = item;
        // Reads the day offset and erases the key, so the column check below never sees it. Rows
        // are staggered 17 minutes apart: the third row (written 2) with 5 days lands 5 days and
        // 34 minutes before now.
        auto daysAgo = [&](const char* key, long long fallback) {
            long long days = row.value(key, fallback);
            row.erase(key);
            return formatIso8601(now - std::chrono::hours(24 * days) -
                                 std::chrono::minutes(17 * written));
        };
        std::string created = daysAgo("created_days_ago", 30);
        std::string updated = daysAgo("updated_days_ago", 0);
        row["id"] = newUuid();
        row["tenant_id"] = tenantId;
        row["created_at"] = created;
        // Both strings come from formatIso8601, so text order matches time order. An update older
        // than the creation is raised to it.
        row["updated_at"] = updated < created ? created : updated;

        SqlBuilder b(d);
        std::string cols, vals;
        for (const auto& [key, value] : row.items()) {
            const Column* col = table->column(key);
            // One key that is not a column of instruments aborts the whole seeding with an error.
            if (!col) return Error{"PGRST204", "demo data: no column " + key, 500};
            auto v = jsonToSql(*table, *col, value);
            if (!v) return v.error();
            if (!cols.empty()) cols += ", ", vals += ", ";
            cols += quoteIdent(key);
            vals += b.param(col->type, std::move(*v));
        }
        auto r = c.query("INSERT INTO instruments (" + cols + ") VALUES (" + vals + ")", b.params);
        if (!r) return r.error();
        ++written;
    }
    return written;
}

}  // namespace corvanta::backend
