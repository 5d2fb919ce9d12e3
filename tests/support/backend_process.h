// A real corvanta-backend on loopback for integration tests: a fresh data folder, workspaces and
// members made with the operator commands, access tokens, and the server process itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server_process.h"

namespace corvanta::test {

class BackendProcess {
  public:
    explicit BackendProcess(std::string binary);
    ~BackendProcess();
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    // Operator commands on the data folder (before or while serving).
    std::optional<std::string> createTenant(const std::string& slug, const std::string& name);
    // `password` empty: a random one (the member signs in with tokens only).
    bool createUser(const std::string& slug, const std::string& email, const std::string& role,
                    const std::string& password = {});
    std::optional<std::string> token(const std::string& email);

    // Starts `serve --listen 127.0.0.1:0` and waits (up to 60 s) for its address.
    bool start();
    void stop();

    const std::string& baseUrl() const { return server_.baseUrl(); }
    const std::string& apikey() const { return apikey_; }

  private:
    std::vector<std::string> dataArgs() const;
    std::string binary_;
    std::string dir_;
    std::string apikey_;
    ServerProcess server_;
};

}  // namespace corvanta::test
