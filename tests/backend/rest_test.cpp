// The REST grammar against a real server on loopback, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvanta/backend/auth.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// Each test gets its own backend on the engine chosen by the parameter, seeded with the same rows.
class Rest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
        seed();
    }
    void TearDown() override { world.tearDown(); }

    // Tenant A gets five rows whose gaps are deliberate: a3 has only a code, a null title and qty,
    // and a5 has no qty, so null handling shows in filters and ordering.
    void seed() {
        Json a = Json::array({{{"code", "a1"},
                               {"title", "Stradivari copy"},
                               {"qty", 1},
                               {"price", 10.5},
                               {"flag", true},
                               {"day", "2026-01-05"},
                               {"tags", {"red", "blue"}},
                               {"meta", {{"k", 1}, {"s", "x"}}}},
                              {{"code", "a2"},
                               {"title", "Guarneri model"},
                               {"qty", 2},
                               {"price", 20},
                               {"flag", false},
                               {"day", "2026-02-01"},
                               {"tags", {"blue"}},
                               {"meta", {{"k", 2}}}},
                              {{"code", "a3"}, {"title", nullptr}, {"qty", 3}},
                              {{"code", "a4"},
                               {"title", "stradivari Cello"},
                               {"qty", 4},
                               {"price", 40.25},
                               {"flag", true},
                               {"day", "2025-12-31"},
                               {"tags", {"green"}},
                               {"meta", {{"k", 1}}}},
                              {{"code", "a5"},
                               {"title", "Bow, 50% off"},
                               {"price", 5},
                               {"flag", false},
                               {"day", "2026-03-01"},
                               {"tags", {"red"}},
                               {"meta", {{"n", {{"x", true}}}}}}});
        // Every row is given tenant A's id, and the batch is posted by adminA.
        for (auto& r : a) r["tenant_id"] = world.tenantA;
        auto ra = world.call("POST", "/rest/v1/test_items", "adminA", a.dump());
        ASSERT_EQ(ra.status, 201) << ra.body;
        // Tenant B reuses the code a1 with qty 100; since adminA's reads never include it, this
        // shows both that codes are unique only within a tenant and that reads stay within the
        // caller's tenant.
        Json b = Json::array({{{"code", "a1"}, {"title", "Stradivari B"}, {"qty", 100}},
                              {{"code", "b2"}, {"title", "Other"}, {"qty", 2}}});
        for (auto& r : b) r["tenant_id"] = world.tenantB;
        auto rb = world.call("POST", "/rest/v1/test_items", "adminB", b.dump());
        ASSERT_EQ(rb.status, 201) << rb.body;
    }

    // Returns the code of each row in the reply, in order; a non-array reply becomes a single
    // marker holding the body, so a failed comparison shows what came back.
    std::vector<std::string> codes(const Reply& r) {
        std::vector<std::string> out;
        auto j = r.json();
        if (!j.is_array()) return {"<not an array: " + r.body + ">"};
        // A row without a code is shown as "?".
        for (auto& row : j) out.push_back(row.value("code", "?"));
        return out;
    }

    World world;
};

// One read case: the query string, extra request headers, expected status, then either the
// expected codes in order or the expected error code, plus an optional Content-Range value.
struct ReadCase {
    const char* name;
    std::string query;  // after /rest/v1/test_items?select=code&
    std::vector<std::string> headers;
    int status;
    std::vector<std::string> codes;  // expected, in order (when status is 2xx)
    std::string errorCode = {};
    std::string contentRange = {};
};

