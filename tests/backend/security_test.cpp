// Tenant isolation, callers and bad input, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "corvanta/backend/auth.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// Runs each test against a fresh backend that SetUp starts on the engine picked by the bool
// parameter, then seeds one row for tenant A and one for tenant B and keeps their ids. The tests
// then attack across the tenant line, probe roles and anonymous callers, and send malformed
// requests. Each attack asserts that nothing is returned or changed: rowB and countAll read the
// state back through B's own view or a count. The checks assume the seed row values "mine",
// "secret" and qty 42. TearDown stops the world after every test.
class Security : public ::testing::TestWithParam<bool> {
  protected:
    // ASSERT inside SetUp stops the test before its body runs, so a backend that fails to start is
    // never probed.
    void SetUp() override {
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
        // Prefer return=representation with select=id makes the 201 body an array holding only the
        // new row's id, which is read at index 0 below.
        auto a = world.call(
            "POST", "/rest/v1/test_items?select=id", "adminA",
            Json({{"tenant_id", world.tenantA}, {"code", "mine"}, {"title", "A's"}, {"qty", 1}})
                .dump(),
            {"Prefer: return=representation"});
        ASSERT_EQ(a.status, 201) << a.body;
        idA = a.json()[0]["id"];
        auto b = world.call(
            "POST", "/rest/v1/test_items?select=id", "adminB",
            Json({{"tenant_id", world.tenantB}, {"code", "secret"}, {"title", "B's"}, {"qty", 42}})
                .dump(),
            {"Prefer: return=representation"});
        ASSERT_EQ(b.status, 201) << b.body;
        idB = b.json()[0]["id"];
    }
    void TearDown() override { world.tearDown(); }

    // B's row exactly as B sees it.
    Json rowB() {
        // Reads as adminB, so the returned row is the owner's full view, and a field changed by
        // any attack shows up when it is compared.
        auto r = world.call("GET", "/rest/v1/test_items?id=eq." + idB, "adminB");
        return r.json().at(0);
    }
    long long countAll(const std::string& as, const std::string& tenant) {
        auto r = world.call("GET", "/rest/v1/test_items?select=id&tenant_id=eq." + tenant, as, {},
                            {"Prefer: count=exact"});
        auto range = r.header("content-range");
        return std::stoll(range.substr(range.find('/') + 1));
    }

    World world;
    std::string idA, idB;
};

