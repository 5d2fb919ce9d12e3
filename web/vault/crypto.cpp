/*
 * Provides the vault's cryptographic building blocks on OpenSSL and ICU: secret buffers on
 * OpenSSL's secure heap, base64url and hex codecs, strict compact JSON, NFKC normalisation of
 * passphrases, random bytes and IVs, SHA-256, HKDF, PBKDF2, HMAC-SHA-256, AES-256-GCM, and P-256
 * keys with ECDH. Algorithm objects are fetched once and kept for the life of the program, while
 * the GCM context is one per thread, so sealing and opening on several threads share no mutable
 * state. SecretBytes and the key builders start the secure heap before their first allocation.
 * Public-key identities (key id, security code, fingerprint) all come from one SHA-256 of a
 * canonical JWK text. Bad input yields vault errors such as "bad-encoding", and OpenSSL failures
 * yield "crypto" errors with status 500.
 */
#include "vault/crypto.h"

#include "corvanta/base64.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vault/errors.h"

namespace corvanta::web::vault {
namespace {

// The secure heap holds every SecretBytes and OpenSSL's private scalars. Where the system
// refuses to lock that much memory, OpenSSL falls back to its ordinary heap (still wiped).
void startSecureHeap() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Another part of the process may already have set the secure heap up; a second init is
        // not attempted then.
        if (CRYPTO_secure_malloc_initialized()) return;
        // First asks for a 1 MiB heap with 16-byte minimum blocks, and retries with 64 KiB when
        // the system refuses that.
        if (CRYPTO_secure_malloc_init(1 << 20, 16) == 0) CRYPTO_secure_malloc_init(1 << 16, 16);
    });
}

// The message names the failing step, for example "OpenSSL: HKDF failed", and carries code
// "crypto" with status 500 under "vault".
Error internal(std::string_view what) {
    return Error("crypto", "OpenSSL: " + std::string(what) + " failed", 500, "vault");
}

const EVP_CIPHER* aesGcm() {
    // The static is initialised once, thread-safely, on first use and is never freed; if the fetch
    // returns null, the init calls that use it fail and report an internal error.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}
// Each call performs a fresh fetch; only the static initialisers below call it, so each algorithm
// is fetched once.
EVP_KDF* kdfNamed(const char* name) {
    return EVP_KDF_fetch(nullptr, name, nullptr);
}
EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* kdf = kdfNamed("HKDF");
    return kdf;
}
EVP_KDF* pbkdf2Algorithm() {
    static EVP_KDF* kdf = kdfNamed("PBKDF2");
    return kdf;
}
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}
EVP_MD* sha256Algorithm() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// One cipher context per thread, re-keyed for every call.
EVP_CIPHER_CTX* threadCipherContext() {
    // The holder frees its context when the thread ends. The context may be null if allocation
    // failed, which is why gcmSeal and gcmOpen test it.
    struct Holder {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ~Holder() { EVP_CIPHER_CTX_free(ctx); }
    };
    thread_local Holder holder;
    return holder.ctx;
}

// Adapts an OpenSSL free function to unique_ptr, so every handle in this file is released on each
// early return; BIGNUMs use BN_clear_free so scalars are wiped.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

void* mutableBytes(ByteView v) {
    return const_cast<unsigned char*>(v.data());  // OSSL_PARAM takes non-const; never written
}

// Integers, strings and booleans pass, and arrays and objects are walked recursively, so {"a":[1,
// NaN]} returns false because of the nested NaN.
bool finiteEverywhere(const Json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_array() || v.is_object()) {
        for (const auto& item : v) {
            if (!finiteEverywhere(item)) return false;
        }
    }
    return true;
}

}  // namespace

// ---- SecretBytes ----

SecretBytes::SecretBytes(std::size_t size) : size_(size) {
    startSecureHeap();
    // A zero-size buffer keeps a null data pointer and allocates nothing; a failed secure
    // allocation throws std::bad_alloc instead of returning a null buffer.
    if (size_ > 0) {
        data_ = static_cast<unsigned char*>(OPENSSL_secure_zalloc(size_));
        if (data_ == nullptr) throw std::bad_alloc();
    }
}

SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
    // The copy is skipped for empty input, where data_ is null.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() {
    // Wipes all size_ bytes before handing the block back to the secure heap.
    if (data_ != nullptr) OPENSSL_secure_clear_free(data_, size_);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    // The moved-from object is left empty, so its destructor frees nothing.
    other.data_ = nullptr;
    other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // The self-move check keeps the buffer from being freed and then adopted.
    if (this != &other) {
        if (data_ != nullptr) OPENSSL_secure_clear_free(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void SecretBytes::shrink(std::size_t size) {
    // Growing or keeping the size is a no-op.
    if (size >= size_) return;
    // Clears the tail first; the first `size` bytes are then copied into a SecretBytes of that
    // length, and the move assignment wipes and frees the old block. Example: shrinking 64 bytes
    // to 32 cleanses bytes 32 to 63 before the copy.
    OPENSSL_cleanse(data_ + size, size_ - size);
    // The allocation keeps its size for the free; only the visible part shrinks.
    SecretBytes shorter(ByteView(data_, size));
    *this = std::move(shorter);
}

void wipe(void* data, std::size_t size) {
    // OPENSSL_cleanse is not removed by the optimiser the way a plain memset before free can be.
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}
void wipe(std::string& text) {
    // Wipes the current contents, then clears; the capacity beyond size() is not touched.
    wipe(text.data(), text.size());
    text.clear();
}
void wipe(Bytes& bytes) {
    wipe(bytes.data(), bytes.size());
    bytes.clear();
}

// ---- codecs ----

std::string base64url(ByteView bytes) { return base64UrlEncode(bytes); }

Result<Bytes> fromBase64url(std::string_view text) {
    // The buffer is sized from the text's length before decoding; malformed text yields
    // "bad-encoding".
    Bytes out(base64UrlDecodedSize(text));
    if (!base64UrlDecodeInto(text, out.data())) return vaultError("bad-encoding");
    return out;
}

Result<SecretBytes> secretFromBase64url(std::string_view text) {
    // Same as fromBase64url, but the decoded bytes land directly in secure memory, for private
    // scalars.
    SecretBytes out(base64UrlDecodedSize(text));
    if (!base64UrlDecodeInto(text, out.data())) return vaultError("bad-encoding");
    return out;
}

std::string hexGroups(ByteView bytes, std::size_t groups) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Each group is two bytes as four uppercase hex digits, joined by '-'. The loop stops when a
    // full pair is missing: AB 01 FF 10 with 2 groups gives "AB01-FF10", but AB 01 FF with 2
    // groups gives only "AB01".
    for (std::size_t g = 0; g < groups && 2 * g + 1 < bytes.size(); ++g) {
        if (g > 0) out += '-';
        for (std::size_t k = 0; k < 2; ++k) {
            unsigned char b = bytes[2 * g + k];
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

Result<std::string> compactJson(const Json& value) {
    // Discarded values and NaN or infinity anywhere in the tree are refused before serialising.
    if (value.is_discarded() || !finiteEverywhere(value)) return vaultError("bad-value");
    try {
        // Writes with no whitespace, keeps non-ASCII as UTF-8, and uses the strict handler, which
        // throws on invalid UTF-8 in strings; that exception becomes "bad-value".
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return vaultError("bad-value");
    }
}

Result<SecretBytes> nfkc(std::string_view utf8, std::size_t* utf16Length) {
    // Invalid UTF-8 would silently become U+FFFD and still derive a key.
    for (std::int32_t i = 0, n = static_cast<std::int32_t>(utf8.size()); i < n;) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, n, c);
        // U8_NEXT yields a negative code point on an ill-formed sequence, so the whole input is
        // rejected.
        if (c < 0) return vaultError("bad-value");
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return internal("NFKC");
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    icu::UnicodeString normal = normalizer->normalize(source, status);
    // getBuffer(capacity) exposes the whole internal buffer, including space beyond the length, so
    // all of it is wiped; releaseBuffer(0) leaves the string empty.
    auto scrub = [](icu::UnicodeString& s) {
        std::int32_t capacity = s.getCapacity();
        UChar* buffer = s.getBuffer(capacity);
        if (buffer != nullptr) wipe(buffer, static_cast<std::size_t>(capacity) * sizeof(UChar));
        s.releaseBuffer(0);
    };
    scrub(source);
    if (U_FAILURE(status)) {
        scrub(normal);
        return internal("NFKC");
    }
    // The length is given in UTF-16 code units of the normalised text. Example: U+FB01 (the "fi"
    // ligature) normalises to "fi", giving 2 units and 2 UTF-8 bytes.
    if (utf16Length != nullptr) *utf16Length = static_cast<std::size_t>(normal.length());
    std::int32_t needed = 0;
    {
        // A zero-capacity sink writes nothing but counts the bytes needed, so the secret buffer
        // can be allocated at exactly that size.
        icu::CheckedArrayByteSink probe(nullptr, 0);
        normal.toUTF8(probe);
        needed = probe.NumberOfBytesAppended();
    }
    SecretBytes out(static_cast<std::size_t>(needed));
    icu::CheckedArrayByteSink sink(reinterpret_cast<char*>(out.data()), needed);
    normal.toUTF8(sink);
    scrub(normal);
    return out;
}

// ---- primitives ----

Status randomBytes(unsigned char* out, std::size_t size) {
    // Zero bytes succeed without calling the generator, so `out` may be null then.
    if (size == 0) return {};
    if (RAND_bytes(out, static_cast<int>(size)) != 1) return internal("random");
    return {};
}

namespace {
// Raised in every child after fork(), so that a child never reuses its parent's pool.
std::atomic<unsigned> forkGeneration{1};
void countFork() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

Status randomIv(unsigned char* out) {
    // IVs are public and only need to be fresh, so they come from a per-thread pool of the
    // generator's output (one call per 85 IVs); a forked child starts a pool of its own.
    static std::once_flag once;
    // The fork handler is registered once per process; it runs in the child and bumps the
    // generation.
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, countFork); });
    struct Pool {
        unsigned char bytes[kIvBytes * 85];
        std::size_t used = sizeof bytes;
        unsigned generation = 0;
    };
    thread_local Pool pool;
    unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    // Refills when all slots are used or when a fork happened since the last fill. If the refill
    // fails, the pool is not marked fresh, so the next call tries again.
    if (pool.used == sizeof pool.bytes || pool.generation != generation) {
        if (auto s = randomBytes(pool.bytes, sizeof pool.bytes); !s) return s;
        pool.used = 0;
        pool.generation = generation;
    }
    std::memcpy(out, pool.bytes + pool.used, kIvBytes);
    // Each slot is wiped once it is handed out, so no slot's bytes are given out twice or left
    // behind.
    wipe(pool.bytes + pool.used, kIvBytes);
    pool.used += kIvBytes;
    return {};
}

Result<Bytes> randomBytes(std::size_t size) {
    // Plain heap bytes, for salts and other public values; randomSecret below puts the output in
    // secure memory.
    Bytes out(size);
    if (auto s = randomBytes(out.data(), size); !s) return s.error();
    return out;
}

Result<SecretBytes> randomSecret(std::size_t size) {
    SecretBytes out(size);
    if (auto s = randomBytes(out.data(), size); !s) return s.error();
    return out;
}

Digest sha256(ByteView data) {
    // The digest starts zeroed; EVP_Digest fills all 32 bytes.
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Algorithm(), nullptr);
    return out;
}

