// The vault's procedures: every write to the vault tables goes through one of them, each in one
// transaction, in the caller's own workspace (`callerTenant`: the workspace comes from the
// token's memberships, `p_tenant_id` only chooses among them).
//
//   vault_state()                          own view: meta, own member row, the recovery record
//   vault_private_key()                    the caller's own protected private key
//                                          (rate-limited, as every unlock-related call)
//   vault_setup(keys, wrap, recovery, …)   admin; makes the whole vault at once, or fails
//                                          with "already-set-up" when one exists
//   vault_join(public key, private key)    member; own row with an empty wrap
//   vault_approve(user, wrap, epoch, att)  key-holding admin; only where the wrap is empty
//   vault_attest(user, attestation)        key-holding admin; only where it is empty
//   vault_withdraw(user?)                  a pending row: one's own, or by a key-holding admin
//   vault_recover(keys, wrap, epoch)       member; only when nobody else holds the key
//   vault_update_private_key(record)       own row
//   vault_rotate_key(from epoch, …)        key-holding admin; compare-and-set on the epoch
//   vault_add_tables(tables, tag)          key-holding admin; the list only grows
//   vault_set_tables_tag(tables, tag)      key holder; for the list as it stands
//   vault_new_recovery / vault_confirm_recovery / vault_mark_swept
//
// Refusals are P0001 errors whose `details` is the vault's code ("stale-key", "not-pending",
// "other-members", …); the interface branches on it. Own rows are the caller's account id.
// Wraps, keys and records are checked for their shape only: the server never holds a key.
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/backend/procedures.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

using T = ColumnType;

// Builds a refusal with SQLSTATE P0001, a message of "vault: " plus the code, the given HTTP
// status (409 unless stated) and the bare code as details. For example, "stale-key" gives the
// message "vault: stale-key" with status 409.
Error vaultRefusal(const std::string& code, int status = 409) {
    return Error{"P0001", "vault: " + code, status, code};
}
// Shape failures use SQLSTATE 22023 and status 400 with the fixed details "bad-argument". The
// interface can tell them from refusals by that details value, and the message names the argument
// that failed.
Error badArgument(const std::string& name) {
    return Error{"22023", name + ": not a valid value", 400, "bad-argument"};
}

// True only for an object in which every named member exists, is a JSON string and is non-empty. A
// number, a null or "" in any one of them fails the whole check, and a non-object fails at once.
bool hasStrings(const Json& o, std::initializer_list<const char*> names) {
    if (!o.is_object()) return false;
    for (const char* n : names)
        if (!o.contains(n) || !o[n].is_string() || o[n].get_ref<const std::string&>().empty())
            return false;
    return true;
}
bool isVersion1(const Json& o) {
    // A missing "v" yields a null Json, which is unequal to 1. So a record without a version is
    // rejected just like one with "v": 2 or "v": "1".
    return o.is_object() && o.value("v", Json()) == Json(1);
}

// The shapes the vault's formats have (the formats themselves belong to the interface).
bool publicKeyShape(const Json& k) {
    // Requires an EC key on the P-256 curve whose four fields are non-empty strings. It refuses
    // any object that carries "d", so a key that includes its private part is never accepted as a
    // public key.
    return hasStrings(k, {"kty", "crv", "x", "y"}) && !k.contains("d") && k["kty"] == "EC" &&
           k["crv"] == "P-256";
}
bool fingerprintShape(const Json& f) {
    if (!f.is_string()) return false;
    const auto& s = f.get_ref<const std::string&>();
    // Exactly 24 characters. Positions 4, 9, 14 and 19 (where i % 5 == 4) must be '-' and the
    // other twenty must be hex digits of either case. So "0123-4567-89ab-cdef-0123" passes, while
    // a 23-character string or one with a dash in another place fails.
    if (s.size() != 24) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i % 5 == 4 ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}
bool privateKeyShape(const Json& r) {
    // Besides the version, the record needs non-empty kdf, salt, iv and ct strings; their content
    // is never inspected.
    return isVersion1(r) && hasStrings(r, {"kdf", "salt", "iv", "ct"});
}
bool wrapShape(const Json& w) {
    // The ephemeral key inside a wrap must itself pass the public key check. A wrap whose "epk"
    // carries "d" or names another curve is rejected.
    return isVersion1(w) && hasStrings(w, {"iv", "ct"}) && w.contains("epk") &&
           publicKeyShape(w["epk"]);
}
bool recoveryShape(const Json& r) {
    return isVersion1(r) && hasStrings(r, {"salt", "iv", "ct"});
}
bool prefixed(const Json& v, const char* prefix) {
    // rfind from position 0 matches only at the start, and the length test demands at least one
    // character after the prefix. With "va1.", "va1.x" passes, while "va1." alone and "xva1.x"
    // both fail.
    return v.is_string() && v.get_ref<const std::string&>().rfind(prefix, 0) == 0 &&
           v.get_ref<const std::string&>().size() > std::strlen(prefix);
}
bool optionalPrefixed(const Json& v, const char* prefix) {
    // Null passes, and arg() answers null for an absent argument, so an omitted optional value
    // passes too. Any other non-string fails.
    return v.is_null() || prefixed(v, prefix);
}

const Json& arg(const Json& args, const char* name) {
    // One shared null is returned by reference for absent names, so callers may keep the reference
    // for the whole call.
    static const Json none;
    return args.is_object() && args.contains(name) ? args[name] : none;
}

