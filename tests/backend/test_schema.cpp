#include "test_schema.h"

#include <nlohmann/json.hpp>

namespace corvanta::backend::test {

const Registry& testRegistry() {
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
                      if (kind != WriteKind::Delete && row.value("title", Json()) == "forbidden")
                          return Error{"42501", "title_refused: this title is refused", 403};
                      return {};
                  })
                  .build());
        // clang-format on
        return r;
    }();
    return r;
}

const ProcedureRegistry& testProcedures() {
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
                   if (!args["p_tenant"].is_string() ||
                       !ctx.caller.hasTenant(Who::Staff, args["p_tenant"].get<std::string>()))
                       return Error{"42501", "not a member of this workspace", 403};
                   auto r = ctx.db.query(
                       ctx.dialect == Dialect::Sqlite
                           ? "SELECT COUNT(*) FROM test_items WHERE tenant_id = $1"
                           : "SELECT COUNT(*) FROM test_items WHERE tenant_id = $1::uuid",
                       {SqlValue::text(args["p_tenant"].get<std::string>())});
                   if (!r) return r.error();
                   return Json(std::stoll(*r->rows[0][0]));
               }});
        return r;
    }();
    return r;
}

const FunctionRegistry& testFunctions() {
    static const FunctionRegistry r = [] {
        FunctionRegistry r;
        r.add({.name = "test-echo",
               .who = Who::Authenticated,
               .needsApiKey = true,
               .rateLimitPerAddress = RateLimit{3, 0.001},
               .run = [](FunctionContext& ctx, const http::Request& req) {
                   Json body = Json::parse(req.body, nullptr, false);
                   Json out = {{"user", ctx.caller.userId},
                               {"echo", body.is_discarded() ? Json() : body}};
                   return http::Response::json(200, out.dump());
               }});
        return r;
    }();
    return r;
}

}  // namespace corvanta::backend::test
