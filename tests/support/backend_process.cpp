/*
 * Runs a backend binary for tests against a private temporary data directory, created by the
 * constructor and deleted by the destructor. The admin helpers run the binary as one-shot
 * commands, each given the same --data flag. start first generates the API key and only then
 * launches the server on a loopback port.
 */
#include "backend_process.h"

#include <filesystem>

#include "corvanta/uuid.h"

namespace corvanta::test {

BackendProcess::BackendProcess(std::string binary) : binary_(std::move(binary)) {
    // A random six-character suffix keeps directories of concurrent instances apart.
    dir_ = (std::filesystem::temp_directory_path() / ("corvanta-data-" + randomToken(6))).string();
    std::filesystem::create_directories(dir_);
}

BackendProcess::~BackendProcess() {
    stop();
    // The error_code overload makes removal failures silent instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> BackendProcess::dataArgs() const {
    return {"--data", dir_};
}

std::optional<std::string> BackendProcess::createTenant(const std::string& slug,
                                                        const std::string& name) {
    auto args = std::vector<std::string>{"admin", "create-tenant", "--slug", slug, "--name", name};
    for (auto& a : dataArgs()) args.push_back(a);
    auto out = runCommand(binary_, args);
    if (!out) return std::nullopt;
    // Trailing whitespace is trimmed from the command's output.
    return trimmed(*out);
}

bool BackendProcess::createUser(const std::string& slug, const std::string& email,
                                const std::string& role, const std::string& password) {
    auto args = std::vector<std::string>{"admin", "create-user", "--tenant", slug,     "--email",
                                         email,   "--role",      role,       "--name", email};
    for (auto& a : dataArgs()) args.push_back(a);
    // The password goes on standard input followed by a newline. An empty password is replaced by
    // a random twelve-character one.
    return runCommand(binary_, args, (password.empty() ? randomToken(12) : password) + "\n")
        .has_value();
}

std::optional<std::string> BackendProcess::token(const std::string& email) {
    auto args = std::vector<std::string>{"admin", "token", "--email", email, "--ttl", "7200"};
    for (auto& a : dataArgs()) args.push_back(a);
    auto out = runCommand(binary_, args);
    if (!out) return std::nullopt;
    return trimmed(*out);
}

bool BackendProcess::start() {
    auto args = std::vector<std::string>{"keys"};
    for (auto& a : dataArgs()) args.push_back(a);
    // The keys command's output becomes the API key, and serving starts only if it succeeded.
    auto key = runCommand(binary_, args);
    if (!key) return false;
    apikey_ = trimmed(*key);

    // Port 0 lets the system pick a free port, with four worker threads and a pool of four.
    args = {"serve", "--listen", "127.0.0.1:0", "--threads", "4", "--pool", "4"};
    for (auto& a : dataArgs()) args.push_back(a);
    return server_.start(binary_, args);
}

void BackendProcess::stop() {
    server_.stop();
}

}  // namespace corvanta::test