std::string lowerId(std::string id) {
    // Lowers byte by byte through the unsigned char cast, so bytes above 127 never reach tolower
    // as negative values. The caller's own id and every user id taken from arguments pass through
    // here before they are compared or bound.
    for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

// One vault call: the caller's workspace and helpers over the call's transaction.
struct Call {
    // The running procedure's context: its database connection, SQL dialect, table registry and
    // caller. Every query of the call runs on it.
    ProcedureContext& ctx;
    // The workspace id that callerTenant chose in open(); every statement in this file filters on
    // it.
    std::string tenant;
    // The caller's account id, already lowered; it picks out the caller's own rows in the member
    // and private key tables.
    std::string self;

    // Returns the registry's description of one of the vault tables named in this file. It is used
    // to build column lists and to turn rows into JSON.
    const Table& table(const char* name) const { return *ctx.registry.find(name); }

    // Values are bound through the builder's parameter list, so the SQL text carries only
    // placeholders and fixed names.
    Result<SqlResult> query(const std::string& sql, SqlBuilder& b) {
        return ctx.db.query(sql, b.params);
    }
    // On other dialects this is empty, so the same SELECT text serves both dialects.
    std::string forUpdate() const { return ctx.dialect == Dialect::Postgres ? " FOR UPDATE" : ""; }

    // The vault's epoch, its row locked against other writers until the call ends (SQLite's
    // write transaction locks the whole database already); "no-vault" without one.
    Result<long long> lockEpoch() {
        SqlBuilder b(ctx.dialect);
        auto r = query("SELECT \"key_epoch\" FROM \"vault_meta\" WHERE \"tenant_id\" = " +
                           b.param(T::Uuid, SqlValue::text(tenant)) + forUpdate(),
                       b);
        if (!r) return r.error();
        // A missing row and a NULL epoch both count as no vault (status 404). Otherwise the epoch
        // arrives as text and is parsed with stoll.
        if (r->rows.empty() || !r->rows.front().front()) return vaultRefusal("no-vault", 404);
        return std::stoll(*r->rows.front().front());
    }

    // The member row of `user` (null when none).
    Result<Json> member(const std::string& user) {
        SqlBuilder b(ctx.dialect);
        const Table& t = table("vault_members");
        auto r = query("SELECT " + allColumnsSelect(b, t) +
                           " FROM \"vault_members\" WHERE \"tenant_id\" = " +
                           b.param(T::Uuid, SqlValue::text(tenant)) +
                           " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(user)),
                       b);
        if (!r) return r.error();
        // No row maps to a null Json, which callers test with is_object() instead of treating it
        // as an error.
        if (r->rows.empty()) return Json();
        // Only the first row is read; the upserts below conflict on workspace and account, so
        // there is one row per pair.
        return rowToJson(t, *r, 0);
    }

    // The caller holds the key (its own row carries a wrap); "not-key-holder" otherwise.
    Status requireKeyHolder() {
        auto own = member(self);
        if (!own) return own.error();
        // A missing row (null) and a pending row (wrap still NULL) both refuse with status 403.
        if (!own->is_object() || (*own)["wrapped_tenant_key"].is_null())
            return vaultRefusal("not-key-holder", 403);
        return {};
    }

    // Writes the caller's private key row (made or replaced).
    Status putPrivateKey(const Json& record) {
        SqlBuilder b(ctx.dialect);
        std::string now = formatIso8601(nowUtc());
        // On a second write for the same workspace and account, only the record and updated_at
        // change, so the row keeps its id and created_at.
        auto r = query(
            "INSERT INTO \"vault_private_keys\" (\"id\", \"tenant_id\", \"auth_user_id\", "
            "\"protected_private_key\", \"created_at\", \"updated_at\") VALUES (" +
                b.param(T::Uuid, SqlValue::text(newUuid())) + ", " +
                b.param(T::Uuid, SqlValue::text(tenant)) + ", " +
                b.param(T::Uuid, SqlValue::text(self)) + ", " +
                b.param(T::Json, SqlValue::text(record.dump())) + ", " +
                b.param(T::Timestamp, SqlValue::text(now)) + ", " +
                b.param(T::Timestamp, SqlValue::text(now)) +
                ") ON CONFLICT (\"tenant_id\", \"auth_user_id\") DO UPDATE SET "
                "\"protected_private_key\" = excluded.\"protected_private_key\", "
                "\"updated_at\" = excluded.\"updated_at\"",
            b);
        if (!r) return r.error();
        return {};
    }

    // Writes the caller's member row (made or replaced): a public key and a wrap (or none).
    Status putOwnMember(const Json& publicKey, const Json& fingerprint, const Json& wrap,
                        std::optional<long long> epoch, const Json& attestation) {
        SqlBuilder b(ctx.dialect);
        std::string now = formatIso8601(nowUtc());
        // A null becomes SQL NULL and a JSON string is stored as its bare text (fingerprint,
        // attestation). Anything else, such as the wrap object, is stored as its JSON dump.
        auto text = [](const Json& j) {
            return j.is_null() ? SqlValue::null()
                               : SqlValue::text(j.is_string() ? j.get<std::string>() : j.dump());
        };
        // On conflict every column except id is overwritten, created_at included, so a rejoin or a
        // recovery looks like a fresh row. wrapped_at is set only when a wrap is given; a join
        // passes none, which leaves wrap, epoch and attestation NULL.
        auto r = query(
            "INSERT INTO \"vault_members\" (\"id\", \"tenant_id\", \"auth_user_id\", "
            "\"public_key\", \"fingerprint\", \"wrapped_tenant_key\", \"key_epoch\", "
            "\"attestation\", \"wrapped_at\", \"created_at\", \"updated_at\") VALUES (" +
                b.param(T::Uuid, SqlValue::text(newUuid())) + ", " +
                b.param(T::Uuid, SqlValue::text(tenant)) + ", " +
                b.param(T::Uuid, SqlValue::text(self)) + ", " +
                b.param(T::Json, SqlValue::text(publicKey.dump())) + ", " +
                b.param(T::Text, text(fingerprint)) + ", " + b.param(T::Json, text(wrap)) + ", " +
                b.param(T::Integer, epoch ? SqlValue::integer(*epoch) : SqlValue::null()) + ", " +
                b.param(T::Text, text(attestation)) + ", " +
                b.param(T::Timestamp, wrap.is_null() ? SqlValue::null() : SqlValue::text(now)) +
                ", " + b.param(T::Timestamp, SqlValue::text(now)) + ", " +
                b.param(T::Timestamp, SqlValue::text(now)) +
                ") ON CONFLICT (\"tenant_id\", \"auth_user_id\") DO UPDATE SET "
                "\"public_key\" = excluded.\"public_key\", "
                "\"fingerprint\" = excluded.\"fingerprint\", "
                "\"wrapped_tenant_key\" = excluded.\"wrapped_tenant_key\", "
                "\"key_epoch\" = excluded.\"key_epoch\", "
                "\"attestation\" = excluded.\"attestation\", "
                "\"wrapped_at\" = excluded.\"wrapped_at\", "
                "\"created_at\" = excluded.\"created_at\", "
                "\"updated_at\" = excluded.\"updated_at\"",
            b);
        if (!r) return r.error();
        return {};
    }

    // Replaces the recovery record with a new, unconfirmed one for `epoch`.
    Status putRecovery(const Json& record, const Json& pendingKey, long long epoch) {
        SqlBuilder b(ctx.dialect);
        std::string now = formatIso8601(nowUtc());
        // pendingKey must be a JSON string, and callers check it with prefixed first. On conflict
        // confirmed_at goes back to NULL, so each new record needs its own confirmation for its
        // epoch.
        auto r = query(
            "INSERT INTO \"vault_recovery\" (\"id\", \"tenant_id\", \"record\", "
            "\"pending_key_enc\", \"key_epoch\", \"confirmed_at\", \"created_at\", "
            "\"updated_at\") VALUES (" +
                b.param(T::Uuid, SqlValue::text(newUuid())) + ", " +
                b.param(T::Uuid, SqlValue::text(tenant)) + ", " +
                b.param(T::Json, SqlValue::text(record.dump())) + ", " +
                b.param(T::Text, SqlValue::text(pendingKey.get<std::string>())) + ", " +
                b.param(T::Integer, SqlValue::integer(epoch)) + ", NULL, " +
                b.param(T::Timestamp, SqlValue::text(now)) + ", " +
                b.param(T::Timestamp, SqlValue::text(now)) +
                ") ON CONFLICT (\"tenant_id\") DO UPDATE SET \"record\" = excluded.\"record\", "
                "\"pending_key_enc\" = excluded.\"pending_key_enc\", "
                "\"key_epoch\" = excluded.\"key_epoch\", \"confirmed_at\" = NULL, "
                "\"updated_at\" = excluded.\"updated_at\"",
            b);
        if (!r) return r.error();
        return {};
    }

    // Runs an UPDATE/DELETE built by `make` and answers how many rows it touched.
    template <class F>
    Result<long long> changed(F&& make) {
        SqlBuilder b(ctx.dialect);
        // The builder is made here and handed to make, so the placeholders the lambda adds are
        // numbered in the same parameter list that query binds.
        std::string sql = make(b);
        auto r = query(sql, b);
        if (!r) return r.error();
        // The count lets callers tell a guarded UPDATE or DELETE that matched nothing, such as a
        // row that is no longer pending, from one that took effect.
        return r->changes;
    }
};

Result<Call> open(ProcedureContext& ctx, const Json& args, Who who) {
    // The role in who decides which of the caller's memberships count. Any failure here ends the
    // call before a single statement runs.
    auto tenant = callerTenant(ctx.caller, args, who, "vault");
    if (!tenant) return tenant.error();
    // self is lowered once here, so every own-row filter and every comparison with a p_user_id or
    // p_remove value uses the same case.
    return Call{ctx, *tenant, lowerId(ctx.caller.userId)};
}

// A procedure of the vault: `who` is the role the caller needs in the workspace.
Procedure vaultProcedure(std::string name, std::vector<std::string> params,
                         std::vector<std::string> required, Who who,
                         std::function<Result<Json>(Call&, const Json&)> body,
                         std::optional<RateLimit> limit = std::nullopt, bool readOnly = false) {
    // p_tenant_id is placed first among the accepted parameters of every vault procedure, but it
    // is not added to required.
    params.insert(params.begin(), "p_tenant_id");
    return Procedure{.name = std::move(name),
                     .params = std::move(params),
                     .required = std::move(required),
                     .who = who,
                     .readOnly = readOnly,
                     .rateLimitPerAddress = limit,
                     .run = [who, body = std::move(body)](ProcedureContext& ctx,
                                                          const Json& args) -> Result<Json> {
                         // Each run builds a fresh Call from its own context and arguments, so
                         // nothing in Call outlives one invocation.
                         auto call = open(ctx, args, who);
                         if (!call) return call.error();
                         return body(*call, args);
                     }};
}

// Calls about unlocking (the private key, the recovery record) are limited per address.
constexpr RateLimit kUnlockLimit{30, 0.5};

// Any caller admitted to the workspace gets all three parts, whether or not it has a member row.
// Each part is the first matching row, or null when there is none.
Result<Json> state(Call& call, const Json&) {
    Json out = Json::object();
    // The helper always filters on the workspace and adds one auth_user_id condition per value
    // only when extra is non-empty. Meta and recovery pass "" with no values, so they are filtered
    // by workspace alone; the member part passes "own" with the caller's id.
    auto one = [&](const char* table, const std::string& extra,
                   std::vector<std::string> values) -> Result<Json> {
        SqlBuilder b(call.ctx.dialect);
        const Table& t = call.table(table);
        std::string where = "\"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant));
        for (const auto& v : values)
            where += extra.empty()
                         ? ""
                         : " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(v));
        auto r = call.query(
            "SELECT " + allColumnsSelect(b, t) + " FROM " + quoteIdent(table) + " WHERE " + where,
            b);
        if (!r) return r.error();
        // Only the first row is turned into JSON, and an empty part becomes null instead of an
        // error.
        return r->rows.empty() ? Json() : rowToJson(t, *r, 0);
    };
    auto meta = one("vault_meta", "", {});
    if (!meta) return meta.error();
    out["meta"] = *meta;
    auto member = one("vault_members", "own", {call.self});
    if (!member) return member.error();
    out["member"] = *member;
    auto recovery = one("vault_recovery", "", {});
    if (!recovery) return recovery.error();
    out["recovery"] = *recovery;
    return out;
}

// The caller's own protected private key (null when it has none).
Result<Json> privateKey(Call& call, const Json&) {
    SqlBuilder b(call.ctx.dialect);
    const Table& t = call.table("vault_private_keys");
    auto r = call.query(
        "SELECT " + allColumnsSelect(b, t) + " FROM \"vault_private_keys\" WHERE \"tenant_id\" = " +
            b.param(T::Uuid, SqlValue::text(call.tenant)) +
            " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(call.self)),
        b);
    if (!r) return r.error();
    // Only the protected_private_key field is answered, not the whole row with its ids and times.
    return r->rows.empty() ? Json() : rowToJson(t, *r, 0)["protected_private_key"];
}

// Every argument is checked before any SQL runs, so a bad shape writes nothing. The attestation
// and tables tag may be absent, but the pending recovery key must start with "ks1." and carry more
// after it.
Result<Json> setup(Call& call, const Json& args) {
    const Json& publicKey = arg(args, "p_public_key");
    if (!publicKeyShape(publicKey)) return badArgument("p_public_key");
    if (!fingerprintShape(arg(args, "p_fingerprint"))) return badArgument("p_fingerprint");
    if (!wrapShape(arg(args, "p_wrapped_key"))) return badArgument("p_wrapped_key");
    if (!privateKeyShape(arg(args, "p_private_key"))) return badArgument("p_private_key");
    if (!recoveryShape(arg(args, "p_recovery"))) return badArgument("p_recovery");
    if (!prefixed(arg(args, "p_recovery_pending"), "ks1."))
        return badArgument("p_recovery_pending");
    if (!optionalPrefixed(arg(args, "p_attestation"), "va1.")) return badArgument("p_attestation");
    if (!optionalPrefixed(arg(args, "p_tables_tag"), "vt1.")) return badArgument("p_tables_tag");

    // The vault row first: of two set-ups at once, the second stops here (the unique key on
    // the workspace), before it has written anything.
    std::string now = formatIso8601(nowUtc());
    {
        SqlBuilder b(call.ctx.dialect);
        // The new vault starts at version 1 and key epoch 1 with an empty list of encrypted
        // tables. Its tables tag is the given string, or NULL when p_tables_tag is absent.
        auto r = call.query(
            "INSERT INTO \"vault_meta\" (\"id\", \"tenant_id\", \"version\", \"key_epoch\", "
            "\"encrypted_tables\", \"tables_tag\", \"created_at\", \"updated_at\") VALUES (" +
                b.param(T::Uuid, SqlValue::text(newUuid())) + ", " +
                b.param(T::Uuid, SqlValue::text(call.tenant)) + ", 1, 1, " +
                b.param(T::TextArray, SqlValue::text("[]")) + ", " +
                b.param(T::Text, arg(args, "p_tables_tag").is_string()
                                     ? SqlValue::text(arg(args, "p_tables_tag").get<std::string>())
                                     : SqlValue::null()) +
                ", " + b.param(T::Timestamp, SqlValue::text(now)) + ", " +
                b.param(T::Timestamp, SqlValue::text(now)) + ")",
            b);
        // Only SQLSTATE 23505 becomes "already-set-up"; any other database error passes through
        // unchanged.
        if (!r) return r.error().code == "23505" ? vaultRefusal("already-set-up") : r.error();
    }
    // What an earlier vault of this workspace left (an operator removed its row) goes.
    for (const char* t :
         {"vault_members", "vault_private_keys", "vault_recovery", "vault_key_history"}) {
        // Deletes every member, private key, recovery record and key history row of this
        // workspace, so the caller ends up as the new vault's only member.
        auto gone = call.changed([&](SqlBuilder& b) {
            return "DELETE FROM " + quoteIdent(t) +
                   " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant));
        });
        if (!gone) return gone.error();
    }
    // The caller becomes the first key holder at epoch 1 with its wrap and optional attestation.
    // Its private key and the unconfirmed recovery record for epoch 1 follow.
    if (auto s = call.putOwnMember(publicKey, arg(args, "p_fingerprint"),
                                   arg(args, "p_wrapped_key"), 1, arg(args, "p_attestation"));
        !s)
        return s.error();
    if (auto s = call.putPrivateKey(arg(args, "p_private_key")); !s) return s.error();
    if (auto s = call.putRecovery(arg(args, "p_recovery"), arg(args, "p_recovery_pending"), 1); !s)
        return s.error();
    // Last, the workspace row itself is marked as having a vault. The answer reports epoch 1, the
    // epoch every row above was written with.
    auto on = call.changed([&](SqlBuilder& b) {
        return "UPDATE \"tenants\" SET \"vault_enabled\" = " +
               b.param(T::Boolean, SqlValue::integer(1)) +
               " WHERE \"id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant));
    });
    if (!on) return on.error();
    return Json{{"key_epoch", 1}};
}

// Shapes come first. Then lockEpoch refuses with "no-vault" where there is none and holds the meta
// row, so a join and a rotation on Postgres run one after the other.
Result<Json> join(Call& call, const Json& args) {
    if (!publicKeyShape(arg(args, "p_public_key"))) return badArgument("p_public_key");
    if (!fingerprintShape(arg(args, "p_fingerprint"))) return badArgument("p_fingerprint");
    if (!privateKeyShape(arg(args, "p_private_key"))) return badArgument("p_private_key");
    if (auto epoch = call.lockEpoch(); !epoch) return epoch.error();
    auto own = call.member(call.self);
    if (!own) return own.error();
    // A key holder joining again would give its key away; it recovers instead.
    if (own->is_object() && !(*own)["wrapped_tenant_key"].is_null())
        return vaultRefusal("not-joinable");
    // A pending caller that joins again has its public key, fingerprint and private key replaced.
    // Wrap, epoch and attestation stay empty until a key-holding admin approves.
    if (auto s = call.putOwnMember(arg(args, "p_public_key"), arg(args, "p_fingerprint"), Json(),
                                   std::nullopt, Json());
        !s)
        return s.error();
    if (auto s = call.putPrivateKey(arg(args, "p_private_key")); !s) return s.error();
    // Answers the member row as just written.
    return call.member(call.self);
}

Result<Json> approve(Call& call, const Json& args) {
    const Json& user = arg(args, "p_user_id");
    // p_user_id only has to be a string; an account with no member row is caught by the guarded
    // update below.
    if (!user.is_string()) return badArgument("p_user_id");
    if (!wrapShape(arg(args, "p_wrapped_key"))) return badArgument("p_wrapped_key");
    if (!optionalPrefixed(arg(args, "p_attestation"), "va1.")) return badArgument("p_attestation");
    // p_key_epoch must be a JSON integer, so 3.0 or "3" is a bad argument.
    if (!arg(args, "p_key_epoch").is_number_integer()) return badArgument("p_key_epoch");
    auto epoch = call.lockEpoch();
    if (!epoch) return epoch.error();
    // The given epoch must equal the locked one. For example, 2 given while the vault is at 3
    // refuses with "stale-key" before anything is written.
    if (arg(args, "p_key_epoch").get<long long>() != *epoch) return vaultRefusal("stale-key");
    // The epoch is checked before the caller's own wrap, so a stale request fails as "stale-key"
    // even from a non-holder.
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    std::string now = formatIso8601(nowUtc());
    // The guard on a NULL wrap makes approval one-shot. A second approval, or one for a user with
    // no row, changes zero rows and is refused as "not-pending".
    auto n = call.changed([&](SqlBuilder& b) {
        return "UPDATE \"vault_members\" SET \"wrapped_tenant_key\" = " +
               b.param(T::Json, SqlValue::text(arg(args, "p_wrapped_key").dump())) +
               ", \"key_epoch\" = " + b.param(T::Integer, SqlValue::integer(*epoch)) +
               ", \"attestation\" = " +
               b.param(T::Text, arg(args, "p_attestation").is_string()
                                    ? SqlValue::text(arg(args, "p_attestation").get<std::string>())
                                    : SqlValue::null()) +
               ", \"wrapped_at\" = " + b.param(T::Timestamp, SqlValue::text(now)) +
               ", \"updated_at\" = " + b.param(T::Timestamp, SqlValue::text(now)) +
               " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"auth_user_id\" = " +
               b.param(T::Uuid, SqlValue::text(lowerId(user.get<std::string>()))) +
               " AND \"wrapped_tenant_key\" IS NULL";
    });
    if (!n) return n.error();
    if (*n != 1) return vaultRefusal("not-pending");
    // Answers the approved row, read again with the same lowered id the update used.
    return call.member(lowerId(user.get<std::string>()));
}

// Stores an attestation only where none is stored yet, so an existing one is never overwritten
// here. The epoch is neither locked nor compared.
Result<Json> attest(Call& call, const Json& args) {
    const Json& user = arg(args, "p_user_id");
    if (!user.is_string()) return badArgument("p_user_id");
    if (!prefixed(arg(args, "p_attestation"), "va1.")) return badArgument("p_attestation");
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    auto n = call.changed([&](SqlBuilder& b) {
        return "UPDATE \"vault_members\" SET \"attestation\" = " +
               b.param(T::Text, SqlValue::text(arg(args, "p_attestation").get<std::string>())) +
               " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"auth_user_id\" = " +
               b.param(T::Uuid, SqlValue::text(lowerId(user.get<std::string>()))) +
               " AND \"attestation\" IS NULL";
    });
    if (!n) return n.error();
    // Zero rows covers both a user without a row and one already attested; both refuse as
    // "not-empty".
    if (*n != 1) return vaultRefusal("not-empty");
    return Json{{"ok", true}};
}

Result<Json> withdraw(Call& call, const Json& args) {
    const Json& given = arg(args, "p_user_id");
    // Without p_user_id the caller withdraws itself. Naming one's own id, in any case, takes the
    // same path.
    std::string user = given.is_string() ? lowerId(given.get<std::string>()) : call.self;
    // Withdrawing another account needs the admin role in this workspace and a wrap of one's own;
    // both failures refuse as "not-key-holder" with 403. Withdrawing oneself needs neither.
    if (user != call.self) {
        if (!call.ctx.caller.hasTenant(Who::Admin, call.tenant))
            return vaultRefusal("not-key-holder", 403);
        if (auto s = call.requireKeyHolder(); !s) return s.error();
    }
    // Only a pending row is deleted. A key holder's row never matches, so it cannot be withdrawn
    // here and the refusal is "not-pending".
    auto n = call.changed([&](SqlBuilder& b) {
        return "DELETE FROM \"vault_members\" WHERE \"tenant_id\" = " +
               b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(user)) +
               " AND \"wrapped_tenant_key\" IS NULL";
    });
    if (!n) return n.error();
    if (*n != 1) return vaultRefusal("not-pending");
    // The private key row is deleted whatever the count, zero included; only the member delete
    // decides whether the call refuses.
    auto keys = call.changed([&](SqlBuilder& b) {
        return "DELETE FROM \"vault_private_keys\" WHERE \"tenant_id\" = " +
               b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(user));
    });
    if (!keys) return keys.error();
    return Json{{"ok", true}};
}

