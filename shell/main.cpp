// corvanta: the desktop program.
#include "corvanta/memory.h"
#include "corvanta/shell/gtk_shell.h"

// The shell gets a factory that builds the interface's App from the settings it prepares; its exit
// status becomes the program's.
int main(int argc, char** argv) {
    corvanta::keepFreedMemoryForReuse();
    return corvanta::shell::runShell(argc, argv, [](corvanta::web::AppSettings settings) {
        return corvanta::web::App::create(std::move(settings));
    });
}
