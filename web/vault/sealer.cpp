/*
 * Seals and opens the configured columns of a backend row through the key ring. Both public calls
 * go through eachColumn, which builds the context (tenant, table, row id, column) from the row and
 * applies one per-column change, so a value only opens under the same tenant, table, id and column
 * it was sealed with.
 */
#include "vault/sealer.h"

#include <nlohmann/json.hpp>

namespace corvanta::web::vault {

bool VaultSealer::wraps(const data::EntityInfo& entity) const {
    return entity.sealedForVault && columns_.contains(entity.table);
}

template <class F>
Result<Json> VaultSealer::eachColumn(const data::EntityInfo& entity, const Json& row, F&& change) {
    auto columns = columns_.find(entity.table);
    // A table without named columns, or a row that is not an object, comes back unchanged.
    if (columns == columns_.end() || !row.is_object()) return row;
    auto text = [&](const char* name) {
        return row.contains(name) && row[name].is_string() ? row[name].get<std::string>()
                                                           : std::string();
    };
    Context where{text("tenant_id"), std::string(entity.table), text("id"), ""};
    // A row without tenant_id falls back to the current key's tenant. A row without a string id
    // leaves rowId empty, which the vault's context check refuses for any non-null value.
    if (where.tenantId.empty()) where.tenantId = ring_->current().tenantId();
    Json out = row;
    for (const std::string& column : columns->second) {
        if (!out.contains(column)) continue;
        where.column = column;
        auto changed = change(where, out[column]);
        // The first failing column aborts the whole row, so a partly sealed row is never returned.
        if (!changed) return changed.error();
        out[column] = std::move(*changed);
    }
    return out;
}

Result<Json> VaultSealer::seal(const data::EntityInfo& entity, const Json& row) {
    return eachColumn(entity, row, [&](const Context& where, const Json& value) -> Result<Json> {
        // Skipping prefixed values keeps sealing idempotent: a row sealed twice is not encrypted
        // twice.
        if (hasPrefixedValue(value, kFieldPrefix)) return value;  // already sealed
        return ring_->encryptField(where, value);
    });
}

Result<Json> VaultSealer::open(const data::EntityInfo& entity, const Json& row) {
    return eachColumn(entity, row, [&](const Context& where, const Json& value) -> Result<Json> {
        if (!hasPrefixedValue(value, kFieldPrefix)) return value;  // written before the vault
        return ring_->decryptField(where, value);
    });
}

}  // namespace corvanta::web::vault
