// The desktop program on GTK 4 and WebKitGTK 6.0: one window, one web view, the app:
// scheme served in-process by the interface, the command bridge and downloads.
#include "corvanta/shell/gtk_shell.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "corvanta/http.h"
#include "corvanta/log.h"
#include "corvanta/shell/bridge.h"
#include "corvanta/shell/commands.h"
#include "corvanta/shell/downloads.h"
#include "corvanta/shell/scheme.h"
#include "corvanta/shell/startup.h"
#include "corvanta/shell/worker_pool.h"

namespace corvanta::shell {
namespace {

using nlohmann::json;

// Must match both the message handler name the injected script looks up and the detail of the
// signal connected in setUpWindow; onScriptMessage only ever hears messages sent to this name.
constexpr const char* kHandlerName = "corvanta";
// Upper bound (256 MiB) on a request body gathered by readBodyChunk; a body that would pass it is
// answered with an error instead of reaching the interface.
constexpr size_t kMaxRequestBody = 256u * 1024u * 1024u;
// How long an attachment answer waits for its response policy decision; older entries are dropped
// the next time rememberAttachment runs.
constexpr auto kAttachmentKeep = std::chrono::seconds(60);

// ---------------------------------------------------------------- small helpers

template <class T>
struct GFree {
    // Deleter so GChars releases strings allocated by GLib with g_free, not delete.
    void operator()(T* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree<char>>;

struct GErrorFree {
    // Deleter so a GError taken from an out-parameter is freed when the GErrorPtr goes out of
    // scope.
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Two lowercase hex characters per byte, so 16 bytes give 32 characters. The call repeats until
// every byte is filled.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Milliseconds since this process was started by the system.
long long msSinceProcessStart() {
    // The command name in the stat line sits in parentheses and may itself contain spaces or ')',
    // so parsing starts after the last ')', skipping ") ". Counting then begins at field 3 and
    // stops at field 22, the start time in clock ticks since boot, which is why the clock used is
    // CLOCK_BOOTTIME. Example: start 1234 ticks at 100 per second is 12340 ms; at 15000 ms boot
    // time the result is 2660. Without a ')' the result is -1.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) start = std::stoull(field);
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double startMs = static_cast<double>(start) * 1000.0 / ticks;
    double nowMs =
        static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    return static_cast<long long>(nowMs - startMs);
}

// The status line reads like "VmRSS:   12345 kB"; std::stoll skips the spaces after the
// six-character key and stops at " kB". If the file or the line is missing, the result is 0.
long long residentKb(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return 0;
}

// Resident memory of the processes this one started (the web view's helpers), in kB.
long long childrenResidentKb(const std::string& pid = "self") {
    long long total = 0;
    GDir* tasks = g_dir_open(("/proc/" + pid + "/task").c_str(), 0, nullptr);
    if (!tasks) return 0;
    while (const char* tid = g_dir_read_name(tasks)) {
        std::ifstream children("/proc/" + pid + "/task/" + tid + "/children");
        std::string child;
        while (children >> child) total += residentKb(child) + childrenResidentKb(child);
    }
    g_dir_close(tasks);
    return total;
}

// ---------------------------------------------------------------- openers

// Opens addresses with the desktop's default handlers; reveals files through the
// file manager's D-Bus interface, else opens the folder.
class GtkOpener : public Opener {
  public:
    // Hands the address to the desktop's default handler for its scheme; a failure returns the
    // GLib message as the error.
    Status openUrl(const std::string& url) override {
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
            GErrorPtr error(raw);
            return Error{"open", error ? error->message : "no handler"};
        }
        return {};
    }

    // Returns success as soon as the D-Bus call is sent; if the file manager later fails, the
    // callback falls back to opening the parent folder and can only log. Without a session bus,
    // the folder is opened at once and its status is returned.
    Status revealItem(const std::string& path) override {
        GError* raw = nullptr;
        GChars uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
        if (!uri) {
            GErrorPtr error(raw);
            return Error{"reveal", error ? error->message : "bad path"};
        }
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return openFolder(path);
        const char* uris[] = {uri.get(), nullptr};
        // Heap copy of the path, owned by the callback from here on, because the asynchronous
        // reply can arrive after path is gone.
        auto folder = std::make_unique<std::string>(path);
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::string> folderPath(static_cast<std::string*>(data));
                GError* err = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
                if (reply) {
                    g_variant_unref(reply);
                    return;
                }
                g_error_free(err);
                if (auto opened = openFolder(*folderPath); !opened) {
                    logFailure("reveal download", opened.error());
                }
            },
            folder.release());
        g_object_unref(bus);
        return {};
    }

  private:
    // Opens the parent directory of path with the default handler; a path with no parent, such as
    // "/", fails with "no folder".
    static Status openFolder(const std::string& path) {
        GFile* file = g_file_new_for_path(path.c_str());
        GFile* parent = g_file_get_parent(file);
        g_object_unref(file);
        if (!parent) return Error{"reveal", "no folder"};
        GChars uri(g_file_get_uri(parent));
        g_object_unref(parent);
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
            GErrorPtr error(raw);
            return Error{"reveal", error ? error->message : "no file manager"};
        }
        return {};
    }
};

// Test runs: records what would have been opened, one line each, instead of opening.
class RecordingOpener : public Opener {
  public:
    // Each call reopens the file in append mode, so lines from several runs or openers accumulate.
    // A failed write returns an "io" error.
    explicit RecordingOpener(std::string file) : file_(std::move(file)) {}
    Status openUrl(const std::string& url) override { return record("open " + url); }
    Status revealItem(const std::string& path) override { return record("reveal " + path); }

  private:
    Status record(const std::string& line) {
        std::ofstream out(file_, std::ios::app);
        out << line << '\n';
        if (!out) return Error{"io", "cannot write " + file_};
        return {};
    }
    std::string file_;
};

// ---------------------------------------------------------------- shell state

struct PendingAttachment {
    std::string bytes;
    std::optional<std::string> name;
    std::chrono::steady_clock::time_point at;
};

struct Shell;

class GtkWindowPort : public WindowPort {
  public:
    explicit GtkWindowPort(Shell& shell) : shell_(shell) {}
    WindowState state() const override;
    void toggleMaximize() override;
    void print(std::function<void(Status)> done) override;