// Tries every route by which adminA could read, infer, change or take B's row, then confirms that
// B's view is untouched.
TEST_P(Security, MemberOfOneTenantCannotReachAnother) {
    Json before = rowB();
    // Reads, counts and inference through filters, or=, ranges.
    const std::vector<std::string> reads = {
        "id=eq." + idB,
        "tenant_id=eq." + world.tenantB,
        "or=(id.eq." + idB + ",code.eq.secret)",
        "qty=eq.42",
        "code=like.sec*",
        "not.or=(tenant_id.eq." + world.tenantA + ")",
    };
    for (const auto& q : reads) {
        SCOPED_TRACE(q);
        auto r = world.call("GET", "/rest/v1/test_items?" + q, "adminA", {},
                            {"Prefer: count=exact", "Range: 0-999"});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), Json::array());
        EXPECT_EQ(r.header("content-range"), "*/0");
    }
    EXPECT_EQ(countAll("adminA", world.tenantB), 0);
    auto all = world.call("GET", "/rest/v1/test_items?select=code", "adminA");
    // Unfiltered, adminA sees only its own seed row.
    EXPECT_EQ(all.json(), Json::parse(R"([{"code":"mine"}])"));

    // Changes and deletes by filter reach nothing.
    auto patch = world.call("PATCH", "/rest/v1/test_items?id=eq." + idB, "adminA",
                            R"({"title":"pwned"})", {"Prefer: return=representation"});
    // A filter that names B's row matches nothing for A, so the update succeeds on zero rows
    // rather than failing.
    EXPECT_EQ(patch.json(), Json::array());
    auto del = world.call("DELETE", "/rest/v1/test_items?qty=eq.42", "adminA", {},
                          {"Prefer: return=representation"});
    EXPECT_EQ(del.json(), Json::array());

    // Writes naming the other tenant are refused.
    auto ins = world.call("POST", "/rest/v1/test_items", "adminA",
                          Json({{"tenant_id", world.tenantB}, {"code", "planted"}}).dump());
    // Naming B's tenant in an insert is refused outright with 42501, unlike the filtered writes
    // above.
    EXPECT_EQ(ins.status, 403) << ins.body;
    EXPECT_EQ(ins.json()["code"], "42501");
    // Moving A's own row into tenant B is refused in the same way.
    auto move = world.call("PATCH", "/rest/v1/test_items?id=eq." + idA, "adminA",
                           Json({{"tenant_id", world.tenantB}}).dump());
    EXPECT_EQ(move.status, 403);
    EXPECT_EQ(move.json()["code"], "42501");
    // Upsert onto B's row by its id, with A's tenant in the payload.
    auto up = world.call(
        "POST", "/rest/v1/test_items", "adminA",
        Json({{"id", idB}, {"tenant_id", world.tenantA}, {"code", "stolen"}, {"title", "pwned"}})
            .dump(),
        {"Prefer: return=representation,resolution=merge-duplicates"});
    // Merging onto B's row by its id while claiming tenant A would overwrite B's data if only the
    // payload's tenant were checked.
    EXPECT_EQ(up.status, 403) << up.body;
    EXPECT_EQ(up.json()["code"], "42501");
    // The same upsert by the natural key tenant_id,code, this time naming B's tenant.
    auto upB = world.call(
        "POST", "/rest/v1/test_items?on_conflict=tenant_id,code", "adminA",
        Json({{"tenant_id", world.tenantB}, {"code", "secret"}, {"title", "pwned"}}).dump(),
        {"Prefer: resolution=merge-duplicates"});
    EXPECT_EQ(upB.status, 403);

    // Procedures check the tenant they are given.
    auto proc = world.call("POST", "/rest/v1/rpc/test_count_items", "adminA",
                           Json({{"p_tenant", world.tenantB}}).dump());
    // The procedure receives B's tenant as an argument and refuses it rather than counting B's
    // rows.
    EXPECT_EQ(proc.status, 403);
    EXPECT_EQ(proc.json()["code"], "42501");

    // The other workspace's settings and members.
    EXPECT_EQ(world.call("GET", "/rest/v1/tenants?select=slug", "adminA").json(),
              Json::parse(R"([{"slug":"alpha"}])"));
    // The PATCH on B's workspace row matches nothing for A and returns an empty representation.
    auto tb = world.call("PATCH", "/rest/v1/tenants?id=eq." + world.tenantB, "adminA",
                         R"({"name":"x"})", {"Prefer: return=representation"});
    EXPECT_EQ(tb.json(), Json::array());
    auto members = world.call("GET", "/rest/v1/zelto_users?select=email&order=email", "adminA");
    // A member list read by A must not include B's admin.
    for (const auto& m : members.json()) EXPECT_NE(m["email"], "admin@beta.test");

    // The final check proves that none of the writes above reached B, whatever status they
    // returned.
    EXPECT_EQ(rowB(), before);
    EXPECT_EQ(countAll("adminB", world.tenantB), 1);
}

