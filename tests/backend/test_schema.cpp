/*
 * Declares the schema, procedure set and function set the test server runs with; each is built
 * once, on first use, into a function-local static and handed out by reference. testRegistry
 * places two test tables among the core, inventory and activity tables, testProcedures adds one
 * counting procedure to the core ones, and testFunctions holds one echo function.
 * serveUntilSignalled opens a service with such options, binds the listen address, announces it,
 * serves until a signal and then shuts the service down.
 */
#include "test_schema.h"

#include <nlohmann/json.hpp>

#include "corvanta/config.h"
#include "corvanta/http_server.h"
#include "corvanta/log.h"

namespace corvanta::backend::test {

const Registry& testRegistry() {
    // The lambda runs on the first call only; the language runs a function-local static's
    // initialiser once even with concurrent callers, and every later call returns the same object.
    static const Registry r = [] {
        Registry r;
        registerCoreTables(r);
        // A real table with a change feed beside the test table (tests of feed readers).
        registerInventoryTables(r);
        using T = ColumnType;
        // clang-format off
        r.add(TableBuilder("test_items")
                  .uuidKey()
                  .tenant()
                  .col("code", T::Text).notNull()
                  .col("title", T::Text)
                  .col("qty", T::Integer)
                  .col("price", T::Number)
                  .col("flag", T::Boolean)
                  .col("day", T::Date)
                  .col("tags", T::TextArray).notNull().def("[]")
                  .col("meta", T::Json)
                  .timestamps()
                  .softDeleted()
                  .unique("test_items_tenant_id_code_key", {"tenant_id", "code"})
                  .index("test_items_tenant_id_idx", {"tenant_id"})
                  .feed()
                  .access(Who::Staff, Who::Staff, Who::Staff, Who::Staff)
                  .check([](const Caller&, WriteKind kind, const Json& row) -> Status {
                      // Inserts and updates whose title is exactly "forbidden" are refused with
                      // 403; deletes pass whatever the title, and a row without a title compares
                      // as null, so it is not refused.
                      if (kind != WriteKind::Delete && row.value("title", Json()) == "forbidden")
                          return Error{"42501", "title_refused: this title is refused", 403};
                      // An empty Status lets the write go ahead.
                      return {};
                  })
                  .build());
        // Rows reachable in every way a row rule allows: by workspace, by the member's own
        // account (account_id), by e-mail before an account is linked (email), publicly
        // (published); soft-deleted too; published to the change feed. Who made a row and who
        // changed it last are stamped by the server.
        r.add(TableBuilder("test_rule_rows")
                  .uuidKey()
                  .tenant()
                  .col("label", T::Text).notNull()
                  .col("account_id", T::Uuid)
                  .col("email", T::Text)
                  .col("published", T::Boolean).notNull().def("false")
                  .col("made_by", T::Uuid)
                  .col("made_by_name", T::Text)
                  .col("changed_by", T::Uuid)
                  .timestamps()
                  .softDeleted()
                  .stamped("made_by", Stamp::CallerId)
                  .stamped("made_by_name", Stamp::CallerName)
                  .stamped("changed_by", Stamp::CallerId, StampOn::Write)
                  .feed()
                  .rule([] {
                      RowRule rule;
                      rule.select = rule.insert = rule.update = rule.remove = Who::Staff;
                      rule.selfColumn = "account_id";
                      rule.emailColumn = "email";
                      // The value is matched as the text "true" against the published column.
                      rule.publicWhere["published"] = "true";
                      return rule;
                  }())
                  .build());
        // clang-format on
        registerActivityTables(r);
        return r;
    }();
    return r;
}

const ProcedureRegistry& testProcedures() {
    // Built once like the table registry, so the procedures keep one address for the options
    // pointer in main.
    static const ProcedureRegistry r = [] {
        ProcedureRegistry r;
        registerCoreProcedures(r);
        // Counts a tenant's items; the tenant argument is checked against the caller.
        r.add({.name = "test_count_items",
               .params = {"p_tenant"},
               .required = {"p_tenant"},
               .who = Who::Staff,
               .readOnly = true,
               .rateLimitPerAddress = std::nullopt,
               .run = [](ProcedureContext& ctx, const Json& args) -> Result<Json> {
                   // Who::Staff only lets a staff member in somewhere; this check ties the
                   // argument to the caller, so a staff member of alpha asking about beta's id
                   // gets 403. A missing or non-string p_tenant is refused the same way.
                   if (!args["p_tenant"].is_string() ||
                       !ctx.caller.hasTenant(Who::Staff, args["p_tenant"].get<std::string>()))
                       return Error{"42501", "not a member of this workspace", 403};
                   // PostgreSQL needs the text argument cast to uuid to compare with tenant_id;
                   // SQLite compares the text directly. Both use the numbered placeholder $1.
                   auto r = ctx.db.query(
                       ctx.dialect == Dialect::Sqlite
                           ? "SELECT COUNT(*) FROM test_items WHERE tenant_id = $1"
                           : "SELECT COUNT(*) FROM test_items WHERE tenant_id = $1::uuid",
                       {SqlValue::text(args["p_tenant"].get<std::string>())});
                   // A database error is passed through unchanged as the procedure's result.
                   if (!r) return r.error();
                   // COUNT(*) without GROUP BY yields exactly one row; its cell arrives as text
                   // and stoll turns it into a JSON number, e.g. "3" becomes 3.
                   return Json(std::stoll(*r->rows[0][0]));
               }});
        return r;
    }();
    return r;
}

const FunctionRegistry& testFunctions() {
    static const FunctionRegistry r = [] {
        FunctionRegistry r;
        // Unlike the procedure above, whose per-address limit is std::nullopt, this function
        // carries one, so tests can exhaust it from loopback.
        r.add({.name = "test-echo",
               .who = Who::Authenticated,
               .needsApiKey = true,
               .rateLimitPerAddress = RateLimit{3, 0.001},
               .run = [](FunctionContext& ctx, const http::Request&) {
                   // Echoes the caller's user id and the request body, so one reply shows both who
                   // was authenticated and what arrived.
                   Json out = {{"user", ctx.caller.userId}, {"echo", ctx.body}};
                   return http::Response::json(200, out.dump());
               }});
        return r;
    }();
    return r;
}

int serveUntilSignalled(const ServiceOptions& options, const std::string& listen) {
    // A service that fails to open is logged and gives exit code 1; an unparsable listen address
    // gives 2, the same code main returns for bad arguments.
    auto service = Service::open(options);
    if (!service) {
        logFailure("test backend start", service.error());
        return 1;
    }
    auto hp = parseHostPort(listen);
    if (!hp) return 2;
    // Starts from the shared server options and overrides only host and port.
    http::ServerOptions opts = serverOptions();
    opts.host = hp->host;
    opts.port = hp->port;
    // The raw pointer in the handler stays valid: service owns the Service until return, and
    // server, declared later, is destroyed first.
    Service* s = service->get();
    http::Server server(opts, [s](const http::Request& r) { return s->handle(r); });
    if (auto p = server.start(); !p) {
        logFailure("test backend start", p.error());
        return 1;
    }
    // Called only once start has succeeded.
    http::announceListening(server);
    server.runUntilSignalled();
    // Once the signal ends the serving loop, the service is shut down before the process exits
    // with 0.
    s->shutdown();
    return 0;
}

}  // namespace corvanta::backend::test