// All five arguments are required and shape-checked. Then the epoch is locked and must match the
// given one, as in approval.
Result<Json> recover(Call& call, const Json& args) {
    if (!publicKeyShape(arg(args, "p_public_key"))) return badArgument("p_public_key");
    if (!fingerprintShape(arg(args, "p_fingerprint"))) return badArgument("p_fingerprint");
    if (!wrapShape(arg(args, "p_wrapped_key"))) return badArgument("p_wrapped_key");
    if (!privateKeyShape(arg(args, "p_private_key"))) return badArgument("p_private_key");
    if (!arg(args, "p_key_epoch").is_number_integer()) return badArgument("p_key_epoch");
    auto epoch = call.lockEpoch();
    if (!epoch) return epoch.error();
    if (arg(args, "p_key_epoch").get<long long>() != *epoch) return vaultRefusal("stale-key");
    {
        // Any other account holding a wrap refuses with "other-members". The caller's own row,
        // pending or holding, does not count, so a caller who is the only holder, or a pending
        // member of a vault where nobody holds a wrap, passes.
        SqlBuilder b(call.ctx.dialect);
        auto r = call.query("SELECT 1 FROM \"vault_members\" WHERE \"tenant_id\" = " +
                                b.param(T::Uuid, SqlValue::text(call.tenant)) +
                                " AND \"auth_user_id\" <> " +
                                b.param(T::Uuid, SqlValue::text(call.self)) +
                                " AND \"wrapped_tenant_key\" IS NOT NULL LIMIT 1",
                            b);
        if (!r) return r.error();
        if (!r->rows.empty()) return vaultRefusal("other-members");
    }
    // The new public key, its wrap and the private key that opens it, all at once: a member
    // that recovers can always unlock afterwards.
    if (auto s = call.putOwnMember(arg(args, "p_public_key"), arg(args, "p_fingerprint"),
                                   arg(args, "p_wrapped_key"), *epoch, Json());
        !s)
        return s.error();
    if (auto s = call.putPrivateKey(arg(args, "p_private_key")); !s) return s.error();
    // Answers the caller's replaced row, which now carries the wrap at the current epoch and no
    // attestation.
    return call.member(call.self);
}

