// A real corvanta-backend on loopback with one workspace and its admin, and entity clients
// for that admin: the fixture of tests that create, edit and delete records through the
// entity client.
//
//   test::WorkspaceBackend backend(CORVANTA_BACKEND_BIN);
//   ASSERT_TRUE(backend.start());                     workspace "shop", admin@shop.example
//                                                     (password `backend.password`)
//   auto contacts = backend.client("Contact");
//   auto racing = backend.client("Contact", [&](const http::ClientRequest& r) { … });
//
// Threads: start/stop on one thread; clients may be used from several.
#pragma once

#include <string>
#include <string_view>

#include "backend_process.h"
#include "data/entity_client.h"

namespace corvanta::test {

class WorkspaceBackend {
  public:
    explicit WorkspaceBackend(std::string binary) : process_(std::move(binary)) {}

    // Makes the workspace and its admin, then serves; false when any step failed.
    bool start();
    void stop() { process_.stop(); }

    // An entity client of `entity` for the admin; `transport` may wrap the HTTP calls.
    data::EntityClient client(std::string_view entity, data::Transport transport = {}) const;

    // Operator commands (before or while serving).
    BackendProcess& process() { return process_; }

    std::string url, apikey, token, tenantId;
    // The admin's password (signing in through the interface).
    std::string password = "shop-admin-password-1";

  private:
    BackendProcess process_;
};

}  // namespace corvanta::test
