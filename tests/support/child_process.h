// A child process of a test whose standard output is read line by line, and which the test
// may kill with SIGKILL at a point it chooses (the fault tests of the outbox and of the
// vault's encryption of existing rows).
//
//   test::ChildProcess tool({TOOL_BIN, "--stop-after", "100"});
//   ASSERT_TRUE(tool.waitFor("stopped"));     // the tool waits there to be killed
//   tool.kill9();
//
// Threads: one test thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvanta::test {

class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0) kill9();
        if (out_ >= 0) ::close(out_);
    }
    // Reads the whole output.
    void readToEnd() { (void)waitFor("\n"); }
    // Reads until a line equal to `line` (true) or the end of the output (false).
    bool waitFor(const std::string& line) {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string got = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines.push_back(got);
                if (got == line) return true;
                continue;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 120000) <= 0) return false;
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    void kill9() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<std::string> lines;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace corvanta::test