// An UPDATE, not an upsert: a caller without a private key row gets "not-member" with 404 instead
// of a new row. The epoch is neither locked nor compared.
Result<Json> updatePrivateKey(Call& call, const Json& args) {
    if (!privateKeyShape(arg(args, "p_private_key"))) return badArgument("p_private_key");
    std::string now = formatIso8601(nowUtc());
    auto n = call.changed([&](SqlBuilder& b) {
        return "UPDATE \"vault_private_keys\" SET \"protected_private_key\" = " +
               b.param(T::Json, SqlValue::text(arg(args, "p_private_key").dump())) +
               ", \"updated_at\" = " + b.param(T::Timestamp, SqlValue::text(now)) +
               " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(call.self));
    });
    if (!n) return n.error();
    if (*n != 1) return vaultRefusal("not-member", 404);
    return Json{{"ok", true}};
}

// Every shape is checked first. p_remove is null or a string, and p_wraps is an object whose every
// value is a wrap. p_attestations is absent or an object of "va1." strings. The recovery, pending
// key and previous key are checked as in setup.
Result<Json> rotate(Call& call, const Json& args) {
    const Json& from = arg(args, "p_from_epoch");
    if (!from.is_number_integer()) return badArgument("p_from_epoch");
    const Json& remove = arg(args, "p_remove");
    if (!remove.is_null() && !remove.is_string()) return badArgument("p_remove");
    // An absent p_remove leaves removed empty, which later means nobody is removed and the history
    // stores NULL.
    std::string removed = remove.is_string() ? lowerId(remove.get<std::string>()) : "";
    const Json& wraps = arg(args, "p_wraps");
    if (!wraps.is_object()) return badArgument("p_wraps");
    for (const auto& [user, wrap] : wraps.items())
        if (!wrapShape(wrap)) return badArgument("p_wraps");
    const Json& attestations = arg(args, "p_attestations");
    if (!attestations.is_null() && !attestations.is_object()) return badArgument("p_attestations");
    if (attestations.is_object())
        for (const auto& [user, a] : attestations.items())
            if (!prefixed(a, "va1.")) return badArgument("p_attestations");
    if (!recoveryShape(arg(args, "p_recovery"))) return badArgument("p_recovery");
    if (!prefixed(arg(args, "p_recovery_pending"), "ks1."))
        return badArgument("p_recovery_pending");
    if (!prefixed(arg(args, "p_prev_key_enc"), "ks1.")) return badArgument("p_prev_key_enc");
    if (!optionalPrefixed(arg(args, "p_tables_tag"), "vt1.")) return badArgument("p_tables_tag");
    // Both sides are lowered, so no case variant of one's own id gets past this check.
    if (removed == call.self) return vaultRefusal("cannot-remove-self");

    long long fromEpoch = from.get<long long>();
    // lockEpoch refuses "no-vault" and locks the meta row here; its value is not compared, because
    // the compare-and-set below does that.
    auto epoch = call.lockEpoch();
    if (!epoch) return epoch.error();
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    std::string now = formatIso8601(nowUtc());
    // Compare and set: only the rotation that saw the current epoch moves it on.
    auto moved = call.changed([&](SqlBuilder& b) {
        // Example: with the vault at 3, p_from_epoch 3 moves it to 4 and replaces the tables tag
        // with the given one, or NULL when absent. p_from_epoch 2 matches no row and refuses as
        // "stale-key".
        return "UPDATE \"vault_meta\" SET \"key_epoch\" = " +
               b.param(T::Integer, SqlValue::integer(fromEpoch + 1)) + ", \"tables_tag\" = " +
               b.param(T::Text, arg(args, "p_tables_tag").is_string()
                                    ? SqlValue::text(arg(args, "p_tables_tag").get<std::string>())
                                    : SqlValue::null()) +
               ", \"updated_at\" = " + b.param(T::Timestamp, SqlValue::text(now)) +
               " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"key_epoch\" = " + b.param(T::Integer, SqlValue::integer(fromEpoch));
    });
    if (!moved) return moved.error();
    if (*moved != 1) return vaultRefusal("stale-key");

    // The key holders that keep the key must each get exactly one new wrap.
    std::set<std::string> holders;
    {
        SqlBuilder b(call.ctx.dialect);
        // Read after the epoch moved, inside the same transaction. Rows with a NULL id and the
        // removed account are left out, and ids are lowered for the comparison.
        auto r =
            call.query("SELECT \"auth_user_id\" FROM \"vault_members\" WHERE \"tenant_id\" = " +
                           b.param(T::Uuid, SqlValue::text(call.tenant)) +
                           " AND \"wrapped_tenant_key\" IS NOT NULL",
                       b);
        if (!r) return r.error();
        for (const auto& row : r->rows)
            if (row.front() && lowerId(*row.front()) != removed)
                holders.insert(lowerId(*row.front()));
    }
    std::set<std::string> wrapped;
    // Keys of p_wraps are lowered too, and the two sets must be equal. A missing holder, an extra
    // pending member or an unknown account all refuse with "wraps-mismatch" (400). For example,
    // holders a, b and c with p_remove c need wraps for exactly a and b.
    for (const auto& [user, wrap] : wraps.items()) wrapped.insert(lowerId(user));
    if (wrapped != holders) return vaultRefusal("wraps-mismatch", 400);

    // The removed account loses its member and private key rows whether it held a wrap or was
    // pending. A name with no rows deletes nothing and is still recorded in the history below.
    if (!removed.empty()) {
        for (const char* t : {"vault_members", "vault_private_keys"}) {
            auto gone = call.changed([&](SqlBuilder& b) {
                return "DELETE FROM " + quoteIdent(t) +
                       " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
                       " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(removed));
            });
            if (!gone) return gone.error();
        }
    }
    // Each remaining holder gets its new wrap, the new epoch and the attestation given under its
    // key as written, or NULL, which clears an older attestation. Pending members are not touched
    // and stay pending.
    for (const auto& [user, wrap] : wraps.items()) {
        Json attestation = attestations.is_object() ? attestations.value(user, Json()) : Json();
        auto n = call.changed([&](SqlBuilder& b) {
            return "UPDATE \"vault_members\" SET \"wrapped_tenant_key\" = " +
                   b.param(T::Json, SqlValue::text(wrap.dump())) +
                   ", \"key_epoch\" = " + b.param(T::Integer, SqlValue::integer(fromEpoch + 1)) +
                   ", \"attestation\" = " +
                   b.param(T::Text, attestation.is_string()
                                        ? SqlValue::text(attestation.get<std::string>())
                                        : SqlValue::null()) +
                   ", \"wrapped_at\" = " + b.param(T::Timestamp, SqlValue::text(now)) +
                   ", \"updated_at\" = " + b.param(T::Timestamp, SqlValue::text(now)) +
                   " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
                   " AND \"auth_user_id\" = " + b.param(T::Uuid, SqlValue::text(lowerId(user)));
        });
        if (!n) return n.error();
    }
    {
        SqlBuilder b(call.ctx.dialect);
        // The history row is filed under the old epoch with the previous key as sent and the
        // removed id. A unique violation here is reported as "stale-key" as well.
        auto r = call.query(
            "INSERT INTO \"vault_key_history\" (\"id\", \"tenant_id\", \"epoch\", "
            "\"prev_key_enc\", \"removed_user\", \"rotated_at\") VALUES (" +
                b.param(T::Uuid, SqlValue::text(newUuid())) + ", " +
                b.param(T::Uuid, SqlValue::text(call.tenant)) + ", " +
                b.param(T::Integer, SqlValue::integer(fromEpoch)) + ", " +
                b.param(T::Text, SqlValue::text(arg(args, "p_prev_key_enc").get<std::string>())) +
                ", " +
                b.param(T::Uuid, removed.empty() ? SqlValue::null() : SqlValue::text(removed)) +
                ", " + b.param(T::Timestamp, SqlValue::text(now)) + ")",
            b);
        if (!r) return r.error().code == "23505" ? vaultRefusal("stale-key") : r.error();
    }
    // The recovery record is replaced for the new epoch and is unconfirmed again, so a
    // confirmation for the old epoch no longer matches.
    if (auto s = call.putRecovery(arg(args, "p_recovery"), arg(args, "p_recovery_pending"),
                                  fromEpoch + 1);
        !s)
        return s.error();
    // Answers the new epoch, for example 4 after a rotation from 3.
    return Json{{"key_epoch", fromEpoch + 1}};
}