TEST_P(Rest, ReadGrammar) {
    // Worked example, "filters and or combined": qty>1 leaves a2, a3 and a4; of these only a3
    // (null flag) and a4 (true) pass the or, giving a3 and a4.
    const std::vector<ReadCase> cases = {
        {"all of the tenant, ordered", "order=code", {}, 200, {"a1", "a2", "a3", "a4", "a5"}},
        {"eq", "code=eq.a2", {}, 200, {"a2"}},
        {"neq", "code=neq.a2&order=code", {}, 200, {"a1", "a3", "a4", "a5"}},
        {"gt", "qty=gt.2&order=code", {}, 200, {"a3", "a4"}},
        {"gte", "qty=gte.2&order=code", {}, 200, {"a2", "a3", "a4"}},
        {"lt", "qty=lt.2", {}, 200, {"a1"}},
        {"lte and number", "price=lte.10.5&order=code", {}, 200, {"a1", "a5"}},
        {"is null", "title=is.null", {}, 200, {"a3"}},
        {"not is null", "qty=not.is.null&order=code", {}, 200, {"a1", "a2", "a3", "a4"}},
        {"is true", "flag=is.true&order=code", {}, 200, {"a1", "a4"}},
        {"is false", "flag=is.false&order=code", {}, 200, {"a2", "a5"}},
        {"in", "code=in.(a1,a3)&order=code", {}, 200, {"a1", "a3"}},
        {"in with quoted comma", "title=in.(%22Bow,%2050%25%20off%22,x)", {}, 200, {"a5"}},
        {"not in", "code=not.in.(a1,a3)&order=code", {}, 200, {"a2", "a4", "a5"}},
        {"like is case-sensitive", "title=like.*tradivari*&order=code", {}, 200, {"a1", "a4"}},
        {"like prefix", "title=like.Strad*", {}, 200, {"a1"}},
        {"ilike", "title=ilike.STRAD*&order=code", {}, 200, {"a1", "a4"}},
        {"ilike escaped percent", "title=ilike.*50\\%25*", {}, 200, {"a5"}},
        {"not ilike", "title=not.ilike.*strad*&order=code", {}, 200, {"a2", "a5"}},
        {"cs array literal", "tags=cs.%7Bred%7D&order=code", {}, 200, {"a1", "a5"}},
        {"cs json array", "tags=cs.%5B%22red%22,%22blue%22%5D", {}, 200, {"a1"}},
        {"cs json object", "meta=cs.%7B%22k%22:1%7D&order=code", {}, 200, {"a1", "a4"}},
        {"cs nested", "meta=cs.%7B%22n%22:%7B%22x%22:true%7D%7D", {}, 200, {"a5"}},
        {"date text compare", "day=gte.2026-01-01&order=day", {}, 200, {"a1", "a2", "a5"}},
        {"or", "or=(qty.gt.3,code.eq.a1)&order=code", {}, 200, {"a1", "a4"}},
        {"nested and in or",
         "or=(and(qty.gte.2,qty.lte.3),code.eq.a5)&order=code",
         {},
         200,
         {"a2", "a3", "a5"}},
        {"not.or", "not.or=(code.eq.a1,code.eq.a2)&order=code", {}, 200, {"a3", "a4", "a5"}},
        {"or with in",
         "or=(code.in.(a1,a2),title.is.null)&order=code",
         {},
         200,
         {"a1", "a2", "a3"}},
        {"filters and or combined",
         "qty=gt.1&or=(flag.is.true,flag.is.null)&order=code",
         {},
         200,
         {"a3", "a4"}},
        {"order desc nulls last",
         "order=qty.desc.nullslast",
         {},
         200,
         {"a4", "a3", "a2", "a1", "a5"}},
        {"order asc nulls first",
         "order=qty.asc.nullsfirst",
         {},
         200,
         {"a5", "a1", "a2", "a3", "a4"}},
        {"order default nulls (desc first)",
         "order=qty.desc",
         {},
         200,
         {"a5", "a4", "a3", "a2", "a1"}},
        {"order several columns",
         "order=flag.desc.nullslast,code.desc",
         {},
         200,
         {"a4", "a1", "a5", "a2", "a3"}},
        {"limit", "order=code&limit=2", {}, 200, {"a1", "a2"}},
        {"limit and offset", "order=code&limit=2&offset=3", {}, 200, {"a4", "a5"}},
        {"limit 0 probe", "limit=0", {}, 200, {}},
        {"range header", "order=code", {"Range: 1-2"}, 200, {"a2", "a3"}, "", "1-2/*"},
        {"range with count",
         "order=code",
         {"Range: 1-2", "Prefer: count=exact"},
         206,
         {"a2", "a3"},
         "",
         "1-2/5"},
        {"count whole",
         "order=code",
         {"Prefer: count=exact"},
         200,
         {"a1", "a2", "a3", "a4", "a5"},
         "",
         "0-4/5"},
        {"count of nothing", "code=eq.zz", {"Prefer: count=exact"}, 200, {}, "", "*/0"},
        {"unknown column in filter", "nope=eq.1", {}, 400, {}, "42703"},
        {"unknown column in order", "order=nope", {}, 400, {}, "42703"},
        {"unknown operator", "code=approx.a1", {}, 400, {}, "PGRST100"},
        {"filter without operator", "code=a1", {}, 400, {}, "PGRST100"},
        {"bad is value", "flag=is.maybe", {}, 400, {}, "PGRST100"},
        {"unbalanced or", "or=(code.eq.a1", {}, 400, {}, "PGRST100"},
        {"bad order modifier", "order=code.sideways", {}, 400, {}, "PGRST100"},
        {"negative limit", "limit=-1", {}, 400, {}, "PGRST100"},
        {"number for integer column", "qty=eq.abc", {}, 400, {}, "22P02"},
        {"bad uuid", "id=eq.not-a-uuid", {}, 400, {}, "22P02"},
        {"cs on text column", "code=cs.%7Ba%7D", {}, 400, {}, "PGRST100"},
        {"bad range", "order=code", {"Range: 5-2"}, 416, {}, "PGRST103"},
    };
    // SCOPED_TRACE puts the case name on every failure inside the loop; a wrong status stops the
    // whole test through ASSERT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.call("GET", "/rest/v1/test_items?select=code&" + c.query, "adminA", {},
                            c.headers);
        ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // Statuses below 300 are compared by the codes returned; errors by their code, and every
        // error body must carry code, message, details and hint.
        if (c.status < 300) {
            EXPECT_EQ(codes(r), c.codes) << c.name;
        } else {
            EXPECT_EQ(r.json().value("code", ""), c.errorCode) << c.name << ": " << r.body;
            for (const char* k : {"code", "message", "details", "hint"})
                EXPECT_TRUE(r.json().contains(k)) << c.name;
        }
        // The Content-Range header is only checked for cases that give an expected value, for
        // example 1-2/5 for rows 1 to 2 of 5 counted rows.
        if (!c.contentRange.empty()) {
            EXPECT_EQ(r.header("content-range"), c.contentRange) << c.name;
        }
    }
}

