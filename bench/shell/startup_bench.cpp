// Starts the desktop program (with the stand-in interface) several times and reports the
// time from process start to the first page's load-finished, and the resident memory of
// the shell process and of the web view's helper processes at that moment.
// Run: shell_startup_bench [--benchmark_repetitions=N]; uses Xvfb when DISPLAY is unset.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The current environment, handed to Xvfb as is and copied, with changes, for the program under
// test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Returns 0 when DISPLAY is already set and non-empty, or when Xvfb cannot be started. Otherwise
// it returns Xvfb's pid and sets DISPLAY to the display Xvfb chose.
pid_t startXvfbIfNeeded() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return 0;
    // Xvfb writes its display number and a newline to the descriptor named after -displayfd, which
    // it inherits from this pipe.
    int fds[2];
    if (pipe(fds) != 0) return 0;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd",   fd,          "-screen",
                                     "0",    "1600x1000x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb's stdout and stderr go to /dev/null, so they do not mix with the benchmark's report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 0;
    // Closing the write end here lets the read loop end at end of file if Xvfb exits without
    // writing.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // For example, "1\n" read from the pipe gives DISPLAY=":1".
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

// A -1 field means the program did not report that value.
struct Sample {
    double firstLoadMs = -1;
    double shellKb = -1;
    double helpersKb = -1;
};

// Runs the program once, waits for it to exit, then reads the "key value" lines it wrote to
// out.txt.
Sample runOnce(const fs::path& root) {
    fs::create_directories(root / "home");
    // An empty list of test steps.
    std::ofstream(root / "steps.json") << "[]";
    std::string program = CORVANTA_SHELL_FAKE;
    std::vector<std::string> args = {program, "--data", (root / "data").string(), "--test-steps",
                                     (root / "steps.json").string()};
    std::vector<std::string> env;
    // Every variable except HOME is copied, and HOME is then pointed at the run's private home.
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("CORVANTA_TEST_OPENER_LOG=" + (root / "opener.log").string());
    env.push_back("GTK_A11Y=none");
    env.push_back("NO_AT_BRIDGE=1");
    // Added only when running as root.
    if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    fs::path out = root / "out.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    Sample sample;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(out);
    std::string key;
    double value;
    // Reading stops at the first unknown key or at a value that is not a number.
    while (in >> key >> value) {
        if (key == "first-load-ms")
            sample.firstLoadMs = value;
        else if (key == "shell-rss-kb")
            sample.shellKb = value;
        else if (key == "helpers-rss-kb")
            sample.helpersKb = value;
        else
            break;
    }
    return sample;
}

// Global so that main can stop Xvfb after every benchmark has run.
pid_t xvfbPid = 0;

void BM_ShellFirstPage(benchmark::State& state) {
    // The static initialiser starts Xvfb once, however many repetitions follow.
    static bool displayReady = [] {
        xvfbPid = startXvfbIfNeeded();
        return true;
    }();
    (void)displayReady;
    std::string templ = (fs::temp_directory_path() / "corvanta-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder.
    fs::path root = mkdtemp(templ.data());
    double shellKb = 0, helpersKb = 0;
    for (auto _ : state) {
        // A fresh data folder each time: a first start, the slowest case.
        fs::remove_all(root / "data");
        Sample s = runOnce(root);
        // No first-load-ms line means the run cannot be timed.
        if (s.firstLoadMs < 0) {
            state.SkipWithError("the program reported no first page");
            break;
        }
        // The program's own measurement, in milliseconds, becomes the iteration time in seconds.
        state.SetIterationTime(s.firstLoadMs / 1000.0);
        // Only the last iteration's memory figures are reported.
        shellKb = s.shellKb;
        helpersKb = s.helpersKb;
    }
    // kB to MiB, for example 204800 becomes 200.
    state.counters["shell_rss_MiB"] = shellKb / 1024.0;
    state.counters["helpers_rss_MiB"] = helpersKb / 1024.0;
    fs::remove_all(root);
}
// Seven repetitions of one launch each, and every repetition is reported, not just the aggregates.
BENCHMARK(BM_ShellFirstPage)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Xvfb is stopped only if this process started it.
    if (xvfbPid > 0) {
        kill(xvfbPid, SIGTERM);
        waitpid(xvfbPid, nullptr, 0);
    }
    return 0;
}