// The list of encrypted tables as stored, distinct and sorted.
Result<std::set<std::string>> storedTables(Call& call) {
    SqlBuilder b(call.ctx.dialect);
    auto r = call.query("SELECT \"encrypted_tables\" FROM \"vault_meta\" WHERE \"tenant_id\" = " +
                            b.param(T::Uuid, SqlValue::text(call.tenant)),
                        b);
    if (!r) return r.error();
    std::set<std::string> out;
    // A workspace without a meta row yields an empty set rather than "no-vault"; both callers lock
    // the epoch before calling this.
    if (r->rows.empty()) return out;
    // The value is converted according to the column's registered description. Only string entries
    // are kept, duplicates collapse and the result is sorted.
    Json list =
        sqlToJson(*call.table("vault_meta").column("encrypted_tables"), r->rows.front().front());
    for (const auto& t : list)
        if (t.is_string()) out.insert(t.get<std::string>());
    return out;
}

Status writeTables(Call& call, const std::set<std::string>& tables, const Json& tag) {
    // The set's sorted order becomes the stored order, so the same tables always give the same
    // array.
    Json list = Json::array();
    for (const auto& t : tables) list.push_back(t);
    std::string now = formatIso8601(nowUtc());
    // The list and the tag are replaced in one statement, so a write never changes one without the
    // other; a non-string tag stores NULL.
    auto n = call.changed([&](SqlBuilder& b) {
        return "UPDATE \"vault_meta\" SET \"encrypted_tables\" = " +
               b.param(T::TextArray, SqlValue::text(list.dump())) + ", \"tables_tag\" = " +
               b.param(T::Text, tag.is_string() ? SqlValue::text(tag.get<std::string>())
                                                : SqlValue::null()) +
               ", \"updated_at\" = " + b.param(T::Timestamp, SqlValue::text(now)) +
               " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant));
    });
    if (!n) return n.error();
    return {};
}