  private:
    Shell& shell_;
};

class GtkProcessPort : public ProcessPort {
  public:
    explicit GtkProcessPort(Shell& shell) : shell_(shell) {}
    void exit(int code) override;
    void restart() override;

  private:
    Shell& shell_;
};

class TestDriver;

// Main-thread hub that every GTK and WebKit callback receives as user data. runShell owns it and
// keeps it alive until the loop and the worker pool are gone.
struct Shell {
    ShellOptions options;
    ShellConfig config;
    std::vector<std::string> argv;

    std::shared_ptr<web::App> app;
    std::unique_ptr<Opener> opener;
    // Both ports keep a reference back to this Shell, and the Bridge built in runShell receives
    // them by reference.
    GtkWindowPort windowPort{*this};
    GtkProcessPort processPort{*this};
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<Downloads> downloads;
    // Fresh for each process; bridgeScript embeds it in the page script and onScriptMessage
    // refuses any message that does not carry it.
    std::string bridgeToken = randomHex(16);
    std::map<std::string, PendingAttachment> attachments;  // main thread only

    // Set up in setUpWindow. The window's destroy handler resets window and view to nullptr, and
    // later callbacks check for that.
    GtkApplication* gtkApp = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitNetworkSession* session = nullptr;

    // Returned by runShell when g_application_run itself ends with 0; quit and
    // GtkProcessPort::exit write it.
    int exitCode = 0;
    // Read after the loop: runShell then replaces the process with a fresh copy of itself using
    // the saved argv.
    bool restartRequested = false;
    bool firstLoadSeen = false;
    std::unique_ptr<TestDriver> test;
    // Declared last: destroyed first, so no task outlives the interface it calls.
    std::unique_ptr<WorkerPool> pool;

    void notifyPage(const std::string& event, const json& detail);
    void onLoadFinished();
    void onDownloadNotice(const DownloadNotice& notice);
    // Without a GtkApplication yet, only the code is stored; otherwise the loop ends and runShell
    // returns the code.
    void quit(int code) {
        exitCode = code;
        if (gtkApp) g_application_quit(G_APPLICATION(gtkApp));
    }
};

// ---------------------------------------------------------------- test driver

// Runs the steps of a JSON file against the live window (for the GUI tests and the
// start-up benchmark) and reports each on standard output as "step N ok|error …".
class TestDriver {
  public:
    // steps is a JSON array of objects with one of the keys load, reload, eval, snapshot, close or
    // downloads. Nothing runs until the first page load finishes, and each step starts only after
    // the previous one reported.
    TestDriver(Shell& shell, json steps) : shell_(shell), steps_(std::move(steps)) {}

    // The timer is the only guard against a step that never reports; when it fires the run ends
    // with exit code 3.
    void start() {
        // A generous limit so that a wedged run ends instead of hanging the test.
        g_timeout_add_seconds(
            180,
            [](gpointer data) -> gboolean {
                std::puts("test timeout");
                std::fflush(stdout);
                static_cast<Shell*>(data)->quit(3);
                return G_SOURCE_REMOVE;
            },
            &shell_);
    }

    // A pending load or reload step is answered with the address now shown. Otherwise only the
    // very first finished load starts the steps, and later loads are ignored.
    void onLoadFinished() {
        if (waitingForLoad_) {
            waitingForLoad_ = false;
            report(json(webkit_web_view_get_uri(shell_.view) ? webkit_web_view_get_uri(shell_.view)
                                                             : ""));
        } else if (!started_) {
            started_ = true;
            next();
        }
    }

    // Every notice counts, including "failed" ones, so a downloads step waits for a number of
    // notices, not of saved files.
    void onDownloadNotice() {
        ++downloads_;
        if (waitingForDownloads_ > 0 && downloads_ >= waitingForDownloads_) {
            waitingForDownloads_ = 0;
            report(json(downloads_));
        }
    }

  private:
    // Printing, then moving the index, then queueing the next step through an idle callback, so
    // the next step never runs inside a WebKit callback.
    void report(const json& value) {
        std::printf("step %zu ok %s\n", index_, value.dump().c_str());
        std::fflush(stdout);
        ++index_;
        next();
    }
    // Ends the run with exit code 1 and queues nothing, so later steps are not attempted.
    void fail(const std::string& message) {
        std::printf("step %zu error %s\n", index_, message.c_str());
        std::fflush(stdout);
        shell_.quit(1);
    }

