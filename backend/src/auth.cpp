/*
 * Provides the token and secret primitives of the auth service. Unpadded base64url, HMAC-SHA256
 * and a constant-time comparison let signJwt and verifyJwt build and check HS256 tokens.
 * mintAccessToken fills the standard claims and signs them with the JWT secret. loadOrCreateKeys
 * reads the publishable key and JWT secret from the data directory, creating each once with
 * owner-only permissions, and derives the storage signing secret from the JWT secret. Passwords
 * are hashed and checked with libsodium's Argon2id string format.
 */
#include "corvanta/backend/auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "corvanta/provenance_file.h"
#include "corvanta/uuid.h"

namespace corvanta::backend {

// Output has no '=' padding. A trailing single byte gives two characters and two trailing bytes
// give three, so 5 input bytes encode to 4 + 3 = 7 characters.
std::string base64UrlEncode(std::string_view in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The reservation is an upper bound: the padded length, which unpadded output never exceeds.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
    }
    return out;
}

// Accepts only the unpadded URL alphabet; '=', '+' and '/' make the whole input invalid.
std::optional<std::string> base64UrlDecode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A length of 4n+1 leaves a lone 6-bit group, which cannot complete a byte.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) return std::nullopt;
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        // A byte is emitted each time 8 or more bits have collected. Fewer than 8 bits left at the
        // end are discarded.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    // The result is the raw 32-byte digest, not hex; callers base64url-encode it or use it as a
    // key.
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256Hex(std::string_view data) { return provenance::sha256Hex(data); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Only the length check returns early. CRYPTO_memcmp then takes the same time wherever the
    // bytes differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string signJwt(const Json& claims, std::string_view secret) {
    // The header is always the same fixed text, so verifyJwt's HS256 check matches what is signed
    // here.
    std::string head = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = base64UrlEncode(claims.dump());
    std::string input = head + "." + body;
    // The signature covers the encoded header and body joined by '.', exactly as they appear in
    // the token.
    return input + "." + base64UrlEncode(hmacSha256(secret, input));
}

Result<Json> verifyJwt(std::string_view token, std::string_view secret, long long now) {
    auto bad = [](const std::string& why) { return Error{"PGRST301", why, 401}; };
    size_t d1 = token.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    // Exactly two dots are required; a third dot anywhere is refused.
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return bad("Expected 3 parts in JWT");
    auto header = base64UrlDecode(token.substr(0, d1));
    auto payload = base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
    auto sig = base64UrlDecode(token.substr(d2 + 1));
    if (!header || !payload || !sig) return bad("JWT is not base64url");
    auto h = Json::parse(*header, nullptr, false);
    // Any algorithm other than HS256 is refused before the signature is checked.
    if (h.is_discarded() || !h.is_object() || h.value("alg", "") != "HS256")
        return bad("JWT algorithm is not accepted");
    // The MAC is recomputed over the token's own text up to the second dot, not over re-serialized
    // JSON.
    std::string expected = hmacSha256(secret, token.substr(0, d2));
    if (!constantTimeEqual(expected, *sig)) return bad("JWSInvalidSignature");
    auto claims = Json::parse(*payload, nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return bad("JWT claims are not an object");
    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number()) return bad("JWT has no expiry");
    // A numeric exp is required, and an exp equal to now already counts as expired.
    if (exp->get<double>() <= static_cast<double>(now))
        return Error{"PGRST303", "JWT expired", 401};
    return claims;
}

std::string mintAccessToken(const AccessClaims& c, std::string_view secret) {
    // iat and exp are whole seconds since the Unix epoch, which is what verifyJwt compares
    // against.
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    Json claims = {{"sub", c.userId},          {"email", c.email},       {"aal", c.aal},
                   {"role", "authenticated"},  {"aud", "authenticated"}, {"iat", now},
                   {"exp", now + c.ttlSeconds}};
    // session_id is added only when present; bearerOf then reads it as an empty string.
    if (!c.sessionId.empty()) claims["session_id"] = c.sessionId;
    return signJwt(claims, secret);
}

namespace {

Result<std::string> readOrCreateSecretFile(const std::filesystem::path& path,
                                           const std::function<std::string()>& make) {
    std::ifstream in(path);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        std::string v = ss.str();
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        if (!v.empty()) return v;
    }
    std::string value = make();
    std::string tmp = path.string() + ".tmp";
    // The temporary file is created with mode 0600, so the secret is never readable by others,
    // even briefly.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error{"io", "cannot write " + tmp, 500};
    std::string line = value + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // fsync runs before link, so the content is on disk before the final name becomes visible.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return Error{"io", "cannot write " + tmp, 500};
    // Another process may have made it meanwhile: link fails then and theirs is kept.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        // The retry reads the file the other process created.
        return readOrCreateSecretFile(path, make);
    }
    ::unlink(tmp.c_str());
    ::chmod(path.c_str(), 0600);
    return value;
}

}  // namespace

Result<Keys> loadOrCreateKeys(const std::string& dataDir) {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec) return Error{"io", "cannot create " + dataDir + ": " + ec.message(), 500};
    ::chmod(dataDir.c_str(), 0700);
    Keys keys;
    auto pk = readOrCreateSecretFile(std::filesystem::path(dataDir) / "publishable_key",
                                     [] { return "cv_pub_" + randomToken(29); });
    if (!pk) return pk.error();
    keys.publishableKey = *pk;
    // A non-empty CORVANTA_JWT_SECRET takes precedence over the jwt_secret file. In that case the
    // file is not read or created.
    if (const char* s = std::getenv("CORVANTA_JWT_SECRET"); s && *s) {
        if (std::string_view(s).size() < 32)
            return Error{"config", "CORVANTA_JWT_SECRET must have at least 32 characters", 500};
        keys.jwtSecret = s;
    } else {
        auto js = readOrCreateSecretFile(std::filesystem::path(dataDir) / "jwt_secret",
                                         [] { return randomToken(48); });
        if (!js) return js.error();
        keys.jwtSecret = *js;
    }
    // Derived rather than stored, so the storage secret changes whenever the JWT secret changes.
    keys.storageSecret = hmacSha256(keys.jwtSecret, "corvanta storage address signing");
    return keys;
}

Result<std::string> hashPassword(std::string_view password) {
    if (sodium_init() < 0) return Error{"crypto", "libsodium failed to start", 500};
    char out[crypto_pwhash_STRBYTES];
    // Argon2id, 3 passes over 32 MiB: about 100-250 ms of one core.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), 3, 32u * 1024 * 1024,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return Error{"crypto", "password hashing ran out of memory", 500};
    // The encoded string carries the algorithm, parameters and salt, so verifyPassword needs
    // nothing else.
    return std::string(out);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
    if (sodium_init() < 0) return false;
    // Copied because crypto_pwhash_str_verify needs a NUL-terminated string and a string_view need
    // not be one.
    std::string h(hash);
    return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

}  // namespace corvanta::backend
