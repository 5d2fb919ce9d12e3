/*
 * Reads command-line words into named flags and positional words, looks values up in the flags
 * before environment variables, parses HOST:PORT listening addresses and picks the per-user data
 * folder. Config::parse fills the flag map and the positional list once; get and flag only read
 * them. A later flag with the same name overrides an earlier one.
 */
#include "corvanta/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace corvanta {

Result<Config> Config::parse(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // Null argv entries become empty words, so the positions of the others are kept.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return parse(args);
}

Result<Config> Config::parse(const std::vector<std::string>& args) {
    Config config;
    bool flagsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // "-", single-dash words such as "-x", and every word after a bare "--" are positional.
        if (flagsDone || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            config.positionals_.push_back(word);
            continue;
        }
        if (word == "--") {  // everything after a bare "--" is positional
            flagsDone = true;
            continue;
        }
        std::string name = word.substr(2);
        std::string value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0) {
            value = args[++i];
        } else {
            value = "true";
        }
        // Catches words such as "--=x", whose name part is empty.
        if (name.empty()) return Error("bad-flag", "flag without a name: " + word, 400);
        config.flags_[name] = std::move(value);
    }
    return config;
}

// Flags win over the environment; an environment variable set to the empty string still counts as
// a value.
std::optional<std::string> Config::get(const std::string& name, const char* env) const {
    if (auto it = flags_.find(name); it != flags_.end()) return it->second;
    if (env != nullptr) {
        if (const char* v = std::getenv(env); v != nullptr) return std::string(v);
    }
    return std::nullopt;
}

std::string Config::get(const std::string& name, const std::string& fallback,
                        const char* env) const {
    auto v = get(name, env);
    return v ? *v : fallback;
}

// Only the command line counts here, not the environment. Values compare without case, so
// "--debug", "--debug=YES" and "--debug on" are true, and "--debug=0" is false.
bool Config::flag(const std::string& name) const {
    auto it = flags_.find(name);
    if (it == flags_.end()) return false;
    std::string v = it->second;
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "true" || v == "1" || v == "yes" || v == "on";
}

Result<HostPort> parseHostPort(const std::string& text) {
    const auto bad = [&text](const std::string& why) {
        return Error("bad-address", "\"" + text + "\": " + why, 400, {},
                     "use HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:0");
    };
    HostPort hp;
    std::string portText;
    // Example: "[::1]:8080" gives host "::1" and port 8080. Brackets are required for hosts that
    // contain a colon and refused for any other host.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return bad("missing ']'");
        hp.host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing port");
        portText = text.substr(close + 2);
        if (hp.host.find(':') == std::string::npos) return bad("brackets are for IPv6 addresses");
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return bad("missing port");
        hp.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (hp.host.find(':') != std::string::npos) return bad("IPv6 addresses need brackets");
    }
    if (hp.host.empty()) return bad("missing host");
    for (char c : hp.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']') {
            return bad("bad host");
        }
    }
    // Only up to five plain digits, with no sign, are accepted, and the limit of 65535 is checked
    // afterwards: "0" passes and "70000" is out of range. The five-digit cap keeps the running sum
    // small.
    if (portText.empty() || portText.size() > 5) return bad("bad port");
    unsigned long port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return bad("bad port");
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port > 65535) return bad("port out of range");
    hp.port = static_cast<unsigned short>(port);
    return hp;
}

std::string userDataDir() {
    // XDG_DATA_HOME is used only when it is absolute. Otherwise the home folder comes from HOME,
    // then from the password entry, then falls back to /tmp, each followed by
    // .local/share/corvanta.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/corvanta";
    }
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    } else {
        home = "/tmp";
    }
    return home + "/.local/share/corvanta";
}

}  // namespace corvanta
