// The server function `provenance-seal` and its table `provenance_seals`.
//
// "seal" builds the instrument's canonical provenance file from the stored entries (never from
// anything the caller sends), asks the configured RFC 3161 authority (CORVANTA_TSA_URL, trust
// anchors in CORVANTA_TSA_CA_FILE) for a time stamp over it, checks the answer and only then
// stores a seal row. "verify" re-checks the newest stored token against the trust anchors and
// says whether today's file is still the sealed one. Failures answer {"error": code} and leave
// every stored seal as it was.
#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "corvanta/backend/procedures.h"
#include "corvanta/backend/timestamp.h"
#include "corvanta/base64.h"
#include "corvanta/http_client.h"
#include "corvanta/log.h"
#include "corvanta/provenance_file.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

// Answers of the authority larger than 64 KiB are refused with 502 before anything is stored.
constexpr std::size_t kMaxTokenBytes = 64 * 1024;
// Each seal asks an outside authority: a small burst per account, then one every 30 s.
constexpr RateLimit kSealLimit{10, 1.0 / 30};
// Verifying allows 30 at once per account, then one every 2 seconds.
constexpr RateLimit kVerifyLimit{30, 0.5};

http::Response reply(int status, const Json& body) {
    return http::Response::json(status, body.dump());
}
http::Response refusal(int status, const std::string& code, const std::string& message) {
    return reply(status, {{"error", code}, {"message", message}});
}
http::Response refusal(const Error& e) {
    // An error whose status lies outside 400–599, for example one carrying none, is answered as
    // 500.
    int status = e.status >= 400 && e.status < 600 ? e.status : 500;
    return refusal(status, e.code, e.message);
}

