// A table, a procedure and a function declared the way later features declare theirs, for
// the tests of the generic machinery.
#pragma once

#include "corvanta/backend/procedures.h"
#include "corvanta/backend/schema.h"

namespace corvanta::backend::test {

const Registry& testRegistry();
const ProcedureRegistry& testProcedures();
const FunctionRegistry& testFunctions();

}  // namespace corvanta::backend::test
