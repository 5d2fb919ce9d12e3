// RFC 3161 client side: the request, the checks of the answer, and reading what it says.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <memory>

#include "corvanta/backend/timestamp.h"
#include "corvanta/http_client.h"
#include "timestamp_internal.h"

namespace corvanta::backend::timestamp {
namespace {

// 502 because the fault lies in the authority's answer, not in the caller's request.
Error invalid(std::string message) {
    return Error("tsa_invalid", std::move(message), 502);
}

// The text of OpenSSL's queued errors (the queue is emptied).
std::string opensslErrors() {
    // ERR_get_error pops each entry, so the loop also drains the queue; entries are joined with ";
    // ".
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Binary SHA-256 of the data, 32 bytes, used as the request's message imprint.
std::string digestOf(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// The answer as a parsed TimeStampResp; "tsa_invalid" when it is not one.
Result<Owned<TS_RESP>> parseResponse(std::string_view der) {
    // d2i advances p past the bytes it consumed; requiring p to reach the end refuses trailing
    // bytes after the DER structure.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
    // Clears parse errors so they don't show up in a later opensslErrors message.
    ERR_clear_error();
    if (!resp || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return invalid("the answer is not a time-stamp response");
    return resp;
}

Result<Owned<X509_STORE>> trustStore(const std::string& caFile) {
    Owned<X509_STORE> store(X509_STORE_new());
    // An empty caFile counts as "not configured" (503) rather than as a bad answer.
    if (!store || caFile.empty() || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
        std::string why = opensslErrors();
        return Error("tsa_not_configured", "the authority's trust anchors cannot be read: " + why,
                     503);
    }
    return store;
}

// Signature, chain and the checks `flags` names; the context owns what it is given.
Status runChecks(TS_VERIFY_CTX* ctx, TS_RESP* resp, int flags, const std::string& caFile) {
    auto store = trustStore(caFile);
    if (!store) return store.error();
    // TS_VFY_SIGNATURE is always added, so each caller gets signature and chain checks on top of
    // its own flags.
    TS_VERIFY_CTX_add_flags(ctx, flags | TS_VFY_SIGNATURE);
    // A fresh store is made per check and released into the context.
    TS_VERIFY_CTX_set_store(ctx, store->release());
    if (TS_RESP_verify_response(ctx, resp) != 1)
        return invalid("the time stamp does not verify: " + opensslErrors());
    return {};
}

// Copies the raw DER first, so a response without TST info still returns a Stamp holding it; the
// policy text stays empty when none is present, and the authority is the subject of the first
// signer certificate.
Stamp describe(TS_RESP* resp, std::string_view der) {
    Stamp s;
    s.response = std::string(der);
    TS_TST_INFO* info = TS_RESP_get_tst_info(resp);
    if (!info) return s;
    s.time = generalizedTimeIso(TS_TST_INFO_get_time(info));
    s.serial = integerHex(TS_TST_INFO_get_serial(info));
    char oid[128] = {};
    if (const ASN1_OBJECT* policy = TS_TST_INFO_get_policy_id(info))
        OBJ_obj2txt(oid, sizeof oid, policy, 1);
    s.policy = oid;
    PKCS7* token = TS_RESP_get_token(resp);
    if (STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0)) {
        if (sk_X509_num(signers) > 0) s.authority = subjectName(sk_X509_value(signers, 0));
        // Only the stack is freed; its certificates belong to the token.
        sk_X509_free(signers);
    }
    ERR_clear_error();
    return s;
}

}  // namespace

Result<Stamp> request(const AuthorityAddress& address, std::string_view data,
                      const http::Client& client) {
    // No URL means 503 before any OpenSSL work.
    if (address.url.empty())
        return Error("tsa_not_configured", "no time-stamping authority is configured", 503);
    // The request: SHA-256 imprint, a 64-bit nonce, the signer's certificate asked for.
    std::string digest = digestOf(data);
    Owned<TS_REQ> req(TS_REQ_new());
    Owned<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
    Owned<X509_ALGOR> algo(X509_ALGOR_new());
    Owned<BIGNUM> nonceBn(BN_new());
    // Any failure while building the request, including the 64-bit random nonce, becomes a 500
    // "internal" error.
    if (!req || !imprint || !algo || !nonceBn ||
        !X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) ||
        !TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get()) ||
        !TS_MSG_IMPRINT_set_msg(imprint.get(), reinterpret_cast<unsigned char*>(digest.data()),
                                static_cast<int>(digest.size())) ||
        !TS_REQ_set_version(req.get(), 1) || !TS_REQ_set_msg_imprint(req.get(), imprint.get()) ||
        !BN_rand(nonceBn.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !TS_REQ_set_cert_req(req.get(), 1))
        return Error("internal", "time-stamp request: " + opensslErrors(), 500);
    Owned<ASN1_INTEGER> nonce(BN_to_ASN1_INTEGER(nonceBn.get(), nullptr));
    if (!nonce || !TS_REQ_set_nonce(req.get(), nonce.get()))
        return Error("internal", "time-stamp nonce: " + opensslErrors(), 500);
    // toDer gives an empty string if encoding fails.
    std::string body = toDer(req.get(), i2d_TS_REQ);

    http::ClientRequest call;
    call.method = "POST";
    call.url = address.url;
    call.headers.set("Content-Type", "application/timestamp-query");
    call.headers.set("Accept", "application/timestamp-reply");
    call.body = std::move(body);
    call.timeout = std::chrono::seconds(20);
    call.connectTimeout = std::chrono::seconds(8);
    auto answer = client.send(call);
    if (!answer)
        return Error("tsa_unreachable", "time-stamping authority: " + answer.error().message, 502);
    // 5xx and 429 are treated as the authority being unavailable and 502 "tsa_unreachable"; any
    // other non-200, e.g. 404 or 400, is "tsa_rejected".
    if (answer->status >= 500 || answer->status == 429)
        return Error("tsa_unreachable",
                     "time-stamping authority answered HTTP " + std::to_string(answer->status),
                     502);
    if (answer->status != 200)
        return Error("tsa_rejected",
                     "time-stamping authority answered HTTP " + std::to_string(answer->status),
                     502);

    auto resp = parseResponse(answer->body);
    if (!resp) return resp.error();
    TS_STATUS_INFO* status = TS_RESP_get_status_info(resp->get());
    // Missing status info gives -1 and is refused like any status other than 0 or 1.
    long granted = status ? ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status)) : -1;
    if (granted != 0 && granted != 1)  // granted, grantedWithMods
        return Error(
            "tsa_rejected",
            "time-stamping authority refused the request (status " + std::to_string(granted) + ")",
            502);
    // Version, imprint, nonce (from the request), then signature and chain.
    Owned<TS_VERIFY_CTX> ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    if (!ctx) return Error("internal", "time-stamp check: " + opensslErrors(), 500);
    // No extra flags: the context built from the request already selects the version, imprint and
    // nonce checks.
    if (auto ok = runChecks(ctx.get(), resp->get(), 0, address.caFile); !ok) return ok.error();
    return describe(resp->get(), answer->body);
}