// The alias c:code returns the column under the name c only, and each column keeps its JSON type:
// integer, number, boolean, array, object and date text.
TEST_P(Rest, SelectListsAliasesAndTypes) {
    auto r = world.call(
        "GET",
        "/rest/v1/test_items?select=c:code,qty,price,flag,tags,meta,day,created_at&code=eq.a1",
        "adminA");
    ASSERT_EQ(r.status, 200) << r.body;
    auto row = r.json().at(0);
    EXPECT_EQ(row["c"], "a1");
    EXPECT_FALSE(row.contains("code"));
    EXPECT_EQ(row["qty"], 1);
    EXPECT_DOUBLE_EQ(row["price"].get<double>(), 10.5);
    EXPECT_EQ(row["flag"], true);
    EXPECT_EQ(row["tags"], Json({"red", "blue"}));
    EXPECT_EQ(row["meta"]["s"], "x");
    EXPECT_EQ(row["day"], "2026-01-05");
    ASSERT_TRUE(row["created_at"].is_string());
    // created_at is expected to be 24 characters long, a length that matches a UTC time with
    // milliseconds and a trailing Z.
    EXPECT_EQ(row["created_at"].get<std::string>().size(), 24u) << row["created_at"];
    // An unknown column in the select list is refused with 42703, as in a filter.
    auto bad = world.call("GET", "/rest/v1/test_items?select=code,nope", "adminA");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["code"], "42703");
    // HEAD returns no body but still reports the exact count of tenant A's five rows.
    auto head = world.call("HEAD", "/rest/v1/test_items?select=code", "adminA", {},
                           {"Prefer: count=exact"});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("content-range"), "0-4/5");
}

