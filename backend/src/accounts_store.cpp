/*
 * Reads and writes the account tables (auth_users, auth_sessions, auth_refresh_tokens, auth_codes)
 * through a caller-supplied Connection, building each statement with param() so that PostgreSQL
 * gets explicit casts while SQLite gets bare placeholders. Rows come back through accountFrom and
 * oneAccount, or are unpacked inline into SessionRow, RefreshRow and CodeCheck. Timestamps are
 * written two ways: ISO-8601 text for account columns and epoch milliseconds from nowMs() for
 * sessions, tokens and codes. Refresh tokens and e-mail codes are looked up or compared only as
 * hashes; the plain code leaves issueCode only as its return value.
 */
#include "accounts_store.h"

#include <cstdlib>

#include <sodium.h>

#include <chrono>

#include "corvanta/backend/auth.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"

namespace corvanta::backend {

// Milliseconds since the epoch from the system clock; the *_ms columns and code expiry compare
// against this value.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string lowerText(std::string s) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values;
    // the change is per byte.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string trimText(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    // A string made only of spaces, tabs and line breaks, or an empty one, trims to "".
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::string param(Dialect d, int n, const char* cast) {
    std::string s = "$" + std::to_string(n);
    // The cast is added only for PostgreSQL and a non-empty cast name: param(Postgres, 3, "uuid")
    // gives "$3::uuid", while SQLite, or a null or empty cast, gives "$3".
    return d == Dialect::Postgres && cast && *cast ? s + "::" + cast : s;
}

std::string webOrigin(const std::string& slug) {
    if (const char* o = std::getenv("CORVANTA_WEB_ORIGIN"); o && *o) {
        std::string s = o;
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    }
    return "https://" + slug + "." + CORVANTA_SERVICE_DOMAIN;
}

namespace {

// The column order here is the index order that accountFrom reads.
const char* kAccountColumns =
    "id, email, password_hash, email_confirmed_at, created_at, user_metadata";

Account accountFrom(const SqlRow& r) {
    Account a;
    a.id = r[0].value_or("");
    a.email = r[1].value_or("");
    a.passwordHash = r[2];
    // An empty stored hash counts as no password, the same as NULL.
    if (a.passwordHash && a.passwordHash->empty()) a.passwordHash.reset();
    // Confirmation is the presence of email_confirmed_at; NULL means unconfirmed and leaves
    // confirmedAt empty.
    a.confirmed = r[3].has_value();
    a.confirmedAt = r[3].value_or("");
    a.createdAt = r[4].value_or("");
    // Parsing without exceptions yields a discarded value on bad JSON; that, or any non-object,
    // becomes an empty object, so metadata is always an object.
    a.metadata = Json::parse(r[5].value_or("{}"), nullptr, false);
    if (a.metadata.is_discarded() || !a.metadata.is_object()) a.metadata = Json::object();
    return a;
}

Result<std::optional<Account>> oneAccount(Result<SqlResult> r) {
    if (!r) return r.error();
    // No row is a successful empty optional; only a failed query is an error. Extra rows beyond
    // the first are ignored.
    if (r->rows.empty()) return std::optional<Account>();
    return std::optional<Account>(accountFrom(r->rows[0]));
}

std::string codeHash(const std::string& salt, const std::string& code) {
    // The salt is joined with ":" before hashing, so equal codes issued to different rows hash
    // differently.
    return sha256Hex(salt + ":" + code);
}

}  // namespace

Result<std::optional<Account>> findAccountByEmail(Connection& c, Dialect,
                                                  const std::string& email) {
    // The column is lower-cased but the argument is not, so a match needs an already lower-cased
    // address from the caller.
    return oneAccount(c.query(
        std::string("SELECT ") + kAccountColumns + " FROM auth_users WHERE lower(email) = $1",
        {SqlValue::text(email)}));
}

Result<std::optional<Account>> findAccountById(Connection& c, Dialect d, const std::string& id) {
    // A malformed id answers "not found" without a query and never reaches the uuid cast.
    if (!isUuid(id)) return std::optional<Account>();
    return oneAccount(c.query(std::string("SELECT ") + kAccountColumns +
                                  " FROM auth_users WHERE id = " + param(d, 1, "uuid"),
                              {SqlValue::text(id)}));
}

Result<Account> createAccount(Connection& c, Dialect d, const std::string& email) {
    Account a;
    a.id = newUuid();
    a.email = email;
    a.createdAt = formatIso8601(nowUtc());
    a.metadata = Json::object();
    // Placeholder $4 is used twice, so created_at and updated_at get the same instant. The new row
    // has no password hash and no confirmation time.
    auto r = c.query(
        "INSERT INTO auth_users (id, email, user_metadata, created_at, updated_at) "
        "VALUES (" +
            param(d, 1, "uuid") + ", $2, " + param(d, 3, "jsonb") + ", " +
            param(d, 4, "timestamptz") + ", " + param(d, 4, "timestamptz") + ")",
        {SqlValue::text(a.id), SqlValue::text(email), SqlValue::text("{}"),
         SqlValue::text(a.createdAt)});
    if (!r) return r.error();
    return a;
}

Status confirmAccount(Connection& c, Dialect d, const std::string& id) {
    // The IS NULL guard keeps the first confirmation time; confirming again changes nothing and
    // still succeeds.
    auto r = c.query("UPDATE auth_users SET email_confirmed_at = " + param(d, 1, "timestamptz") +
                         " WHERE id = " + param(d, 2, "uuid") + " AND email_confirmed_at IS NULL",
                     {SqlValue::text(formatIso8601(nowUtc())), SqlValue::text(id)});
    if (!r) return r.error();
    return {};
}

Status touchSignIn(Connection& c, Dialect d, const std::string& id) {
    auto r = c.query("UPDATE auth_users SET last_sign_in_at = " + param(d, 1, "timestamptz") +
                         " WHERE id = " + param(d, 2, "uuid"),
                     {SqlValue::text(formatIso8601(nowUtc())), SqlValue::text(id)});
    if (!r) return r.error();
    return {};
}

Status updateAccount(Connection& c, Dialect d, const std::string& id,
                     const std::optional<std::string>& hash, const std::optional<Json>& metadata) {
    std::string now = formatIso8601(nowUtc());
    // Hash and metadata are written by separate statements, each only when given; with both empty
    // nothing is written. They share one updated_at value.
    if (hash) {
        auto r = c.query("UPDATE auth_users SET password_hash = $1, updated_at = " +
                             param(d, 2, "timestamptz") + " WHERE id = " + param(d, 3, "uuid"),
                         {SqlValue::text(*hash), SqlValue::text(now), SqlValue::text(id)});
        if (!r) return r.error();
    }
    if (metadata) {
        auto r =
            c.query("UPDATE auth_users SET user_metadata = " + param(d, 1, "jsonb") +
                        ", updated_at = " + param(d, 2, "timestamptz") +
                        " WHERE id = " + param(d, 3, "uuid"),
                    {SqlValue::text(metadata->dump()), SqlValue::text(now), SqlValue::text(id)});
        if (!r) return r.error();
    }
    return {};
}

Result<std::string> createSession(Connection& c, Dialect d, const std::string& userId,
                                  const std::string& aal, const std::string& userAgent) {
    std::string id = newUuid();
    // The user agent is cut to its first 512 bytes; created_ms is epoch milliseconds.
    auto r =
        c.query("INSERT INTO auth_sessions (id, user_id, aal, user_agent, created_ms) VALUES (" +
                    param(d, 1, "uuid") + ", " + param(d, 2, "uuid") + ", $3, $4, $5)",
                {SqlValue::text(id), SqlValue::text(userId), SqlValue::text(aal),
                 SqlValue::text(userAgent.substr(0, 512)), SqlValue::integer(nowMs())});
    if (!r) return r.error();
    return id;
}

Result<std::optional<SessionRow>> findSession(Connection& c, Dialect d, const std::string& id) {
    if (!isUuid(id)) return std::optional<SessionRow>();
    auto r = c.query(
        "SELECT id, user_id, aal, revoked_ms FROM auth_sessions WHERE id = " + param(d, 1, "uuid"),
        {SqlValue::text(id)});
    if (!r) return r.error();
    if (r->rows.empty()) return std::optional<SessionRow>();
    const auto& row = r->rows[0];
    // A NULL aal reads as "aal1"; revoked is true when revoked_ms is set at all.
    return std::optional<SessionRow>(SessionRow{row[0].value_or(""), row[1].value_or(""),
                                                row[2].value_or("aal1"), row[3].has_value()});
}

Status revokeSession(Connection& c, Dialect d, const std::string& id) {
    // A non-uuid id is treated as nothing to revoke and succeeds.
    if (!isUuid(id)) return {};
    // Only a live session is stamped, so the first revocation time stays.
    auto r = c.query("UPDATE auth_sessions SET revoked_ms = $1 WHERE id = " + param(d, 2, "uuid") +
                         " AND revoked_ms IS NULL",
                     {SqlValue::integer(nowMs()), SqlValue::text(id)});
    if (!r) return r.error();
    return {};
}

Status revokeSessionsOf(Connection& c, Dialect d, const std::string& userId,
                        const std::string& keep) {
    std::string sql =
        "UPDATE auth_sessions SET revoked_ms = $1 WHERE user_id = " + param(d, 2, "uuid") +
        " AND revoked_ms IS NULL";
    std::vector<SqlValue> params{SqlValue::integer(nowMs()), SqlValue::text(userId)};
    // Only a well-formed uuid in `keep` adds the exclusion; "" or anything else revokes every live
    // session of the account.
    if (isUuid(keep)) {
        sql += " AND id <> " + param(d, 3, "uuid");
        params.push_back(SqlValue::text(keep));
    }
    auto r = c.query(sql, params);
    if (!r) return r.error();
    return {};
}

Status insertRefreshToken(Connection& c, Dialect d, const std::string& sessionId,
                          const std::string& hash) {
    auto r = c.query(
        "INSERT INTO auth_refresh_tokens (id, session_id, token_hash, created_ms) VALUES (" +
            param(d, 1, "uuid") + ", " + param(d, 2, "uuid") + ", $3, $4)",
        {SqlValue::text(newUuid()), SqlValue::text(sessionId), SqlValue::text(hash),
         SqlValue::integer(nowMs())});
    if (!r) return r.error();
    return {};
}

Result<std::optional<RefreshRow>> findRefreshToken(Connection& c, Dialect,
                                                   const std::string& hash) {
    // Lookup is by the token's hash, so the caller hashes the presented token first; used reports
    // whether used_ms is set.
    auto r =
        c.query("SELECT id, session_id, used_ms FROM auth_refresh_tokens WHERE token_hash = $1",
                {SqlValue::text(hash)});
    if (!r) return r.error();
    if (r->rows.empty()) return std::optional<RefreshRow>();
    const auto& row = r->rows[0];
    return std::optional<RefreshRow>(
        RefreshRow{row[0].value_or(""), row[1].value_or(""), row[2].has_value()});
}

Status markRefreshTokenUsed(Connection& c, Dialect d, const std::string& id) {
    // No IS NULL guard here: a second call overwrites used_ms with the later time.
    auto r =
        c.query("UPDATE auth_refresh_tokens SET used_ms = $1 WHERE id = " + param(d, 2, "uuid"),
                {SqlValue::integer(nowMs()), SqlValue::text(id)});
    if (!r) return r.error();
    return {};
}

Result<std::string> issueCode(Connection& c, Dialect d, const std::string& userId,
                              const std::string& purpose, int digits, long long lifetimeMs) {
    std::string code;
    // randombytes_uniform(10) picks each digit uniformly; leading zeros stay, so 6 digits may give
    // "042917".
    for (int i = 0; i < digits; ++i) code += static_cast<char>('0' + randombytes_uniform(10));
    std::string salt = randomToken(16);
    long long now = nowMs();
    // Every unused code of the account is spent first, whatever its purpose, so at most the new
    // code stays live.
    auto spent =
        c.query("UPDATE auth_codes SET used_ms = $1 WHERE user_id = " + param(d, 2, "uuid") +
                    " AND used_ms IS NULL",
                {SqlValue::integer(now), SqlValue::text(userId)});
    if (!spent) return spent.error();
    auto r = c.query(
        "INSERT INTO auth_codes (id, user_id, salt, code_hash, purpose, expires_ms, "
        "attempts, created_ms) VALUES (" +
            param(d, 1, "uuid") + ", " + param(d, 2, "uuid") + ", $3, $4, $5, $6, 0, $7)",
        {SqlValue::text(newUuid()), SqlValue::text(userId), SqlValue::text(salt),
         SqlValue::text(codeHash(salt, code)), SqlValue::text(purpose),
         SqlValue::integer(now + lifetimeMs), SqlValue::integer(now)});
    if (!r) return r.error();
    return code;
}

Result<CodeCheck> checkCode(Connection& c, Dialect d, const std::string& userId,
                            const std::string& code, int maxAttempts) {
    long long now = nowMs();
    auto r =
        c.query("SELECT id, salt, code_hash, purpose, attempts FROM auth_codes WHERE user_id = " +
                    param(d, 1, "uuid") +
                    " AND used_ms IS NULL AND expires_ms > $2 ORDER BY created_ms DESC LIMIT 1",
                {SqlValue::text(userId), SqlValue::integer(now)});
    if (!r) return r.error();
    CodeCheck out;
    // No live code returns accepted=false with an empty purpose, the same result as a wrong code.
    if (r->rows.empty()) return out;
    const auto& row = r->rows[0];
    std::string id = row[0].value_or("");
    // The comparison runs in constant time over the hex hashes; the row used is the newest code
    // that is unused and unexpired.
    bool match = constantTimeEqual(codeHash(row[1].value_or(""), code), row[2].value_or(""));
    if (match) {
        auto u = c.query("UPDATE auth_codes SET used_ms = $1 WHERE id = " + param(d, 2, "uuid"),
                         {SqlValue::integer(now), SqlValue::text(id)});
        if (!u) return u.error();
        out.accepted = true;
        out.purpose = row[3].value_or("");
        return out;
    }
    // A wrong code counts one more try; with maxAttempts 5 and 4 stored tries the count becomes 5
    // and used_ms is set too, so the code is spent.
    long long attempts = std::stoll(row[4].value_or("0")) + 1;
    auto u = c.query("UPDATE auth_codes SET attempts = $1" +
                         std::string(attempts >= maxAttempts ? ", used_ms = $3" : "") +
                         " WHERE id = " + param(d, 2, "uuid"),
                     attempts >= maxAttempts
                         ? std::vector<SqlValue>{SqlValue::integer(attempts), SqlValue::text(id),
                                                 SqlValue::integer(now)}
                         : std::vector<SqlValue>{SqlValue::integer(attempts), SqlValue::text(id)});
    if (!u) return u.error();
    return out;
}

}  // namespace corvanta::backend
