// The backend service: one object answering every HTTP request (REST tables, procedures,
// storage, server functions, change feed), independent of the HTTP transport so that it can
// be driven in-process by tests as well as by the HTTP server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvanta/backend/auth.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/procedures.h"
#include "corvanta/backend/schema.h"
#include "corvanta/error.h"
#include "corvanta/http.h"
#include "corvanta/http_server.h"
#include "corvanta/time.h"

namespace corvanta::backend {

struct ServiceOptions {
    std::string dataDir;      // keys, the SQLite file and stored files
    std::string postgresUrl;  // empty: SQLite in dataDir
    std::string storageDir;   // empty: <dataDir>/storage
    size_t maxJsonBodyBytes = 8 * 1024 * 1024;
    size_t maxUploadBytes = 50 * 1024 * 1024;
    unsigned poolSize = 8;
    std::chrono::milliseconds statementTimeout{8000};
    std::chrono::seconds heartbeat{15};
    // How long the answer of a session check is kept at most; revocations that this process
    // makes or hears of (PostgreSQL) take effect at once.
    std::chrono::milliseconds sessionCacheTtl{5000};
    const Registry* registry = nullptr;             // standard() when null
    const ProcedureRegistry* procedures = nullptr;  // standard() when null
    const FunctionRegistry* functions = nullptr;    // standard() when null
    // The time procedures and functions read as "now" (link expiry, signing times); the
    // system clock when empty. Tests move it forward.
    std::function<SystemTime()> clock;
};

class Service {
  public:
    // Opens (and migrates) the database and loads or makes the data folder's keys.
    static Result<std::unique_ptr<Service>> open(ServiceOptions options);
    ~Service();

    http::Response handle(const http::Request& request);

    const Keys& keys() const;
    Database& database();
    const Registry& registry() const;
    void shutdown();  // ends change-feed streams and background threads

    struct Impl;

  private:
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The HTTP server's settings for serving the service: its size limits, and the server's own
// refusals (413 body, 431 header, 400 malformed) in the service's error shape
// {code, message, details, hint}. Host, port and threads are the caller's.
http::ServerOptions serverOptions();

// The default data folder: <userDataDir>/backend.
std::string defaultDataDir();

}  // namespace corvanta::backend
