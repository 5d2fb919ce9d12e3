// Document numbers: one counter per workspace, kind, prefix and year, taken inside the
// procedure's transaction with a single INSERT … ON CONFLICT … DO UPDATE … RETURNING on both
// engines, so concurrent callers each get their own number and a call that fails takes none.
//
//   next_doc_no(p_kind, p_prefix)    → "KV-2026-004" (consumed at once)
//   suggest_doc_no(p_kind, p_prefix) → "RE-2026-012" (the next number; consumes nothing)
//   claim_doc_no(p_kind, p_value)    → 41: the series continues after the trailing number of
//                                      a number the user actually used; never moves it back
//
// The workspace is the caller's (admin or staff). `p_tenant_id` only chooses among the
// caller's own workspaces, for accounts in several; naming another workspace is refused.
#include <nlohmann/json.hpp>

#include "doc_numbers.h"

#include "corvanta/backend/procedures.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "documents/document_settings.h"

namespace corvanta::backend {
namespace {

namespace docs = corvanta::web::documents;

struct Series {
    std::string tenantId;
    std::string kind;
    std::string prefix;
    int year = 0;
};

Error refusal(const std::string& message, int status = 400) {
    return Error{status == 403 ? "42501" : "22023", message, status};
}

}  // namespace

Result<std::string> callerTenant(const ProcedureContext& ctx, const Json& args) {
    auto tenants = ctx.caller.tenantsFor(Who::Staff);
    const Json& given = args["p_tenant_id"];
    if (given.is_string() && !given.get<std::string>().empty()) {
        std::string id = given.get<std::string>();
        for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& t : tenants)
            if (t == id) return id;
        return refusal("p_tenant_id: not a workspace of the caller", 403);
    }
    if (tenants.size() == 1) return tenants.front();
    if (tenants.empty()) return refusal("document numbers: not a member of a workspace", 403);
    return refusal("p_tenant_id: the caller belongs to several workspaces; name one");
}