Result<std::set<std::string>> tableList(const Json& given) {
    // Anything but an array, or any element that is not a non-empty string, is a bad argument. An
    // empty array yields an empty set, and duplicates collapse.
    if (!given.is_array()) return badArgument("p_tables");
    std::set<std::string> out;
    for (const auto& t : given) {
        if (!t.is_string() || t.get_ref<const std::string&>().empty())
            return badArgument("p_tables");
        out.insert(t.get<std::string>());
    }
    return out;
}

// Answers the list in the set's sorted order, the same order writeTables stores.
Json listJson(const std::set<std::string>& tables) {
    Json out = Json::array();
    for (const auto& t : tables) out.push_back(t);
    return out;
}

// Needs an admin who holds the key, with the meta row locked so the list cannot change between
// reading and writing it.
Result<Json> addTables(Call& call, const Json& args) {
    auto given = tableList(arg(args, "p_tables"));
    if (!given) return given.error();
    if (!optionalPrefixed(arg(args, "p_tables_tag"), "vt1.")) return badArgument("p_tables_tag");
    if (auto epoch = call.lockEpoch(); !epoch) return epoch.error();
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    auto stored = storedTables(call);
    if (!stored) return stored.error();
    // The tag is for the list the caller asked for; a table it did not name (added by
    // somebody else meanwhile) would not match it.
    std::set<std::string> merged = *stored;
    // Example: stored {a, b} with p_tables {a, b, c} merges to {a, b, c}, which equals what was
    // given, so it is written. p_tables {a, c} also merges to {a, b, c}, which differs from what
    // was given, so the call refuses without writing.
    merged.insert(given->begin(), given->end());
    if (merged != *given) return vaultRefusal("tables-changed");
    // The tag may be absent, and then NULL is stored as the tag of the grown list.
    if (auto s = writeTables(call, merged, arg(args, "p_tables_tag")); !s) return s.error();
    return listJson(merged);
}