Result<SecretBytes> hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t size) {
    // OpenSSL's HKDF in its default mode runs extract then expand with SHA-256. Sizes beyond what
    // HKDF can expand make the derive fail, which is reported as an internal error.
    KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!ctx) return internal("HKDF");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableBytes(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableBytes(info), info.size()),
        OSSL_PARAM_construct_end()};
    SecretBytes out(size);
    if (EVP_KDF_derive(ctx.get(), out.data(), size, params) != 1) return internal("HKDF");
    return out;
}

Result<SecretBytes> pbkdf2(ByteView password, ByteView salt, unsigned iterations,
                           std::size_t size) {
    KdfCtxPtr ctx(EVP_KDF_CTX_new(pbkdf2Algorithm()));
    if (!ctx) return internal("PBKDF2");
    char digest[] = "SHA256";
    // OpenSSL takes the iteration count as a 64-bit parameter, so the unsigned value is widened
    // first.
    std::uint64_t iter = iterations;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mutableBytes(password),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter), OSSL_PARAM_construct_end()};
    SecretBytes out(size);
    if (EVP_KDF_derive(ctx.get(), out.data(), size, params) != 1) return internal("PBKDF2");
    return out;
}

Result<Digest> hmac(ByteView key, ByteView data) {
    MacCtxPtr ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) return internal("HMAC");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    Digest out{};
    std::size_t len = 0;
    // The length check makes sure the MAC produced the full 32-byte tag.
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
        return internal("HMAC");
    }
    return out;
}

