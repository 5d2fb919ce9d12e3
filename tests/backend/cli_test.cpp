// The operator commands of corvanta-backend, and the statement deadline of both engines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvanta/backend/auth.h"
#include "corvanta/backend/db.h"
#include "corvanta/uuid.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// Outcome of one run of the backend program: the raw wait status from pclose and everything the
// program wrote to standard output.
struct Run {
    int status;
    std::string out;
};

// Builds a shell command from `env` (shell assignments placed before the binary), the backend
// binary and `args`, and throws away stderr. A non-empty `input` is piped in through printf with a
// trailing newline, which is how create-user gets its password. The input sits inside single
// quotes, so it must not contain one itself.
Run run(const std::string& args, const std::string& input = {}, const std::string& env = {}) {
    std::string cmd = env + " " + std::string(CORVANTA_BACKEND_BIN) + " " + args + " 2>/dev/null";
    if (!input.empty()) cmd = "printf '%s\\n' '" + input + "' | " + cmd;
    FILE* p = ::popen(cmd.c_str(), "r");
    // A status of -1 marks a failed popen; the output then stays empty.
    Run r{-1, {}};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose gives the wait status, so 0 means the program exited normally with code 0. The tests
    // only ever compare against 0.
    r.status = ::pclose(p);
    return r;
}

// Opens the SQLite file in the data directory with a one-connection pool, so a test can look at
// what a command wrote without a running server. An error from open or acquire is handed back
// unchanged.
Result<SqlResult> queryData(const std::string& dir, const std::string& sql,
                            std::vector<SqlValue> params) {
    DatabaseOptions o;
    o.sqlitePath = dir + "/corvanta.db";
    o.poolSize = 1;
    auto db = Database::open(o);
    if (!db) return db.error();
    auto lease = (*db)->acquire();
    if (!lease) return lease.error();
    return lease->get().query(sql, params);
}

TEST(OperatorCommands, TenantsAccountsTokensKeysAndDemo) {
    // Each test gets its own fresh directory under the system temp path, so runs never share data.
    auto dir = (std::filesystem::temp_directory_path() / ("corvanta-cli-" + newUuid())).string();
    std::string data = "--data " + dir;
    auto tenant = run("admin create-tenant --slug violins --name 'Fine Violins' " + data);
    ASSERT_EQ(tenant.status, 0);
    // A canonical UUID is 36 characters long, so the tenant id must be the first thing printed.
    EXPECT_TRUE(isUuid(tenant.out.substr(0, 36))) << tenant.out;
    // The same slug a second time must be refused.
    EXPECT_NE(run("admin create-tenant --slug violins --name Again " + data).status, 0);
    // A slug with a space and capitals must be refused.
    EXPECT_NE(run("admin create-tenant --slug 'Bad Slug' --name X " + data).status, 0);

    auto user =
        run("admin create-user --tenant violins --email Owner@Violins.test --role Admin " + data,
            "a long password");
    ASSERT_EQ(user.status, 0) << user.out;
    EXPECT_NE(run("admin create-user --tenant violins --email x@y.test --role Boss " + data,
                  "a long password")
                  .status,
              0);
    EXPECT_NE(run("admin create-user --tenant nowhere --email x@y.test --role Staff " + data,
                  "a long password")
                  .status,
              0);
    auto hash = queryData(dir, "SELECT password_hash FROM auth_users WHERE email = $1",
                          {SqlValue::text("owner@violins.test")});
    ASSERT_TRUE(hash);
    ASSERT_EQ(hash->rows.size(), 1u);
    EXPECT_TRUE(verifyPassword(*hash->rows[0][0], "a long password"));
    // The stored value is a hash and must not contain the password text.
    EXPECT_EQ(hash->rows[0][0]->find("a long password"), std::string::npos);

    auto token = run("admin token --email owner@violins.test " + data);
    ASSERT_EQ(token.status, 0);
    auto keys = loadOrCreateKeys(dir);
    ASSERT_TRUE(keys);
    // The token is the first line of the output.
    std::string t = token.out.substr(0, token.out.find('\n'));
    // Checked with the secret from the keys kept in the same data directory, at the current time.
    auto claims = verifyJwt(t, keys->jwtSecret, std::time(nullptr));
    ASSERT_TRUE(claims) << t;
    EXPECT_EQ((*claims)["email"], "owner@violins.test");
    EXPECT_EQ((*claims)["aal"], "aal1");
    EXPECT_TRUE((*claims)["session_id"].is_string());
    EXPECT_NE(run("admin token --email nobody@violins.test " + data).status, 0);

    auto k = run("keys " + data);
    // The keys command prints exactly the publishable key and a newline.
    EXPECT_EQ(k.out, keys->publishableKey + "\n");

    auto demo = run("seed-demo " + data, {}, "CORVANTA_DEMO_PASSWORD='demo password 1'");
    ASSERT_EQ(demo.status, 0);
    EXPECT_EQ(demo.out.find("demo password 1"), std::string::npos);  // a setting is not echoed
    // A second seed without the setting still exits with 0 and reports the existing demo. The
    // check below confirms the first password still works.
    auto again = run("seed-demo " + data);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("exists already"), std::string::npos);
    auto demoHash = queryData(dir, "SELECT password_hash FROM auth_users WHERE email = $1",
                              {SqlValue::text("admin@demo.example")});
    ASSERT_TRUE(demoHash);
    EXPECT_TRUE(verifyPassword(*demoHash->rows.at(0)[0], "demo password 1"));
    std::filesystem::remove_all(dir);
}

