#pragma once
#include <string>
#include <string_view>

namespace corvanta {

// A random (version 4) UUID in lower-case 8-4-4-4-12 form, from a secure source.
std::string newUuid();
// True for any UUID in 8-4-4-4-12 hex form (either case).
bool isUuid(std::string_view text);
// `bytes` random bytes from the system's secure source.
std::string secureRandomBytes(size_t bytes);
// A random token of `bytes` bytes, URL-safe base64 without padding.
std::string randomToken(size_t bytes = 32);

}  // namespace corvanta