// The object Accept header asks for exactly one row: one row comes back as a bare object, and zero
// or several rows give 406 with PGRST116.
TEST_P(Rest, SingleObjectAnswers) {
    const char* accept = "Accept: application/vnd.pgrst.object+json";
    auto one =
        world.call("GET", "/rest/v1/test_items?select=code,qty&code=eq.a2", "adminA", {}, {accept});
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.json(), Json({{"code", "a2"}, {"qty", 2}}));
    auto none = world.call("GET", "/rest/v1/test_items?code=eq.zz", "adminA", {}, {accept});
    EXPECT_EQ(none.status, 406);
    EXPECT_EQ(none.json()["code"], "PGRST116");
    auto many = world.call("GET", "/rest/v1/test_items?code=in.(a1,a2)", "adminA", {}, {accept});
    EXPECT_EQ(many.status, 406);
    EXPECT_EQ(many.json()["code"], "PGRST116");
    // "At most one row": a plain read with limit=1 answers [] for none, without an error.
    auto maybe = world.call("GET", "/rest/v1/test_items?code=eq.zz&limit=1", "adminA");
    EXPECT_EQ(maybe.status, 200);
    EXPECT_EQ(maybe.json(), Json::array());
}

// Inserting with return=representation returns the stored row, including the server-filled
// columns.
TEST_P(Rest, InsertsDefaultsAndDuplicates) {
    const char* rep = "Prefer: return=representation";
    std::string id = "3f0c1d7e-2a4b-4c5d-8e9f-0a1b2c3d4e5f";
    Json row = {{"id", id}, {"tenant_id", world.tenantA}, {"code", "n1"}, {"qty", 7}};
    auto r = world.call("POST", "/rest/v1/test_items", "adminA", row.dump(), {rep});
    ASSERT_EQ(r.status, 201) << r.body;
    auto got = r.json().at(0);
    EXPECT_EQ(got["id"], id);  // client-made ids are kept
    // Columns left out get their defaults: an empty tags array, equal created_at and updated_at,
    // and a null deleted_at.
    EXPECT_EQ(got["tags"], Json::array());
    EXPECT_TRUE(got["created_at"].is_string());
    EXPECT_EQ(got["created_at"], got["updated_at"]);
    EXPECT_TRUE(got["deleted_at"].is_null());

    // Without return=representation the insert answers 201 with an empty body.
    auto minimal = world.call("POST", "/rest/v1/test_items", "adminA",
                              Json({{"tenant_id", world.tenantA}, {"code", "n2"}}).dump());
    EXPECT_EQ(minimal.status, 201);
    EXPECT_TRUE(minimal.body.empty());

    // In a batch the select list trims the returned columns, and a title left out comes back as
    // null.
    Json batch = Json::array({{{"tenant_id", world.tenantA}, {"code", "n3"}},
                              {{"tenant_id", world.tenantA}, {"code", "n4"}, {"title", "x"}}});
    auto rb =
        world.call("POST", "/rest/v1/test_items?select=code,title", "adminA", batch.dump(), {rep});
    ASSERT_EQ(rb.status, 201) << rb.body;
    EXPECT_EQ(rb.json(), Json::parse(R"([{"code":"n3","title":null},{"code":"n4","title":"x"}])"));

    // Code a1 already exists in tenant A, so the insert breaks the tenant-and-code uniqueness and
    // both message and details name that constraint.
    auto dup = world.call("POST", "/rest/v1/test_items", "adminA",
                          Json({{"tenant_id", world.tenantA}, {"code", "a1"}}).dump());
    EXPECT_EQ(dup.status, 409) << dup.body;
    EXPECT_EQ(dup.json()["code"], "23505");
    EXPECT_NE(dup.json()["message"].get<std::string>().find("test_items_tenant_id_code_key"),
              std::string::npos);
    EXPECT_NE(dup.json()["details"].get<std::string>().find("test_items_tenant_id_code_key"),
              std::string::npos);

    // A batch with one duplicate writes nothing.
    Json mixed = Json::array({{{"tenant_id", world.tenantA}, {"code", "n5"}},
                              {{"tenant_id", world.tenantA}, {"code", "a2"}}});
    // The batch fails as a whole: n5 is not stored even though only a2 collides.
    EXPECT_EQ(world.call("POST", "/rest/v1/test_items", "adminA", mixed.dump()).status, 409);
    EXPECT_EQ(world.call("GET", "/rest/v1/test_items?code=eq.n5", "adminA").json(), Json::array());

    // An unknown column in the body is refused with PGRST204 rather than ignored.
    auto unknown =
        world.call("POST", "/rest/v1/test_items", "adminA",
                   Json({{"tenant_id", world.tenantA}, {"code", "n6"}, {"colour", "red"}}).dump());
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["code"], "PGRST204");

    // The title "forbidden" is expected to be refused with 403 and 42501, with title_refused in
    // the message.
    auto refused = world.call(
        "POST", "/rest/v1/test_items", "adminA",
        Json({{"tenant_id", world.tenantA}, {"code", "n7"}, {"title", "forbidden"}}).dump());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["code"], "42501");
    EXPECT_NE(refused.json()["message"].get<std::string>().find("title_refused"),
              std::string::npos);
}

