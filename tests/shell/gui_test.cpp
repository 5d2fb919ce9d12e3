// The running desktop program under a display (Xvfb when there is none): first page,
// snapshot, the bridge from the page, form posts, reload at a deep route, downloads
// and the start-up failure paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

// The POSIX process environment, passed to Xvfb and filtered for the program under test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whole file as bytes, or empty when it cannot be opened.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts Xvfb for the whole run when no display is given.
class DisplayEnvironment : public ::testing::Environment {
  public:
    // An existing non-empty DISPLAY is used as is. Otherwise Xvfb, with -displayfd, picks a free
    // display and writes its number and a newline to the inherited write end of the pipe.
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display && *display) return;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb",         "-displayfd", fd,    "-screen", "0",
                                         "1600x1000x24", "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both of Xvfb's output streams go to /dev/null so they stay out of the test log.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        // The parent closes its copy of the write end, so that if Xvfb exits without writing, read
        // sees end of file instead of blocking forever.
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        // Set in this process, so every ShellRun passes it on through environ.
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        // xvfb_ stays 0 when a display was already given, so nothing is stopped; waitpid reaps the
        // server.
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
        }
    }

  private:
    pid_t xvfb_ = 0;
};

// Registered during static initialisation, so the display is ready before any test; googletest
// owns and deletes the environment.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

struct RunResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
    std::string err;
    // Results of steps reported as ok, keyed by step index; an entry holds a discarded JSON value
    // when its text did not parse.
    std::map<size_t, json> steps;
    // Whole output lines of steps reported with any other kind.
    std::vector<std::string> stepErrors;
};

// A fresh home for one run: its own Downloads folder, data and cache, and a file in
// which the recording opener notes what it would open.
class ShellRun {
  public:
    // The user-dirs file points the XDG download folder at $HOME/Dl, so the download test shows
    // the shell follows it rather than using Downloads.
    ShellRun() {
        std::string templ = (fs::temp_directory_path() / "corvanta-gui-XXXXXX").string();
        root_ = mkdtemp(templ.data());
        fs::create_directories(root_ / "home/.config");
        fs::create_directories(root_ / "home/Dl");
        std::ofstream(root_ / "home/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n";
    }
    ~ShellRun() {
        // Setting CORVANTA_KEEP_TEST_FILES keeps the folder for inspection.
        if (!std::getenv("CORVANTA_KEEP_TEST_FILES")) fs::remove_all(root_);
    }

    fs::path root() const { return root_; }
    fs::path downloads() const { return root_ / "home/Dl"; }
    std::string openerLog() const { return readFile(root_ / "opener.log"); }

    // Writes the steps for --test-steps, runs the program with its own home and captured output,
    // waits for it and parses its step report. Every call reuses the same root, so data, page
    // storage and the download folder persist across runs of one ShellRun.
    RunResult run(const std::string& program, const json& steps,
                  std::vector<std::string> extraArgs = {}, std::vector<std::string> extraEnv = {}) {
        fs::path stepsFile = root_ / "steps.json";
        std::ofstream(stepsFile) << steps.dump();
        std::vector<std::string> args = {program, "--data", (root_ / "data").string(),
                                         "--test-steps", stepsFile.string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            // Inherited HOME and XDG_ variables are dropped so the program never sees the real
            // user's folders; rfind at 0 tests for a prefix.
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0) continue;
            env.push_back(v);
        }
        // The opener log variable makes the shell record in a file what it would open or reveal.
        // The other settings keep GTK and WebKit off accessibility services and hardware graphics.
        for (std::string v : {"HOME=" + (root_ / "home").string(),
                              "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
                              "XDG_DATA_HOME=" + (root_ / "xdg-data").string(),
                              "XDG_CACHE_HOME=" + (root_ / "xdg-cache").string(),
                              "CORVANTA_TEST_OPENER_LOG=" + (root_ / "opener.log").string(),
                              std::string("GTK_A11Y=none"), std::string("NO_AT_BRIDGE=1"),
                              std::string("LIBGL_ALWAYS_SOFTWARE=1"),
                              std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1")}) {
            env.push_back(v);
        }
        // WebKit's sandbox cannot start for root inside most containers.
        if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
        // Extra variables come after the fixed ones.
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());

        fs::path outFile = root_ / "stdout.txt", errFile = root_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files rather than pipes, so the program cannot stall on a full pipe while
        // the test only waits for it to exit.
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        RunResult result;
        int spawned =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return result;
        }
        // Wait for the program; a generous limit, then it is stopped.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int status = 0;
        // waitpid blocks, so it runs on a thread that signals the condition variable, letting the
        // main thread wait with a time limit.
        std::thread waiter([&] {
            waitpid(pid, &status, 0);
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(m);
            // After 300 s the program is killed. The second wait still holds until waitpid has
            // reaped it, so status is filled in before it is read.
            if (!cv.wait_for(lock, std::chrono::seconds(300), [&] { return done; })) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << "the program did not end";
            }
            cv.wait(lock, [&] { return done; });
        }
        waiter.join();
        // A program ended by a signal, including the kill above, reports -1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(outFile);
        result.err = readFile(errFile);
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t index = 0;
            char kind[8] = {0};
            int consumed = 0;
            // Lines look like "step <index> <kind> <rest>", and for an ok step the rest is its
            // JSON result. %7s caps kind at seven characters to fit the buffer. %n records where
            // the rest begins after the spaces and does not count toward the 2. Lines of any other
            // shape are ignored.
            if (std::sscanf(line.c_str(), "step %zu %7s %n", &index, kind, &consumed) == 2) {
                if (std::string(kind) == "ok")
                    result.steps[index] = json::parse(line.substr(consumed), nullptr, false);
                else
                    result.stepErrors.push_back(line);
            }
        }
        return result;
    }

  private:
    fs::path root_;
};