namespace {

bool plainWord(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

int currentYear() {
    return std::stoi(formatIso8601(nowUtc()).substr(0, 4));
}

// The series named by the arguments; `prefix` is read by the number prefix rule, so that
// "R/E" and "RE" are one series.
Result<Series> series(const ProcedureContext& ctx, const Json& args, const std::string& prefix) {
    auto tenant = callerTenant(ctx, args);
    if (!tenant) return tenant.error();
    const Json& kind = args["p_kind"];
    if (!kind.is_string() || !plainWord(kind.get<std::string>()))
        return refusal("p_kind: letters, digits and _, at most 32");
    return Series{*tenant, kind.get<std::string>(), docs::cleanPrefix(prefix), currentYear()};
}

std::string textArg(const Json& args, const char* name) {
    const Json& v = args[name];
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Writes the series' counter with `newValue` when it has none, else with `onConflict` (SQL
// over "doc_counters"."last_value" and excluded."last_value"), and answers the value written.
Result<long long> upsertCounter(ProcedureContext& ctx, const Series& s, long long newValue,
                                const std::string& onConflict) {
    auto r = ctx.db.query(
        "INSERT INTO \"doc_counters\" (\"id\", \"tenant_id\", \"kind\", \"prefix\", \"year\", "
        "\"last_value\") VALUES ($1, $2, $3, $4, $5, $6) "
        "ON CONFLICT (\"tenant_id\", \"kind\", \"prefix\", \"year\") DO UPDATE SET "
        "\"last_value\" = " +
            onConflict + " RETURNING \"last_value\"",
        {SqlValue::text(newUuid()), SqlValue::text(s.tenantId), SqlValue::text(s.kind),
         SqlValue::text(s.prefix), SqlValue::integer(s.year), SqlValue::integer(newValue)});
    if (!r) return r.error();
    if (r->rows.empty() || !r->rows.front().front())
        return Error{"XX000", "document counter: no value returned", 500};
    return std::stoll(*r->rows.front().front());
}

std::string composed(const Series& s, long long running) {
    return docs::composeDocNo(docs::serverScheme(), s.prefix, s.year, running);
}

}  // namespace

Result<std::string> takeDocNo(ProcedureContext& ctx, const std::string& tenantId,
                              const std::string& kind, const std::string& prefix) {
    Series s{tenantId, kind, docs::cleanPrefix(prefix), currentYear()};
    auto value = upsertCounter(ctx, s, 1, "\"doc_counters\".\"last_value\" + 1");
    if (!value) return value.error();
    return composed(s, *value);
}

void registerDocumentTables(Registry& r) {
    using T = ColumnType;
    // clang-format off
    // The running numbers of document series; written only by the number procedures.
    r.add(TableBuilder("doc_counters")
              .uuidKey()
              .tenant()
              .col("kind", T::Text).notNull()
              .col("prefix", T::Text).notNull()
              .col("year", T::Integer).notNull()
              .col("last_value", T::Integer).notNull()
              .unique("doc_counters_series_key", {"tenant_id", "kind", "prefix", "year"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

void registerDocumentProcedures(ProcedureRegistry& r) {
    r.add({.name = "next_doc_no",
           .params = {"p_tenant_id", "p_kind", "p_prefix"},
           .required = {"p_kind"},
           .who = Who::Staff,
           .readOnly = false,
           .rateLimitPerAddress = std::nullopt,
           .run = [](ProcedureContext& ctx, const Json& args) -> Result<Json> {
               auto s = series(ctx, args, textArg(args, "p_prefix"));
               if (!s) return s.error();
               auto number = takeDocNo(ctx, s->tenantId, s->kind, s->prefix);
               if (!number) return number.error();
               return Json(*number);
           }});
    r.add({.name = "suggest_doc_no",
           .params = {"p_tenant_id", "p_kind", "p_prefix"},
           .required = {"p_kind"},
           .who = Who::Staff,
           .readOnly = true,
           .rateLimitPerAddress = std::nullopt,
           .run = [](ProcedureContext& ctx, const Json& args) -> Result<Json> {
               auto s = series(ctx, args, textArg(args, "p_prefix"));
               if (!s) return s.error();
               auto r = ctx.db.query(
                   "SELECT \"last_value\" FROM \"doc_counters\" WHERE \"tenant_id\" = $1 AND "
                   "\"kind\" = $2 AND \"prefix\" = $3 AND \"year\" = $4",
                   {SqlValue::text(s->tenantId), SqlValue::text(s->kind), SqlValue::text(s->prefix),
                    SqlValue::integer(s->year)});
               if (!r) return r.error();
               long long last = r->rows.empty() || !r->rows.front().front()
                                    ? 0
                                    : std::stoll(*r->rows.front().front());
               return Json(composed(*s, last + 1));
           }});
    r.add({.name = "claim_doc_no",
           .params = {"p_tenant_id", "p_kind", "p_value", "p_prefix"},
           .required = {"p_kind", "p_value"},
           .who = Who::Staff,
           .readOnly = false,
           .rateLimitPerAddress = std::nullopt,
           .run = [](ProcedureContext& ctx, const Json& args) -> Result<Json> {
               std::string value = textArg(args, "p_value");
               auto running = docs::trailingNumber(value);
               if (!running) return refusal("p_value: no running number at its end");
               // Without p_prefix the series is the one the number's own prefix names: what
               // stands before its first digit ("RE-2026-041" → "RE").
               std::string prefix = args["p_prefix"].is_string()
                                        ? textArg(args, "p_prefix")
                                        : value.substr(0, value.find_first_of("0123456789"));
               auto s = series(ctx, args, prefix);
               if (!s) return s.error();
               auto last = upsertCounter(ctx, *s, *running,
                                         "CASE WHEN excluded.\"last_value\" > "
                                         "\"doc_counters\".\"last_value\" THEN "
                                         "excluded.\"last_value\" ELSE "
                                         "\"doc_counters\".\"last_value\" END");
               if (!last) return last.error();
               return Json(*last);
           }});
}

}  // namespace corvanta::backend