    void next() {
        g_idle_add(
            [](gpointer data) -> gboolean {
                static_cast<TestDriver*>(data)->runStep();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Runs the step at index_, or ends with exit code 0 once every step has reported.
    void runStep() {
        if (index_ >= steps_.size()) {
            std::puts("steps done");
            std::fflush(stdout);
            shell_.quit(0);
            return;
        }
        const json& step = steps_[index_];
        if (step.contains("load")) {
            waitingForLoad_ = true;
            // The step gives only a path, e.g. "/contacts", which is appended to kAppOrigin, so
            // test loads stay on the interface's own scheme.
            std::string uri = std::string(kAppOrigin) + step["load"].get<std::string>();
            webkit_web_view_load_uri(shell_.view, uri.c_str());
        } else if (step.contains("reload")) {
            waitingForLoad_ = true;
            webkit_web_view_reload(shell_.view);
        } else if (step.contains("eval")) {
            std::string body = step["eval"].get<std::string>();
            // The step text is the body of a function run in the page. Its result comes back as
            // JSON: undefined reports null, and a script error fails the run.
            webkit_web_view_call_async_javascript_function(
                shell_.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* self = static_cast<TestDriver*>(data);
                    GError* raw = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, &raw);
                    if (!value) {
                        GErrorPtr error(raw);
                        self->fail(error ? error->message : "script failed");
                        return;
                    }
                    json out = nullptr;
                    if (!jsc_value_is_undefined(value)) {
                        GChars text(jsc_value_to_json(value, 0));
                        if (text) out = json::parse(text.get(), nullptr, false);
                    }
                    g_object_unref(value);
                    self->report(out);
                },
                this);
        } else if (step.contains("snapshot")) {
            // Only the visible region is captured; the step reports the PNG's width and height, or
            // fails when the file cannot be written.
            snapshotPath_ = step["snapshot"].get<std::string>();
            webkit_web_view_get_snapshot(
                shell_.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* self = static_cast<TestDriver*>(data);
                    GError* raw = nullptr;
                    GdkTexture* texture =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw);
                    if (!texture) {
                        GErrorPtr error(raw);
                        self->fail(error ? error->message : "snapshot failed");
                        return;
                    }
                    bool saved = gdk_texture_save_to_png(texture, self->snapshotPath_.c_str());
                    json size = {{"width", gdk_texture_get_width(texture)},
                                 {"height", gdk_texture_get_height(texture)}};
                    g_object_unref(texture);
                    if (!saved)
                        self->fail("cannot write " + self->snapshotPath_);
                    else
                        self->report(size);
                },
                this);
        } else if (step.contains("close")) {
            // As the user closing the window: the program should end by itself.
            std::printf("step %zu ok null\n", index_);
            std::fflush(stdout);
            gtk_window_close(shell_.window);
        } else if (step.contains("downloads")) {
            // Waits until the total count of download notices reaches the number given; if enough
            // have already arrived it reports at once.
            waitingForDownloads_ = step["downloads"].get<int>();
            if (downloads_ >= waitingForDownloads_) {
                waitingForDownloads_ = 0;
                report(json(downloads_));
            }
        } else {
            fail("unknown step " + step.dump());
        }
    }

    Shell& shell_;
    json steps_;
    size_t index_ = 0;
    bool started_ = false;
    bool waitingForLoad_ = false;
    int downloads_ = 0;
    int waitingForDownloads_ = 0;
    std::string snapshotPath_;
};

// ---------------------------------------------------------------- shell methods

void Shell::notifyPage(const std::string& event, const json& detail) {
    // Both parts are JSON-encoded, which also makes them valid script literals. For example
    // "ks-download" with {"state":"done"} runs window.dispatchEvent(new CustomEvent("ks-download",
    // {detail: {"state":"done"}})). Nothing happens once the view is gone.
    if (!view) return;
    std::string script = "window.dispatchEvent(new CustomEvent(" + json(event).dump() +
                         ", {detail: " + detail.dump() + "}));";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void Shell::onDownloadNotice(const DownloadNotice& notice) {
    // Forwards the notice to the page as a "ks-download" event carrying its state and file name,
    // and counts it for the test driver.
    notifyPage("ks-download", {{"state", notice.state}, {"name", notice.name}});
    if (test) test->onDownloadNotice();
}

// In test runs, the first finished load prints start-up time and memory before the driver starts
// its first step; later loads go only to the driver.
void Shell::onLoadFinished() {
    if (!firstLoadSeen) {
        firstLoadSeen = true;
        if (test) {
            std::printf("first-load-ms %lld\nshell-rss-kb %lld\nhelpers-rss-kb %lld\n",
                        msSinceProcessStart(), residentKb(), childrenResidentKb());
            std::fflush(stdout);
        }
    }
    if (test) test->onLoadFinished();
}

// GTK exposes one widget size, so the outer and inner sizes carry the same value. Monitor geometry
// is multiplied by the monitor's scale: a 1920x1080 monitor at scale 2 reports 3840x2160. The
// theme reads as dark when dark is preferred or the theme name ends in "-dark".
WindowState GtkWindowPort::state() const {
    WindowState s;
    GtkWindow* w = shell_.window;
    if (!w) return s;
    s.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    s.outerWidth = s.innerWidth = gtk_widget_get_width(GTK_WIDGET(w));
    s.outerHeight = s.innerHeight = gtk_widget_get_height(GTK_WIDGET(w));
    s.scaleFactor = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    s.maximized = gtk_window_is_maximized(w);
    s.fullscreen = gtk_window_is_fullscreen(w);
    s.focused = gtk_window_is_active(w);
    s.visible = gtk_widget_get_visible(GTK_WIDGET(w));
    s.decorated = gtk_window_get_decorated(w);
    s.resizable = gtk_window_get_resizable(w);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
    if (surface && GDK_IS_TOPLEVEL(surface)) {
        s.minimized =
            (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
    }
    gboolean dark = FALSE;
    GChars themeName;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
        char* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                     nullptr);
        themeName.reset(name);
    }
    bool darkTheme = dark || (themeName && g_str_has_suffix(themeName.get(), "-dark"));
    s.theme = darkTheme ? "dark" : "light";
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    // Prefers the connector name, then the model, else an empty string.
    auto monitorInfo = [](GdkMonitor* m) {
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        int scale = gdk_monitor_get_scale_factor(m);
        const char* name = gdk_monitor_get_connector(m);
        if (!name) name = gdk_monitor_get_model(m);
        return MonitorInfo{name ? name : "", g.x * scale,      g.y * scale,
                           g.width * scale,  g.height * scale, static_cast<double>(scale)};
    };
    if (display) {
        GListModel* monitors = gdk_display_get_monitors(display);
        for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
            // g_list_model_get_item returns a new reference, which is released once its data has
            // been copied.
            auto* m = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
            s.monitors.push_back(monitorInfo(m));
            g_object_unref(m);
        }
        if (surface) {
            if (GdkMonitor* m = gdk_display_get_monitor_at_surface(display, surface)) {
                s.currentMonitor = monitorInfo(m);
            }
        }
    }
    return s;
}

void GtkWindowPort::toggleMaximize() {
    if (!shell_.window) return;
    if (gtk_window_is_maximized(shell_.window))
        gtk_window_unmaximize(shell_.window);
    else
        gtk_window_maximize(shell_.window);
}

