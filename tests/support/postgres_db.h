// The PostgreSQL test cluster that the backend tests' CTest fixture starts: its address and a
// fresh database in it per test.
#pragma once

#include <string>

#include "corvanta/error.h"

namespace corvanta::test {

// The cluster's address from the file CORVANTA_TEST_PG_STATE names; "" when there is none.
std::string postgresServerUrl();

// Creates a database with a fresh name in the cluster and answers its address.
Result<std::string> freshPostgresDatabase();

}  // namespace corvanta::test