// Registered for staff, but the body still demands a wrap of the caller's own. It only changes the
// tag: the given list must equal the stored one exactly, and the tag is required.
Result<Json> setTablesTag(Call& call, const Json& args) {
    auto given = tableList(arg(args, "p_tables"));
    if (!given) return given.error();
    if (!prefixed(arg(args, "p_tables_tag"), "vt1.")) return badArgument("p_tables_tag");
    if (auto epoch = call.lockEpoch(); !epoch) return epoch.error();
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    auto stored = storedTables(call);
    if (!stored) return stored.error();
    // Any difference, an extra table or a missing one, refuses as "tables-changed" and leaves the
    // stored tag alone.
    if (*stored != *given) return vaultRefusal("tables-changed");
    if (auto s = writeTables(call, *stored, arg(args, "p_tables_tag")); !s) return s.error();
    return listJson(*stored);
}

// Replaces the recovery record for the current epoch only. A mismatch refuses as "stale-key", and
// the replacement starts unconfirmed with its new pending key.
Result<Json> newRecovery(Call& call, const Json& args) {
    if (!recoveryShape(arg(args, "p_recovery"))) return badArgument("p_recovery");
    if (!prefixed(arg(args, "p_recovery_pending"), "ks1."))
        return badArgument("p_recovery_pending");
    if (!arg(args, "p_key_epoch").is_number_integer()) return badArgument("p_key_epoch");
    auto epoch = call.lockEpoch();
    if (!epoch) return epoch.error();
    if (arg(args, "p_key_epoch").get<long long>() != *epoch) return vaultRefusal("stale-key");
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    if (auto s = call.putRecovery(arg(args, "p_recovery"), arg(args, "p_recovery_pending"), *epoch);
        !s)
        return s.error();
    return Json{{"ok", true}};
}