// done receives success as soon as the dialog returns, whether or not anything was printed; a
// later failure of the operation is only logged.
void GtkWindowPort::print(std::function<void(Status)> done) {
    if (!shell_.view) {
        done(Error{"print", "no web view"});
        return;
    }
    // The dialog runs outside the bridge's signal handler.
    auto job =
        std::make_unique<std::pair<Shell*, std::function<void(Status)>>>(&shell_, std::move(done));
    g_idle_add(
        [](gpointer data) -> gboolean {
            // Takes back ownership of the pair released below, so it is freed when the idle
            // callback returns.
            std::unique_ptr<std::pair<Shell*, std::function<void(Status)>>> job(
                static_cast<std::pair<Shell*, std::function<void(Status)>>*>(data));
            Shell* shell = job->first;
            WebKitPrintOperation* operation = webkit_print_operation_new(shell->view);
            g_signal_connect(operation, "failed",
                             G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                                 logFailure("print_page", error ? error->message : "print failed");
                             }),
                             nullptr);
            // The view keeps the operation until the next print or its own end, so that
            // printing can finish after the dialog has closed.
            g_object_set_data_full(G_OBJECT(shell->view), "corvanta-print", operation,
                                   g_object_unref);
            webkit_print_operation_run_dialog(operation, shell->window);
            job->second(Status{});
            return G_SOURCE_REMOVE;
        },
        job.release());
}

// quit reads the code stored here, so the value given now is the one runShell returns.
void GtkProcessPort::exit(int code) {
    // Reply first, then leave on the next turn of the loop.
    shell_.exitCode = code;
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* shell = static_cast<Shell*>(data);
            shell->quit(shell->exitCode);
            return G_SOURCE_REMOVE;
        },
        &shell_);
}

// Quits with code 0 and a flag; runShell then starts the program again with its original
// arguments.
void GtkProcessPort::restart() {
    shell_.restartRequested = true;
    exit(0);
}

// ---------------------------------------------------------------- streamed answers

// A streamed answer (server-sent events): chunks go through a pipe whose read end the
// web view consumes. Writes never block the caller: a writer thread drains the queue.
class PipeSink : public http::StreamSink, public std::enable_shared_from_this<PipeSink> {
  public:
    // Owns the pipe's write end, whose read end the web view consumes. The writer thread and the
    // producer each hold a shared_ptr, so the sink lives until both have finished.
    explicit PipeSink(int fd) : fd_(fd) {}
    ~PipeSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void startWriter() {
        std::thread([self = shared_from_this()] { self->drain(); }).detach();
    }

    // Refuses once close was asked for or the writer has ended (for example after the reader went
    // away), so a producer can stop early.
    bool write(std::string chunk) override {
        std::lock_guard lock(mutex_);
        if (closed_ || closing_) return false;
        queue_.push_back(std::move(chunk));
        wake_.notify_one();
        return true;
    }
    // Chunks already queued are still written before the descriptor closes, because drain leaves
    // its loop only when the queue is empty.
    void close() override {
        std::lock_guard lock(mutex_);
        closing_ = true;
        wake_.notify_one();
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Callbacks run on the writer thread after the descriptor closes; if the sink is already
    // closed, the callback runs right away on the caller's thread.
    void onClose(std::function<void()> callback) override {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            callback();
            return;
        }
        callbacks_.push_back(std::move(callback));
    }

  private:
    // The wait ends only for data or a close request, so an empty queue here means closing. A
    // write error, such as EPIPE once the page stops reading, ends the loop. Because runShell
    // ignores SIGPIPE, that error arrives as a return value rather than a signal.
    void drain() {
        for (;;) {
            std::string chunk;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) break;
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            size_t done = 0;
            bool failed = false;
            while (done < chunk.size()) {
                ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = true;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            if (failed) break;
        }
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that write refuses any chunk from now on; the queue is cleared
            // because nothing will write it.
            closed_ = true;
            queue_.clear();
            ::close(fd_);
            fd_ = -1;
            callbacks.swap(callbacks_);
        }
        // Run outside the lock so that a callback may call back into the sink without deadlocking.
        for (auto& callback : callbacks) callback();
    }

    int fd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::vector<std::function<void()>> callbacks_;
    bool closing_ = false;
    bool closed_ = false;
};

// ---------------------------------------------------------------- app: scheme

struct SchemeJob {
    // Carries one app: request from the main thread to a pool worker and back.
    Shell* shell = nullptr;
    WebKitURISchemeRequest* request = nullptr;  // owned reference
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    GInputStream* bodyStream = nullptr;  // owned reference
    http::Response response;

    ~SchemeJob() {
        if (bodyStream) g_object_unref(bodyStream);
        if (request) g_object_unref(request);
    }
};

// Completes the request with a generic failure; the page sees a failed load and not a status code.
void finishWithError(SchemeJob& job, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
    webkit_uri_scheme_request_finish_error(job.request, error);
    g_error_free(error);
}

// Every call first drops entries older than kAttachmentKeep. The same address replaces an earlier
// entry. The bytes are copied because the body is still handed to the web view.
void rememberAttachment(Shell& shell, const std::string& uri, const std::string& bytes,
                        std::optional<std::string> name) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = shell.attachments.begin(); it != shell.attachments.end();) {
        if (now - it->second.at > kAttachmentKeep)
            it = shell.attachments.erase(it);
        else
            ++it;
    }
    shell.attachments[uri] = PendingAttachment{bytes, std::move(name), now};
}

