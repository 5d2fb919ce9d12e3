// A table, a procedure and a function declared the way later features declare theirs, for
// the tests of the generic machinery; the core tables and the instruments come with them.
#pragma once

#include <string>

#include "corvanta/backend/procedures.h"
#include "corvanta/backend/schema.h"
#include "corvanta/backend/service.h"

namespace corvanta::backend::test {

const Registry& testRegistry();
const ProcedureRegistry& testProcedures();
const FunctionRegistry& testFunctions();

// Opens the service and serves it on `listen` ("127.0.0.1:0") until signalled, announcing the
// address as `corvanta-backend serve` does; the exit code of a test server's main.
int serveUntilSignalled(const ServiceOptions& options, const std::string& listen);

}  // namespace corvanta::backend::test