bool equalBytes(ByteView a, ByteView b) {
    // Comparison time does not depend on where equal-length inputs differ; a length mismatch
    // returns at once.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// `out` must hold plain.size() + kTagBytes; it receives the ciphertext followed by the tag.
// Init_ex2 re-keys the thread's context, so no state carries over from the previous call.
Status gcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plain, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    int len = 0;
    if (key.size() != kKeyBytes || iv.size() != kIvBytes || ctx == nullptr ||
        EVP_EncryptInit_ex2(ctx, aesGcm(), key.data(), iv.data(), nullptr) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            out + plain.size()) != 1) {
        return internal("AES-GCM");
    }
    return {};
}

// `out` must hold sealed.size() - kTagBytes. The last kTagBytes of `sealed` are the tag, and
// DecryptFinal fails when it does not match.
bool gcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView sealed, unsigned char* out) {
    if (key.size() != kKeyBytes || iv.size() != kIvBytes || sealed.size() < kTagBytes) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    std::size_t n = sealed.size() - kTagBytes;
    int len = 0;
    bool ok =
        ctx != nullptr && EVP_DecryptInit_ex2(ctx, aesGcm(), key.data(), iv.data(), nullptr) == 1 &&
        (aad.empty() ||
         EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
        EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            mutableBytes(sealed.subspan(n))) == 1 &&
        EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
    // On any failure the partly decrypted output is wiped, so unauthenticated plaintext never
    // reaches the caller.
    if (!ok) wipe(out, n);
    return ok;
}

// ---- P-256 keys ----

struct EcKey::Handle {
    // Keeps the EVP_PKEY out of the public header.
    PkeyPtr key;
};

// `hasPrivate` decides whether privateJwk, pkcs8 and agree are allowed; without it they return
// "bad-private-key".
EcKey::EcKey(std::unique_ptr<Handle> handle, bool hasPrivate)
    : handle_(std::move(handle)), private_(hasPrivate) {}
EcKey::EcKey(EcKey&&) noexcept = default;
EcKey& EcKey::operator=(EcKey&&) noexcept = default;
EcKey::~EcKey() = default;

namespace {

// Builds a key from its point (and scalar), then checks it the way OpenSSL checks keys it
// did not make: the point on the curve and of the right order; with a scalar, the pair.
PkeyPtr keyFromParts(ByteView point, ByteView scalar) {
    startSecureHeap();
    // Only uncompressed points are accepted: 65 bytes, starting with 0x04, then x and y.
    if (point.size() != 65 || point[0] != 4) return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    BnPtr d;
    if (!scalar.empty()) {
        // The scalar goes into a secure BIGNUM that is cleared when freed.
        d.reset(BN_secure_new());
        if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
            return nullptr;
        }
    }
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* raw = nullptr;
    // Imports either a key pair or only the public key, depending on whether a scalar was given.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        return nullptr;
    }
    PkeyPtr key(raw);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check) return nullptr;
    if (EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    if (d &&
        (EVP_PKEY_private_check(check.get()) != 1 || EVP_PKEY_pairwise_check(check.get()) != 1)) {
        return nullptr;
    }
    return key;
}

