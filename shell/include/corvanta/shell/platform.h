// What the shell needs from the desktop platform, behind small interfaces so that
// another platform layer can stand beside the GTK one (and tests can use fakes).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::shell {

// Opens addresses with the system's default handlers and shows files in the file manager.
class Opener {
  public:
    virtual ~Opener() = default;
    virtual Status openUrl(const std::string& url) = 0;
    // Shows the folder holding `path` with the file selected where the platform can.
    virtual Status revealItem(const std::string& path) = 0;
};

struct MonitorInfo {
    std::string name;
    int x = 0, y = 0;           // physical pixels
    int width = 0, height = 0;  // physical pixels
    double scaleFactor = 1.0;
};

// A snapshot of the main window for the read-only window queries.
struct WindowState {
    std::string label = "main";
    std::string title;
    int innerWidth = 0, innerHeight = 0;  // logical pixels
    int outerWidth = 0, outerHeight = 0;
    int x = 0, y = 0;  // logical; 0 where the platform does not tell
    double scaleFactor = 1.0;
    bool maximized = false, minimized = false, fullscreen = false;
    bool focused = false, visible = true, decorated = true, resizable = true;
    std::string theme = "light";  // "light" or "dark"
    std::optional<MonitorInfo> currentMonitor;
    std::vector<MonitorInfo> monitors;
};

// The main window and its web view, as far as commands may touch them.
class WindowPort {
  public:
    virtual ~WindowPort() = default;
    virtual WindowState state() const = 0;
    virtual void toggleMaximize() = 0;
    // Opens the system print dialog for the whole web view; `done` gets the outcome.
    virtual void print(std::function<void(Status)> done) = 0;
};

// Ends or restarts the program (after the event loop has wound down).
class ProcessPort {
  public:
    virtual ~ProcessPort() = default;
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
};

}  // namespace corvanta::shell
