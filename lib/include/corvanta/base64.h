// Standard Base64 (RFC 4648 section 4, with padding), as stored for binary values such as
// time-stamp tokens. Plain functions, safe on any thread.
//
//   std::string text = base64Encode(bytes);
//   std::optional<std::string> back = base64Decode(text);   // nullopt when malformed
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

std::string base64Encode(std::string_view bytes);
// Accepts the padded form only; white space is not allowed.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace corvanta
