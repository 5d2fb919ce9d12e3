// The pieces without a server: grammar, SQL text, DDL, migrations, tokens, limiter.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvanta/backend/auth.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/migrate.h"
#include "corvanta/backend/query.h"
#include "corvanta/backend/rate_limit.h"
#include "corvanta/backend/schema.h"
#include "corvanta/uuid.h"
#include "test_schema.h"

namespace corvanta::backend {
namespace {

// Top-level where ends up with two children: the negated qty filter and the or node. The or node
// has three: a.eq.1, an and node, and a negated or. A quoted "y,z" stays one list item rather than
// being split at its comma.
TEST(Grammar, ParsesFiltersTreesOrderAndPaging) {
    auto q = parseQuery({{"select", "id,c:code"},
                         {"qty", "not.gte.3"},
                         {"or", "(a.eq.1,and(b.in.(x,\"y,z\"),c.is.null),not.or(d.like.*x*))"},
                         {"order", "a.desc.nullslast,b"},
                         {"limit", "10"},
                         {"offset", "20"}});
    ASSERT_TRUE(q) << q.error().describe();
    // An explicit select list clears selectAll, and "c:code" gives column code the alias c.
    EXPECT_FALSE(q->selectAll);
    ASSERT_EQ(q->select.size(), 2u);
    EXPECT_EQ(q->select[1].alias, "c");
    ASSERT_EQ(q->where.children.size(), 2u);
    EXPECT_TRUE(q->where.children[0].negate);
    EXPECT_EQ(q->where.children[0].condition.op, FilterOp::Gte);
    const auto& tree = q->where.children[1];
    EXPECT_EQ(tree.kind, FilterNode::Kind::Or);
    ASSERT_EQ(tree.children.size(), 3u);
    EXPECT_EQ(tree.children[1].children[0].condition.list, (std::vector<std::string>{"x", "y,z"}));
    EXPECT_TRUE(tree.children[2].negate);
    // "nullslast" sets nullsFirst to false, and "desc" sets descending.
    EXPECT_EQ(q->order[0].nullsFirst, false);
    EXPECT_TRUE(q->order[0].descending);
    EXPECT_EQ(*q->limit, 10);
    EXPECT_EQ(*q->offset, 20);
}

TEST(Grammar, RefusesWhatDoesNotParse) {
    // Each pair is parsed alone and must fail with PGRST100 and 400: a missing operand, an unknown
    // operator, a bad is value, in without parentheses, an unbalanced or empty group, or without
    // parentheses, an unknown direction, a non-numeric limit, a negative offset, a semicolon in a
    // column name, a call or a space in select, and a semicolon in on_conflict.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"a", "eq"},       {"a", "zz.1"},         {"a", "is.maybe"},  {"a", "in.1,2"},
        {"or", "(a.eq.1"}, {"or", "a.eq.1"},      {"or", "()"},       {"order", "a.up"},
        {"limit", "x"},    {"offset", "-2"},      {"a;drop", "eq.1"}, {"select", "a,b(c)"},
        {"select", "a b"}, {"on_conflict", "a;b"}};
    for (const auto& p : bad) {
        auto q = parseQuery({p});
        ASSERT_FALSE(q) << p.first << "=" << p.second;
        EXPECT_EQ(q.error().code, "PGRST100");
        EXPECT_EQ(q.error().status, 400);
    }
}

// Multi-byte sequences are accepted; a stray byte, a truncated sequence, an overlong form and a
// surrogate are refused, as the trailing comments mark.
TEST(Grammar, Utf8Validation) {
    EXPECT_TRUE(validUtf8("plain ascii"));
    EXPECT_TRUE(validUtf8("Geige \xc3\xa4 \xe2\x82\xac \xf0\x9f\x8e\xbb"));
    EXPECT_FALSE(validUtf8("\xff"));
    EXPECT_FALSE(validUtf8("\xc3"));          // truncated
    EXPECT_FALSE(validUtf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // surrogate
}

TEST(Schema, DdlPerDialect) {
    const Table* t = test::testRegistry().find("test_items");
    ASSERT_NE(t, nullptr);
    std::string lite = createTableSql(Dialect::Sqlite, *t);
    std::string pg = createTableSql(Dialect::Postgres, *t);
    // The same column is spelled per dialect: tags is TEXT on SQLite and jsonb on PostgreSQL, both
    // with the default '[]'.
    EXPECT_NE(lite.find("\"tags\" TEXT NOT NULL DEFAULT '[]'"), std::string::npos) << lite;
    EXPECT_NE(pg.find("\"tags\" jsonb NOT NULL DEFAULT '[]'::jsonb"), std::string::npos) << pg;
    EXPECT_NE(pg.find("\"updated_at\" timestamptz NOT NULL DEFAULT now()"), std::string::npos)
        << pg;
    EXPECT_NE(pg.find("\"id\" uuid NOT NULL DEFAULT gen_random_uuid()"), std::string::npos) << pg;
    EXPECT_NE(lite.find("CONSTRAINT \"test_items_pkey\" PRIMARY KEY (\"id\")"), std::string::npos);
    auto idx = createIndexesSql(*t);
    // The unique key comes first among the index statements, ahead of the plain tenant_id index.
    EXPECT_EQ(idx[0],
              "CREATE UNIQUE INDEX IF NOT EXISTS \"test_items_tenant_id_code_key\" ON "
              "\"test_items\" (\"tenant_id\", \"code\")");
    const Table* users = Registry::standard().find("zelto_users");
    auto uidx = createIndexesSql(*users);
    // The second index of the users table keys on lower(email), so addresses differing only in
    // case collide within a tenant.
    EXPECT_NE(uidx[1].find("(\"tenant_id\", lower(email))"), std::string::npos);
    // keyNameFor ignores column order: {code, tenant_id} finds the key declared as {tenant_id,
    // code}, {id} finds the primary key, and {code} alone matches no key.
    EXPECT_EQ(t->keyNameFor({"code", "tenant_id"}), "test_items_tenant_id_code_key");
    EXPECT_EQ(t->keyNameFor({"id"}), "test_items_pkey");
    EXPECT_FALSE(t->keyNameFor({"code"}));
}

TEST(Schema, DeclarationMistakesAreCaught) {
    // A table without a key is refused at build, and so is a selfColumn naming an undeclared
    // column.
    EXPECT_THROW(TableBuilder("x").col("a", ColumnType::Text).build(), std::logic_error);
    EXPECT_THROW(TableBuilder("x").uuidKey().selfColumn("nope").build(), std::logic_error);
    // Stamps: on a declared column, of a fitting type; a member's name on insert only.
    using T = ColumnType;
    // With no build() call, this shows that stamping an undeclared column throws from stamped
    // itself.
    EXPECT_THROW(TableBuilder("x").uuidKey().stamped("nope", Stamp::Now), std::logic_error);
    EXPECT_THROW(TableBuilder("x").uuidKey().col("at", T::Text).stamped("at", Stamp::Now).build(),
                 std::logic_error);
    EXPECT_THROW(
        TableBuilder("x").uuidKey().col("by", T::Integer).stamped("by", Stamp::CallerId).build(),
        std::logic_error);
    // Even with tenant(), a member's name may not be stamped on every write.
    EXPECT_THROW(TableBuilder("x")
                     .uuidKey()
                     .tenant()
                     .col("by", T::Text)
                     .stamped("by", Stamp::CallerName, StampOn::Write)
                     .build(),
                 std::logic_error);
    // On insert only, the same name stamp is still refused when the table lacks tenant();
    // test_rule_rows declares it.
    EXPECT_THROW(
        TableBuilder("x").uuidKey().col("by", T::Text).stamped("by", Stamp::CallerName).build(),
        std::logic_error);
    Registry r;
    r.add(TableBuilder("x").uuidKey().build());
    // A second table under an existing name is refused by the registry.
    EXPECT_THROW(r.add(TableBuilder("x").uuidKey().build()), std::logic_error);
}

// A data folder made by an older build (fewer columns, no index, rows in it) is brought up to
// the current declarations in place.
TEST(Migrations, UpgradeAnOlderDataFolderInPlace) {
    auto dir = std::filesystem::temp_directory_path() / ("corvanta-mig-" + newUuid());
    std::filesystem::create_directories(dir);
    DatabaseOptions o;
    o.sqlitePath = (dir / "db.sqlite").string();
    auto db = Database::open(o);
    ASSERT_TRUE(db);
    Registry older;
    older.add(TableBuilder("things").uuidKey().col("name", ColumnType::Text).notNull().build());
    // The older schema is migrated and given a row, so the newer one must add columns to a table
    // that is not empty.
    ASSERT_TRUE(migrate(**db, older));
    {
        auto lease = (*db)->acquire();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(lease->get().query("INSERT INTO things (id, name) VALUES ($1, $2)",
                                       {SqlValue::text(newUuid()), SqlValue::text("old row")}));
    }
    Registry newer;
    // count and labels are NOT NULL, so their defaults are what let them be added beside the
    // existing row, which then reads 0 and [].
    newer.add(TableBuilder("things")
                  .uuidKey()
                  .col("name", ColumnType::Text)
                  .notNull()
                  .col("count", ColumnType::Integer)
                  .notNull()
                  .def("0")
                  .col("labels", ColumnType::TextArray)
                  .notNull()
                  .def("[]")
                  .col("note", ColumnType::Text)
                  .timestamps()
                  .unique("things_name_key", {"name"})
                  .build());
    // Migration 1 carries two SQL strings, identical here; after two migrate runs,
    // schema_migrations holds one version and note reads "migrated", so it ran once.
    newer.addMigration({1, "name things", "UPDATE things SET note = 'migrated'",
                        "UPDATE things SET note = 'migrated'"});
    ASSERT_TRUE(migrate(**db, newer));
    ASSERT_TRUE(migrate(**db, newer));  // a second run changes nothing
    auto lease = (*db)->acquire();
    auto r = lease->get().query("SELECT name, count, labels, note FROM things", {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(*r->rows[0][0], "old row");
    EXPECT_EQ(*r->rows[0][1], "0");
    EXPECT_EQ(*r->rows[0][2], "[]");
    EXPECT_EQ(*r->rows[0][3], "migrated");
    auto applied = lease->get().query("SELECT version FROM schema_migrations", {});
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->rows.size(), 1u);
    // The unique key added by the newer declaration now refuses a second "old row" with 23505.
    auto dup = lease->get().query("INSERT INTO things (id, name) VALUES ($1, 'old row')",
                                  {SqlValue::text(newUuid())});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, "23505");
    std::filesystem::remove_all(dir);
}

// Numbered placeholders on SQLite: in turn, out of order, repeated, inside quoted text, and
// thousands of them in one statement (as a bulk insert has).
TEST(Sqlite, NumberedPlaceholdersBindTheirOwnValues) {
    auto dir = std::filesystem::temp_directory_path() / ("corvanta-ph-" + newUuid());
    std::filesystem::create_directories(dir);
    DatabaseOptions o;
    o.sqlitePath = (dir / "db.sqlite").string();
    auto db = Database::open(o);
    ASSERT_TRUE(db);
    auto lease = (*db)->acquire();
    ASSERT_TRUE(lease);
    auto& c = lease->get();
    std::vector<SqlValue> ab = {SqlValue::text("a"), SqlValue::text("b")};
    struct Case {
        const char* sql;
        std::vector<const char*> expected;
    };
    // "$2" inside quotes is literal text, so it comes back as "$2" and does not bind a value.
    const Case cases[] = {
        {"SELECT $1, $2", {"a", "b"}},
        {"SELECT $2, $1", {"b", "a"}},
        {"SELECT $1 || $1, $2", {"aa", "b"}},
        {"SELECT '$2', $1, $2", {"$2", "a", "b"}},
    };
    for (const auto& k : cases) {
        auto r = c.query(k.sql, ab);
        ASSERT_TRUE(r) << k.sql << ": " << r.error().message;
        ASSERT_EQ(r->rows.size(), 1u) << k.sql;
        for (std::size_t i = 0; i < k.expected.size(); ++i)
            EXPECT_EQ(r->rows[0][i].value_or(""), k.expected[i]) << k.sql << " column " << i;
    }
    // Builds "SELECT 19999 IN ($1,...,$20000)" bound to 2, 4, ..., 40000: the odd probe 19999 is
    // absent (0), while 40000 is bound by $20000, the highest placeholder (1).
    std::string list = "SELECT 19999 IN (";
    std::vector<SqlValue> many;
    for (int i = 1; i <= 20000; ++i) {
        list += (i > 1 ? ",$" : "$") + std::to_string(i);
        many.push_back(SqlValue::integer(i * 2));
    }
    for (auto [probe, expected] : {std::pair{"19999", "0"}, std::pair{"40000", "1"}}) {
        // Offset 7 is just past "SELECT ", so the number up to the next space is swapped for the
        // probe, e.g. 19999 becomes 40000 on the second pass.
        list.replace(7, list.find(' ', 7) - 7, probe);
        auto found = c.query(list + ")", many);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found->rows[0][0], expected) << probe;
    }
    std::filesystem::remove_all(dir);
}

TEST(Tokens, SignVerifyAndRefuse) {
    const std::string secret = "a-test-secret-of-reasonable-length-000000";
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // exp is 60 seconds ahead, so verifying at now succeeds.
    std::string t = signJwt({{"sub", "u"}, {"exp", now + 60}}, secret);
    auto ok = verifyJwt(t, secret, now);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["sub"], "u");
    // A wrong secret gives PGRST301, while verifying at now+61, one second past exp, gives
    // PGRST303 with 401.
    EXPECT_EQ(verifyJwt(t, secret + "x", now).error().code, "PGRST301");
    EXPECT_EQ(verifyJwt(t, secret, now + 61).error().code, "PGRST303");
    EXPECT_EQ(verifyJwt(t, secret, now + 61).error().status, 401);
    // Tampered claims, missing expiry, other algorithms, junk.
    std::string tampered = t;
    // t.find('.') + 3 is the third character of the claims part; flipping its low bit keeps the
    // length but breaks the signature.
    tampered[t.find('.') + 3] ^= 1;
    EXPECT_FALSE(verifyJwt(tampered, secret, now));
    // A token with no exp is refused with PGRST301, the same code as a wrong secret.
    EXPECT_EQ(verifyJwt(signJwt({{"sub", "u"}}, secret), secret, now).error().code, "PGRST301");
    // An unsigned token with algorithm "none" and an empty signature part must be refused.
    std::string none =
        base64UrlEncode(R"({"alg":"none"})") + "." + base64UrlEncode(R"({"exp":9999999999})") + ".";
    EXPECT_FALSE(verifyJwt(none, secret, now));
    // Too few parts, too many parts and characters outside base64url are all refused.
    EXPECT_FALSE(verifyJwt("a.b", secret, now));
    EXPECT_FALSE(verifyJwt("a.b.c.d", secret, now));
    EXPECT_FALSE(verifyJwt("!!.??.**", secret, now));
}