// Main thread: hands the interface's answer to the web view.
gboolean finishSchemeJob(gpointer data) {
    auto& job = *static_cast<SchemeJob*>(data);
    http::Response& response = job.response;
    prepareSchemeResponse(response, job.shell->config.contentSecurityPolicy);

    GInputStream* stream = nullptr;
    gint64 length = -1;
    if (response.stream) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            finishWithError(job, "cannot open a stream");
            return G_SOURCE_REMOVE;
        }
        // TRUE makes the stream close the read end when it is finalized.
        stream = g_unix_input_stream_new(fds[0], TRUE);
        auto sink = std::make_shared<PipeSink>(fds[1]);
        sink->startWriter();
        // A stream may stay open for as long as the page listens: it gets its own thread
        // (not a pool worker), which keeps the interface alive until it ends.
        auto produce = std::move(response.stream);
        std::thread([produce = std::move(produce), sink, app = job.shell->app] {
            try {
                produce(sink);
            } catch (const std::exception& e) {
                logFailure("app: stream", e.what());
                sink->close();
            }
        }).detach();
    } else {
        // attachmentFileName distinguishes no attachment from an attachment without a name; the
        // empty name becomes nullopt so the download code picks one.
        if (auto disposition = response.headers.get("Content-Disposition")) {
            if (auto name = attachmentFileName(*disposition)) {
                rememberAttachment(*job.shell, job.uri, response.body,
                                   name->empty() ? std::nullopt : std::optional(*name));
            }
        }
        // The string moves to the heap and GBytes frees it through the callback, so the body is
        // never copied; release follows only after GBytes has taken ownership.
        auto body = std::make_unique<std::string>(std::move(response.body));
        length = static_cast<gint64>(body->size());
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(),
            [](gpointer p) { std::unique_ptr<std::string> release(static_cast<std::string*>(p)); },
            body.get());
        body.release();
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }

    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    // An empty reason phrase passes nullptr, leaving the phrase to WebKit.
    std::string reason(http::reasonPhrase(response.status));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                          reason.empty() ? nullptr : reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers.all()) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    std::string type = response.headers.getOr("Content-Type");
    webkit_uri_scheme_response_set_content_type(answer, type.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    // The request holds the response from here on, so the local reference is dropped.
    webkit_uri_scheme_request_finish_with_response(job.request, answer);
    g_object_unref(answer);
    return G_SOURCE_REMOVE;
}

// Shared so that the worker lambda can hold the job by copy and hand it on through a heap-held
// pointer to the main thread.
void dispatchSchemeJob(std::unique_ptr<SchemeJob> owned) {
    Shell* shell = owned->shell;
    std::shared_ptr<SchemeJob> job(std::move(owned));
    shell->pool->post([job] {
        // A request the converter rejects is answered 400 with its message. An exception from the
        // interface is logged and answered 500 with a fixed text, so no details reach the page.
        auto request =
            schemeRequest(job->method, job->uri, std::move(job->headers), std::move(job->body));
        if (!request) {
            job->response = http::Response::text(400, request.error().message);
        } else {
            try {
                job->response = job->shell->app->handle(*request, std::string(kSessionKey));
            } catch (const std::exception& e) {
                logFailure("app: request", e.what());
                job->response = http::Response::text(500, "internal error");
            }
        }
        // The answer is finished on the main thread, where the web view lives; the
        // destroy notify releases the job even when the loop has already ended.
        auto held = std::make_unique<std::shared_ptr<SchemeJob>>(job);
        // A null context means the default main context, so the callback runs on the main thread's
        // loop.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                return finishSchemeJob(static_cast<std::shared_ptr<SchemeJob>*>(data)->get());
            },
            held.release(),
            [](gpointer data) {
                std::unique_ptr<std::shared_ptr<SchemeJob>> release(
                    static_cast<std::shared_ptr<SchemeJob>*>(data));
            });
    });
}

// Reads the body up to 64 KiB at a time on the main loop. Each callback takes back ownership of
// the job and either appends and reads again, dispatches at end of stream (a zero-length read), or
// fails. Example: with 256 MiB minus 10 KiB already read, a further 64 KiB chunk is refused.
void readBodyChunk(std::unique_ptr<SchemeJob> job) {
    GInputStream* stream = job->bodyStream;
    g_input_stream_read_bytes_async(
        stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SchemeJob> job(static_cast<SchemeJob*>(data));
            GError* raw = nullptr;
            GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw);
            if (!bytes) {
                GErrorPtr error(raw);
                logFailure("app: request body", error ? error->message : "read failed");
                finishWithError(*job, "cannot read the request body");
                return;
            }
            gsize size = 0;
            const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            if (size == 0) {
                g_bytes_unref(bytes);
                dispatchSchemeJob(std::move(job));
                return;
            }
            if (job->body.size() + size > kMaxRequestBody) {
                g_bytes_unref(bytes);
                finishWithError(*job, "request body too large");
                return;
            }
            job->body.append(chunk, size);
            g_bytes_unref(bytes);
            readBodyChunk(std::move(job));
        },
        job.release());
}

// Copies the method (GET when WebKit gives none), the address and every header into the job, then
// reads the body first if there is one.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto job = std::make_unique<SchemeJob>();
    job->shell = static_cast<Shell*>(data);
    job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    job->method = method ? method : "GET";
    job->uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(
                    name, value);
            },
            &job->headers);
    }
    job->bodyStream = webkit_uri_scheme_request_get_http_body(request);
    if (job->bodyStream)
        readBodyChunk(std::move(job));
    else
        dispatchSchemeJob(std::move(job));
}

// ---------------------------------------------------------------- command bridge

// The page-side half of the bridge: defines window.__corvantaInvoke on the interface's
// own pages only. The token keeps frames of other origins from using the handler.
std::string bridgeScript(const Shell& shell) {
    return R"JS((() => {
  "use strict";
  if (location.protocol !== "app:" || window.__corvantaInvoke) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
           std::string(kHandlerName) + R"JS(;
  if (!handler) return;
  const token = ")JS" +
           shell.bridgeToken + R"JS(";
  const invoke = (cmd, args) =>
    handler.postMessage({ token, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })
      .then(
        (text) => (text === undefined || text === null || text === "" ? null : JSON.parse(text)),
        (error) => Promise.reject(typeof error === "string" ? error : (error && error.message) || String(error)));
  Object.defineProperty(window, "__corvantaInvoke", { value: invoke });
  // A download link to the interface's own address keeps its download name: the file is
  // fetched and handed on as a blob (the web view cannot download app: addresses).
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[download]") : null;
    if (!link || !link.href) return;
    const url = new URL(link.href, location.href);
    if (url.protocol !== location.protocol || url.host !== location.host) return;
    event.preventDefault();
    fetch(url).then((response) => {
      if (!response.ok) throw new Error("status " + response.status);
      return response.blob();
    }).then((blob) => {
      const save = document.createElement("a");
      save.href = URL.createObjectURL(blob);
      save.download = link.getAttribute("download") || url.pathname.split("/").pop() || "download";
      save.click();
      setTimeout(() => URL.revokeObjectURL(save.href), 60000);
    }).catch((error) => console.warn("download failed:", error));
  });
  Object.defineProperty(window, "__corvantaShell",
    { value: Object.freeze({ name: )JS" +
           json(shell.config.productName).dump() +
           ", version: " + json(shell.config.version).dump() +
           R"JS(, platform: "linux" }) });
})();)JS";
}

