// The demonstration workspace's stock: instruments read from the packed data file
// backend/demo/instruments.json and written for one tenant.
#pragma once

#include <string>

#include "corvanta/backend/db.h"
#include "corvanta/error.h"

namespace corvanta::backend {

// Inserts the demo stock for `tenantId` unless the tenant has instruments already; answers
// how many were written. Runs inside the caller's transaction.
Result<int> seedDemoInstruments(Connection& c, Dialect d, const std::string& tenantId);

}  // namespace corvanta::backend
