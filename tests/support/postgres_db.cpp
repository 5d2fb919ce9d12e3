/*
 * Reads the PostgreSQL test cluster's URL from the first line of the state file, and creates an
 * empty database there for one test through a pool of one connection.
 */
#include "postgres_db.h"

#include <cstdlib>
#include <fstream>

#include "corvanta/backend/db.h"
#include "corvanta/uuid.h"

namespace corvanta::test {

std::string postgresServerUrl() {
    const char* file = std::getenv("CORVANTA_TEST_PG_STATE");
    // With no variable there is no cluster; a file that cannot be read also leaves the URL empty.
    if (!file) return {};
    std::ifstream in(file);
    std::string url;
    std::getline(in, url);
    return url;
}

Result<std::string> freshPostgresDatabase() {
    std::string server = postgresServerUrl();
    if (server.empty())
        return Error{"no-cluster", "no PostgreSQL test cluster (CORVANTA_TEST_PG_STATE)"};
    backend::DatabaseOptions o;
    o.postgresUrl = server;
    o.poolSize = 1;
    auto db = backend::Database::open(o);
    if (!db) return db.error();
    std::string name = "t_" + newUuid().substr(0, 8);
    auto lease = (*db)->acquire();
    if (!lease) return lease.error();
    if (auto s = lease->get().execScript("CREATE DATABASE " + name); !s) return s.error();
    return server.substr(0, server.rfind('/') + 1) + name;
}

}  // namespace corvanta::test
