// A small reader for "--name value" / "--name=value" flags with environment fallbacks.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/error.h"

namespace corvanta {

class Config {
public:
    // Parses argv (argv[0] skipped). Words that are not flags are kept as positionals.
    // A flag given twice keeps the last value; "--flag" with no value is "true" when the
    // next word is another flag or absent.
    static Result<Config> parse(int argc, const char* const* argv);
    static Result<Config> parse(const std::vector<std::string>& args);

    // Flag value, else the environment variable `env` (when given), else nullopt.
    std::optional<std::string> get(const std::string& name, const char* env = nullptr) const;
    std::string get(const std::string& name, const std::string& fallback,
                    const char* env = nullptr) const;
    bool has(const std::string& name) const { return flags_.count(name) != 0; }
    bool flag(const std::string& name) const;  // true for "true", "1", "yes", or bare flag
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    std::map<std::string, std::string> flags_;
    std::vector<std::string> positionals_;
};

// "127.0.0.1:8080" → host and port; "[::1]:0" too. Port 0 means pick a free one.
struct HostPort {
    std::string host;
    unsigned short port = 0;
};
Result<HostPort> parseHostPort(const std::string& text);

// The user's data directory for Corvanta ($XDG_DATA_HOME/corvanta or ~/.local/share/corvanta).
std::string userDataDir();

}  // namespace corvanta
