// Which language a window speaks: the preferred languages a request or the system names, and
// the account's stored choice. Plain logic; the frame applies it per session.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web {

// Accept-Language ("de-CH, en;q=0.8, *;q=0.1") → language tags, best first (q=0 dropped).
std::vector<std::string> parseAcceptLanguage(std::string_view header);

// The system's preferred languages from the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG):
// "de_AT.UTF-8" → "de-AT"; "C" and "POSIX" name none.
std::vector<std::string> systemLanguages(const std::function<const char*(const char*)>& getenv);

// The supported `language` of an account's profile data, if it holds one.
std::optional<std::string> accountLanguage(const Json& profile);

}  // namespace corvanta::web
