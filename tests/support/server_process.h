// Test support shared by every area: run one of our programs to completion, or start a server
// program and wait for the "listening on http://…" line it prints once it serves.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta::test {

// Runs `binary args…` with `input` on standard input; its standard output, or nullopt when it
// could not run or did not exit with 0.
std::optional<std::string> runCommand(const std::string& binary,
                                      const std::vector<std::string>& args,
                                      const std::string& input = {});

// `text` without trailing new lines and blanks.
std::string trimmed(std::string text);

class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // Starts `binary` with `args` and waits (up to 90 s) for its "listening on" line; false on
    // failure.
    bool start(const std::string& binary, const std::vector<std::string>& args);
    void kill9();
    // SIGTERM, up to 10 s for a graceful end, then SIGKILL.
    void stop();
    const std::string& baseUrl() const { return baseUrl_; }
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string baseUrl_;
};

}  // namespace corvanta::test