// Gives "" when the property is missing or not a string; a message without a token therefore never
// matches the 32-character bridgeToken.
std::string jsString(JSCValue* object, const char* property) {
    JSCValue* value = jsc_value_object_get_property(object, property);
    std::string out;
    if (value && jsc_value_is_string(value)) {
        GChars text(jsc_value_to_string(value));
        out = text ? text.get() : "";
    }
    if (value) g_object_unref(value);
    return out;
}

// Accepts a message only when it is an object, the view shows a page under kAppOrigin followed by
// "/", and the token matches. Returning TRUE tells WebKit the reply will be given, now or later.
// The reply and the JS context stay referenced until the bridge's callback answers, and that
// callback releases them.
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* pageUri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
    std::string origin = std::string(kAppOrigin) + "/";
    bool fromInterface = pageUri && std::string_view(pageUri).substr(0, origin.size()) == origin;
    if (!jsc_value_is_object(value) || !fromInterface ||
        jsString(value, "token") != shell->bridgeToken) {
        webkit_script_message_reply_return_error_message(reply, "refused: not from the interface");
        return TRUE;
    }
    std::string command = jsString(value, "cmd");
    std::string args = jsString(value, "args");
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    shell->bridge->invoke(command, args, [reply, context, command](Result<std::string> result) {
        if (result) {
            JSCValue* text = jsc_value_new_string(context, result->c_str());
            webkit_script_message_reply_return_value(reply, text);
            g_object_unref(text);
        } else {
            webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    return TRUE;
}

// ---------------------------------------------------------------- navigation and downloads

bool isExternalScheme(std::string_view uri) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:", "webcal:"}) {
        if (g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
    }
    return false;
}

// checkOpenUrl may refuse the address; then nothing is opened and the refusal is only logged.
void openExternally(Shell& shell, const std::string& uri) {
    if (auto allowed = checkOpenUrl(uri, shell.options.backendUrl); !allowed) {
        logFailure("open link", allowed.error());
        return;
    }
    if (auto opened = shell.opener->openUrl(uri); !opened) logFailure("open link", opened.error());
}

// Returning FALSE leaves the decision to WebKit's default. New-window requests are always ignored,
// and they go to the system only for a user gesture to an external scheme. A navigation leaves the
// window only when it is a link click by a user gesture to an external scheme. At the response
// stage, remembered attachments are saved instead of shown, and a main-frame response outside the
// interface's own schemes is blocked. Subresources pass.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool gesture = webkit_navigation_action_is_user_gesture(action);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // There is only one window: new browsing contexts go to the system's handlers.
            if (gesture && isExternalScheme(uri)) openExternally(*shell, uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (isExternalScheme(uri) && gesture &&
            webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
            openExternally(*shell, uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        std::string uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (auto it = shell->attachments.find(uri); it != shell->attachments.end()) {
            // One-shot: the entry is taken out before saving, so a repeat response for the same
            // address is shown normally.
            PendingAttachment attachment = std::move(it->second);
            shell->attachments.erase(it);
            if (auto saved = shell->downloads->saveBytes(uri, attachment.name, attachment.bytes);
                !saved) {
                logFailure("download", saved.error());
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // The window shows only the interface's own pages.
        bool own = uri.rfind(std::string(kAppScheme) + ":", 0) == 0 ||
                   uri.rfind("about:", 0) == 0 || uri.rfind("blob:", 0) == 0 ||
                   uri.rfind("data:", 0) == 0;
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !own) {
            logFailure("navigation", "left the interface for " + uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

// Per-download record for an ordinary download. The "finished" handler owns it and frees it when
// that handler is disconnected, and the "failed" handler sets failed so that finished can report
// the outcome.
struct DownloadState {
    Shell* shell;
    std::string uri;
    bool failed = false;
};

// The web view cannot download app: addresses itself: the shell asks the interface for
// the file and saves the answer.
void downloadFromInterface(Shell& shell, const std::string& uri) {
    auto request = schemeRequest("GET", uri, {}, {});
    if (!request) {
        logFailure("download", request.error());
        return;
    }
    std::shared_ptr<web::App> app = shell.app;
    Shell* target = &shell;
    shell.pool->post([app, target, uri, request = std::move(*request)] {
        auto response =
            std::make_unique<http::Response>(app->handle(request, std::string(kSessionKey)));
        auto job =
            std::make_unique<std::tuple<Shell*, std::string, std::unique_ptr<http::Response>>>(
                target, uri, std::move(response));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& [shell, address, answer] =
                    *static_cast<std::tuple<Shell*, std::string, std::unique_ptr<http::Response>>*>(
                        data);
                if (answer->status >= 400 || answer->stream) {
                    logFailure("download", address + ": status " + std::to_string(answer->status));
                    shell->onDownloadNotice(
                        {"failed", suggestedDownloadName(std::nullopt, address)});
                    return G_SOURCE_REMOVE;
                }
                std::optional<std::string> name;
                if (auto disposition = answer->headers.get("Content-Disposition")) {
                    if (auto given = attachmentFileName(*disposition); given && !given->empty())
                        name = given;
                }
                if (auto saved = shell->downloads->saveBytes(address, name, answer->body); !saved) {
                    logFailure("download", saved.error());
                }
                return G_SOURCE_REMOVE;
            },
            job.release(),
            [](gpointer data) {
                std::unique_ptr<std::tuple<Shell*, std::string, std::unique_ptr<http::Response>>>
                    release(static_cast<
                            std::tuple<Shell*, std::string, std::unique_ptr<http::Response>>*>(
                        data));
            });
    });
}

// Downloads of app: addresses are cancelled and fetched through the interface instead. Any other
// download gets a destination from Downloads and reports its outcome when it finishes.
void onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (uri.rfind(std::string(kAppScheme) + ":", 0) == 0) {
        // Silence the web view's own attempt; it would only fail.
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, const char*, gpointer) -> gboolean {
                             webkit_download_cancel(d);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer) {}),
                         nullptr);
        webkit_download_cancel(download);
        downloadFromInterface(*shell, uri);
        return;
    }
    auto state = std::make_unique<DownloadState>();
    state->shell = shell;
    state->uri = uri;
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload* d, const char* suggested, gpointer p) -> gboolean {
            auto* st = static_cast<DownloadState*>(p);
            std::optional<std::string> proposed;
            // WebKit's suggested name is offered only when it is non-empty valid UTF-8; otherwise
            // Downloads chooses.
            if (suggested && *suggested && g_utf8_validate(suggested, -1, nullptr)) {
                proposed = suggested;
            }
            // A refused destination cancels the download and is logged; the "failed" and
            // "finished" handlers still run for it.
            auto path = st->shell->downloads->requested(st->uri, proposed);
            if (!path) {
                logFailure("download", path.error());
                webkit_download_cancel(d);
                return TRUE;
            }
            // The file was created empty to reserve its name; the download fills it.
            webkit_download_set_allow_overwrite(d, TRUE);
            webkit_download_set_destination(d, path->c_str());
            return TRUE;
        }),
        state.get());
    g_signal_connect(download, "failed",
                     G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer p) {
                         static_cast<DownloadState*>(p)->failed = true;
                         logFailure("download", error ? error->message : "failed");
                     }),
                     state.get());
    // Connected with a destroy notify so the DownloadState is freed when the handler goes away
    // with the download.
    g_signal_connect_data(
        download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer p) {
            auto* st = static_cast<DownloadState*>(p);
            const char* destination = webkit_download_get_destination(d);
            std::optional<std::string> path;
            if (destination && *destination) path = destination;
            st->shell->downloads->finished(st->uri, path, !st->failed);
        }),
        state.release(),
        [](gpointer p, GClosure*) {
            std::unique_ptr<DownloadState> release(static_cast<DownloadState*>(p));
        },
        GConnectFlags(0));
}

