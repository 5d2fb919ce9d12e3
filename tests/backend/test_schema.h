// A table, a procedure and a function declared the way later features declare theirs, for
// the tests of the generic machinery; the core tables and the instruments come with them.
#pragma once

#include "corvanta/backend/procedures.h"
#include "corvanta/backend/schema.h"

namespace corvanta::backend::test {

const Registry& testRegistry();
const ProcedureRegistry& testProcedures();
const FunctionRegistry& testFunctions();

}  // namespace corvanta::backend::test