// Checks what anonymous, client, staff and admin callers may each read or change.
TEST_P(Security, RolesAndAnonymousCallers) {
    // Anonymous callers reach only what is declared public.
    for (const char* t : {"test_items", "zelto_users", "tenants"}) {
        auto r = world.call("GET", std::string("/rest/v1/") + t, "anon");
        // Anonymous reads of these tables get 401 with the 42501 code, not an empty list.
        EXPECT_EQ(r.status, 401) << t;
        EXPECT_EQ(r.json()["code"], "42501") << t;
    }
    EXPECT_EQ(world
                  .call("POST", "/rest/v1/test_items", "anon",
                        Json({{"tenant_id", world.tenantA}, {"code", "anon"}}).dump())
                  .status,
              401);
    EXPECT_EQ(world
                  .call("POST", "/rest/v1/rpc/test_count_items", "anon",
                        Json({{"p_tenant", world.tenantA}}).dump())
                  .status,
              401);
    // Internal tables are not served at all.
    EXPECT_EQ(world.call("GET", "/rest/v1/auth_users", "adminA").json()["code"], "PGRST205");
    EXPECT_EQ(world.call("GET", "/rest/v1/storage_objects", "adminA").json()["code"], "PGRST205");
    // A Client member sees no dealer rows, only its own member row.
    EXPECT_EQ(world.call("GET", "/rest/v1/test_items", "clientA").json(), Json::array());
    EXPECT_EQ(world.call("GET", "/rest/v1/tenants", "clientA").json(), Json::array());
    // A client member is matched to its own member row; the email comes back in lower case.
    auto own = world.call("GET", "/rest/v1/zelto_users?select=email", "clientA");
    EXPECT_EQ(own.json(), Json::parse(R"([{"email":"client@alpha.test"}])"));
    EXPECT_EQ(world
                  .call("POST", "/rest/v1/test_items", "clientA",
                        Json({{"tenant_id", world.tenantA}, {"code", "c"}}).dump())
                  .status,
              403);
    // Staff may not change the workspace row; the admin may.
    auto staff = world.call("PATCH", "/rest/v1/tenants?id=eq." + world.tenantA, "staffA",
                            R"({"name":"x"})", {"Prefer: return=representation"});
    // Staff are refused with 403, while the admin's identical PATCH below returns the renamed row,
    // trimmed by select=name.
    EXPECT_EQ(staff.status, 403);
    auto admin =
        world.call("PATCH", "/rest/v1/tenants?id=eq." + world.tenantA + "&select=name", "adminA",
                   R"({"name":"Alpha Strings Ltd"})", {"Prefer: return=representation"});
    EXPECT_EQ(admin.json(), Json::parse(R"([{"name":"Alpha Strings Ltd"}])"));
}