// With merge-duplicates, a1 is updated in place and keeps its qty of 1 while u1 is inserted with a
// null qty; only the columns sent are changed.
TEST_P(Rest, Upserts) {
    const char* rep = "Prefer: return=representation,resolution=merge-duplicates";
    Json rows = Json::array({{{"tenant_id", world.tenantA}, {"code", "a1"}, {"title", "merged"}},
                             {{"tenant_id", world.tenantA}, {"code", "u1"}, {"title", "new"}}});
    auto r =
        world.call("POST", "/rest/v1/test_items?on_conflict=tenant_id,code&select=code,title,qty",
                   "adminA", rows.dump(), {rep});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(
        r.json(),
        Json::parse(
            R"([{"code":"a1","title":"merged","qty":1},{"code":"u1","title":"new","qty":null}])"));

    // With ignore-duplicates, the colliding a2 is skipped and only the new u2 is returned and
    // stored; the check below confirms a2 keeps its seeded title.
    auto ignore = world.call(
        "POST", "/rest/v1/test_items?on_conflict=tenant_id,code&select=code", "adminA",
        Json::array({{{"tenant_id", world.tenantA}, {"code", "a2"}, {"title", "ignored"}},
                     {{"tenant_id", world.tenantA}, {"code", "u2"}}})
            .dump(),
        {"Prefer: return=representation,resolution=ignore-duplicates"});
    ASSERT_EQ(ignore.status, 201) << ignore.body;
    EXPECT_EQ(ignore.json(), Json::parse(R"([{"code":"u2"}])"));
    auto a2 = world.call("GET", "/rest/v1/test_items?select=title&code=eq.a2", "adminA");
    EXPECT_EQ(a2.json()[0]["title"], "Guarneri model");

    // on_conflict naming columns without a matching unique constraint is refused with 42P10.
    auto noKey = world.call("POST", "/rest/v1/test_items?on_conflict=title", "adminA",
                            Json({{"tenant_id", world.tenantA}, {"code", "u3"}}).dump(), {rep});
    EXPECT_EQ(noKey.status, 400);
    EXPECT_EQ(noKey.json()["code"], "42P10");
}

