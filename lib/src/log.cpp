/*
 * Writes log lines to standard error, one write per line so that lines from concurrent threads are
 * not split. A failure is written as "<area> failed: <error>".
 */
#include "corvanta/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "corvanta/error.h"

namespace corvanta {
namespace {

// One write(2) per line so that lines from several threads never interleave.
void writeLine(std::string line) {
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // A short write moves past what was written and sends the rest. EINTR retries, and any
        // other error drops the line.
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void logFailure(std::string_view area, std::string_view error) {
    std::string line;
    line.reserve(area.size() + error.size() + 10);
    line.append(area).append(" failed: ").append(error);
    writeLine(std::move(line));
}

// The error's details are appended in parentheses when present, giving for example "...
// (timeout)".
void logFailure(std::string_view area, const Error& error) {
    std::string text = error.describe();
    if (!error.details.empty()) text += " (" + error.details + ")";
    logFailure(area, text);
}

void logInfo(std::string_view text) {
    writeLine(std::string(text));
}

}  // namespace corvanta
