// The local time-stamping authority of `corvanta-backend tsa`: its key material under DIR/tsa/
// and OpenSSL's responder, one signing at a time.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "corvanta/backend/timestamp.h"
#include "corvanta/log.h"
#include "timestamp_internal.h"

namespace corvanta::backend::timestamp {

// ASN1_TIME_to_tm gives broken-down UTC; strftime writes seconds only, so fractions vanish. Null
// or unreadable input gives "".
std::string generalizedTimeIso(const ASN1_GENERALIZEDTIME* time) {
    struct tm t = {};
    if (!time || ASN1_TIME_to_tm(time, &t) != 1) return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
    return buf;
}

// Goes through a BIGNUM; BN_bn2hex writes upper-case, which is lowered, e.g. 255 gives "FF" then
// "ff".
std::string integerHex(const ASN1_INTEGER* value) {
    if (!value) return {};
    Owned<BIGNUM> bn(ASN1_INTEGER_to_BN(value, nullptr));
    if (!bn) return {};
    char* hex = BN_bn2hex(bn.get());
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Prefers the common name, read into a 256-byte buffer; without one, the whole subject in
// OpenSSL's one-line form.
std::string subjectName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) > 0) return cn;
    char* line = X509_NAME_oneline(name, nullptr, 0);
    std::string out = line ? line : "";
    OPENSSL_free(line);
    return out;
}

namespace {

// Our authority's policy (an OID from the UUID arc, 2.25).
constexpr const char* kPolicy = "2.25.247327334864901836283858369475654432823";

// Drains the OpenSSL queue like opensslErrors and appends it to `what` only when there was
// anything queued.
Error failure(const std::string& what) {
    std::string why;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        why += why.empty() ? buf : std::string("; ") + buf;
    }
    return Error("tsa", what + (why.empty() ? "" : ": " + why));
}

// The mode passed to open applies only when the file is created and is reduced by the umask;
// fchmod sets it on an existing file too. The loop handles short writes; fsync runs before close
// so each file is on disk before the next one is written.
Status writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error("tsa", "cannot write " + path.string());
    ::fchmod(fd, mode);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return Error("tsa", "cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return Error("tsa", "cannot write " + path.string());
    return {};
}

// Runs the PEM writer into a memory BIO and copies out whatever it holds; the writer's own result
// is not checked.
template <class Write>
std::string pemOf(Write write) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<std::size_t>(n));
}

// 64 random bits with the top bit set, so every serial has exactly 64 significant bits; used for
// certificates and for each time stamp.
Owned<ASN1_INTEGER> randomSerial() {
    Owned<BIGNUM> bn(BN_new());
    if (!bn || !BN_rand(bn.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)) return nullptr;
    return Owned<ASN1_INTEGER>(BN_to_ASN1_INTEGER(bn.get(), nullptr));
}

