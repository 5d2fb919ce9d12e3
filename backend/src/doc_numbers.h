// Document numbers inside other procedures: the next number of a series taken within the
// caller's transaction (a call that fails takes none).
//
//   auto tenant = callerTenant(ctx.caller, args, Who::Staff, "consignments");  // procedures.h
//   auto no = takeDocNo(ctx, *tenant, "consignment", "C");    // "C-2026-007"
//
// Runs on the procedure's worker thread with its connection.
#pragma once

#include <string>

#include "corvanta/backend/procedures.h"

namespace corvanta::backend {

// Takes the next number of the series (workspace, kind, prefix, this year).
Result<std::string> takeDocNo(ProcedureContext& ctx, const std::string& tenantId,
                              const std::string& kind, const std::string& prefix);

}  // namespace corvanta::backend
