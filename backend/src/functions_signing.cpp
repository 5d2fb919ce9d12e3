// Signing links and the signing itself (see signing.h): `issue_sign_token` for the dealer,
// and the functions the public signing pages call with the link's token and no session.
#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "accounts_store.h"
#include "corvanta/backend/accounts.h"
#include "corvanta/backend/auth.h"
#include "corvanta/backend/procedures.h"
#include "corvanta/base64.h"
#include "corvanta/log.h"
#include "corvanta/uuid.h"
#include "signing.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

// 20 MiB of decoded PDF; the function's body limit is twice this to leave room for Base64 and the
// other fields.
constexpr std::size_t kMaxSignedPdfBytes = 20u * 1024 * 1024;
// Counted in bytes of the trimmed name, not in characters.
constexpr std::size_t kMaxSignerName = 200;

// Milliseconds since the epoch: the unit of the sign_tokens times and of the signature file names.
long long millis(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Two lowercase hex digits per byte, high nibble first, so 32 random bytes make a 64-character
// token.
std::string hexOf(std::string_view bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

http::Response reply(int status, const Json& body) {
    return http::Response::json(status, body.dump());
}

// Every refusal of a link, whatever the cause: nothing tells whether the document exists.
http::Response invalidLink() {
    return reply(404, {{"code", "invalid-link"}, {"error", "This link is not valid"}});
}

// The cause is logged; the caller sees only a generic 500.
http::Response internalError(const char* where, const Error& e) {
    logFailure(where, e);
    return reply(500, {{"code", "internal"}, {"error", "Internal error"}});
}

// Anything but a string member of an object reads as empty, which findLink and each function's own
// checks then refuse.
std::string textField(const Json& body, const char* name) {
    if (!body.is_object()) return {};
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A link that stands: its document and the kind that reads it.
struct Link {
    // Set from findSignableKind; its load, record and recordPdf handle the document.
    const SignableKind* kind = nullptr;
    std::string tenantId, documentId;
};

// Looks the token up by its hash (the index finds the row; the stored hash is then compared
// in constant time) and answers the link when it is the kind's, not revoked and not expired.
Result<std::optional<Link>> findLink(Connection& c, Dialect d, std::string_view kindName,
                                     std::string_view token, SystemTime now) {
    const SignableKind* kind = findSignableKind(kindName);
    // An unknown kind or a token that is not well formed answers no link without a query.
    if (!kind || !wellFormedSignToken(token)) return std::optional<Link>();
    // Only the hash is stored, so the lookup uses the hash of the token given.
    std::string hash = sha256Hex(token);
    auto r = c.query(
        "SELECT token_hash, tenant_id, kind, document_id, expires_ms, revoked_ms FROM sign_tokens "
        "WHERE token_hash = $1",
        {SqlValue::text(hash)});
    if (!r) return r.error();
    if (r->rows.empty()) return std::optional<Link>();
    const auto& row = r->rows.front();
    std::string stored = row[0].value_or("");
    // Size and bytes are compared in constant time even though the query already matched on the
    // hash.
    if (stored.size() != hash.size() || CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) != 0)
        return std::optional<Link>();
    // A token issued for another kind, or one whose revoked_ms is set, does not stand.
    if (row[2].value_or("") != kindName || row[5]) return std::optional<Link>();
    // Expired when expires_ms is at or before now; a null expiry reads as 0 and so has always
    // expired.
    if (std::stoll(row[4].value_or("0")) <= millis(now)) return std::optional<Link>();
    (void)d;
    // Tenant and document come from the stored row, not from the request.
    return std::optional<Link>(Link{kind, row[1].value_or(""), row[3].value_or("")});
}

// The link's document, when the link stands and the document is still there in the
// link's workspace.
Result<std::optional<SignableDocument>> linkedDocument(ProcedureContext& pc, const Link& link) {
    auto doc = link.kind->load(pc, link.documentId);
    if (!doc) return doc.error();
    // A document that is missing or sits in another workspace than the link's reads as absent.
    if (!*doc || (*doc)->tenantId != link.tenantId) return std::optional<SignableDocument>();
    return doc;
}

// Whether the caller may send `tenantId`'s contracts for signing: an admin, or staff whose
// permissions do not take `contracts_create` away.
Result<bool> mayIssue(Connection& c, Dialect d, const Caller& caller, const std::string& tenantId) {
    // The first membership in the tenant decides; a caller with none may not issue.
    for (const auto& m : caller.memberships) {
        if (m.tenantId != tenantId) continue;
        if (m.role == "Admin") return true;
        // Roles other than Admin and Staff may not issue.
        if (m.role != "Staff") return false;
        auto r = c.query("SELECT permissions FROM zelto_users WHERE id = " + param(d, 1, "uuid"),
                         {SqlValue::text(m.zeltoUserId)});
        if (!r) return r.error();
        // A staff user with no row or no stored permissions keeps the right.
        if (r->rows.empty() || !r->rows.front()[0]) return true;
        auto perms = Json::parse(*r->rows.front()[0], nullptr, false);
        if (!perms.is_object()) return true;
        auto it = perms.find("contracts_create");
        // Only an explicit false for contracts_create takes the right away; a missing or
        // non-boolean value allows it.
        return it == perms.end() || !it->is_boolean() || it->get<bool>();
    }
    return false;
}

// Issues a new signing link for a document of the caller's workspace and answers the plain token.
Result<Json> issueSignToken(ProcedureContext& ctx, const Json& args) {
    auto notFound = [] { return Error{"P0002", "no such document", 404}; };
    const SignableKind* kind =
        args["p_kind"].is_string() ? findSignableKind(args["p_kind"].get<std::string>()) : nullptr;
    if (!kind) return Error{"22023", "p_kind: not a kind of signable document", 400};
    // Ids are compared in lower case; a missing or malformed id answers 404 like an unknown
    // document.
    std::string id = args["p_id"].is_string() ? lowerText(args["p_id"].get<std::string>()) : "";
    if (!isUuid(id)) return notFound();
    auto doc = kind->load(ctx, id);
    if (!doc) return doc.error();
    // Another workspace's document reads as no document at all.
    if (!*doc || !ctx.caller.hasTenant(Who::Staff, (*doc)->tenantId)) return notFound();
    auto allowed = mayIssue(ctx.db, ctx.dialect, ctx.caller, (*doc)->tenantId);
    if (!allowed) return allowed.error();
    if (!*allowed)
        return Error{"42501", "sending contracts for signing needs contracts_create", 403};
    // A signed document gets no new link.
    if ((*doc)->isSigned) return Error{"P0001", "already-signed", 409};
    long long now = millis(ctx.now);
    // Every open link of the document is revoked at the same instant before the new one is
    // written, so after a successful call only the new link of this kind and document stands.
    auto revoked =
        ctx.db.query("UPDATE sign_tokens SET revoked_ms = $1 WHERE kind = $2 AND document_id = " +
                         param(ctx.dialect, 3, "uuid") + " AND revoked_ms IS NULL",
                     {SqlValue::integer(now), SqlValue::text(kind->kind), SqlValue::text(id)});
    if (!revoked) return revoked.error();
    // The plain token leaves only in this answer; the table keeps its SHA-256.
    std::string token = hexOf(secureRandomBytes(32));
    // The link expires kSignLinkLifetimeMs after the request's time.
    auto inserted = ctx.db.query(
        "INSERT INTO sign_tokens (id, tenant_id, kind, document_id, token_hash, created_ms, "
        "expires_ms) VALUES (" +
            param(ctx.dialect, 1, "uuid") + ", " + param(ctx.dialect, 2, "uuid") + ", $3, " +
            param(ctx.dialect, 4, "uuid") + ", $5, $6, $7)",
        {SqlValue::text(newUuid()), SqlValue::text((*doc)->tenantId), SqlValue::text(kind->kind),
         SqlValue::text(id), SqlValue::text(sha256Hex(token)), SqlValue::integer(now),
         SqlValue::integer(now + kSignLinkLifetimeMs)});
    if (!inserted) return inserted.error();
    return Json(token);
}

// Runs `body` with the link of the request's `k` and `t` inside one transaction; a link that
// does not stand answers invalidLink() and nothing else.
template <class F>
http::Response withLink(FunctionContext& ctx, const char* where, bool write, F&& body) {
    // Missing fields read as empty and lead to invalidLink.
    std::string kind = textField(ctx.body, "k"), token = textField(ctx.body, "t");
    auto lease = ctx.database.acquire();
    if (!lease) return internalError(where, lease.error());
    Connection& c = lease->get();
    Dialect d = ctx.database.dialect();
    std::optional<http::Response> answer;
    // `write` selects a writing transaction for submit and attach, and a read-only one for entry
    // and view.
    auto done = inTransaction(c, write, [&]() -> Status {
        auto link = findLink(c, d, kind, token, ctx.now);
        if (!link) return link.error();
        // No link and no document both end the transaction normally, with the same 404.
        if (!*link) {
            answer = invalidLink();
            return {};
        }
        ProcedureContext pc{c, d, ctx.caller, ctx.registry, ctx.now};
        auto doc = linkedDocument(pc, **link);
        if (!doc) return doc.error();
        if (!*doc) {
            answer = invalidLink();
            return {};
        }
        // `body` also gets the plain token; the bodies here ignore it.
        auto r = body(pc, **link, **doc, token);
        if (!r) return r.error();
        answer = std::move(*r);
        // A refusal leaves nothing changed.
        if (answer->status >= 400) return Error{"refused", "", answer->status};
        return {};
    });
    // A real failure, or an error that `body` returned instead of an answer, is logged and
    // answered 500; a refusal returns the body's own answer.
    if (!done && !(answer && done.error().code == "refused"))
        return internalError(where, done.error());
    return std::move(*answer);
}

// What the signing page sees: the view built by the kind's load, plus whether a signed copy
// exists, never the path itself.
Json documentAnswer(const Link& link, const SignableDocument& doc) {
    return {{"kind", link.kind->kind},
            {"id", doc.id},
            {"signed", doc.isSigned},
            {"signer_name", doc.signerName},
            {"number", doc.number},
            {"language", doc.language},
            {"has_signed_pdf", !doc.signedPdfPath.empty()},
            {"document", doc.view}};
}

http::Response signEntry(FunctionContext& ctx, const http::Request&) {
    // Read-only; answers where the page for this kind lives.
    return withLink(ctx, "sign-entry", false,
                    [](ProcedureContext&, const Link& link, const SignableDocument& doc,
                       const std::string&) -> Result<http::Response> {
                        // A path on the interface's own origin, never an address elsewhere.
                        return reply(200, {{"url", link.kind->pagePath + doc.id},
                                           {"kind", link.kind->kind},
                                           {"id", doc.id}});
                    });
}

http::Response signView(FunctionContext& ctx, const http::Request&) {
    // Only a boolean true asks for the copy.
    bool copy = ctx.body.is_object() && ctx.body.value("copy", false) == true;
    return withLink(ctx, "sign-view", false,
                    [&](ProcedureContext&, const Link& link, const SignableDocument& doc,
                        const std::string&) -> Result<http::Response> {
                        Json answer = documentAnswer(link, doc);
                        // The signed copy itself, for the signer to save.
                        if (copy && !doc.signedPdfPath.empty()) {
                            // The copy is read from storageDir/documents/ followed by the stored
                            // path; a file that cannot be opened leaves out the pdf field and
                            // still answers 200.
                            std::ifstream in(std::filesystem::path(ctx.storageDir) / "documents" /
                                                 doc.signedPdfPath,
                                             std::ios::binary);
                            std::stringstream bytes;
                            bytes << in.rdbuf();
                            if (in) answer["pdf"] = base64Encode(bytes.str());
                        }
                        return reply(200, answer);
                    });
}

// The signature as sent: base64 of the PNG's bytes, optionally as a data address.
std::optional<std::string> signatureBytes(std::string text) {
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    // The data-address prefix is optional and dropped when present.
    if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
    // Text longer than the Base64 of kMaxSignatureBytes, plus slack for padding, is not decoded.
    // It becomes a string one byte over the limit, so it reaches checkSignatureImage as an
    // oversized image rather than as a missing one.
    if (text.size() > (kMaxSignatureBytes / 3 + 2) * 4)
        return std::string(kMaxSignatureBytes + 1, '\0');
    // Text that is not valid Base64 gives nullopt, which is answered as bad-signature.
    return base64Decode(text);
}

http::Response signSubmit(FunctionContext& ctx, const http::Request&) {
    // The fields are read before the link is checked, outside the transaction.
    std::string name = trimText(textField(ctx.body, "signer_name"));
    bool accepted = ctx.body.is_object() && ctx.body.value("accepted", false) == true;
    auto image = signatureBytes(textField(ctx.body, "signature"));
    return withLink(
        ctx, "sign-submit", true,
        [&](ProcedureContext& pc, const Link& link, const SignableDocument& doc,
            const std::string&) -> Result<http::Response> {
            // The checks run in this order; each refusal rolls back through withLink and changes
            // nothing.
            if (doc.isSigned)
                return reply(409, {{"code", "already-signed"}, {"error", "Signed already"}});
            if (!accepted)
                return reply(400,
                             {{"code", "not-accepted"}, {"error", "The terms were not accepted"}});
            // The trimmed name must be 1 to 200 bytes and contain no line break or tab.
            if (name.empty() || name.size() > kMaxSignerName ||
                name.find_first_of("\r\n\t") != std::string::npos)
                return reply(400, {{"code", "bad-name"}, {"error", "Invalid name"}});
            if (!image)
                return reply(400, {{"code", "bad-signature"},
                                   {"error", "The signature is not a PNG image"}});
            // A failed image check keeps its status; only 413 is reported as signature-too-large.
            if (auto s = checkSignatureImage(*image); !s)
                return reply(
                    s.error().status,
                    {{"code", s.error().status == 413 ? "signature-too-large" : "bad-signature"},
                     {"error", s.error().message}});
            SignatureRecord rec;
            rec.signerName = name;
            rec.signedAt = formatIso8601(ctx.now);
            rec.signedVia = "link";
            // The millisecond time in the name gives each signing of a document its own file.
            rec.signaturePath = doc.tenantId + "/signatures/" + link.kind->kind + "-" + doc.id +
                                "-" + std::to_string(millis(ctx.now)) + ".png";
            // The image is stored before the signature is recorded. If storing fails, the error is
            // answered 500 and the record is not written.
            if (auto s = ctx.storeObject(pc.db, "documents", rec.signaturePath, doc.tenantId,
                                         "image/png", *image);
                !s)
                return s.error();
            // record writes signed_at, signed_via, signer_name and signature_path through the
            // kind.
            if (auto s = link.kind->record(pc, doc, rec); !s) return s.error();
            return reply(200, {{"signed", true},
                               {"signed_at", rec.signedAt},
                               {"signed_via", rec.signedVia},
                               {"signer_name", rec.signerName}});
        });
}

// The signed copy made by the interface from the stored signature: kept once, then mailed to
// the document's signer (the only recipient this can reach) with the subject and text given.
http::Response signAttachPdf(FunctionContext& ctx, const http::Request&) {
    auto pdf = base64Decode(textField(ctx.body, "pdf"));
    std::string subject = textField(ctx.body, "subject"), text = textField(ctx.body, "text");
    std::optional<MailMessage> mail;
    std::string mailId;
    auto answer =
        withLink(ctx, "sign-attach-pdf", true,
                 [&](ProcedureContext& pc, const Link& link, const SignableDocument& doc,
                     const std::string&) -> Result<http::Response> {
                     // A copy is accepted only for a signed document that has none yet, so it is
                     // kept once.
                     if (!doc.isSigned)
                         return reply(409, {{"code", "not-signed"}, {"error", "Not signed yet"}});
                     if (!doc.signedPdfPath.empty())
                         return reply(409, {{"code", "already-attached"},
                                            {"error", "The signed copy is kept already"}});
                     // The decoded bytes must start with %PDF- and be at most 20 MiB.
                     if (!pdf || pdf->size() > kMaxSignedPdfBytes || pdf->rfind("%PDF-", 0) != 0)
                         return reply(400, {{"code", "bad-pdf"}, {"error", "Not a PDF document"}});
                     // The subject must fit one header line of at most 998 characters; the text
                     // must be non-empty and at most 64 KiB.
                     if (subject.empty() || subject.size() > 998 ||
                         subject.find_first_of("\r\n") != std::string::npos || text.empty() ||
                         text.size() > 64 * 1024)
                         return reply(400, {{"code", "bad-mail"}, {"error", "Invalid message"}});
                     // The path is fixed per document, since only one copy is ever kept.
                     std::string path = doc.tenantId + "/contracts/" + link.kind->kind + "-" +
                                        doc.id + "-signed.pdf";
                     if (auto s = ctx.storeObject(pc.db, "documents", path, doc.tenantId,
                                                  "application/pdf", *pdf);
                         !s)
                         return s.error();
                     if (auto s = link.kind->recordPdf(pc, doc, path); !s) return s.error();
                     // Without a signer address nothing is mailed, and the answer says mailed:
                     // false.
                     if (!doc.signerEmail.empty()) {
                         MailMessage m;
                         m.tenantId = doc.tenantId;
                         m.to = doc.signerEmail;
                         m.subject = subject;
                         m.text = text;
                         m.kind = "sign-copy";
                         // The mail is logged inside the transaction but sent only after it
                         // commits.
                         auto id = logMail(pc.db, pc.dialect, m);
                         if (!id) return id.error();
                         mail = m;
                         mailId = *id;
                     }
                     return reply(200, {{"stored", true}, {"mailed", !doc.signerEmail.empty()}});
                 });
    // Delivery happens only after a 200, which means the transaction committed, and uses the id
    // logMail gave.
    if (answer.status == 200 && mail) {
        // A mail that does not go out never undoes the signed copy.
        if (auto s = deliverMail(ctx.database, mailId, *mail); !s)
            logFailure("sign-attach-pdf mail", s.error());
    }
    return answer;
}

constexpr const char* kAgreements = "consignment_agreements";

std::string textOf(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes `set` (column → JSON value) into the agreement `id`.
Status updateAgreement(ProcedureContext& pc, const std::string& id, const Json& set) {
    const Table* t = pc.registry.find(kAgreements);
    if (!t) return Error{"XX000", "no table consignment_agreements", 500};
    SqlBuilder b(pc.dialect);
    std::string assignments;
    // Each key names a column of consignment_agreements; its JSON value is converted by that
    // column's type.
    for (auto& [key, value] : set.items()) {
        const Column* c = t->column(key);
        auto v = jsonToSql(*t, *c, value);
        if (!v) return v.error();
        if (!assignments.empty()) assignments += ", ";
        assignments += quoteIdent(key) + " = " + b.param(c->type, *v);
    }
    // updated_at is always set to the request's time.
    assignments += ", \"updated_at\" = " +
                   b.param(ColumnType::Timestamp, SqlValue::text(formatIso8601(pc.now)));
    // The id's parameter is added last, so its placeholder follows all the assignments in
    // b.params.
    std::string where = b.param(ColumnType::Uuid, SqlValue::text(id));
    auto r = pc.db.query(
        "UPDATE \"consignment_agreements\" SET " + assignments + " WHERE \"id\" = " + where,
        b.params);
    if (!r) return r.error();
    return {};
}

}  // namespace

SignableKind consignmentSigning() {
    SignableKind k;
    k.kind = "consign";
    k.pagePath = "/public/sign-consignment/";
    // Tables that are not registered make the document absent rather than an error.
    k.load = [](ProcedureContext& pc,
                const std::string& id) -> Result<std::optional<SignableDocument>> {
        const Table* t = pc.registry.find(kAgreements);
        const Table* items = pc.registry.find("consignment_items");
        const Table* tenants = pc.registry.find("tenants");
        if (!t || !items || !tenants) return std::optional<SignableDocument>();
        SqlBuilder b(pc.dialect);
        std::string p = b.param(ColumnType::Uuid, SqlValue::text(id));
        // Soft-deleted agreements are not found.
        auto rows = pc.rows(kAgreements,
                            "SELECT " + selectColumns(*t, pc.dialect) +
                                " FROM \"consignment_agreements\" WHERE \"id\" = " + p +
                                " AND \"deleted_at\" IS NULL",
                            b.params);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<SignableDocument>();
        Json row = (*rows)[0];
        SignableDocument doc;
        doc.id = textOf(row, "id");
        doc.tenantId = textOf(row, "tenant_id");
        // Any non-empty signed_at counts as signed; the owner's email and name stand for the
        // signer.
        doc.isSigned = !textOf(row, "signed_at").empty();
        doc.signerEmail = textOf(row, "owner_email");
        doc.signerName = textOf(row, "owner_name");
        doc.number = textOf(row, "agreement_no");
        doc.language = textOf(row, "contract_language");
        doc.signedPdfPath = textOf(row, "signed_pdf_path");
        SqlBuilder bi(pc.dialect);
        std::string ti = bi.param(ColumnType::Uuid, SqlValue::text(doc.tenantId));
        std::string ai = bi.param(ColumnType::Uuid, SqlValue::text(doc.id));
        // The agreement's items, in its own workspace and in position order, become the view's
        // items.
        auto its = pc.rows("consignment_items",
                           "SELECT " + selectColumns(*items, pc.dialect) +
                               " FROM \"consignment_items\" WHERE \"tenant_id\" = " + ti +
                               " AND \"agreement_id\" = " + ai + " ORDER BY \"position\"",
                           bi.params);
        if (!its) return its.error();
        SqlBuilder bt(pc.dialect);
        std::string tp = bt.param(ColumnType::Uuid, SqlValue::text(doc.tenantId));
        // Only the dealer's name, postal fields and phone are shown; a missing tenant row gives an
        // empty object.
        auto dealer = pc.rows("tenants",
                              "SELECT \"name\", \"company_street\", \"company_postcode\", "
                              "\"company_city\", \"company_country\", \"company_phone\" FROM "
                              "\"tenants\" WHERE \"id\" = " +
                                  tp,
                              bt.params);
        if (!dealer) return dealer.error();
        // Paths of private files stay with the dealer.
        for (const char* hidden : {"signature_path", "dealer_signature_path", "signed_pdf_path",
                                   "id_photo_url", "contract_pdf_url", "created_by"})
            row.erase(hidden);
        row["items"] = std::move(*its);
        row["dealer"] = dealer->empty() ? Json::object() : (*dealer)[0];
        doc.view = std::move(row);
        return std::optional<SignableDocument>(std::move(doc));
    };
    // Writes the four signature columns through updateAgreement, which also sets updated_at.
    k.record = [](ProcedureContext& pc, const SignableDocument& doc, const SignatureRecord& rec) {
        return updateAgreement(pc, doc.id,
                               {{"signed_at", rec.signedAt},
                                {"signed_via", rec.signedVia},
                                {"signer_name", rec.signerName},
                                {"signature_path", rec.signaturePath}});
    };
    // Only signed_pdf_path is written; signAttachPdf refuses when it is already set.
    k.recordPdf = [](ProcedureContext& pc, const SignableDocument& doc, const std::string& path) {
        return updateAgreement(pc, doc.id, {{"signed_pdf_path", path}});
    };
    return k;
}

void registerSigningProcedures(ProcedureRegistry& r) {
    // Staff only; it writes, and it has no per-address limit of its own.
    r.add({.name = "issue_sign_token",
           .params = {"p_kind", "p_id"},
           .required = {"p_kind", "p_id"},
           .who = Who::Staff,
           .readOnly = false,
           .rateLimitPerAddress = std::nullopt,
           .run = issueSignToken});
}

// Every function here admits Who::Anyone, so the link's token in the body is the only thing that
// admits a caller.
void registerSigningFunctions(FunctionRegistry& r) {
    // Token look-ups are limited per address: 20 at once, then one every 5 seconds.
    r.add({.name = "sign-entry",
           .who = Who::Anyone,
           .maxBodyBytes = 4096,
           .rateLimitPerAddress = RateLimit{20, 0.2},
           .run = signEntry});
    // Viewing allows 60 at once, then one a second.
    r.add({.name = "sign-view",
           .who = Who::Anyone,
           .maxBodyBytes = 4096,
           .rateLimitPerAddress = RateLimit{60, 1},
           .run = signView});
    // The body limits are twice the decoded limits, to leave room for the Base64 growth.
    r.add({.name = "sign-submit",
           .who = Who::Anyone,
           .maxBodyBytes = 2 * kMaxSignatureBytes,
           .rateLimitPerAddress = RateLimit{20, 0.2},
           .run = signSubmit});
    r.add({.name = "sign-attach-pdf",
           .who = Who::Anyone,
           .maxBodyBytes = 2 * kMaxSignedPdfBytes,
           .rateLimitPerAddress = RateLimit{20, 0.2},
           .run = signAttachPdf});
}

}  // namespace corvanta::backend
