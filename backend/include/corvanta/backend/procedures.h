// Remote procedures (/rest/v1/rpc/<name>) and server functions (/functions/v1/<name>):
// registries of named handlers with their callers, arguments and rate limits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/rate_limit.h"
#include "corvanta/backend/schema.h"
#include "corvanta/http.h"
#include "corvanta/json.h"
#include "corvanta/time.h"

namespace corvanta::backend {

struct ProcedureContext {
    Connection& db;
    Dialect dialect;
    const Caller& caller;
    const Registry& registry;
    SystemTime now;  // the service's clock when the call began (ServiceOptions::clock)
    // Runs a query whose result columns are columns of `table` and answers the rows as JSON.
    Result<Json> rows(const std::string& table, const std::string& sql,
                      const std::vector<SqlValue>& params);
};

struct Procedure {
    std::string name;
    std::vector<std::string> params;    // accepted argument names (all "p_...")
    std::vector<std::string> required;  // those that must be given
    Who who = Who::Authenticated;
    bool readOnly = false;  // callable with GET too
    std::optional<RateLimit> rateLimitPerAddress;
    // Runs inside the call's transaction; an error rolls it back.
    std::function<Result<Json>(ProcedureContext&, const Json& args)> run;
};

class ProcedureRegistry {
  public:
    void add(Procedure procedure);
    const Procedure* find(const std::string& name) const;
    static const ProcedureRegistry& standard();

  private:
    std::vector<Procedure> procedures_;
};

// The workspace a procedure works in, always one of the caller's own where it holds `who`:
// `p_tenant_id` only chooses among them (naming another is 403), and may be left out by an
// account in exactly one. `what` names the procedure family in refusals.
Result<std::string> callerTenant(const Caller& caller, const Json& args, Who who,
                                 const std::string& what);

void registerCoreProcedures(ProcedureRegistry& registry);
// next_doc_no, suggest_doc_no, claim_doc_no (doc_numbers.cpp).
void registerDocumentProcedures(ProcedureRegistry& registry);
// consignment_create, _sign, _extend, _close, _update, _delete, _owner_account
// (functions_consignments.cpp).
void registerConsignmentProcedures(ProcedureRegistry& registry);
// The vault's procedures (functions_vault.cpp).
void registerVaultProcedures(ProcedureRegistry& registry);
// issue_sign_token (functions_signing.cpp).
void registerSigningProcedures(ProcedureRegistry& registry);

struct FunctionContext {
    const Caller& caller;
    class Database& database;
    const Registry& registry;
    const Json& body;  // the request's JSON body, parsed within limits; null when empty
    SystemTime now;    // the service's clock when the call began (ServiceOptions::clock)
    const std::string& storageDir;
    // Keeps `bytes` as a new object of `bucket` (never replacing one) with its metadata row,
    // inside the caller's transaction on `c`; the file is in place before the row commits.
    Status storeObject(Connection& c, const std::string& bucket, const std::string& name,
                       const std::string& tenantId, const std::string& contentType,
                       const std::string& bytes) const;
};

// A server function, declared once with its gate and its limits; the service checks them
// before `run` is called:
//   r.add({.name = "send-email", .who = Who::Staff, .maxBodyBytes = 512 * 1024,
//          .rateLimitPerAddress = RateLimit{10, 0.1}, .run = sendEmail});
struct ServerFunction {
    std::string name;
    // Who may call: Anyone (publishable key only), Authenticated (any signed-in account),
    // Member/Staff/Admin (that role in at least one workspace), Nobody. Refusals are 401 for
    // anonymous callers and 403 for signed-in ones.
    Who who = Who::Authenticated;
    bool needsApiKey = true;  // false for addresses handed to other programs
    // The largest JSON body taken (413 above it); 0: the service's limit for REST bodies.
    std::size_t maxBodyBytes = 0;
    std::optional<RateLimit> rateLimitPerAddress;
    std::function<http::Response(FunctionContext&, const http::Request&)> run;
};

class FunctionRegistry {
  public:
    void add(ServerFunction function);
    const ServerFunction* find(const std::string& name) const;
    static const FunctionRegistry& standard();

  private:
    std::vector<ServerFunction> functions_;
};

// The report-problem function (tables_support.cpp).
void registerSupportFunctions(FunctionRegistry& registry);
// sign-entry, sign-view, sign-submit, sign-attach-pdf (functions_signing.cpp).
void registerSigningFunctions(FunctionRegistry& registry);

}  // namespace corvanta::backend
