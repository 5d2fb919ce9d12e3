/*
 * Starts child programs with posix_spawn, with their standard output on a pipe. runCommand feeds
 * the input, collects all output and checks the exit code. ServerProcess reads the output byte by
 * byte until the server announces its address, and later ends the server with SIGTERM, falling
 * back to SIGKILL. Both go through the same spawn helper, which leaves the parent holding only its
 * own pipe ends.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace corvanta::test {
namespace {

// Spawns with stdin (when `in` is wanted) and stdout on pipes; answers the pid or -1.
pid_t spawn(const std::string& binary, const std::vector<std::string>& args, int* in, int& out) {
    int inPipe[2] = {-1, -1}, outPipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions put fresh copies
    // on descriptors 0 and 1, and those survive the exec.
    if (in && ::pipe2(inPipe, O_CLOEXEC) != 0) return -1;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        if (in) {
            ::close(inPipe[0]);
            ::close(inPipe[1]);
        }
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends at once. Reading stdout then sees end of file as soon as
    // the child exits, and the child sees end of input once the parent closes its write end.
    if (in) ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (rc != 0) {
        if (in) ::close(inPipe[1]);
        ::close(outPipe[0]);
        return -1;
    }
    if (in) *in = inPipe[1];
    out = outPipe[0];
    return pid;
}

}  // namespace

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<std::string> runCommand(const std::string& binary,
                                      const std::vector<std::string>& args,
                                      const std::string& input) {
    int in = -1, out = -1;
    pid_t pid = spawn(binary, args, &in, out);
    if (pid < 0) return std::nullopt;
    // All input is written before any output is read; closing the write end afterwards gives the
    // child end of input.
    if (!input.empty()) (void)!::write(in, input.data(), input.size());
    ::close(in);
    std::string text;
    char buf[4096];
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

ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::start(const std::string& binary, const std::vector<std::string>& args) {
    pid_ = spawn(binary, args, nullptr, out_);
    if (pid_ < 0) return false;
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{out_, POLLIN, 0};
        // The deadline is only checked between polls of at most one second, so it can be passed by
        // about a second.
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
    stop();
    return false;
}

void ServerProcess::kill9() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void ServerProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // 200 checks 50 ms apart give the 10 s of grace; when the child was reaped here, kill9
        // afterwards only closes the pipe.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50000);
        }
    }
    kill9();
}

}  // namespace corvanta::test