// Accepts both names OpenSSL may report for the curve.
bool isP256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t len = 0;
    return EVP_PKEY_is_a(key, "EC") == 1 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &len) == 1 &&
           (std::string_view(group, len) == "prime256v1" ||
            std::string_view(group, len) == "P-256");
}

// The members of a JWK, exactly: kty "EC", crv "P-256", x, y, and d when `withD`.
bool jwkParts(const Json& jwk, bool withD, Bytes& point, SecretBytes* scalar) {
    // Exact member counts reject extra fields. A public JWK with a "kid" has 5 members and fails;
    // a private one with "kid" in place of "d" passes the count but fails the "d" check below.
    if (!jwk.is_object() || jwk.size() != (withD ? 5u : 4u)) return false;
    for (const char* name : {"kty", "crv", "x", "y"}) {
        if (!jwk.contains(name) || !jwk[name].is_string()) return false;
    }
    if (jwk["kty"] != "EC" || jwk["crv"] != "P-256") return false;
    auto x = fromBase64url(jwk["x"].get_ref<const std::string&>());
    auto y = fromBase64url(jwk["y"].get_ref<const std::string&>());
    if (!x || !y || x->size() != 32 || y->size() != 32) return false;
    // Rebuilds the uncompressed point 0x04 ‖ x ‖ y (1 + 32 + 32 = 65 bytes) for keyFromParts.
    point.assign(1, 4);
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    if (withD) {
        if (!jwk.contains("d") || !jwk["d"].is_string()) return false;
        auto d = secretFromBase64url(jwk["d"].get_ref<const std::string&>());
        if (!d || d->size() != 32) return false;
        *scalar = std::move(*d);
    }
    return true;
}

}  // namespace

Result<EcKey> EcKey::fromPublicJwk(const Json& jwk) {
    Bytes point;
    if (!jwkParts(jwk, false, point, nullptr)) return vaultError("bad-public-key");
    PkeyPtr key = keyFromParts(point, {});
    if (!key) return vaultError("bad-public-key");
    return EcKey(std::make_unique<Handle>(Handle{std::move(key)}), false);
}

Result<EcKey> EcKey::fromPrivateJwk(const Json& jwk) {
    Bytes point;
    SecretBytes scalar;
    if (!jwkParts(jwk, true, point, &scalar)) return vaultError("bad-private-key");
    PkeyPtr key = keyFromParts(point, scalar.span());
    if (!key) return vaultError("bad-private-key");
    return EcKey(std::make_unique<Handle>(Handle{std::move(key)}), true);
}

// Takes a raw 65-byte uncompressed point.
Result<EcKey> EcKey::fromPoint(ByteView point) {
    PkeyPtr key = keyFromParts(point, {});
    if (!key) return vaultError("bad-public-key");
    return EcKey(std::make_unique<Handle>(Handle{std::move(key)}), false);
}

Result<EcKey> EcKey::fromPkcs8(ByteView der) {
    startSecureHeap();
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr) return vaultError("bad-private-key");
    PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    // The parse pointer must reach the end of the input, so DER with trailing bytes is rejected,
    // as is any key that is not P-256.
    if (!key || p != der.data() + der.size() || !isP256(key.get())) {
        return vaultError("bad-private-key");
    }
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // A full check of the key pair, as for keys built from parts.
    if (!check || EVP_PKEY_check(check.get()) != 1) return vaultError("bad-private-key");
    return EcKey(std::make_unique<Handle>(Handle{std::move(key)}), true);
}

Result<EcKey> EcKey::generate() {
    startSecureHeap();
    char curve[] = "P-256";
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!key) return internal("P-256 key generation");
    return EcKey(std::make_unique<Handle>(Handle{std::move(key)}), true);
}