// Returning TRUE suppresses WebKit's error page for loads the shell stopped on purpose; other
// failures are logged and get the default handling.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
    // A navigation the shell turned into a download or handed to the system ends here.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        return TRUE;
    }
    logFailure("page load", std::string(uri ? uri : "") + ": " + (error ? error->message : ""));
    return FALSE;
}

// ---------------------------------------------------------------- set-up

Status setUpWindow(Shell& shell) {
    auto entry = mainWindowConfig(shell.config);
    if (!entry) return entry.error();

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                           onSchemeRequest, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    std::string webData = shell.options.dataDir + "/webview";
    std::string webCache = shell.options.dataDir + "/webview-cache";
    // Persistent web storage and cache live under the data directory, separate from other programs
    // using WebKit.
    shell.session = webkit_network_session_new(webData.c_str(), webCache.c_str());
    g_signal_connect(shell.session, "download-started", G_CALLBACK(onDownloadStarted), &shell);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(onScriptMessage), &shell);
    std::string script = bridgeScript(shell);
    WebKitUserScript* userScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);

    GtkWidget* viewWidget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
                                shell.session, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    shell.view = WEBKIT_WEB_VIEW(viewWidget);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    // Developer tools are on only when the variable is set, whatever its value.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("CORVANTA_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(viewWidget, "decide-policy", G_CALLBACK(onDecidePolicy), &shell);
    g_signal_connect(viewWidget, "load-failed", G_CALLBACK(onLoadFailed), &shell);
    g_signal_connect(viewWidget, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                         if (event == WEBKIT_LOAD_FINISHED)
                             static_cast<Shell*>(p)->onLoadFinished();
                     }),
                     &shell);
    g_signal_connect(
        viewWidget, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
            logFailure("web process", "ended unexpectedly (" + std::to_string(reason) + ")");
            // A crash or memory-pressure kill reloads the page; an end requested through the API
            // is left alone.
            if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(v);
        }),
        nullptr);

    GtkWidget* windowWidget = gtk_application_window_new(shell.gtkApp);
    shell.window = GTK_WINDOW(windowWidget);
    gtk_window_set_title(shell.window, entry->title.c_str());
    gtk_window_set_default_size(shell.window, entry->width, entry->height);
    gtk_widget_set_size_request(windowWidget, entry->minWidth, entry->minHeight);
    if (entry->fullscreen) gtk_window_fullscreen(shell.window);
    gtk_window_set_child(shell.window, viewWidget);
    // Clears the pointers so that later callbacks, such as notifyPage, state or print, see no
    // window instead of a destroyed one.
    g_signal_connect(windowWidget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* s = static_cast<Shell*>(p);
                         s->view = nullptr;
                         s->window = nullptr;
                     }),
                     &shell);

    webkit_web_view_load_uri(shell.view, entryAddress(entry->url).c_str());
    gtk_window_present(shell.window);
    return {};
}

// Runs on each activation: a second activation only raises the existing window. A set-up failure
// ends the run with code 101, and in test runs the timeout starts once the window exists.
void onActivate(GtkApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) {
        gtk_window_present(shell->window);
        return;
    }
    if (auto ready = setUpWindow(*shell); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().message.c_str());
        shell->quit(101);
        return;
    }
    if (shell->test) shell->test->start();
}

void printUsage() {
    std::fputs(
        "usage: corvanta [--backend URL] [--apikey KEY] [--data DIR] [--workspace SLUG] "
        "[--assets DIR]\n",
        stderr);
}

}  // namespace

