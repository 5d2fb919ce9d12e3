// A stop-gap English lookup for the frame's own texts, until the message catalogue is in.
#pragma once
#include <optional>
#include <string_view>

namespace corvanta::i18n {

// The English text of `key`, or nullopt when this small table does not hold it.
std::optional<std::string_view> minimalEnglish(std::string_view key);

}  // namespace corvanta::i18n
