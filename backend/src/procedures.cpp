/*
 * Holds two lookup tables, one of named procedures and one of server functions, each built once on
 * first use by a fixed series of register calls. Registration rejects a duplicate name, and lookup
 * scans by name. ProcedureContext::rows runs a query and shapes the result as JSON by a registry
 * table description. callerTenant decides which workspace a call acts for. The core procedure that
 * resolves a workspace from its slug is registered here too.
 */
#include "corvanta/backend/procedures.h"

#include "corvanta/backend/accounts.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sql.h"

namespace corvanta::backend {

void registerAssistFunctions(FunctionRegistry& registry);  // functions_assist.cpp
void registerProvenanceFunctions(FunctionRegistry& registry);  // functions_provenance.cpp
void registerFxFunctions(FunctionRegistry& registry);          // functions_fx.cpp

// Looks the table up before querying, so an unknown table fails with 500 and no query is run. The
// table description then tells rowsToJson how to shape each row.
Result<Json> ProcedureContext::rows(const std::string& table, const std::string& sql,
                                    const std::vector<SqlValue>& params) {
    const Table* t = registry.find(table);
    if (!t) return Error{"XX000", "no table " + table, 500};
    auto r = db.query(sql, params);
    if (!r) return r.error();
    return rowsToJson(*t, *r);
}

// An explicit p_tenant_id must be one of the caller's tenants for this Who, or the call fails with
// 403. Without one, a single tenant is chosen, no tenants gives 403, and several tenants give 400.
// A non-string or empty p_tenant_id counts as absent.
Result<std::string> callerTenant(const Caller& caller, const Json& args, Who who,
                                 const std::string& what) {
    auto tenants = caller.tenantsFor(who);
    const Json& given =
        args.is_object() && args.contains("p_tenant_id") ? args["p_tenant_id"] : Json();
    if (given.is_string() && !given.get<std::string>().empty()) {
        std::string id = given.get<std::string>();
        // ASCII letters are lowercased before the comparison, so an upper-case id matches. The ids
        // from tenantsFor are compared as they are.
        for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& t : tenants)
            if (t == id) return id;
        return Error{"42501", "p_tenant_id: not a workspace of the caller", 403};
    }
    if (tenants.size() == 1) return tenants.front();
    if (tenants.empty()) return Error{"42501", what + ": not a member of a workspace", 403};
    return Error{"22023", "p_tenant_id: the caller belongs to several workspaces; name one", 400};
}

void ProcedureRegistry::add(Procedure p) {
    // A duplicate name throws, so a clash shows up as an exception the first time standard()
    // builds the registry.
    if (find(p.name)) throw std::logic_error("procedure declared twice: " + p.name);
    procedures_.push_back(std::move(p));
}
// Returns a pointer into the vector. It stays valid only while nothing more is added, which holds
// for the const registries built by standard().
const Procedure* ProcedureRegistry::find(const std::string& name) const {
    for (const auto& p : procedures_)
        if (p.name == name) return &p;
    return nullptr;
}
const ProcedureRegistry& ProcedureRegistry::standard() {
    // A function-local static, initialised once, with C++ thread-safe initialisation. Registration
    // order sets the order that find() scans.
    static const ProcedureRegistry registry = [] {
        ProcedureRegistry r;
        registerCoreProcedures(r);
        registerAccountProcedures(r);
        registerDocumentProcedures(r);
        registerConsignmentProcedures(r);
        registerVaultProcedures(r);
        registerSigningProcedures(r);
        return r;
    }();
    return registry;
}

void FunctionRegistry::add(ServerFunction f) {
    if (find(f.name)) throw std::logic_error("function declared twice: " + f.name);
    functions_.push_back(std::move(f));
}
const ServerFunction* FunctionRegistry::find(const std::string& name) const {
    for (const auto& f : functions_)
        if (f.name == name) return &f;
    return nullptr;
}
const FunctionRegistry& FunctionRegistry::standard() {
    static const FunctionRegistry registry = [] {
        FunctionRegistry r;
        registerAccountFunctions(r);
        registerAssistFunctions(r);
        registerSupportFunctions(r);
        registerProvenanceFunctions(r);
        registerFxFunctions(r);
        registerSigningFunctions(r);
        return r;
    }();
    return registry;
}

void registerCoreProcedures(ProcedureRegistry& r) {
    // The workspace behind a slug, for the start-up check before anyone signs in.
    r.add({.name = "get_tenant_public",
           .params = {"p_slug"},
           .required = {"p_slug"},
           .who = Who::Anyone,
           .readOnly = true,
           .rateLimitPerAddress = RateLimit{60, 1},
           .run = [](ProcedureContext& ctx, const Json& args) -> Result<Json> {
               // A slug that is not a string gives an empty array, the same shape as a slug that
               // matches nothing.
               if (!args["p_slug"].is_string()) return Json::array();
               std::string slug = args["p_slug"].get<std::string>();
               // LIMIT 1 makes the result at most one row of id, slug and name.
               return ctx.rows("tenants",
                               "SELECT \"id\", \"slug\", \"name\" FROM \"tenants\" "
                               "WHERE \"slug\" = $1 LIMIT 1",
                               {SqlValue::text(slug)});
           }});
}

}  // namespace corvanta::backend
