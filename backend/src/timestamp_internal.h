// OpenSSL helpers shared by the time-stamp client and the local authority: owning pointers,
// DER encoding, and reading times, serials and names as text.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace corvanta::backend::timestamp {

template <class T>
struct Free;
#define CORVANTA_OPENSSL_FREE(T, fn)           \
    template <>                                \
    struct Free<T> {                           \
        void operator()(T* p) const { fn(p); } \
    };
CORVANTA_OPENSSL_FREE(TS_REQ, TS_REQ_free)
CORVANTA_OPENSSL_FREE(TS_RESP, TS_RESP_free)
CORVANTA_OPENSSL_FREE(TS_MSG_IMPRINT, TS_MSG_IMPRINT_free)
CORVANTA_OPENSSL_FREE(TS_VERIFY_CTX, TS_VERIFY_CTX_free)
CORVANTA_OPENSSL_FREE(TS_RESP_CTX, TS_RESP_CTX_free)
CORVANTA_OPENSSL_FREE(X509_ALGOR, X509_ALGOR_free)
CORVANTA_OPENSSL_FREE(X509_STORE, X509_STORE_free)
CORVANTA_OPENSSL_FREE(X509, X509_free)
CORVANTA_OPENSSL_FREE(X509_NAME, X509_NAME_free)
CORVANTA_OPENSSL_FREE(EVP_PKEY, EVP_PKEY_free)
CORVANTA_OPENSSL_FREE(BIGNUM, BN_free)
CORVANTA_OPENSSL_FREE(ASN1_INTEGER, ASN1_INTEGER_free)
CORVANTA_OPENSSL_FREE(ASN1_OBJECT, ASN1_OBJECT_free)
CORVANTA_OPENSSL_FREE(BIO, BIO_free)
#undef CORVANTA_OPENSSL_FREE

template <class T>
using Owned = std::unique_ptr<T, Free<T>>;

// DER bytes of an object through its i2d_ function.
template <class T, class I2d>
std::string toDer(T* object, I2d i2d) {
    int n = i2d(object, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d(object, &p);
    return out;
}

// "2026-12-15T16:30:00Z" (fractions dropped); "" when unreadable.
std::string generalizedTimeIso(const ASN1_GENERALIZEDTIME* time);
// Lower-case hex of a non-negative integer ("" for none).
std::string integerHex(const ASN1_INTEGER* value);
// The common name of a certificate's subject, else the whole subject in one line.
std::string subjectName(X509* cert);

}  // namespace corvanta::backend::timestamp