// Waits in the page until `condition` (a JS expression) holds; part of a step's script.
std::string waitFor(const std::string& condition) {
    return "for (let i = 0; i < 400 && !(" + condition +
           "); i++) await new Promise(r => setTimeout(r, 50));";
}

TEST(ShellGui, FirstPageBridgeFormPostAndReloadAtDeepRoute) {
    ShellRun run;
    fs::path shot1 = run.root() / "first.png", shot2 = run.root() / "stock.png";
    // Seven steps, indexed 0 to 6 in r.steps: snapshot, page and bridge checks, request checks,
    // load of /stock, reload, checks after the reload, and a second snapshot. In the first eval,
    // call turns each bridge promise into {ok} or {error}, so a refusal becomes data instead of
    // throwing.
    json steps = json::array({
        {{"snapshot", shot1.string()}},
        {{"eval", R"(
            const call = (c, a) => window.__corvantaInvoke(c, a).then(v => ({ok: v}), e => ({error: String(e)}));
            return {
              title: document.title,
              heading: document.querySelector("h1").textContent,
              background: getComputedStyle(document.body).backgroundColor,
              scriptFile: window.appJsRan === true,
              inlineScript: window.inlineRan === true,
              shell: window.__corvantaShell,
              passkey: await call("passkey_available"),
              passkeyGet: await call("passkey_get", {req: {}}),
              version: await call("plugin:app|version"),
              windowTitle: await call("plugin:window|title"),
              size: await call("plugin:window|inner_size"),
              resize: await call("plugin:window|set_size", {value: {width: 10, height: 10}}),
              close: await call("plugin:window|close"),
              create: await call("plugin:webview|create_webview_window", {options: {label: "x"}}),
              fileUrl: await call("plugin:opener|open_url", {url: "file:///etc/passwd"}),
              mailto: await call("plugin:opener|open_url", {url: "mailto:owner@example.com"}),
              webcalElsewhere: await call("plugin:opener|open_url",
                  {url: "webcal://evil.example/functions/v1/calendar-feed"}),
              updater: await call("plugin:updater|check"),
              rawHandler: await window.webkit.messageHandlers.corvanta.postMessage(
                  {cmd: "passkey_available", args: "{}"}).then(v => ({ok: v}), e => ({error: e.message})),
            };)"}},
        {{"eval", R"(
            const form = new URLSearchParams({name: "Geige", price: "12,50 €"});
            const r = await fetch("/echo?x=1", {method: "POST", body: form,
                headers: {"HX-Request": "true"}});
            const echo = await r.json();
            const big = "x".repeat(300000);
            const r2 = await fetch("/echo", {method: "POST", body: big, headers: {"Content-Type": "text/plain"}});
            const echo2 = await r2.json();
            const events = await (await fetch("/events")).text();
            const missing = await fetch("/no/such/file.js");
            return {echo, bigLength: echo2.body.length, events, missingStatus: missing.status,
                    missingType: missing.headers.get("Content-Type")};)"}},
        {{"load", "/stock"}},
        {{"reload", true}},
        {{"eval", R"(return {path: document.getElementById("path").textContent,
                            heading: document.querySelector("h1").textContent,
                            bridge: typeof window.__corvantaInvoke,
                            href: location.href};)"}},
        {{"snapshot", shot2.string()}},
    });
    RunResult r = run.run(CORVANTA_SHELL_FAKE, steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.stepErrors.empty()) << r.out;
    EXPECT_NE(r.out.find("first-load-ms "), std::string::npos);

    // Snapshots: the whole 1440 × 900 web view was rendered into PNG files.
    EXPECT_EQ(r.steps[0], (json{{"width", 1440}, {"height", 900}}));
    // A PNG file starts with one non-text byte followed by "PNG".
    EXPECT_EQ(readFile(shot1).substr(1, 3), "PNG");

    const json& page = r.steps[1];
    EXPECT_EQ(page["title"], "Corvanta");
    EXPECT_EQ(page["heading"], "Corvanta stand-in");
    EXPECT_EQ(page["background"], "rgb(244, 239, 230)");
    EXPECT_EQ(page["scriptFile"], true);
    // The inline script must not run; the message appears only when it did.
    EXPECT_EQ(page["inlineScript"], false) << "the content-security policy lets inline scripts run";
    EXPECT_EQ(page["shell"]["version"], "1.3.4");
    EXPECT_EQ(page["passkey"], (json{{"ok", false}}));
    EXPECT_EQ(page["passkeyGet"], (json{{"error", "unsupported"}}));
    EXPECT_EQ(page["version"], (json{{"ok", "1.3.4"}}));
    EXPECT_EQ(page["windowTitle"], (json{{"ok", "Corvanta"}}));
    EXPECT_GE(page["size"]["ok"]["width"].get<int>(), 1024);
    // Resizing and closing the window, new web views, file addresses and a webcal address on
    // another host are each refused with a message starting "refused: ".
    for (const char* refused : {"resize", "close", "create", "fileUrl", "webcalElsewhere"}) {
        ASSERT_TRUE(page[refused].contains("error")) << refused << ": " << page[refused];
        EXPECT_EQ(page[refused]["error"].get<std::string>().rfind("refused: ", 0), 0u)
            << page[refused];
    }
    EXPECT_EQ(page["mailto"], (json{{"ok", nullptr}}));
    EXPECT_TRUE(page["updater"].contains("error"));
    // Posting straight to the message handler, bypassing the injected invoke function, is refused.
    EXPECT_EQ(page["rawHandler"], (json{{"error", "refused: not from the interface"}}));
    // Only the mailto address reached the opener; refused calls leave no trace.
    EXPECT_EQ(run.openerLog(), "open mailto:owner@example.com\n");

    const json& post = r.steps[2];
    EXPECT_EQ(post["echo"]["method"], "POST");
    EXPECT_EQ(post["echo"]["query"], "x=1");
    // The body arrives exactly as the page encoded it, with the comma and euro sign
    // percent-encoded.
    EXPECT_EQ(post["echo"]["body"], "name=Geige&price=12%2C50+%E2%82%AC");
    EXPECT_EQ(post["echo"]["contentType"], "application/x-www-form-urlencoded;charset=UTF-8");
    // Requests from the main window carry "window-main" as the session key.
    EXPECT_EQ(post["echo"]["session"], "window-main");
    EXPECT_EQ(post["bigLength"], 300000);
    EXPECT_EQ(post["events"], "data: one\n\ndata: two\n\n");
    EXPECT_EQ(post["missingStatus"], 200);
    EXPECT_EQ(post["missingType"], "text/html; charset=utf-8");

    // The load step reports the address it went to.
    EXPECT_EQ(r.steps[3], "app://corvanta/stock");
    // Index 5 is the eval after the reload.
    const json& stock = r.steps[5];
    EXPECT_EQ(stock["path"], "/stock");
    EXPECT_EQ(stock["heading"], "Corvanta stand-in");
    EXPECT_EQ(stock["bridge"], "function");
    EXPECT_EQ(readFile(shot2).substr(1, 3), "PNG");
}

TEST(ShellGui, DownloadsLandInTheDownloadsFolderUnderFreeNames) {
    ShellRun run;
    // An existing Stock.csv that must survive the downloads.
    std::ofstream(run.downloads() / "Stock.csv") << "keep me";
    // Clicks a link to a blob with a download name, the way a page exports data.
    std::string blobClick = R"(
        const a = document.createElement("a");
        a.href = URL.createObjectURL(new Blob(["x;y\r\n1;2\r\n"], {type: "text/csv"}));
        a.download = "Stock.csv";
        document.body.append(a);
        a.click();
        return true;)";
    // The page listens for ks-download events before anything is saved. Clicks alternate with
    // downloads steps, and the final check is the eval at index 9.
    json steps = json::array({
        {{"eval", R"(window.notices = [];
                     window.addEventListener("ks-download", e => window.notices.push(e.detail));
                     return true;)"}},
        {{"eval", blobClick}},
        {{"downloads", 1}},
        {{"eval", blobClick}},
        {{"downloads", 2}},
        // An app: answer marked as attachment: saved by the shell, the page stays.
        {{"eval", R"(document.getElementById("export").click(); return true;)"}},
        {{"downloads", 3}},
        // A download link to the interface's own address keeps its download name.
        {{"eval", R"(const a = document.createElement("a");
                     a.href = "/export.csv"; a.download = "Liste.csv";
                     document.body.append(a); a.click(); return true;)"}},
        {{"downloads", 4}},
        {{"eval", waitFor("window.notices.length >= 4") +
                      R"(return {notices: window.notices, href: location.href,
                                 heading: document.querySelector("h1").textContent};)"}},
    });
    RunResult r = run.run(CORVANTA_SHELL_FAKE, steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.stepErrors.empty()) << r.out;

    // The two blob saves take Stock 2 and Stock 3. The export click uses the header's Stock.csv,
    // numbered to Stock 4. The link to the same address keeps its own download name, Liste.csv.
    EXPECT_EQ(readFile(run.downloads() / "Stock.csv"), "keep me");
    EXPECT_EQ(readFile(run.downloads() / "Stock 2.csv"), "x;y\r\n1;2\r\n");
    EXPECT_EQ(readFile(run.downloads() / "Stock 3.csv"), "x;y\r\n1;2\r\n");
    EXPECT_EQ(readFile(run.downloads() / "Stock 4.csv"), "a;b\r\n1;2\r\n");
    EXPECT_EQ(readFile(run.downloads() / "Liste.csv"), "a;b\r\n1;2\r\n");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(run.downloads())) ++files;
    // One old file plus four downloads, with no leftover reservations.
    EXPECT_EQ(files, 5u);

    std::string dl = run.downloads().string();
    EXPECT_EQ(run.openerLog(), "reveal " + dl + "/Stock 2.csv\nreveal " + dl +
                                   "/Stock 3.csv\nreveal " + dl + "/Stock 4.csv\nreveal " + dl +
                                   "/Liste.csv\n");
    const json& page = r.steps[9];
    // The export click did not navigate the page away.
    EXPECT_EQ(page["href"], "app://corvanta/");
    EXPECT_EQ(page["heading"], "Corvanta stand-in");
    EXPECT_EQ(page["notices"], (json::array({{{"state", "saved"}, {"name", "Stock 2.csv"}},
                                             {{"state", "saved"}, {"name", "Stock 3.csv"}},
                                             {{"state", "saved"}, {"name", "Stock 4.csv"}},
                                             {{"state", "saved"}, {"name", "Liste.csv"}}})));
}

TEST(ShellGui, StartupFailures) {
    ShellRun run;
    // An empty window table makes start-up fail with exit code 101 and a message naming the main
    // window config.
    RunResult noWindow =
        run.run(CORVANTA_SHELL_FAKE, json::array(), {}, {"CORVANTA_TEST_EMPTY_WINDOW_TABLE=1"});
    EXPECT_EQ(noWindow.status, 101);
    EXPECT_NE(noWindow.err.find("main window config"), std::string::npos) << noWindow.err;

    RunResult badFlag =
        run.run(CORVANTA_SHELL_FAKE, json::array(), {"--backend", "ftp://example.com"});
    EXPECT_EQ(badFlag.status, 2);
    EXPECT_NE(badFlag.err.find("--backend"), std::string::npos) << badFlag.err;
}

TEST(ShellGui, ProcessExitFromThePage) {
    ShellRun run;
    json steps = json::array({
        {{"eval", R"(window.__corvantaInvoke("plugin:process|exit", {code: 7}); return true;)"}},
        {{"eval", R"(await new Promise(r => setTimeout(r, 30000)); return "still running";)"}},
    });
    // The exit call is not awaited, and the next step would wait 30 s. Exit code 7 with no result
    // for step 1 shows the process ended at once.
    RunResult r = run.run(CORVANTA_SHELL_FAKE, steps);
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(r.steps.count(1), 0u);
}

TEST(ShellGui, ClosingTheWindowQuits) {
    ShellRun run;
    // The close step is reported, but "steps done" never appears, because closing the window ended
    // the program first.
    RunResult r = run.run(CORVANTA_SHELL_FAKE, json::array({{{"close", true}}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.steps.count(0), 1u);
    EXPECT_EQ(r.out.find("steps done"), std::string::npos);
}

TEST(ShellGui, RestartReexecutesTheProgram) {
    ShellRun run;
    // The same steps run again in the restarted program; the page's storage tells the
    // two runs apart.
    json steps = json::array({
        {{"eval", R"(
            if (localStorage.getItem("corvo.test-restarted")) return "restarted";
            localStorage.setItem("corvo.test-restarted", "1");
            await new Promise(r => setTimeout(r, 2000));  // let the web view store it
            await window.__corvantaInvoke("plugin:process|restart");
            await new Promise(r => setTimeout(r, 60000));
            return "not restarted";)"}},
    });
    // The first run sets the flag, waits for storage to be written and asks for a restart. The
    // restarted program reads the same steps and data folder, finds the flag and returns
    // "restarted". Without a restart, the step would return "not restarted" after 60 s.
    RunResult r = run.run(CORVANTA_SHELL_FAKE, steps);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.steps[0], "restarted") << r.out;
    size_t firstLoads = 0;
    // Counts the first-load markers; two show that both runs wrote into the captured output.
    for (size_t at = r.out.find("first-load-ms"); at != std::string::npos;
         at = r.out.find("first-load-ms", at + 1)) {
        ++firstLoads;
    }
    EXPECT_EQ(firstLoads, 2u) << r.out;
}

// The real program with the real interface: first page and a reload at /stock show the
// interface (no web view error page), with a backend address that answers nothing.
TEST(ShellGui, RealInterfaceFirstPageAndDeepRoute) {
    std::string program = CORVANTA_SHELL_REAL;
    // CORVANTA_SHELL_REAL is empty when the real program was not built.
    if (program.empty()) GTEST_SKIP() << "the interface library is not built";
    ShellRun run;
    fs::path shot = run.root() / "real.png";
    json steps = json::array({
        {{"eval", R"(return {href: location.href, text: document.body.innerText.length,
                            bridge: typeof window.__corvantaInvoke};)"}},
        {{"snapshot", shot.string()}},
        {{"load", "/stock"}},
        {{"reload", true}},
        {{"eval", R"(return {href: location.href, text: document.body.innerText.length,
                            html: document.documentElement.outerHTML.slice(0, 400)};)"}},
    });
    RunResult r =
        run.run(program, steps, {"--backend", "http://127.0.0.1:9", "--workspace", "demo"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.stepErrors.empty()) << r.out;
    EXPECT_EQ(r.steps[0]["href"], "app://corvanta/");
    // Non-empty body text shows the interface rendered instead of a blank or error page.
    EXPECT_GT(r.steps[0]["text"].get<int>(), 0);
    EXPECT_EQ(r.steps[0]["bridge"], "function");
    // Index 4 is the eval after the reload at /stock.
    EXPECT_EQ(r.steps[4]["href"], "app://corvanta/stock");
    EXPECT_GT(r.steps[4]["text"].get<int>(), 0) << r.steps[4];
}

}  // namespace
