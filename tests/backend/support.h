// Test support: a backend process on loopback, a world of two workspaces with members, and
// HTTP calls as one of them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/http_client.h"
#include "corvanta/json.h"
#include "server_process.h"

namespace corvanta::backend::test {

// "" for SQLite; else the PostgreSQL server of the test cluster (fails the test when the
// cluster is missing).
std::string postgresServerUrl();
// A fresh database on the test cluster; answers its address.
std::string freshPostgresDatabase();

using corvanta::test::ServerProcess;

struct Reply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    Json json() const;
    std::string header(const std::string& name) const;
};

// Two workspaces "alpha" and "beta"; accounts adminA, staffA, clientA, adminB (named "Ada
// Admin", "Sam Staff", "Cleo Client" and "Bea Admin" as members).
struct World {
    std::string dataDir;
    std::string postgresUrl;
    std::string apikey;
    std::string jwtSecret;
    std::string tenantA, tenantB;
    std::map<std::string, std::string> tokens;   // by account name
    std::map<std::string, std::string> userIds;  // by account name
    ServerProcess server;
    http::Client client;
    // `corvanta-backend` (served with `serve`) to meet the standard functions; empty: the test
    // backend, with the test table, procedure and function.
    std::string binary;

    // Makes the data folder (and database), the accounts, and starts the test server.
    bool setUp(bool postgres);
    void tearDown();
    bool restart();

    // `as` is an account name or "anon"; extra headers as "Name: value" entries.
    Reply call(const std::string& method, const std::string& path, const std::string& as,
               const std::string& body = {}, const std::vector<std::string>& headers = {});
};

// Collects the events of one change-feed subscription made with `token` (empty: with the
// publishable key alone), on a thread of its own until the server ends the stream or the
// subscriber goes.
class Subscriber {
  public:
    Subscriber(World& world, const std::string& baseUrl, const std::string& token,
               const std::string& query);
    ~Subscriber();
    // True once `needle` has arrived (false when the stream ended or `timeout` passed first).
    bool waitFor(const std::string& needle,
                 std::chrono::seconds timeout = std::chrono::seconds(30));
    // True once the server has ended the stream.
    bool waitClosed(std::chrono::seconds timeout = std::chrono::seconds(30));
    std::string text();

  private:
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
    bool done_ = false;
};

std::string testServerBinary();

// A test run once per engine with a fresh world (GetParam(): PostgreSQL when true):
//   class Suite : public EngineTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, Suite, ::testing::Values(false, true), engineName);
class EngineTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start"; }
    void TearDown() override { world.tearDown(); }
    World world;
};
std::string engineName(const ::testing::TestParamInfo<bool>& info);

}  // namespace corvanta::backend::test
