// A real corvanta-backend on loopback for the data tests: a fresh data folder, workspaces and
// members made with the operator commands, access tokens, and the server process itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta::data::test {

// Runs `binary args…` with `input` on standard input; its standard output, or nullopt when it
// could not run or did not exit with 0.
std::optional<std::string> runCommand(const std::string& binary,
                                      const std::vector<std::string>& args,
                                      const std::string& input = {});

class BackendProcess {
  public:
    explicit BackendProcess(std::string binary);
    ~BackendProcess();
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    // Operator commands on the data folder (before or while serving).
    std::optional<std::string> createTenant(const std::string& slug, const std::string& name);
    bool createUser(const std::string& slug, const std::string& email, const std::string& role);
    std::optional<std::string> token(const std::string& email);

    // Starts `serve --listen 127.0.0.1:0` and waits (up to 60 s) for its address.
    bool start();
    void stop();

    const std::string& baseUrl() const { return baseUrl_; }
    const std::string& apikey() const { return apikey_; }

  private:
    std::vector<std::string> dataArgs() const;
    std::string binary_;
    std::string dir_;
    std::string baseUrl_;
    std::string apikey_;
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace corvanta::data::test
