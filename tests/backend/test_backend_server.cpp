// The backend service with the core tables plus a test table, a test procedure and a test
// function, served like `corvanta-backend serve` (--data, --db, --listen).
#include <iostream>
#include <nlohmann/json.hpp>

#include "corvanta/backend/service.h"
#include "corvanta/config.h"
#include "test_schema.h"

using namespace corvanta;
using namespace corvanta::backend;

int main(int argc, char** argv) {
    auto cfg = Config::parse(argc, argv);
    if (!cfg) return 2;
    ServiceOptions so;
    so.dataDir = cfg->get("data", std::string("/tmp/corvanta-test-backend"));
    so.postgresUrl = cfg->get("db", std::string());
    so.heartbeat = std::chrono::seconds(1);
    so.registry = &test::testRegistry();
    so.procedures = &test::testProcedures();
    so.functions = &test::testFunctions();
    return test::serveUntilSignalled(so, cfg->get("listen", std::string("127.0.0.1:0")));
}