// Conditional updates, plain updates, deletes and an update that must roll back, all against the
// seeded rows.
TEST_P(Rest, UpdatesAndDeletes) {
    const char* rep = "Prefer: return=representation";
    auto before = world.call("GET", "/rest/v1/test_items?select=id,updated_at&code=eq.a1", "adminA")
                      .json()[0];
    // The stored updated_at serves as the version the conditional update checks against.
    std::string stamp = before["updated_at"];
    // A conditional update on the last-seen updated_at changes the row and moves updated_at.
    auto r = world.call(
        "PATCH", "/rest/v1/test_items?select=code,qty,updated_at&code=eq.a1&updated_at=eq." + stamp,
        "adminA", R"({"qty": 11})", {rep});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json().size(), 1u);
    EXPECT_EQ(r.json()[0]["qty"], 11);
    EXPECT_NE(r.json()[0]["updated_at"], stamp);
    // The same guard again matches nothing: the row is reported unchanged.
    auto stale = world.call("PATCH", "/rest/v1/test_items?code=eq.a1&updated_at=eq." + stamp,
                            "adminA", R"({"qty": 12})", {rep});
    ASSERT_EQ(stale.status, 200);
    EXPECT_EQ(stale.json(), Json::array());
    EXPECT_EQ(
        world.call("GET", "/rest/v1/test_items?select=qty&code=eq.a1", "adminA").json()[0]["qty"],
        11);

    // The only row with a null title is a3, so only a3 is renamed.
    auto nullGuard = world.call("PATCH", "/rest/v1/test_items?select=code&title=is.null", "adminA",
                                R"({"title": "named"})", {rep});
    EXPECT_EQ(nullGuard.json(), Json::parse(R"([{"code":"a3"}])"));

    // An update without return=representation answers 204.
    auto minimal =
        world.call("PATCH", "/rest/v1/test_items?code=eq.a2", "adminA", R"({"qty": 22})");
    EXPECT_EQ(minimal.status, 204);

    auto badCol = world.call("PATCH", "/rest/v1/test_items?code=eq.a2", "adminA", R"({"nope": 1})");
    EXPECT_EQ(badCol.status, 400);
    EXPECT_EQ(badCol.json()["code"], "PGRST204");
    // Renaming a2 to a1 breaks the per-tenant code uniqueness, just as an insert would.
    auto dup = world.call("PATCH", "/rest/v1/test_items?code=eq.a2", "adminA", R"({"code": "a1"})");
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.json()["code"], "23505");

    // With return=representation a delete returns the removed rows.
    auto del = world.call("DELETE", "/rest/v1/test_items?select=code&code=in.(a4,a5)&order=code",
                          "adminA", {}, {rep});
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.json().size(), 2u);
    EXPECT_EQ(world.call("GET", "/rest/v1/test_items?code=in.(a4,a5)", "adminA").json(),
              Json::array());

    const char* accept = "Accept: application/vnd.pgrst.object+json";
    // The update matches two rows while the Accept header demands one, so it is refused with 406
    // and nothing is applied; the check below finds a1's qty still at 11, not 0.
    auto notOne = world.call("PATCH", "/rest/v1/test_items?code=in.(a1,a2)", "adminA",
                             R"({"qty": 0})", {rep, accept});
    EXPECT_EQ(notOne.status, 406);
    // ... and rolled back.
    EXPECT_EQ(
        world.call("GET", "/rest/v1/test_items?select=qty&code=eq.a1", "adminA").json()[0]["qty"],
        11);
}

