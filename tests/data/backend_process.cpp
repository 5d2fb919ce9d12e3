/*
 * Runs the backend binary as child processes whose standard input and output are pipes. runCommand
 * runs one operator command to completion and returns its output. BackendProcess owns a temporary
 * data folder per instance, runs admin commands against it, and keeps one serve process whose
 * output it reads for the listening address. Every command gets --data and the folder appended, so
 * all of them act on the same data. baseUrl and apikey hold values only after start succeeds, and
 * the destructor's stop ends and reaps the server.
 */
#include "backend_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "corvanta/uuid.h"

// posix_spawn takes the environment explicitly; the parent's own is passed on.
extern char** environ;

namespace corvanta::data::test {
namespace {

// Drops trailing newlines, carriage returns and spaces, but not leading ones, since commands print
// their answer followed by a line break.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Spawns with stdin and stdout on pipes; answers the pid or -1.
pid_t spawn(const std::string& binary, const std::vector<std::string>& args, int& in, int& out) {
    // Both pipes are close-on-exec, so the child keeps only the copies placed on descriptors 0 and
    // 1, because dup2 clears that flag. Standard error is inherited.
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return -1;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    // The parent has already closed the child's ends, so when the child exits, the last write end
    // of its output closes and reads see end of file.
    if (rc != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        return -1;
    }
    in = inPipe[1];
    out = outPipe[0];
    return pid;
}

}  // namespace

std::optional<std::string> runCommand(const std::string& binary,
                                      const std::vector<std::string>& args,
                                      const std::string& input) {
    int in = -1, out = -1;
    pid_t pid = spawn(binary, args, in, out);
    if (pid < 0) return std::nullopt;
    // The whole input goes out in one write before any output is read, and the short count is
    // ignored. Closing stdin then gives the command end of file.
    if (!input.empty()) (void)!::write(in, input.data(), input.size());
    ::close(in);
    std::string text;
    char buf[4096];
    // Reads until end of file or an error, then reaps the child. An exit by signal or with a
    // nonzero status discards the output.
    for (;;) {
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

BackendProcess::BackendProcess(std::string binary) : binary_(std::move(binary)) {
    // A random six-character suffix gives each instance its own folder under the system temp
    // directory, which the destructor removes.
    dir_ = (std::filesystem::temp_directory_path() / ("corvanta-data-" + randomToken(6))).string();
    std::filesystem::create_directories(dir_);
}

BackendProcess::~BackendProcess() {
    stop();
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
    return trimmed(*out);
}

bool BackendProcess::createUser(const std::string& slug, const std::string& email,
                                const std::string& role) {
    auto args = std::vector<std::string>{"admin", "create-user", "--tenant", slug,     "--email",
                                         email,   "--role",      role,       "--name", email};
    for (auto& a : dataArgs()) args.push_back(a);
    // A random 12-character value and a newline are fed on standard input; the caller never sees
    // them.
    return runCommand(binary_, args, randomToken(12) + "\n").has_value();
}

std::optional<std::string> BackendProcess::token(const std::string& email) {
    auto args = std::vector<std::string>{"admin", "token", "--email", email, "--ttl", "7200"};
    for (auto& a : dataArgs()) args.push_back(a);
    auto out = runCommand(binary_, args);
    if (!out) return std::nullopt;
    return trimmed(*out);
}

bool BackendProcess::start() {
    // The key is fetched before serving, so apikey holds a value whenever start returns true.
    auto args = std::vector<std::string>{"keys"};
    for (auto& a : dataArgs()) args.push_back(a);
    auto key = runCommand(binary_, args);
    if (!key) return false;
    apikey_ = trimmed(*key);

    // Port 0 lets the server choose a free port, and the chosen address comes back on stdout in a
    // "listening on " line.
    args = {"serve", "--listen", "127.0.0.1:0", "--threads", "4", "--pool", "4"};
    for (auto& a : dataArgs()) args.push_back(a);
    int in = -1;
    pid_ = spawn(binary_, args, in, out_);
    if (pid_ < 0) return false;
    ::close(in);
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads one byte at a time under a one-second poll, so the 60-second deadline is checked
    // between bytes. Only a whole line starting with the prefix counts; other lines are dropped.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c;
        if (::read(out_, &c, 1) <= 0) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0) {
            baseUrl_ = trimmed(line.substr(prefix.size()));
            return true;
        }
        line.clear();
    }
    // On timeout or end of output, the half-started server is terminated and its pipe closed.
    stop();
    return false;
}

void BackendProcess::stop() {
    // Both fields are reset to -1, so a second call, such as the destructor's after an explicit
    // stop, does nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

}  // namespace corvanta::data::test