TEST(Keys, MadeOnceWithPrivateModes) {
    auto dir = std::filesystem::temp_directory_path() / ("corvanta-keys-" + newUuid());
    // The folder is not created first, so loadOrCreateKeys must make it itself.
    auto k1 = loadOrCreateKeys(dir.string());
    ASSERT_TRUE(k1);
    EXPECT_EQ(k1->publishableKey.size(), 46u);
    // A second load of the same folder returns equal keys, so it reads what the first load wrote
    // rather than making new ones.
    auto k2 = loadOrCreateKeys(dir.string());
    ASSERT_TRUE(k2);
    EXPECT_EQ(k1->publishableKey, k2->publishableKey);
    EXPECT_EQ(k1->jwtSecret, k2->jwtSecret);
    auto perms = std::filesystem::status(dir / "jwt_secret").permissions();
    // The secret file must grant nothing to group or others.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    std::filesystem::remove_all(dir);
}

TEST(Passwords, Argon2idHashes) {
    auto h = hashPassword("correct horse battery");
    ASSERT_TRUE(h);
    // rfind with position 0 only matches at the start, so this checks that the hash begins with
    // "$argon2id$".
    EXPECT_EQ(h->rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(verifyPassword(*h, "correct horse battery"));
    // One extra character in the password makes verification fail.
    EXPECT_FALSE(verifyPassword(*h, "correct horse battery!"));
}

TEST(RateLimit, TokenBucketPerKey) {
    RateLimiter limiter;
    RateLimit limit{3, 0.0001};
    // Three calls on key "a" pass and the fourth is refused; key "b" is counted apart, so its
    // first call still passes.
    EXPECT_TRUE(limiter.allow("a", limit));
    EXPECT_TRUE(limiter.allow("a", limit));
    EXPECT_TRUE(limiter.allow("a", limit));
    EXPECT_FALSE(limiter.allow("a", limit));
    EXPECT_TRUE(limiter.allow("b", limit));
}

}  // namespace
}  // namespace corvanta::backend