// Checks the version and that the token's imprint equals the hash of data, read from a memory BIO
// that the context frees once handed over; only the early failure frees it here.
Result<Stamp> verify(std::string_view response, std::string_view data, const std::string& caFile) {
    auto resp = parseResponse(response);
    if (!resp) return resp.error();
    Owned<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (!ctx || !in) {
        BIO_free(in);
        return Error("internal", "time-stamp check: " + opensslErrors(), 500);
    }
    TS_VERIFY_CTX_set_data(ctx.get(), in);
    if (auto ok = runChecks(ctx.get(), resp->get(), TS_VFY_VERSION | TS_VFY_DATA, caFile); !ok)
        return ok.error();
    return describe(resp->get(), response);
}

Result<Stamp> verifyDigest(std::string_view response, std::string_view hexDigest,
                           const std::string& caFile) {
    auto resp = parseResponse(response);
    if (!resp) return resp.error();
    long len = 0;
    // The stored digest is hex; 64 hex characters give the 32 bytes required, while a 40-character
    // SHA-1 digest gives 20 and is refused.
    unsigned char* imprint = OPENSSL_hexstr2buf(std::string(hexDigest).c_str(), &len);
    ERR_clear_error();
    if (!imprint || len != 32) {
        OPENSSL_free(imprint);
        return invalid("the stored digest is not a SHA-256 digest");
    }
    Owned<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
    if (!ctx) {
        OPENSSL_free(imprint);
        return Error("internal", "time-stamp check: " + opensslErrors(), 500);
    }
    TS_VERIFY_CTX_set_imprint(ctx.get(), imprint, len);  // the context owns it now
    if (auto ok = runChecks(ctx.get(), resp->get(), TS_VFY_VERSION | TS_VFY_IMPRINT, caFile); !ok)
        return ok.error();
    return describe(resp->get(), response);
}

}  // namespace corvanta::backend::timestamp
