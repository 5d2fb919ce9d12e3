// Access tokens (HS256 JWT), the data folder's secrets and password hashes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/base64.h"  // base64UrlEncode/Decode of tokens
#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::backend {

std::string hmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string sha256Hex(std::string_view data);
bool constantTimeEqual(std::string_view a, std::string_view b);

// A compact HS256 JWT over `claims`.
std::string signJwt(const Json& claims, std::string_view secret);
// Verifies alg HS256, the signature and `exp` (required). Errors: PGRST301 (malformed or bad
// signature), PGRST303 (expired), both 401.
Result<Json> verifyJwt(std::string_view token, std::string_view secret, long long nowSeconds);

struct AccessClaims {
    std::string userId;
    std::string email;
    std::string aal = "aal1";
    std::string sessionId;  // the sign-in session (auth_sessions); the service refuses none
    long long ttlSeconds = 3600;
};
std::string mintAccessToken(const AccessClaims& claims, std::string_view secret);

// The publishable key and signing secret of a data folder, made on first use (files with mode
// 0600). A secret given by setting (CORVANTA_JWT_SECRET) takes the place of the file.
struct Keys {
    std::string publishableKey;  // 46 characters
    std::string jwtSecret;
    std::string storageSecret;  // signs storage addresses; derived from jwtSecret
};
Result<Keys> loadOrCreateKeys(const std::string& dataDir);

// Argon2id (libsodium) password hashes.
Result<std::string> hashPassword(std::string_view password);
bool verifyPassword(std::string_view hash, std::string_view password);

}  // namespace corvanta::backend
