// Base64 in its two forms: standard (RFC 4648 section 4, with padding), as stored for binary
// values such as time-stamp tokens, and base64url without padding (section 5), as tokens and
// the vault's formats use it. Plain functions, safe on any thread.
//
//   std::string text = base64Encode(bytes);
//   std::optional<std::string> back = base64Decode(text);   // nullopt when malformed
//   std::string token = base64UrlEncode(bytes);             // "-" and "_", no "="
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta {

std::string base64Encode(std::string_view bytes);
// Accepts the padded form only; white space is not allowed.
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncode(std::span<const unsigned char> bytes);
std::string base64UrlEncode(std::string_view bytes);
// Strict: only letters, digits, "-" and "_" (no padding, no white space) and never a length
// ≡ 1 (mod 4); nullopt otherwise.
std::optional<std::string> base64UrlDecode(std::string_view text);
// The same into `out`, which holds base64UrlDecodedSize(text) bytes (for callers that keep
// the bytes in memory of their own, such as locked memory for keys); false when malformed.
std::size_t base64UrlDecodedSize(std::string_view text);
bool base64UrlDecodeInto(std::string_view text, unsigned char* out);

}  // namespace corvanta
