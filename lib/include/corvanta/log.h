// Logging goes to standard error only, as warnings "<area> failed: <error>".
#pragma once
#include <string_view>

namespace corvanta {

struct Error;

void logFailure(std::string_view area, std::string_view error);
void logFailure(std::string_view area, const Error& error);
// Plain informational line (start-up banners and the like).
void logInfo(std::string_view text);

}  // namespace corvanta