Bytes EcKey::point() const {
    Bytes out(65);
    std::size_t len = 0;
    // Returns an empty vector when the export fails or does not give exactly 65 bytes; publicJwk
    // then returns an empty object.
    if (EVP_PKEY_get_octet_string_param(handle_->key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(),
                                        out.size(), &len) != 1 ||
        len != 65) {
        return {};
    }
    return out;
}

Json EcKey::publicJwk() const {
    Bytes p = point();
    if (p.size() != 65) return Json::object();
    return Json{{"kty", "EC"},
                {"crv", "P-256"},
                {"x", base64url(ByteView(p).subspan(1, 32))},
                {"y", base64url(ByteView(p).subspan(33, 32))}};
}

Result<Json> EcKey::privateJwk() const {
    if (!private_) return vaultError("bad-private-key");
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(handle_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
        return internal("private key export");
    }
    BnPtr d(raw);
    SecretBytes scalar(32);
    // Pads to 32 bytes, so a scalar with leading zero bytes keeps the fixed length the JWK reader
    // requires.
    if (BN_bn2binpad(d.get(), scalar.data(), 32) != 32) return internal("private key export");
    Json jwk = publicJwk();
    jwk["d"] = base64url(scalar.span());
    return jwk;
}

std::string EcKey::publicKeyId() const {
    return vault::publicKeyId(publicJwk());
}

Result<SecretBytes> EcKey::pkcs8() const {
    if (!private_) return vaultError("bad-private-key");
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(handle_->key.get());
    if (info == nullptr) return internal("PKCS#8 export");
    // Standard two-pass DER: the first call only measures, and the second writes into the exactly
    // sized secure buffer.
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    if (n <= 0) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return internal("PKCS#8 export");
    }
    SecretBytes out(static_cast<std::size_t>(n));
    unsigned char* q = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &q);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

Result<SecretBytes> EcKey::agree(const EcKey& peer) const {
    if (!private_) return vaultError("bad-private-key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, handle_->key.get(), nullptr));
    std::size_t len = 32;
    SecretBytes secret(32);
    // The peer key is validated while it is set (the final argument 1). The result is the 32-byte
    // x-coordinate of the shared point.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.handle_->key.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32) {
        return internal("ECDH");
    }
    return secret;
}

std::string canonicalPublicKey(const Json& jwk) {
    // Missing or non-string members become empty strings. Other members such as "d" or "kid" are
    // dropped, so a private JWK yields the same identities as its public half.
    auto text = [&](const char* name) -> std::string {
        return jwk.is_object() && jwk.contains(name) && jwk[name].is_string()
                   ? jwk[name].get<std::string>()
                   : std::string();
    };
    // nlohmann keeps object members sorted, which is exactly crv, kty, x, y.
    Json canonical{{"crv", text("crv")}, {"kty", text("kty")}, {"x", text("x")}, {"y", text("y")}};
    return canonical.dump();
}

std::string publicKeyId(const Json& jwk) {
    // The key id is the base64url of the full 32-byte digest.
    Digest d = sha256(asBytes(canonicalPublicKey(jwk)));
    return base64url(d);
}

std::string securityCode(const Json& jwk) {
    Digest d = sha256(asBytes(canonicalPublicKey(jwk)));
    // Eight groups use the first 16 digest bytes, giving 32 hex digits.
    return hexGroups(d, 8);
}

std::string fingerprint(const Json& jwk) {
    Digest d = sha256(asBytes(canonicalPublicKey(jwk)));
    // Five groups use the first 10 bytes, so the fingerprint is exactly the first five groups of
    // the security code.
    return hexGroups(d, 5);
}

bool sameSecurityCode(std::string_view a, std::string_view b) {
    // Ignores case and every non-hex character, so "ab01 ff10 …" matches "AB01-FF10-…".
    auto digits = [](std::string_view s) {
        std::string out;
        for (char c : s) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return out;
    };
    std::string x = digits(a), y = digits(b);
    // Exactly 32 digits are required, the eight-group form; a 20-digit fingerprint never matches.
    if (x.size() != 32 || y.size() != 32) return false;
    return equalBytes(asBytes(x), asBytes(y));
}

}  // namespace corvanta::web::vault
