// Catalogue lookup used by the frame: t(key) gives the user's text for a key, with
// {name}-style placeholders filled by `fill`.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta::web {

// The text of `key`; the key itself when the catalogue has no text for it.
std::string t(std::string_view key);

// Replaces "{name}" placeholders with the given values (values are taken literally).
std::string fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace corvanta::web
