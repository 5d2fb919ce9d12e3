// Signing links and signatures: the one-time links a dealer sends to the other party of a
// contract, and the documents that can be signed through them.
//
// A document kind plugs in once with what the signing procedures need from its table:
//
//   addSignableKind({.kind = "consign",
//                    .pagePath = "/public/sign-consignment/",
//                    .load = loadConsignment,      // tenant, signed or not, what the page shows
//                    .record = recordOwnerSignature});
//
//   issue_sign_token(p_kind, p_id)  → 64 lower-case hex digits (staff with the contract
//                                      permission; revokes the document's older links)
//   sign-entry {k, t}               → {url: "/public/sign-consignment/<id>"} or 404
//   sign-view {k, t}                → the document as the public page shows it
//   sign-submit {k, t, signer_name, signature, accepted}
//                                   → the server's time and way of signing
//   sign-attach-pdf {k, t, pdf}     → the signed copy kept and mailed to the signer
//
// Only the token's SHA-256 is stored; every refusal of a link reads the same whether the
// document exists, the link expired or was revoked. Kinds are added at start, before the
// service serves; afterwards the list is only read (any thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvanta/backend/procedures.h"
#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::backend {

// How long a link works: 14 days.
constexpr long long kSignLinkLifetimeMs = 14LL * 24 * 60 * 60 * 1000;
// The largest signature image taken, and its dimensions in pixels (the drawing pad's
// 1000 × 360 units at up to 3 device pixels each, cropped to the ink).
constexpr std::size_t kMaxSignatureBytes = 1024 * 1024;
constexpr int kMaxSignatureWidth = 3000;
constexpr int kMaxSignatureHeight = 1080;
constexpr int kMinSignatureSide = 16;

struct SignableDocument {
    std::string id;
    std::string tenantId;
    bool isSigned = false;
    std::string signerEmail;  // where the signing request and the signed copy go
    std::string signerName;   // the other party as the document names it
    std::string number;       // the document number, for mail subjects
    std::string language;     // the contract language
    std::string signedPdfPath;
    Json view;  // what the public page shows (the kind's own fields)
};

// What the server records when a document is signed; never taken from the signer.
struct SignatureRecord {
    std::string signerName;
    std::string signedAt;       // ISO-8601, the service's clock
    std::string signedVia;      // "link"
    std::string signaturePath;  // documents/<tenant>/signatures/…
};

struct SignableKind {
    std::string kind;      // as in links: "consign", "loan"
    std::string pagePath;  // the public page, the document's id follows
    // Each runs inside the signing call's transaction (an anonymous caller; the link is the
    // permission).
    std::function<Result<std::optional<SignableDocument>>(ProcedureContext&,
                                                          const std::string& id)>
        load;
    std::function<Status(ProcedureContext&, const SignableDocument&, const SignatureRecord&)>
        record;
    // Keeps the signed copy's storage path on the document.
    std::function<Status(ProcedureContext&, const SignableDocument&, const std::string& path)>
        recordPdf;
};

// The kinds of this build (consignments), then any added at start.
void addSignableKind(SignableKind kind);
const SignableKind* findSignableKind(std::string_view kind);

// The consignment agreement as a signable document (functions_signing.cpp).
SignableKind consignmentSigning();

// A token as links carry it: exactly 64 lower-case hexadecimal digits.
bool wellFormedSignToken(std::string_view token);

// The signature image check: a PNG (signature and IHDR first) of at most kMaxSignatureBytes
// whose width and height lie within the limits above. Refusals are 22023 (400) or 413.
Status checkSignatureImage(std::string_view bytes);

}  // namespace corvanta::backend