// Exit codes: 2 for bad options or unreadable test steps, 101 when the configuration, the
// application or the window cannot be built, otherwise the loop's status or exitCode. A requested
// restart replaces the process instead of returning.
int runShell(int argc, char** argv, const AppFactory& factory) {
    // Ignoring SIGPIPE makes writes to a pipe the page has abandoned fail with EPIPE instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = parseShellOptions(args);
    if (!options) {
        std::fprintf(stderr, "corvanta: %s\n", options.error().message.c_str());
        printUsage();
        return 2;
    }

    auto shell = std::make_unique<Shell>();
    shell->argv.assign(argv, argv + argc);
    shell->options = std::move(*options);

    // The configuration is large; it is built once on a thread with a big stack.
    CspOrigins origins{shell->options.backendUrl, CORVANTA_SERVICE_DOMAIN};
    auto config = buildOnLargeStack([&origins] {
        ShellConfig built = buildShellConfig(origins);
        // Test runs can provoke the missing-window failure.
        if (const char* empty = std::getenv("CORVANTA_TEST_EMPTY_WINDOW_TABLE");
            empty && *empty == '1') {
            built.windows.clear();
        }
        return built;
    });
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().message.c_str());
        return 101;
    }
    shell->config = std::move(*config);

    // The steps file must parse as a JSON array; anything else ends the run with code 2 before a
    // window opens.
    if (shell->options.testSteps) {
        std::ifstream in(*shell->options.testSteps);
        json steps = json::parse(in, nullptr, false);
        if (!in || steps.is_discarded() || !steps.is_array()) {
            std::fprintf(stderr, "corvanta: cannot read the test steps %s\n",
                         shell->options.testSteps->c_str());
            return 2;
        }
        shell->test = std::make_unique<TestDriver>(*shell, std::move(steps));
    }

    // Building the application: the interface, the opener, the process controller and
    // the command handler.
    web::AppSettings settings;
    settings.backendUrl = shell->options.backendUrl;
    settings.apikey = shell->options.apikey;
    settings.dataDir = shell->options.dataDir;
    settings.workspace = shell->options.workspace;
    settings.assetsDir = shell->options.assetsDir;
    settings.desktop = true;
    // The interface's own logic reaches the passkey commands (the vault) through the same
    // bridge as the page; it calls from a worker thread and waits for the reply.
    settings.shellCommand = [owner = shell.get()](const std::string& command,
                                                  const std::string& args) -> Result<std::string> {
        if (command.rfind("passkey_", 0) != 0 || !owner->bridge)
            return Error{"refused", "refused: " + command, 403};
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        auto reply = answer->get_future();
        owner->bridge->invoke(command, args,
                              [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
        return reply.get();
    };
    auto app = factory(std::move(settings));
    if (!app) {
        std::fprintf(stderr, "building the application failed: %s\n",
                     app.error().describe().c_str());
        return 101;
    }
    shell->app = std::move(*app);
    // A non-empty CORVANTA_TEST_OPENER_LOG swaps real opening for lines appended to that file.
    if (const char* log = std::getenv("CORVANTA_TEST_OPENER_LOG"); log && *log) {
        shell->opener = std::make_unique<RecordingOpener>(log);
    } else {
        shell->opener = std::make_unique<GtkOpener>();
    }
    shell->bridge = std::make_unique<Bridge>(
        BridgeSettings{shell->options.backendUrl, shell->config.productName, shell->config.version,
                       shell->config.identifier},
        *shell->opener, shell->windowPort, shell->processPort);
    Shell* raw = shell.get();
    // The folder function offers the XDG download directory, the home directory and the temporary
    // directory to downloadsFolder; each notice goes to the page and to the test driver.
    shell->downloads = std::make_unique<Downloads>(
        [] {
            const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
            const char* home = g_get_home_dir();
            return downloadsFolder(DownloadFolders{
                xdg ? std::optional<std::string>(xdg) : std::nullopt,
                home ? std::optional<std::string>(home) : std::nullopt, g_get_tmp_dir()});
        },
        *shell->opener, [raw](const DownloadNotice& notice) { raw->onDownloadNotice(notice); });
    // Four workers serve both scheme requests and interface downloads; long-lived streams run on
    // their own threads instead.
    shell->pool = std::make_unique<WorkerPool>(4);

    // The event loop lives on the main thread. One process, one window: no uniqueness.
    shell->gtkApp = gtk_application_new(shell->config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(shell->gtkApp, "activate", G_CALLBACK(onActivate), shell.get());
    GSimpleAction* quitAction = g_simple_action_new("quit", nullptr);
    g_signal_connect(quitAction, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                         static_cast<Shell*>(p)->quit(0);
                     }),
                     shell.get());
    g_action_map_add_action(G_ACTION_MAP(shell->gtkApp), G_ACTION(quitAction));
    g_object_unref(quitAction);
    const char* quitAccels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(shell->gtkApp, "app.quit", quitAccels);

    // Only the program name is passed on, so GApplication never parses the shell's own options.
    char* loopArgv[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(shell->gtkApp), 1, loopArgv);
    // A non-zero status from the loop itself wins over the stored exit code.
    if (status == 0) status = shell->exitCode;
    bool restart = shell->restartRequested;

    // Clean up: no more answers are finished once the loop has ended.
    shell->pool.reset();
    g_object_unref(shell->gtkApp);
    if (shell->session) g_object_unref(shell->session);
    // argv is copied out because the Shell holding it is destroyed before the exec.
    std::vector<std::string> again = shell->argv;
    shell.reset();

    if (restart) {
        std::vector<char*> execArgv;
        // The saved strings live in again, so the char pointers stay valid for execv. execv
        // returns only on failure, which is then logged with exit code 1.
        for (auto& a : again) execArgv.push_back(a.data());
        execArgv.push_back(nullptr);
        ::execv("/proc/self/exe", execArgv.data());
        logFailure("restart", std::strerror(errno));
        return 1;
    }
    return status;
}

}  // namespace corvanta::shell