// The issuer is set in the context because extensions such as the authority key identifier are
// derived from it.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when
// `issuer` is null), with the extensions given as (nid, value) pairs.
Owned<X509> makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                            EVP_PKEY* issuerKey, long days,
                            std::initializer_list<std::pair<int, const char*>> extensions) {
    // Version 2 is X.509 v3 (the field counts from zero). notBefore is set 60 seconds in the past
    // so the certificate is already valid for a verifier whose clock runs a little behind.
    Owned<X509> cert(X509_new());
    Owned<ASN1_INTEGER> serial = randomSerial();
    if (!cert || !serial || !X509_set_version(cert.get(), 2) ||
        !X509_set_serialNumber(cert.get(), serial.get()))
        return nullptr;
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    // days * 24 * 3600 as long: 20 * 365 days is 630,720,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Corvanta"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate names itself as issuer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (!X509_set_pubkey(cert.get(), key)) return nullptr;
    // For the self-signed CA the certificate itself is the issuer seen by the extensions.
    X509* issuerCert = issuer ? issuer : cert.get();
    for (const auto& [nid, value] : extensions)
        if (!addExtension(cert.get(), issuerCert, nid, value)) return nullptr;
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// Makes a CA and a time-stamping certificate under `dir`.
Status createKeyMaterial(const std::filesystem::path& dir) {
    Owned<EVP_PKEY> caKey(EVP_EC_gen("P-256"));
    Owned<EVP_PKEY> tsaKey(EVP_EC_gen("P-256"));
    if (!caKey || !tsaKey) return failure("key generation");
    // The CA lasts 20 years and the signing certificate 10; RFC 3161 asks for the critical
    // timeStamping extended key usage on the signer's certificate.
    Owned<X509> ca = makeCertificate(caKey.get(), "Corvanta Local Time-Stamping CA", nullptr,
                                     caKey.get(), 20 * 365,
                                     {{NID_basic_constraints, "critical,CA:TRUE"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                      {NID_subject_key_identifier, "hash"}});
    if (!ca) return failure("CA certificate");
    Owned<X509> tsa = makeCertificate(tsaKey.get(), "Corvanta Local Time-Stamping Authority",
                                      ca.get(), caKey.get(), 10 * 365,
                                      {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "critical,timeStamping"},
                                       {NID_subject_key_identifier, "hash"},
                                       {NID_authority_key_identifier, "keyid:always"}});
    if (!tsa) return failure("time-stamping certificate");
    // Private keys are written unencrypted; the 0600 mode below is what limits access to them.
    auto key = [](EVP_PKEY* k) {
        return pemOf(
            [k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
    };
    auto cert = [](X509* c) { return pemOf([c](BIO* b) { PEM_write_bio_X509(b, c); }); };
    // Keys first, certificates last: a folder with tsa.pem is complete.
    for (auto [file, bytes, mode] : {std::tuple{"ca.key", key(caKey.get()), 0600},
                                     {"tsa.key", key(tsaKey.get()), 0600},
                                     {"ca.pem", cert(ca.get()), 0644},
                                     {"tsa.pem", cert(tsa.get()), 0644}})
        if (auto s = writeFile(dir / file, bytes, static_cast<mode_t>(mode)); !s) return s;
    return {};
}

template <class T>
Owned<T> readPem(const std::filesystem::path& path,
                 T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
    // A missing or unreadable file yields null; open turns that into an error.
    Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return Owned<T>(read(bio.get(), nullptr, nullptr, nullptr));
}

ASN1_INTEGER* serialCallback(TS_RESP_CTX*, void*) {
    // A fresh random serial per response instead of a stored counter; ownership passes to OpenSSL
    // through release().
    return randomSerial().release();
}

}  // namespace

// The CA and signer certificates and the signer's key are loaded once by open; the mutex
// serialises handle.
struct Authority::Impl {
    std::filesystem::path dir;
    Owned<X509> ca, signer;
    Owned<EVP_PKEY> key;
    std::mutex mutex;
};

Authority::Authority() : impl_(std::make_unique<Impl>()) {}
Authority::~Authority() = default;

Result<std::unique_ptr<Authority>> Authority::open(const std::string& dataDir) {
    std::filesystem::path dir = std::filesystem::path(dataDir) / "tsa";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("tsa", "cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
    // Material is made only when tsa.pem is missing; existing files are read as they are.
    if (!std::filesystem::exists(dir / "tsa.pem"))
        if (auto made = createKeyMaterial(dir); !made) return made.error();
    std::unique_ptr<Authority> a(new Authority());
    a->impl_->dir = dir;
    a->impl_->ca = readPem<X509>(dir / "ca.pem", PEM_read_bio_X509);
    a->impl_->signer = readPem<X509>(dir / "tsa.pem", PEM_read_bio_X509);
    a->impl_->key = readPem<EVP_PKEY>(dir / "tsa.key", PEM_read_bio_PrivateKey);
    // A missing or unparsable file among ca.pem, tsa.pem and tsa.key makes open fail.
    if (!a->impl_->ca || !a->impl_->signer || !a->impl_->key)
        return failure("cannot read the authority's files in " + dir.string());
    return a;
}

std::string Authority::caFile() const {
    // The file callers pass as caFile to request, verify and verifyDigest to check this
    // authority's answers.
    return (impl_->dir / "ca.pem").string();
}

http::Response Authority::handle(const http::Request& request) {
    if (request.method != "POST") {
        auto r = http::Response::text(405, "POST an application/timestamp-query\n");
        r.headers.set("Allow", "POST");
        return r;
    }
    std::string type = request.headers.getOr("Content-Type");
    // rfind(…, 0) is a prefix test, so a type with parameters after the media type still passes.
    if (type.rfind("application/timestamp-query", 0) != 0)
        return http::Response::text(415, "expected application/timestamp-query\n");

    // The lock is held for the whole signing; a new responder context is built for each request.
    std::lock_guard lock(impl_->mutex);
    Owned<TS_RESP_CTX> ctx(TS_RESP_CTX_new());
    Owned<ASN1_OBJECT> policy(OBJ_txt2obj(kPolicy, 1));
    STACK_OF(X509)* chain = sk_X509_new_null();
    Owned<BIO> in(BIO_new_mem_buf(request.body.data(), static_cast<int>(request.body.size())));
    // Accepts imprints made with SHA-256, -384 or -512, signs with SHA-256, states an accuracy of
    // one second, and includes the CA certificate in the answer.
    bool ready = ctx && policy && chain && in && sk_X509_push(chain, impl_->ca.get()) &&
                 TS_RESP_CTX_set_signer_cert(ctx.get(), impl_->signer.get()) &&
                 TS_RESP_CTX_set_signer_key(ctx.get(), impl_->key.get()) &&
                 TS_RESP_CTX_set_certs(ctx.get(), chain) &&
                 TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) &&
                 TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) &&
                 TS_RESP_CTX_add_md(ctx.get(), EVP_sha384()) &&
                 TS_RESP_CTX_add_md(ctx.get(), EVP_sha512()) &&
                 TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) &&
                 TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), EVP_sha256()) &&
                 TS_RESP_CTX_set_accuracy(ctx.get(), 1, 0, 0);
    sk_X509_free(chain);  // the context keeps its own copies
    if (!ready) {
        logFailure("time-stamp responder", failure("setting up the answer"));
        return http::Response::text(500, "the authority is not available\n");
    }
    TS_RESP_CTX_set_serial_cb(ctx.get(), serialCallback, nullptr);
    // A request the responder refuses still yields a response carrying a rejection status, sent
    // with HTTP 200; null means the responder itself failed.
    Owned<TS_RESP> resp(TS_RESP_create_response(ctx.get(), in.get()));
    if (!resp) {
        ERR_clear_error();
        return http::Response::text(500, "the authority could not answer\n");
    }
    http::Response r;
    r.status = 200;
    r.body = toDer(resp.get(), i2d_TS_RESP);
    r.headers.set("Content-Type", "application/timestamp-reply");
    return r;
}

}  // namespace corvanta::backend::timestamp
