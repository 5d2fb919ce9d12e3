// corvanta: the desktop program.
#include "corvanta/shell/gtk_shell.h"

int main(int argc, char** argv) {
    return corvanta::shell::runShell(argc, argv, [](corvanta::web::AppSettings settings) {
        return corvanta::web::App::create(std::move(settings));
    });
}