Result<Json> confirmRecovery(Call& call, const Json& args) {
    // The epoch must be a JSON integer, and the caller must hold a wrap; the meta row is not
    // locked here.
    if (!arg(args, "p_key_epoch").is_number_integer()) return badArgument("p_key_epoch");
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    std::string now = formatIso8601(nowUtc());
    // Only the record that was shown: a rotation meanwhile made a new one, still unseen.
    auto n = call.changed([&](SqlBuilder& b) {
        // Clears the pending key and stamps confirmed_at in one step. Zero rows, including the
        // case of no recovery record at all, refuse as "stale-key".
        return "UPDATE \"vault_recovery\" SET \"pending_key_enc\" = NULL, \"confirmed_at\" = " +
               b.param(T::Timestamp, SqlValue::text(now)) +
               " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"key_epoch\" = " +
               b.param(T::Integer, SqlValue::integer(arg(args, "p_key_epoch").get<long long>()));
    });
    if (!n) return n.error();
    if (*n != 1) return vaultRefusal("stale-key");
    return Json{{"ok", true}};
}

Result<Json> markSwept(Call& call, const Json& args) {
    // Only history rows of that epoch that are not yet swept are marked. A repeated call or an
    // unknown epoch answers swept 0 instead of refusing.
    if (!arg(args, "p_epoch").is_number_integer()) return badArgument("p_epoch");
    if (auto s = call.requireKeyHolder(); !s) return s.error();
    std::string now = formatIso8601(nowUtc());
    auto n = call.changed([&](SqlBuilder& b) {
        return "UPDATE \"vault_key_history\" SET \"swept_at\" = " +
               b.param(T::Timestamp, SqlValue::text(now)) +
               " WHERE \"tenant_id\" = " + b.param(T::Uuid, SqlValue::text(call.tenant)) +
               " AND \"epoch\" = " +
               b.param(T::Integer, SqlValue::integer(arg(args, "p_epoch").get<long long>())) +
               " AND \"swept_at\" IS NULL";
    });
    if (!n) return n.error();
    return Json{{"swept", *n}};
}

}  // namespace

void registerVaultProcedures(ProcedureRegistry& r) {
    // The state and private key reads are registered read-only. Only the private key, recovery and
    // private key update calls carry kUnlockLimit, applied per address.
    r.add(vaultProcedure("vault_state", {}, {}, Who::Staff, state, std::nullopt, true));
    r.add(vaultProcedure("vault_private_key", {}, {}, Who::Staff, privateKey, kUnlockLimit, true));
    r.add(vaultProcedure("vault_setup",
                         {"p_public_key", "p_fingerprint", "p_wrapped_key", "p_private_key",
                          "p_recovery", "p_recovery_pending", "p_attestation", "p_tables_tag"},
                         {"p_public_key", "p_fingerprint", "p_wrapped_key", "p_private_key",
                          "p_recovery", "p_recovery_pending"},
                         Who::Admin, setup));
    r.add(vaultProcedure("vault_join", {"p_public_key", "p_fingerprint", "p_private_key"},
                         {"p_public_key", "p_fingerprint", "p_private_key"}, Who::Staff, join));
    r.add(vaultProcedure("vault_approve",
                         {"p_user_id", "p_wrapped_key", "p_key_epoch", "p_attestation"},
                         {"p_user_id", "p_wrapped_key", "p_key_epoch"}, Who::Admin, approve));
    r.add(vaultProcedure("vault_attest", {"p_user_id", "p_attestation"},
                         {"p_user_id", "p_attestation"}, Who::Admin, attest));
    // p_user_id is accepted but not required, since omitting it withdraws the caller's own pending
    // row.
    r.add(vaultProcedure("vault_withdraw", {"p_user_id"}, {}, Who::Staff, withdraw));
    r.add(vaultProcedure(
        "vault_recover",
        {"p_public_key", "p_fingerprint", "p_wrapped_key", "p_private_key", "p_key_epoch"},
        {"p_public_key", "p_fingerprint", "p_wrapped_key", "p_private_key", "p_key_epoch"},
        Who::Staff, recover, kUnlockLimit));
    r.add(vaultProcedure("vault_update_private_key", {"p_private_key"}, {"p_private_key"},
                         Who::Staff, updatePrivateKey, kUnlockLimit));
    // p_remove, p_attestations and p_tables_tag are optional; every other rotation argument is
    // required.
    r.add(vaultProcedure(
        "vault_rotate_key",
        {"p_from_epoch", "p_remove", "p_wraps", "p_recovery", "p_recovery_pending",
         "p_prev_key_enc", "p_attestations", "p_tables_tag"},
        {"p_from_epoch", "p_wraps", "p_recovery", "p_recovery_pending", "p_prev_key_enc"},
        Who::Admin, rotate));
    r.add(vaultProcedure("vault_add_tables", {"p_tables", "p_tables_tag"}, {"p_tables"}, Who::Admin,
                         addTables));
    // Registered for staff; the key holder check inside setTablesTag is what limits it.
    r.add(vaultProcedure("vault_set_tables_tag", {"p_tables", "p_tables_tag"},
                         {"p_tables", "p_tables_tag"}, Who::Staff, setTablesTag));
    r.add(vaultProcedure("vault_new_recovery", {"p_recovery", "p_recovery_pending", "p_key_epoch"},
                         {"p_recovery", "p_recovery_pending", "p_key_epoch"}, Who::Admin,
                         newRecovery));
    // Registered for staff; confirmRecovery itself requires a wrap of the caller's own.
    r.add(vaultProcedure("vault_confirm_recovery", {"p_key_epoch"}, {"p_key_epoch"}, Who::Staff,
                         confirmRecovery));
    r.add(vaultProcedure("vault_mark_swept", {"p_epoch"}, {"p_epoch"}, Who::Admin, markSwept));
}

}  // namespace corvanta::backend