std::string setting(const char* name) {
    // An unset variable reads as empty, which provenanceSeal treats as no authority configured.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// "tsa.example.org" of "https://tsa.example.org:8443/stamp".
std::string hostOf(const std::string& url) {
    // Without a scheme the host starts at the beginning. It ends at the first port colon, path,
    // query or fragment, or runs to the end of the text.
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of(":/?#", start);
    if (end != std::string::npos && url[end] == ':' && url.find(']', start) < end) end = url.npos;
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

RateLimiter& limiter() {
    // One limiter for the whole process, created on first use; seal and verify are counted apart
    // because each key carries the action.
    static RateLimiter shared;
    return shared;
}

// The columns as REST reads them, so that times have one form on both engines.
Result<std::string> selectList(FunctionContext& ctx, const std::string& table,
                               std::initializer_list<const char*> names) {
    // An unknown table or column comes back as an internal 500 error rather than as a shorter
    // list.
    const Table* t = ctx.registry.find(table);
    if (!t) return Error("XX000", "no table " + table, 500);
    SqlBuilder sql(ctx.database.dialect());
    std::string out;
    for (const char* name : names) {
        const Column* column = t->column(name);
        if (!column) return Error("XX000", "no column " + table + "." + name, 500);
        // Each column goes through selectExpr under its own name, so the rows carry the keys and
        // time forms REST uses.
        out += (out.empty() ? "" : ", ") + sql.selectExpr(*column, name);
    }
    return out;
}

// What the seal function needs of an instrument: its workspace and that workspace's vault and
// second-factor rules, both off unless the tenant row sets them.
struct Instrument {
    std::string tenantId;
    bool vault = false;
    bool mfaRequired = false;
};

// The instrument when it exists in a workspace where the caller is admin or staff; another
// workspace's instrument is not found, like a missing one.
Result<std::optional<Instrument>> findInstrument(FunctionContext& ctx, Connection& c,
                                                 const std::string& id) {
    Dialect d = ctx.database.dialect();
    // Soft-deleted instruments are treated as missing.
    auto r = c.query("SELECT tenant_id FROM instruments WHERE id = " + param(d, 1, "uuid") +
                         " AND deleted_at IS NULL",
                     {SqlValue::text(id)});
    if (!r) return r.error();
    if (r->rows.empty() || !r->rows[0][0]) return std::optional<Instrument>();
    Instrument out;
    out.tenantId = *r->rows[0][0];
    // Checked before the tenant row is read, so an instrument in a workspace the caller may not
    // see costs no further query and answers like a missing one.
    if (!ctx.caller.hasTenant(Who::Staff, out.tenantId)) return std::optional<Instrument>();
    auto select = selectList(ctx, "tenants", {"vault_enabled", "mfa_required_from"});
    if (!select) return select.error();
    ProcedureContext pc{c, d, ctx.caller, ctx.registry, ctx.now};
    auto tenant =
        pc.rows("tenants", "SELECT " + *select + " FROM tenants WHERE id = " + param(d, 1, "uuid"),
                {SqlValue::text(out.tenantId)});
    if (!tenant) return tenant.error();
    // A missing tenant row also reads as no instrument.
    if (tenant->empty()) return std::optional<Instrument>();
    const Json& row = (*tenant)[0];
    out.vault = row.value("vault_enabled", false);
    // The workspace's second-factor rule: required from that time on.
    if (auto from = row.find("mfa_required_from"); from != row.end() && from->is_string())
        if (auto t = parseIso8601(from->get<std::string>())) out.mfaRequired = *t <= nowUtc();
    return std::optional<Instrument>(out);
}

// The canonical file of the stored entries (errors: empty, too_large, locked, invalid).
Result<std::pair<std::string, std::size_t>> currentFile(Connection& c, Dialect d,
                                                        const std::string& instrumentId,
                                                        const std::string& tenantId) {
    // The five plain columns come first, then the five encrypted ones; only the plain values go
    // into the entries.
    auto r = c.query(
        "SELECT kind, event_date, title, party, note, document_url, event_date_enc, title_enc, "
        "party_enc, note_enc, document_url_enc FROM instrument_provenance WHERE instrument_id = " +
            param(d, 1, "uuid") + " AND tenant_id = " + param(d, 2, "uuid"),
        {SqlValue::text(instrumentId), SqlValue::text(tenantId)});
    if (!r) return r.error();
    std::vector<provenance::Entry> entries;
    entries.reserve(r->rows.size());
    for (const SqlRow& row : r->rows) {
        provenance::Entry e;
        e.kind = row[0].value_or("");
        e.date = row[1];
        e.title = row[2];
        e.party = row[3];
        e.note = row[4];
        e.document = row[5];
        // An entry is locked when any of its encrypted columns holds a value, e.g. a note kept
        // only as note_enc; the locked error itself comes from canonicalFile.
        for (std::size_t i = 6; i <= 10; ++i) e.locked = e.locked || row[i].has_value();
        entries.push_back(std::move(e));
    }
    auto file = provenance::canonicalFile(instrumentId, entries);
    if (!file) return file.error();
    // The entry count travels with the file and is stored as entry_count when sealing.
    return std::make_pair(std::move(*file), entries.size());
}

Result<Json> newestSeal(FunctionContext& ctx, Connection& c, const std::string& instrumentId,
                        const std::string& tenantId) {
    Dialect d = ctx.database.dialect();
    auto select = selectList(ctx, "provenance_seals",
                             {"id", "format", "digest", "entry_count", "token", "sealed_at",
                              "tsa_name", "tsa_host", "tsa_serial", "policy_oid", "created_at"});
    if (!select) return select.error();
    ProcedureContext pc{c, d, ctx.caller, ctx.registry, ctx.now};
    // Newest first by created_at, with the id as a tie-break for two seals of the same instant;
    // the table's index has the same order.
    auto rows = pc.rows("provenance_seals",
                        "SELECT " + *select + " FROM provenance_seals WHERE instrument_id = " +
                            param(d, 1, "uuid") + " AND tenant_id = " + param(d, 2, "uuid") +
                            " ORDER BY created_at DESC, id DESC LIMIT 1",
                        {SqlValue::text(instrumentId), SqlValue::text(tenantId)});
    if (!rows) return rows.error();
    // No seal yet is a JSON null, not an error.
    return rows->empty() ? Json(nullptr) : (*rows)[0];
}

http::Response internalError(const Error& e) {
    logFailure("provenance-seal", e);
    return refusal(500, "internal", "Internal error");
}

http::Response provenanceSeal(FunctionContext& ctx, const http::Request& req) {
    // Both actions are POST only; the body's action chooses between them.
    if (req.method != "POST") return refusal(405, "bad-request", "Method not allowed");
    const Json& body = ctx.body;
    if (!body.is_object() || !body.contains("action") || !body["action"].is_string() ||
        !body.contains("instrumentId") || !body["instrumentId"].is_string())
        return refusal(400, "bad-request", "action and instrumentId are required");
    const std::string action = body["action"].get<std::string>();
    // Lower-cased before the UUID check so an id in capitals matches the stored one; anything that
    // is not a UUID answers 404 like an unknown instrument.
    std::string instrumentId = lowerText(body["instrumentId"].get<std::string>());
    if (action != "seal" && action != "verify")
        return refusal(400, "bad-request", "unknown action");
    if (!isUuid(instrumentId)) return refusal(404, "not_found", "Instrument not found");

    timestamp::AuthorityAddress authority{setting("CORVANTA_TSA_URL"),
                                          setting("CORVANTA_TSA_CA_FILE")};
    // The authority settings are checked before the rate limit, so a server without them never
    // spends a caller's allowance.
    if (authority.url.empty() || authority.caFile.empty())
        return refusal(503, "tsa_not_configured", "No time-stamping authority is configured");
    // Counted per user and action, on top of the per-address limit given at registration.
    if (!limiter().allow(action + "|" + ctx.caller.userId,
                         action == "seal" ? kSealLimit : kVerifyLimit))
        return refusal(429, "rate_limited", "Too many seal requests");

    Database& db = ctx.database;
    Dialect d = db.dialect();
    auto lease = db.acquire();
    if (!lease) return internalError(lease.error());
    Connection& c = lease->get();

    // What is sealed is read in one transaction; the authority is asked outside it.
    std::optional<Instrument> instrument;
    // Starts as an error so that a missing or vault instrument, for which currentFile is never
    // called, never reads as a good file.
    Result<std::pair<std::string, std::size_t>> file = Error("empty", "not read", 422);
    Json previous;
    // A read-only transaction, so the instrument, its file and the newest seal are read from the
    // same state.
    auto read = inTransaction(c, false, [&]() -> Status {
        auto found = findInstrument(ctx, c, instrumentId);
        if (!found) return found.error();
        instrument = *found;
        if (!instrument || instrument->vault) return {};
        // A file error is kept in `file` rather than returned. This lets verify still report on a
        // seal when the entries no longer make a file, while seal refuses later.
        file = currentFile(c, d, instrumentId, instrument->tenantId);
        auto seal = newestSeal(ctx, c, instrumentId, instrument->tenantId);
        if (!seal) return seal.error();
        previous = std::move(*seal);
        return {};
    });
    // Only database failures reach here; they are logged and answered 500.
    if (!read) return internalError(read.error());
    if (!instrument) return refusal(404, "not_found", "Instrument not found");
    // Vault and second-factor refusals hold for both actions and come after the read, in this
    // order.
    if (instrument->vault)
        return refusal(409, "vault", "Seals are not available for workspaces with a vault");
    if (instrument->mfaRequired && ctx.caller.aal != "aal2")
        return refusal(403, "mfa_required", "This workspace requires a second factor");

    if (action == "verify") {
        Json out{{"seal", previous}};
        // With no seal the state is "none" and token.ok is false, whatever the entries hold.
        if (previous.is_null()) {
            out["token"] = {{"ok", false}};
            out["state"] = "none";
            return reply(200, out);
        }
        std::string digest = previous.value("digest", "");
        // Unchanged needs a readable file, the current format and a stored digest equal to today's
        // SHA-256 of the file; anything else is "changed".
        bool unchanged = file.ok() && previous.value("format", "") == provenance::kFormat &&
                         provenance::sha256Hex(file->first) == digest;
        // The stored token must carry the stored digest: checked against today's file when it
        // is unchanged, else against the digest alone.
        auto der = base64Decode(previous.value("token", ""));
        // Stays this error when the stored token is not valid Base64.
        Result<timestamp::Stamp> checked = Error("tsa_invalid", "the stored token is unreadable");
        if (der && unchanged)
            checked = timestamp::verify(*der, file->first, authority.caFile);
        else if (der)
            checked = timestamp::verifyDigest(*der, digest, authority.caFile);
        // A token that fails its check still answers 200; the failure is reported in token.error.
        Json token{{"ok", checked.ok()}};
        if (checked) {
            token["authority"] = checked->authority;
            token["time"] = checked->time;
        } else {
            token["error"] = checked.error().code;
        }
        out["token"] = token;
        out["state"] = unchanged ? "unchanged" : "changed";
        return reply(200, out);
    }

    if (!file) {
        const Error& e = file.error();
        // Locked entries answer 409 with the vault code; other file errors keep canonicalFile's
        // code and answer 422.
        if (e.code == "locked") return refusal(409, "vault", "A sealed entry is still locked");
        return refusal(422, e.code, e.message);
    }
    http::Client client;
    auto stamp = timestamp::request(authority, file->first, client);
    if (!stamp) {
        // A missing-authority error is not logged; every other authority failure is.
        if (stamp.error().code != "tsa_not_configured")
            logFailure("provenance seal", stamp.error());
        return refusal(stamp.error());
    }
    if (stamp->response.size() > kMaxTokenBytes)
        return refusal(502, "tsa_invalid", "The time-stamp answer is too large");

    // Id and time are fixed before the transaction; the time is stored as created_at.
    std::string id = newUuid();
    std::string now = formatIso8601(nowUtc());
    Json stored;
    // The insert and the re-read share one writing transaction, so the answer is the row as
    // stored, in the form REST reads it.
    auto wrote = inTransaction(c, true, [&]() -> Status {
        // The token, time, authority, serial and policy come from the authority's answer, tsa_host
        // from the configured address, and digest and entry_count from the file read earlier.
        auto ins = c.query(
            "INSERT INTO provenance_seals (id, tenant_id, instrument_id, format, digest, "
            "entry_count, token, sealed_at, tsa_name, tsa_host, tsa_serial, policy_oid, "
            "created_at) VALUES (" +
                param(d, 1, "uuid") + ", " + param(d, 2, "uuid") + ", " + param(d, 3, "uuid") +
                ", $4, $5, $6, $7, " + param(d, 8, "timestamptz") + ", $9, $10, $11, $12, " +
                param(d, 13, "timestamptz") + ")",
            {SqlValue::text(id), SqlValue::text(instrument->tenantId), SqlValue::text(instrumentId),
             SqlValue::text(std::string(provenance::kFormat)),
             SqlValue::text(provenance::sha256Hex(file->first)),
             SqlValue::integer(static_cast<long long>(file->second)),
             SqlValue::text(base64Encode(stamp->response)), SqlValue::text(stamp->time),
             SqlValue::text(stamp->authority), SqlValue::text(hostOf(authority.url)),
             SqlValue::text(stamp->serial), SqlValue::text(stamp->policy), SqlValue::text(now)});
        if (!ins) return ins.error();
        auto seal = newestSeal(ctx, c, instrumentId, instrument->tenantId);
        if (!seal) return seal.error();
        stored = std::move(*seal);
        return {};
    });
    // A failed write stores no seal, and the time stamp just obtained is not kept.
    if (!wrote) return internalError(wrote.error());
    return reply(
        200, {{"seal", stored},
              {"token", {{"ok", true}, {"authority", stamp->authority}, {"time", stamp->time}}}});
}

}  // namespace

void registerProvenanceTables(Registry& r) {
    using T = ColumnType;
    // clang-format off
    // Seals of provenance files: the digest of an instrument's canonical provenance file and
    // the RFC 3161 answer of the authority that time-stamped it (Base64 DER). Written only by
    // the function `provenance-seal`; the tenant's admins and staff read them.
    r.add(TableBuilder("provenance_seals")
              .uuidKey()
              .tenant()
              .col("instrument_id", T::Uuid).notNull()
              .col("format", T::Text).notNull()
              .col("digest", T::Text).notNull()
              .col("entry_count", T::Integer).notNull()
              .col("token", T::Text).notNull()
              .col("sealed_at", T::Timestamp)
              .col("tsa_name", T::Text)
              .col("tsa_host", T::Text)
              .col("tsa_serial", T::Text)
              .col("policy_oid", T::Text)
              .createdAt()
              .index("provenance_seals_tenant_instrument_idx",
                     {"tenant_id", "instrument_id", "created_at DESC"})
              .feed()
              .access(Who::Staff, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

// Staff only; per address, 60 calls at once, then one a second.
void registerProvenanceFunctions(FunctionRegistry& r) {
    r.add({.name = "provenance-seal",
           .who = Who::Staff,
           .needsApiKey = true,
           .maxBodyBytes = 16 * 1024,
           .rateLimitPerAddress = RateLimit{60, 1},
           .run = provenanceSeal});
}

}  // namespace corvanta::backend
