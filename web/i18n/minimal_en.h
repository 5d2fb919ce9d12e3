// English texts of the frame's own keys that the message catalogue does not hold yet;
// consulted only after the catalogue (move them into messages/en.json and drop this file).
#pragma once
#include <optional>
#include <string_view>

namespace corvanta::i18n {

// The English text of `key`, or nullopt when this small table does not hold it.
std::optional<std::string_view> minimalEnglish(std::string_view key);

}  // namespace corvanta::i18n