// Each malformed or unauthorised request must get its expected status and error code, and the
// tenant's row count must not change.
TEST_P(Security, BadInputIsRefusedAndWritesNothing) {
    auto count = [&] { return countAll("adminA", world.tenantA); };
    long long before = count();
    // Taken from the system clock so the unsigned token below expires an hour from now and fails
    // only on its algorithm.
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    AccessClaims claims;
    claims.userId = world.userIds["adminA"];
    claims.email = "admin@alpha.test";
    // Claims are valid, but the token is signed with a secret the server does not hold.
    std::string forged = mintAccessToken(claims, "another secret that is long enough to pass");
    // A negative lifetime puts exp in the past; with the real secret, expiry is the only fault,
    // which gives PGRST303 instead of PGRST301.
    claims.ttlSeconds = -10;
    std::string expired = mintAccessToken(claims, world.jwtSecret);
    // The header declares alg none and the signature after the last dot is empty.
    std::string none =
        base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
        base64UrlEncode(
            Json({{"sub", world.userIds["adminA"]}, {"exp", now + 3600}, {"role", "authenticated"}})
                .dump()) +
        ".";
    // A valid row body, so that in the token and apikey cases only the credentials are wrong.
    std::string row = Json({{"tenant_id", world.tenantA}, {"code", "bad"}}).dump();

    // An empty code means only the status is checked.
    struct Case {
        const char* name;
        std::string method, path, body;
        std::vector<std::string> headers;
        int status;
        std::string code;
    };
    // "sql in a filter value" expects 204: the quoted text is compared as a plain value, matches
    // no row and deletes nothing. The oversized body is 9 MiB of spaces inside brackets, and
    // "2026-02-30" is a day that does not exist.
    const std::vector<Case> cases = {
        {"forged token",
         "POST",
         "/rest/v1/test_items",
         row,
         {"Authorization: Bearer " + forged},
         401,
         "PGRST301"},
        {"expired token",
         "POST",
         "/rest/v1/test_items",
         row,
         {"Authorization: Bearer " + expired},
         401,
         "PGRST303"},
        {"unsigned token",
         "POST",
         "/rest/v1/test_items",
         row,
         {"Authorization: Bearer " + none},
         401,
         "PGRST301"},
        {"garbage token",
         "POST",
         "/rest/v1/test_items",
         row,
         {"Authorization: Bearer abc.def"},
         401,
         "PGRST301"},
        {"no apikey", "GET", "/rest/v1/test_items", "", {"apikey: "}, 401, "invalid_api_key"},
        {"wrong apikey",
         "POST",
         "/rest/v1/test_items",
         row,
         {"apikey: cv_pub_wrong"},
         401,
         "invalid_api_key"},
        {"invalid json", "POST", "/rest/v1/test_items", "{\"tenant_id\": ", {}, 400, "PGRST102"},
        {"json scalar", "POST", "/rest/v1/test_items", "42", {}, 400, "PGRST102"},
        {"array of scalars", "POST", "/rest/v1/test_items", "[1,2]", {}, 400, "PGRST102"},
        {"invalid utf-8",
         "POST",
         "/rest/v1/test_items",
         "{\"tenant_id\":\"" + world.tenantA + "\",\"code\":\"\xff\xfe\"}",
         {},
         400,
         "PGRST102"},
        {"invalid utf-8 in filter",
         "GET",
         "/rest/v1/test_items?code=eq.%FF",
         "",
         {},
         400,
         "PGRST100"},
        {"oversized body",
         "POST",
         "/rest/v1/test_items",
         "[" + std::string(9 * 1024 * 1024, ' ') + "]",
         {},
         413,
         "PGRST413"},
        {"unknown operator",
         "PATCH",
         "/rest/v1/test_items?code=near.x",
         R"({"title":"t"})",
         {},
         400,
         "PGRST100"},
        {"malformed or", "DELETE", "/rest/v1/test_items?or=(code.eq.mine", "", {}, 400, "PGRST100"},
        {"wrong type",
         "POST",
         "/rest/v1/test_items",
         Json({{"tenant_id", world.tenantA}, {"code", "bad"}, {"qty", "many"}}).dump(),
         {},
         400,
         "22P02"},
        {"bad timestamp",
         "POST",
         "/rest/v1/test_items",
         Json({{"tenant_id", world.tenantA}, {"code", "bad"}, {"deleted_at", "yesterday"}}).dump(),
         {},
         400,
         "22007"},
        {"bad date",
         "POST",
         "/rest/v1/test_items",
         Json({{"tenant_id", world.tenantA}, {"code", "bad"}, {"day", "2026-02-30"}}).dump(),
         {},
         400,
         "22007"},
        {"missing not-null",
         "POST",
         "/rest/v1/test_items",
         Json({{"tenant_id", world.tenantA}}).dump(),
         {},
         400,
         "23502"},
        {"sql in a filter value",
         "DELETE",
         "/rest/v1/test_items?code=eq.x'%20OR%201=1--",
         "",
         {},
         204,
         ""},
        {"sql in a column name",
         "GET",
         "/rest/v1/test_items?select=code;drop%20table%20tenants",
         "",
         {},
         400,
         "PGRST100"},
        {"method not allowed", "PUT", "/rest/v1/test_items", row, {}, 405, "PGRST117"},
    };
    // Every case is sent as adminA along with its own headers. The count is rechecked after each
    // case, so a stray write is pinned to the case that made it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call(c.method, c.path, "adminA", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (!c.code.empty()) {
            EXPECT_EQ(r.json().value("code", ""), c.code) << c.name << ": " << r.body;
        }
        EXPECT_EQ(count(), before) << c.name;
    }
    // The server is still serving.
    EXPECT_EQ(world.call("GET", "/rest/v1/tenants?select=slug", "adminA").status, 200);
}

// Runs every Security test once per engine value, named by engineName.
INSTANTIATE_TEST_SUITE_P(Engines, Security, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