// Procedures and functions: an anonymous public lookup by slug, lookups by GET, unknown procedures
// and arguments, a scalar result, and an echo function behind the shared limiter.
TEST_P(Rest, ProceduresAndFunctions) {
    auto pub =
        world.call("POST", "/rest/v1/rpc/get_tenant_public", "anon", R"({"p_slug":"alpha"})");
    ASSERT_EQ(pub.status, 200) << pub.body;
    EXPECT_EQ(pub.json(),
              Json::array({{{"id", world.tenantA}, {"slug", "alpha"}, {"name", "Alpha Strings"}}}));
    auto none =
        world.call("POST", "/rest/v1/rpc/get_tenant_public", "anon", R"({"p_slug":"gamma"})");
    // An unknown slug gives an empty array.
    EXPECT_EQ(none.json(), Json::array());
    auto single = world.call("POST", "/rest/v1/rpc/get_tenant_public", "anon",
                             R"({"p_slug":"beta"})", {"Accept: application/vnd.pgrst.object+json"});
    EXPECT_EQ(single.json()["name"], "Beta Bows");
    // A GET passes the procedure's arguments as query parameters.
    auto get = world.call("GET", "/rest/v1/rpc/get_tenant_public?p_slug=alpha", "anon");
    EXPECT_EQ(get.json().at(0)["id"], world.tenantA);
    auto missing = world.call("POST", "/rest/v1/rpc/no_such_proc", "anon", "{}");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["code"], "PGRST202");
    // A wrong argument name is reported like a missing procedure, with PGRST202.
    auto wrongArg =
        world.call("POST", "/rest/v1/rpc/get_tenant_public", "anon", R"({"slug":"alpha"})");
    EXPECT_EQ(wrongArg.json()["code"], "PGRST202");
    auto count = world.call("POST", "/rest/v1/rpc/test_count_items", "adminA",
                            Json({{"p_tenant", world.tenantA}}).dump());
    // The count procedure returns a bare number, the five rows seeded for tenant A.
    EXPECT_EQ(count.json(), 5);

    auto fn = world.call("POST", "/functions/v1/test-echo", "staffA", R"({"x":1})");
    ASSERT_EQ(fn.status, 200) << fn.body;
    // The echo function reports the calling account's id and echoes the request body.
    EXPECT_EQ(fn.json()["user"], world.userIds["staffA"]);
    EXPECT_EQ(fn.json()["echo"]["x"], 1);
    EXPECT_EQ(world.call("POST", "/functions/v1/test-echo", "anon", "{}").status, 401);
    EXPECT_EQ(world.call("POST", "/functions/v1/nothing", "staffA", "{}").status, 404);
    // The shared limiter: three calls of burst, then PT429.
    int limited = 0;
    // Together with the earlier echo call, four more calls go past the burst, so at least one must
    // come back as 429; which one is not fixed.
    for (int i = 0; i < 4; ++i) {
        auto r = world.call("POST", "/functions/v1/test-echo", "staffA", "{}");
        if (r.status == 429) {
            ++limited;
            EXPECT_EQ(r.json()["code"], "PT429");
        }
    }
    EXPECT_GE(limited, 1);
}

// Anonymous calls of the public lookup are repeated until one is not 200, at most 100 times; the
// first non-200 answer must be 429.
TEST_P(Rest, PublicProcedureIsRateLimitedPerAddress) {
    int status = 200;
    for (int i = 0; i < 100 && status == 200; ++i)
        status =
            world.call("POST", "/rest/v1/rpc/get_tenant_public", "anon", R"({"p_slug":"alpha"})")
                .status;
    ASSERT_EQ(status, 429);
    // The next call is still limited and carries the PT429 code.
    auto r = world.call("POST", "/rest/v1/rpc/get_tenant_public", "anon", R"({"p_slug":"alpha"})");
    EXPECT_EQ(r.json()["code"], "PT429");
}

// Runs every Rest test once per engine flag, with engineName naming the instances.
INSTANTIATE_TEST_SUITE_P(Engines, Rest, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