TEST(OperatorCommands, DemoPasswordIsGeneratedAndShownOnce) {
    auto dir = (std::filesystem::temp_directory_path() / ("corvanta-cli-" + newUuid())).string();
    // An empty setting makes the command generate a password and print it.
    auto demo = run("seed-demo --data " + dir, {}, "CORVANTA_DEMO_PASSWORD=");
    ASSERT_EQ(demo.status, 0);
    auto at = demo.out.find("password: ");
    ASSERT_NE(at, std::string::npos) << demo.out;
    // Takes the text after "password: " (10 characters) up to the next space. If no space follows,
    // find gives npos and substr takes the rest of the output.
    std::string password = demo.out.substr(at + 10, demo.out.find(' ', at + 10) - at - 10);
    auto hash = queryData(dir, "SELECT password_hash FROM auth_users WHERE email = $1",
                          {SqlValue::text("admin@demo.example")});
    ASSERT_TRUE(hash);
    EXPECT_TRUE(verifyPassword(*hash->rows.at(0)[0], password));
    std::filesystem::remove_all(dir);
}

// A statement past its deadline is cancelled with 57014 and the connection stays usable.
class Deadline : public ::testing::TestWithParam<bool> {};

// Param true runs on a fresh PostgreSQL database, false on a SQLite file in a temp directory.
TEST_P(Deadline, SlowStatementsAreCancelled) {
    DatabaseOptions o;
    // The 200 ms deadline is far shorter than either slow statement below.
    o.statementTimeout = std::chrono::milliseconds(200);
    o.poolSize = 1;
    auto dir = std::filesystem::temp_directory_path() / ("corvanta-dl-" + newUuid());
    std::filesystem::create_directories(dir);
    if (GetParam())
        o.postgresUrl = freshPostgresDatabase();
    else
        o.sqlitePath = (dir / "db.sqlite").string();
    auto db = Database::open(o);
    ASSERT_TRUE(db);
    auto lease = (*db)->acquire();
    ASSERT_TRUE(lease);
    // PostgreSQL sleeps for 5 s. SQLite has no sleep, so a recursive CTE counts to a billion,
    // which runs far past the deadline.
    std::string slow = GetParam()
                           ? "SELECT pg_sleep(5)"
                           : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 1000000000) SELECT count(*) FROM n";
    auto r = lease->get().query(slow, {});
    ASSERT_FALSE(r);
    // SQLite must report the same code as PostgreSQL.
    EXPECT_EQ(r.error().code, "57014");
    // The same leased connection is used again right after the cancellation.
    auto ok = lease->get().query("SELECT 1", {});
    ASSERT_TRUE(ok);
    std::filesystem::remove_all(dir);
}

// Names the instances sqlite and postgres.
INSTANTIATE_TEST_SUITE_P(Engines, Deadline, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "postgres" : "sqlite";
                         });

}  // namespace
}  // namespace corvanta::backend::test
