// RFC 3161 time stamps over HTTP, both sides:
//   - the client the provenance seal uses: ask an authority for a time stamp over some bytes
//     (SHA-256, a fresh nonce, the signer's certificate requested) and accept the answer only
//     when its status, nonce, imprint and signature chain check out; re-check a stored answer;
//   - the responder of `corvanta-backend tsa`, a real local authority for the demonstration
//     and the tests (a production deployment points CORVANTA_TSA_URL at a public one).
//
//   http::Client client;
//   auto stamp = timestamp::request({url, caFile}, canonicalFile, client);
//   if (!stamp) stamp.error().code;   // tsa_unreachable | tsa_rejected | tsa_invalid
//   auto again = timestamp::verify(stamp->response, canonicalFile, caFile);
//
//   auto tsa = timestamp::Authority::open(dataDir);        // makes DIR/tsa/ on first start
//   server handler: (*tsa)->handle(request)                // application/timestamp-query
//
// request() and verify() are plain functions, safe on any thread. Authority::handle is
// thread-safe (one signing at a time).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/http.h"

namespace corvanta::http {
class Client;
}

namespace corvanta::backend::timestamp {

struct AuthorityAddress {
    std::string url;     // http(s) address taking application/timestamp-query
    std::string caFile;  // PEM file with the trust anchors for the authority's certificates
};

// What a checked time stamp says.
struct Stamp {
    std::string response;   // the whole TimeStampResp, DER (what `openssl ts -verify -in` reads)
    std::string time;       // generation time, ISO-8601 UTC ("2026-12-15T16:30:00Z")
    std::string serial;     // serial number, lower-case hex
    std::string policy;     // policy OID in dotted form
    std::string authority;  // the signer's common name (else its whole subject)
};

// Asks the authority at `address` for a time stamp over `data`. Error codes: "tsa_unreachable"
// (no connection, time-out, a server error), "tsa_rejected" (the authority refused: a status
// other than granted, or an HTTP refusal), "tsa_invalid" (not a time-stamp answer, or a wrong
// nonce, imprint or certificate chain).
Result<Stamp> request(const AuthorityAddress& address, std::string_view data,
                      const http::Client& client);

// Re-checks a stored answer: signature and chain against `caFile`, imprint against `data`.
// Error code "tsa_invalid" when it does not hold.
Result<Stamp> verify(std::string_view response, std::string_view data, const std::string& caFile);

// The same for an answer whose data is no longer at hand: the imprint against `hexDigest`,
// the lower-case hex SHA-256 of the data.
Result<Stamp> verifyDigest(std::string_view response, std::string_view hexDigest,
                           const std::string& caFile);

// A local time-stamping authority. open() loads DIR/tsa/ (ca.pem, ca.key, tsa.pem, tsa.key),
// making a CA and a time-stamping certificate (extended key usage timeStamping, critical)
// there on first start; private keys are written with mode 0600.
class Authority {
  public:
    static Result<std::unique_ptr<Authority>> open(const std::string& dataDir);
    ~Authority();
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    // POST application/timestamp-query → 200 application/timestamp-reply (a rejection is a
    // reply too); other requests answer 405 or 415.
    http::Response handle(const http::Request& request);
    std::string caFile() const;  // DIR/tsa/ca.pem

  private:
    Authority();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::backend::timestamp
