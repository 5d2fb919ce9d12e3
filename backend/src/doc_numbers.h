// Document numbers inside other procedures: the caller's workspace as the number procedures
// read it, and the next number of a series taken within the caller's transaction (a call that
// fails takes none).
//
//   auto tenant = callerTenant(ctx, args);                    // p_tenant_id or the only one
//   auto no = takeDocNo(ctx, *tenant, "consignment", "C");    // "C-2026-007"
//
// Runs on the procedure's worker thread with its connection.
#pragma once

#include <string>

#include "corvanta/backend/procedures.h"

namespace corvanta::backend {

// The workspace a staff or admin caller acts in: `p_tenant_id` when given (one of the
// caller's own, else 403 42501), else the caller's only workspace.
Result<std::string> callerTenant(const ProcedureContext& ctx, const Json& args);

// Takes the next number of the series (workspace, kind, prefix, this year).
Result<std::string> takeDocNo(ProcedureContext& ctx, const std::string& tenantId,
                              const std::string& kind, const std::string& prefix);

}  // namespace corvanta::backend
