/*
 * Reads and writes a workspace's contract texts and defaults. The reads go through the tenants
 * table row picked by the page's entity scope; the writes go through the sign-in provider's
 * tenant-record update.
 */
#include "documents/contract_settings.h"

#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/pages.h"

namespace corvanta::web::documents {

// Selects only the given columns of the scoped tenant. A failed scope or query is passed on, and a
// missing row becomes a 404 "tenant-not-found".
Result<Json> readTenantColumns(PageContext& c, const std::string& columns) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    data::TableQuery q{.table = "tenants", .select = columns};
    q.filters = {{"id", "eq." + scope->tenantId}};
    auto row = backendClient(c)->selectOne(q);
    if (!row) return row.error();
    if (!*row) return Error{"tenant-not-found", "no workspace row", 404};
    return std::move(**row);
}

Result<ContractSettings> readContractSettings(PageContext& c) {
    auto row = readTenantColumns(c, "contract_texts,contract_defaults");
    if (!row) return row.error();
    // Each column is handed to its reader as found in the row.
    return ContractSettings{readContractTexts((*row)["contract_texts"]),
                            readContractDefaults((*row)["contract_defaults"])};
}

Result<Json> saveContractSettings(PageContext& c, const ContractTexts& store,
                                  const ContractDefaults& defaults) {
    // Both columns are written in one update, each in the form its writer produces.
    return c.signInProvider.updateTenantRecord(
        c.session, Json{{"contract_texts", writeContractTexts(store)},
                        {"contract_defaults", writeContractDefaults(defaults)}});
}

}  // namespace corvanta::web::documents
