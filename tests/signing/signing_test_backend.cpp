// The backend with every standard table, procedure and function, plus a signable test kind
// ("test", table sign_test_docs) and a clock that tests move forward: served like
// `corvanta-backend serve` (--data, --db, --listen).
//
//   POST /functions/v1/test-clock {"advance_ms": 1209600000}   → the clock 14 days later
//
// Threads: the HTTP server's workers read the clock's offset (atomic).
#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>

#include "../../backend/src/signing.h"
#include "corvanta/backend/service.h"
#include "corvanta/config.h"
#include "test_schema.h"

using namespace corvanta;
using namespace corvanta::backend;

namespace {

// Added to real time by the service's clock. It is atomic because the server's worker threads read
// it while test-clock writes it.
std::atomic<long long> clockOffsetMs{0};

// A NULL column reads as an empty string.
std::string text(const std::optional<std::string>& v) {
    return v.value_or("");
}

// Registers the "test" kind on sign_test_docs with three callbacks: one loads a document, one
// records its signature and one records the signed PDF's path.
void addTestKind() {
    addSignableKind(
        {.kind = "test",
         .pagePath = "/public/sign-test/",
         .load = [](ProcedureContext& pc,
                    const std::string& id) -> Result<std::optional<SignableDocument>> {
             // PostgreSQL needs the text parameter cast to uuid to compare with the key, while
             // SQLite compares the text as it is.
             auto r = pc.db.query(
                 "SELECT id, tenant_id, number, signer_email, signer_name, status, "
                 "signed_pdf_path FROM sign_test_docs WHERE id = " +
                     std::string(pc.dialect == Dialect::Postgres ? "$1::uuid" : "$1"),
                 {SqlValue::text(id)});
             if (!r) return r.error();
             // No row gives an empty optional, not an error.
             if (r->rows.empty()) return std::optional<SignableDocument>();
             const auto& row = r->rows.front();
             SignableDocument doc;
             doc.id = text(row[0]);
             doc.tenantId = text(row[1]);
             doc.number = text(row[2]);
             doc.signerEmail = text(row[3]);
             doc.signerName = text(row[4]);
             // Only the exact status "signed" counts as signed, so the "draft" default reads as
             // unsigned.
             doc.isSigned = text(row[5]) == "signed";
             doc.signedPdfPath = text(row[6]);
             // Every test document is English, and the view exposes only its number, which the
             // sign-view test reads.
             doc.language = "en";
             doc.view = {{"number", doc.number}};
             return std::optional<SignableDocument>(doc);
         },
         .record = [](ProcedureContext& pc, const SignableDocument& doc,
                      const SignatureRecord& rec) -> Status {
             // One UPDATE writes status, time, channel, name and path together.
             auto r = pc.db.query(
                 "UPDATE sign_test_docs SET status = 'signed', signed_at = $1, signed_via = $2, "
                 "signer_name = $3, signature_path = $4 WHERE id = " +
                     std::string(pc.dialect == Dialect::Postgres ? "$5::uuid" : "$5"),
                 {SqlValue::text(rec.signedAt), SqlValue::text(rec.signedVia),
                  SqlValue::text(rec.signerName), SqlValue::text(rec.signaturePath),
                  SqlValue::text(doc.id)});
             if (!r) return r.error();
             return {};
         },
         .recordPdf = [](ProcedureContext& pc, const SignableDocument& doc,
                         const std::string& path) -> Status {
             auto r =
                 pc.db.query("UPDATE sign_test_docs SET signed_pdf_path = $1 WHERE id = " +
                                 std::string(pc.dialect == Dialect::Postgres ? "$2::uuid" : "$2"),
                             {SqlValue::text(path), SqlValue::text(doc.id)});
             if (!r) return r.error();
             return {};
         }});
}

}  // namespace

int main(int argc, char** argv) {
    // `serve` first, as the standard program takes it.
    std::vector<char*> args(argv, argv + argc);
    // Drops a leading "serve" so the parser sees only flags, as with the standard program.
    if (args.size() > 1 && std::string(args[1]) == "serve") args.erase(args.begin() + 1);
    auto cfg = Config::parse(static_cast<int>(args.size()), args.data());
    // Bad flags exit with status 2.
    if (!cfg) return 2;
    // Static because the service is handed pointers to this registry and the function registry
    // below.
    static Registry registry = Registry::standard();
    using T = ColumnType;
    // The status column is NOT NULL with a JSON-quoted "draft" default, and all four access rules
    // are staff-only.
    registry.add(TableBuilder("sign_test_docs")
                     .uuidKey()
                     .tenant()
                     .col("number", T::Text)
                     .col("signer_email", T::Text)
                     .col("signer_name", T::Text)
                     .col("status", T::Text)
                     .notNull()
                     .def("\"draft\"")
                     .col("signed_at", T::Text)
                     .col("signed_via", T::Text)
                     .col("signature_path", T::Text)
                     .col("signed_pdf_path", T::Text)
                     .access(Who::Staff, Who::Staff, Who::Staff, Who::Staff)
                     .build());
    static FunctionRegistry functions = FunctionRegistry::standard();
    // No rate limit and no account needed. A missing advance_ms adds 0, so it leaves the clock
    // unchanged.
    functions.add({.name = "test-clock",
                   .who = Who::Anyone,
                   .rateLimitPerAddress = std::nullopt,
                   .run = [](FunctionContext& ctx, const http::Request&) {
                       clockOffsetMs += ctx.body.value("advance_ms", 0LL);
                       return http::Response::json(200, "{}");
                   }});
    addTestKind();
    ServiceOptions so;
    // The data directory and listen address have fixed defaults, and port 0 lets the system
    // choose.
    so.dataDir = cfg->get("data", std::string("/tmp/corvanta-signing-test-backend"));
    so.postgresUrl = cfg->get("db", std::string());
    so.registry = &registry;
    so.functions = &functions;
    // Every time the service reads is real time plus the accumulated offset.
    so.clock = [] { return nowUtc() + std::chrono::milliseconds(clockOffsetMs.load()); };
    return test::serveUntilSignalled(so, cfg->get("listen", std::string("127.0.0.1:0")));
}
