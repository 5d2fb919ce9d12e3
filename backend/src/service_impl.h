// Internals of the service shared by its request handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/query.h"
#include "corvanta/backend/rate_limit.h"
#include "corvanta/backend/service.h"
#include "corvanta/json.h"
#include "corvanta/time.h"
#include "session_gate.h"

namespace corvanta::backend {

http::Response errorResponse(const Error& e);
http::Response jsonResponse(int status, const Json& body);
std::string dumpJson(const Json& j);

// One row change as subscribers see it.
struct ChangeEvent {
    std::string table;
    std::string type;  // INSERT | UPDATE
    Json record;
};

// Subscribers of the change feed in this process. In PostgreSQL mode events arrive through
// LISTEN so that writes of other processes reach them too. A stream ends when its token
// expires, or when `admitted` says its caller's session or memberships are no longer what
// they were (asked at each heartbeat and soon after `recheck`); it then gets an `error`
// event with the code before the end.
// Threads: the heartbeat thread writes heartbeats and ends streams; `deliver` runs on the
// writer's thread (SQLite) or the LISTEN thread (PostgreSQL).
class ChangeHub {
  public:
    struct Subscription {
        std::string table;
        bool inserts = true;
        bool updates = true;
        std::optional<Condition> filter;  // eq on one column
        Caller caller;
        std::shared_ptr<http::StreamSink> sink;
    };
    using Admission = std::function<bool(const Caller&)>;
    ChangeHub(const Registry& registry, std::chrono::seconds heartbeat, Admission admitted);
    ~ChangeHub();
    void subscribe(Subscription s);
    void deliver(const ChangeEvent& e);
    // Sessions or members changed: every stream is checked again by the heartbeat thread.
    void recheck();
    void stop();
    size_t subscriberCount();

  private:
    void heartbeatLoop();
    const Registry& registry_;
    std::chrono::seconds heartbeat_;
    Admission admitted_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool recheck_ = false;
    std::vector<std::shared_ptr<Subscription>> subs_;
    std::thread thread_;
};

struct Service::Impl {
    ServiceOptions options;
    Keys keys;
    std::unique_ptr<Database> db;
    const Registry* registry = nullptr;
    const ProcedureRegistry* procedures = nullptr;
    const FunctionRegistry* functions = nullptr;
    RateLimiter limiter;
    std::string storageDir;
    std::unique_ptr<SessionGate> sessions;  // declared before `hub`, which asks it
    std::unique_ptr<ChangeHub> hub;
    // The streams end first, then the database (with its LISTEN thread, which calls `hub` and
    // `sessions`), then the rest.
    ~Impl() {
        if (hub) hub->stop();
        db.reset();
    }

    http::Response handle(const http::Request& req);
    SystemTime now() const { return options.clock ? options.clock() : nowUtc(); }
    Result<Caller> resolveCaller(const http::Request& req, Connection* c);
    http::Response rest(const http::Request& req, const Caller& caller, const std::string& name);
    http::Response rpc(const http::Request& req, const Caller& caller, const std::string& name);
    http::Response function(const http::Request& req, const std::string& name);
    http::Response storage(const http::Request& req, const std::string& rest);
    http::Response changes(const http::Request& req);
    // Publishes committed changes (SQLite) or queues NOTIFYs inside the transaction (PostgreSQL).
    Status notifyInTransaction(Connection& c, const std::vector<ChangeEvent>& events);
    void publishAfterCommit(const std::vector<ChangeEvent>& events);
};

}  // namespace corvanta::backend
