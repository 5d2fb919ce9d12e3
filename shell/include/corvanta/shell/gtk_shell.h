// The GTK 4 + WebKitGTK platform layer: runs the desktop program.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "corvanta/error.h"

namespace corvanta::shell {

using AppFactory = std::function<Result<std::unique_ptr<web::App>>(web::AppSettings)>;

// Starts the shell with the interface `factory` builds; returns the exit status.
// Re-executes the program when a restart was asked for.
int runShell(int argc, char** argv, const AppFactory& factory);

}  // namespace corvanta::shell
