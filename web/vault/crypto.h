// The vault's primitives on OpenSSL 3 (EVP only): AES-256-GCM, P-256 ECDH with strict JWK
// import, HKDF-SHA-256 and PBKDF2-SHA-256 (EVP_KDF), HMAC-SHA-256 (EVP_MAC), SHA-256, the
// system's random source; plus the codecs every stored format uses (strict base64url,
// compact JSON, grouped hexadecimal) and NFKC for passphrases (ICU).
//
//   auto key = hkdf(master.span(), asBytes(salt), asBytes(info));       // SecretBytes
//   Bytes out(plain.size() + kTagBytes);
//   if (auto s = gcmSeal(key->span(), iv, aad, plain, out.data()); !s) return s.error();
//
// Secrets (keys, shared secrets, PKCS#8 bytes) live in SecretBytes: OpenSSL's secure heap
// (locked, initialised once by the first vault call) and wiped when released. EC private keys
// are OpenSSL keys whose scalar is a secure-heap number. Every function is thread-safe; the
// AES-GCM context is reused per thread and the algorithms are fetched once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::vault {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;
using Digest = std::array<unsigned char, 32>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kIvBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Bytes in locked memory, wiped when released. Move-only; clone() copies on purpose.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(ByteView bytes);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    SecretBytes clone() const { return SecretBytes(span()); }
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ByteView span() const { return {data_, size_}; }
    // Shortens the content (the dropped tail is wiped).
    void shrink(std::size_t size);

  private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

void wipe(void* data, std::size_t size);
void wipe(std::string& text);
void wipe(Bytes& bytes);

// ---- codecs ----

// RFC 4648 section 5 without padding.
std::string base64url(ByteView bytes);
// Refuses any character outside letters, digits, "-" and "_", and a length ≡ 1 (mod 4):
// "bad-encoding".
Result<Bytes> fromBase64url(std::string_view text);
Result<SecretBytes> secretFromBase64url(std::string_view text);
// Upper-case hexadecimal of the first 2*groups bytes, in groups of 4 joined by "-".
std::string hexGroups(ByteView bytes, std::size_t groups);
// Compact JSON (no spaces, UTF-8 as it is, integers as integers): "bad-value" for invalid
// UTF-8 or a number that is not finite.
Result<std::string> compactJson(const Json& value);
// NFKC of a UTF-8 text ("bad-value" for invalid UTF-8); `utf16Length` receives its length in
// UTF-16 units, the length a browser reports.
Result<SecretBytes> nfkc(std::string_view utf8, std::size_t* utf16Length = nullptr);

// ---- primitives ----

Status randomBytes(unsigned char* out, std::size_t size);
Result<Bytes> randomBytes(std::size_t size);
// A fresh 12-byte IV into `out`.
Status randomIv(unsigned char* out);
Result<SecretBytes> randomSecret(std::size_t size);

Digest sha256(ByteView data);
Result<SecretBytes> hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t size = kKeyBytes);
Result<SecretBytes> pbkdf2(ByteView password, ByteView salt, unsigned iterations,
                           std::size_t size = kKeyBytes);
Result<Digest> hmac(ByteView key, ByteView data);
// Compares without stopping early (CRYPTO_memcmp); different sizes are unequal.
bool equalBytes(ByteView a, ByteView b);

// AES-256-GCM with a 12-byte IV and a 16-byte tag appended: `out` takes plain.size() + 16.
Status gcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plain, unsigned char* out);
// `out` takes sealed.size() - 16 bytes and is wiped when the tag does not check; false then.
bool gcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView sealed, unsigned char* out);

// ---- P-256 keys ----

// A P-256 key: public only, or a private key used only for ECDH.
class EcKey {
  public:
    // Exactly `kty` "EC", `crv` "P-256", `x`, `y` (32 bytes each) on the curve:
    // "bad-public-key" otherwise.
    static Result<EcKey> fromPublicJwk(const Json& jwk);
    // The same plus `d`, and the pair must match: "bad-private-key" otherwise.
    static Result<EcKey> fromPrivateJwk(const Json& jwk);
    // A 65-byte uncompressed point (first byte 4) on the curve; false-like error otherwise.
    static Result<EcKey> fromPoint(ByteView point);
    static Result<EcKey> fromPkcs8(ByteView der);
    static Result<EcKey> generate();

    EcKey(EcKey&&) noexcept;
    EcKey& operator=(EcKey&&) noexcept;
    ~EcKey();

    bool hasPrivate() const { return private_; }
    Json publicJwk() const;           // kty, crv, x, y
    Result<Json> privateJwk() const;  // plus d (the caller wipes it)
    Bytes point() const;              // uncompressed, 65 bytes
    std::string publicKeyId() const;
    Result<SecretBytes> pkcs8() const;
    // ECDH with the peer's public key: 32 bytes.
    Result<SecretBytes> agree(const EcKey& peer) const;

  private:
    struct Handle;
    EcKey(std::unique_ptr<Handle> handle, bool hasPrivate);
    std::unique_ptr<Handle> handle_;
    bool private_ = false;
};

// The canonical text of a public JWK: {"crv":…,"kty":…,"x":…,"y":…}.
std::string canonicalPublicKey(const Json& jwk);
// Base64url of the canonical text's SHA-256 (43 characters).
std::string publicKeyId(const Json& jwk);
// First 16 bytes of the hash, 8 groups of 4 ("ABCD-…"); shown to people.
std::string securityCode(const Json& jwk);
// First 10 bytes, 5 groups of 4: the stored `fingerprint`.
std::string fingerprint(const Json& jwk);
// Keeps only hexadecimal digits, upper-cases, needs 32 on both sides, compares all.
bool sameSecurityCode(std::string_view a, std::string_view b);

}  // namespace corvanta::web::vault
