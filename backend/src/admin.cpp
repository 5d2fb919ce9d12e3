/*
 * Operator commands that create workspaces and members, mint access tokens and seed the demo
 * workspace, each run outside the HTTP service. Every command opens the data folder through
 * openData, which loads or makes the keys and then opens and migrates a one-connection database
 * with openAdminDatabase. The command then takes a single lease, and the writing commands run
 * their statements inside inTransaction. upsertUser carries most of the logic: it finds or creates
 * the auth_users account, then finds or creates the workspace's zelto_users member row for the
 * same address.
 */
#include "corvanta/backend/admin.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "corvanta/backend/auth.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/migrate.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "demo_inventory.h"

namespace corvanta::backend {
namespace {

// Holds the keys beside the database because issueToken signs with the JWT secret after reading
// the account.
struct Opened {
    std::unique_ptr<Database> db;
    Keys keys;
};

Result<Opened> openData(const AdminOptions& o) {
    // Keys are loaded or made before the database is opened, so a key failure returns before any
    // database is touched.
    auto keys = loadOrCreateKeys(o.dataDir);
    if (!keys) return keys.error();
    auto db = openAdminDatabase(o);
    if (!db) return db.error();
    return Opened{std::move(*db), std::move(*keys)};
}

std::string p(Dialect d, int n, const char* cast) {
    std::string s = "$" + std::to_string(n);
    // Unlike param() in accounts_store, this always appends the cast on PostgreSQL, so every
    // caller passes a cast name.
    return d == Dialect::Postgres ? s + "::" + cast : s;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool validSlug(const std::string& s) {
    // Slugs are 1 to 63 characters of a-z, 0-9 and hyphen, with no hyphen at either end: "demo-1"
    // passes, while "-demo" and "Demo" fail.
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Result<std::optional<std::string>> tenantId(Connection& c, Dialect, const std::string& slug) {
    auto r = c.query("SELECT id FROM tenants WHERE slug = $1", {SqlValue::text(slug)});
    if (!r) return r.error();
    if (r->rows.empty()) return std::optional<std::string>();
    return std::optional<std::string>(r->rows[0][0]);
}

Result<std::string> insertTenant(Connection& c, Dialect d, const std::string& slug,
                                 const std::string& name) {
    std::string id = newUuid(), now = formatIso8601(nowUtc());
    auto r = c.query(
        "INSERT INTO tenants (id, slug, name, created_at, updated_at) VALUES (" + p(d, 1, "uuid") +
            ", $2, $3, " + p(d, 4, "timestamptz") + ", " + p(d, 4, "timestamptz") + ")",
        {SqlValue::text(id), SqlValue::text(slug), SqlValue::text(name), SqlValue::text(now)});
    if (!r) {
        // A unique violation on the slug becomes a 409 that names the slug; other database errors
        // pass through unchanged.
        if (r.error().code == "23505")
            return Error{"23505", "a workspace with the slug " + slug + " exists already", 409};
        return r.error();
    }
    return id;
}

Result<std::string> upsertUser(Connection& c, Dialect d, const std::string& tenant,
                               const std::string& email, const std::string& role,
                               const std::string& password, const std::string& fullName) {
    std::string now = formatIso8601(nowUtc());
    auto found = c.query("SELECT id FROM auth_users WHERE lower(email) = $1",
                         {SqlValue::text(lower(email))});
    if (!found) return found.error();
    std::string userId;
    std::optional<std::string> hash;
    // The password is hashed before the account is looked at; an empty password means no hash, so
    // a new account stays password-less and an existing one keeps its hash.
    if (!password.empty()) {
        auto h = hashPassword(password);
        if (!h) return h.error();
        hash = *h;
    }
    if (found->rows.empty()) {
        userId = newUuid();
        // Accounts made here are confirmed at once (email_confirmed_at = now), unlike
        // createAccount in accounts_store.
        auto r = c.query(
            "INSERT INTO auth_users (id, email, password_hash, email_confirmed_at, "
            "user_metadata, created_at, updated_at) VALUES (" +
                p(d, 1, "uuid") + ", $2, $3, " + p(d, 4, "timestamptz") + ", " + p(d, 5, "jsonb") +
                ", " + p(d, 4, "timestamptz") + ", " + p(d, 4, "timestamptz") + ")",
            {SqlValue::text(userId), SqlValue::text(lower(email)),
             hash ? SqlValue::text(*hash) : SqlValue::null(), SqlValue::text(now),
             SqlValue::text("{}")});
        if (!r) return r.error();
    } else {
        userId = *found->rows[0][0];
        if (hash) {
            auto r = c.query("UPDATE auth_users SET password_hash = $1, updated_at = " +
                                 p(d, 2, "timestamptz") + " WHERE id = " + p(d, 3, "uuid"),
                             {SqlValue::text(*hash), SqlValue::text(now), SqlValue::text(userId)});
            if (!r) return r.error();
        }
    }
    // Members are matched per workspace by lower-cased e-mail, so one account can be a member of
    // several workspaces.
    auto member = c.query("SELECT id FROM zelto_users WHERE tenant_id = " + p(d, 1, "uuid") +
                              " AND lower(email) = $2",
                          {SqlValue::text(tenant), SqlValue::text(lower(email))});
    if (!member) return member.error();
    if (member->rows.empty()) {
        // A new member starts with empty instrument lists ("[]" for both, through the one
        // placeholder $7), empty permissions and active set; both timestamps share $10.
        auto r = c.query(
            "INSERT INTO zelto_users (id, auth_user_id, tenant_id, email, full_name, role, "
            "owned_instrument_ids, invited_instrument_ids, permissions, active, created_at, "
            "updated_at) VALUES (" +
                p(d, 1, "uuid") + ", " + p(d, 2, "uuid") + ", " + p(d, 3, "uuid") +
                ", $4, $5, $6, " + p(d, 7, "jsonb") + ", " + p(d, 7, "jsonb") + ", " +
                p(d, 8, "jsonb") + ", " + p(d, 9, "boolean") + ", " + p(d, 10, "timestamptz") +
                ", " + p(d, 10, "timestamptz") + ")",
            {SqlValue::text(newUuid()), SqlValue::text(userId), SqlValue::text(tenant),
             SqlValue::text(lower(email)), SqlValue::text(fullName), SqlValue::text(role),
             SqlValue::text("[]"), SqlValue::text("{}"), SqlValue::integer(1),
             SqlValue::text(now)});
        if (!r) return r.error();
    } else {
        // An existing member is relinked to the account, given the new role and made active again;
        // name and instrument lists are left as they were.
        auto r = c.query("UPDATE zelto_users SET auth_user_id = " + p(d, 1, "uuid") +
                             ", role = $2, active = " + p(d, 3, "boolean") + ", updated_at = " +
                             p(d, 4, "timestamptz") + " WHERE id = " + p(d, 5, "uuid"),
                         {SqlValue::text(userId), SqlValue::text(role), SqlValue::integer(1),
                          SqlValue::text(now), SqlValue::text(*member->rows[0][0])});
        if (!r) return r.error();
    }
    return userId;
}

}  // namespace

Result<std::string> createTenant(const AdminOptions& o, const std::string& slug,
                                 const std::string& name) {
    // Arguments are checked before openData, so bad input makes no keys and opens no database.
    if (!validSlug(slug))
        return Error{"bad-request", "a slug has 1 to 63 characters a-z, 0-9 and hyphen", 400};
    if (name.empty()) return Error{"bad-request", "the name is empty", 400};
    auto opened = openData(o);
    if (!opened) return opened.error();
    auto lease = opened->db->acquire();
    if (!lease) return lease.error();
    Dialect d = opened->db->dialect();
    return inTransaction(lease->get(), true,
                         [&] { return insertTenant(lease->get(), d, slug, name); });
}

Result<std::string> createUser(const AdminOptions& o, const std::string& slug,
                               const std::string& email, const std::string& role,
                               const std::string& password, const std::string& fullName) {
    // The e-mail check only asks for an "@" and at most 320 bytes; a password, when given, needs 8
    // or more bytes.
    if (role != "Admin" && role != "Staff" && role != "Owner" && role != "Client")
        return Error{"bad-request", "the role is one of Admin, Staff, Owner, Client", 400};
    if (email.find('@') == std::string::npos || email.size() > 320)
        return Error{"bad-request", "not an e-mail address: " + email, 400};
    if (!password.empty() && password.size() < 8)
        return Error{"bad-request", "the password needs at least 8 characters", 400};
    auto opened = openData(o);
    if (!opened) return opened.error();
    auto lease = opened->db->acquire();
    if (!lease) return lease.error();
    Dialect d = opened->db->dialect();
    Connection& c = lease->get();
    return inTransaction(c, true, [&]() -> Result<std::string> {
        auto t = tenantId(c, d, slug);
        if (!t) return t.error();
        // An unknown slug is a 404 from inside the transaction body, before any account is
        // written.
        if (!*t) return Error{"not_found", "no workspace with the slug " + slug, 404};
        return upsertUser(c, d, **t, email, role, password, fullName);
    });
}

Result<std::string> issueToken(const AdminOptions& o, const std::string& email, long long ttl) {
    auto opened = openData(o);
    if (!opened) return opened.error();
    auto lease = opened->db->acquire();
    if (!lease) return lease.error();
    // Reads without a transaction; the e-mail is lower-cased to match the lower(email) lookup.
    auto r = lease->get().query("SELECT id, email FROM auth_users WHERE lower(email) = $1",
                                {SqlValue::text(lower(email))});
    if (!r) return r.error();
    if (r->rows.empty()) return Error{"not_found", "no account for " + email, 404};
    AccessClaims claims;
    claims.userId = *r->rows[0][0];
    claims.email = *r->rows[0][1];
    // A ttl of zero or less gives a one-hour token.
    claims.ttlSeconds = ttl > 0 ? ttl : 3600;
    // The token has a session of its own, which sign-out (scope global) and the member rules
    // end like any other.
    auto session =
        createSession(lease->get(), opened->db->dialect(), claims.userId, "aal1", "operator token");
    if (!session) return session.error();
    claims.sessionId = *session;
    return mintAccessToken(claims, opened->keys.jwtSecret);
}

Result<std::string> seedDemo(const AdminOptions& o) {
    auto opened = openData(o);
    if (!opened) return opened.error();
    auto lease = opened->db->acquire();
    if (!lease) return lease.error();
    Dialect d = opened->db->dialect();
    Connection& c = lease->get();
    const std::string email = "admin@demo.example";
    return inTransaction(c, true, [&]() -> Result<std::string> {
        auto t = tenantId(c, d, "demo");
        if (!t) return t.error();
        // When the demo workspace exists, only instruments are added; the count returned by
        // seedDemoInstruments decides which message is printed, and no account or password
        // changes.
        if (*t) {
            auto stock = seedDemoInstruments(c, d, **t);
            if (!stock) return stock.error();
            if (*stock > 0)
                return "workspace demo exists already; added " + std::to_string(*stock) +
                       " instruments\n";
            return std::string("workspace demo exists already; nothing changed\n");
        }
        auto id = insertTenant(c, d, "demo", "Demo Violins");
        if (!id) return id.error();
        std::string password;
        bool generated = false;
        // A password from CORVANTA_DEMO_PASSWORD must have 8 or more bytes; otherwise a
        // 12-character random token is made and printed once in the output.
        if (const char* env = std::getenv("CORVANTA_DEMO_PASSWORD"); env && *env) {
            password = env;
            if (password.size() < 8)
                return Error{"bad-request", "CORVANTA_DEMO_PASSWORD needs at least 8 characters",
                             400};
        } else {
            password = randomToken(12);
            generated = true;
        }
        auto user = upsertUser(c, d, *id, email, "Admin", password, "Demo Admin");
        if (!user) return user.error();
        auto stock = seedDemoInstruments(c, d, *id);
        if (!stock) return stock.error();
        std::string out = "workspace: demo (Demo Violins)\naccount: " + email + "\n";
        out += "instruments: " + std::to_string(*stock) + "\n";
        if (generated)
            out += "password: " + password + "  (shown once)\n";
        else
            out += "password: from CORVANTA_DEMO_PASSWORD\n";
        return out;
    });
}

Result<std::unique_ptr<Database>> openAdminDatabase(const AdminOptions& o) {
    DatabaseOptions dbo;
    // Pool size 1 because each command holds only one lease; the SQLite file path is always set
    // and postgresUrl is passed on as given.
    dbo.sqlitePath = o.dataDir + "/corvanta.db";
    dbo.postgresUrl = o.postgresUrl;
    dbo.poolSize = 1;
    auto db = Database::open(dbo);
    if (!db) return db.error();
    // Migration against the standard registry runs before any command uses the database, so the
    // tables above exist.
    if (auto s = migrate(**db, Registry::standard()); !s) return s.error();
    return std::move(*db);
}

}  // namespace corvanta::backend
