// Server-stamped columns: who did something and when are written by the server, whatever the
// client sends, on inserts, merging upserts and updates; and the activity log, written and read
// by the dealer's team only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvanta/time.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

class Stamps : public EngineTest {
  protected:
    // A time the server could have stamped during this test.
    bool recent(const Json& v) const {
        if (!v.is_string()) return false;
        auto t = parseIso8601(v.get<std::string>());
        return t && *t >= started - std::chrono::minutes(5) &&
               *t <= nowUtc() + std::chrono::minutes(5);
    }

    SystemTime started = nowUtc();
};

const char* kRep = "Prefer: return=representation";
const char* kForged = "2001-02-03T04:05:06.000Z";

TEST_P(Stamps, ActivityAuthorAndTimeAreTheServers) {
    // The client names another user and another time; the server writes its own.
    Json forged = {{"tenant_id", world.tenantA}, {"action", "instrument_edited"},
                   {"user_name", "Ada Admin"},   {"user_id", world.userIds.at("adminA")},
                   {"timestamp", kForged},       {"description", "V-12"}};
    auto r = world.call("POST", "/rest/v1/activities", "staffA", forged.dump(), {kRep});
    ASSERT_EQ(r.status, 201) << r.body;
    Json row = r.json().at(0);
    EXPECT_EQ(row["user_name"], "Sam Staff");
    EXPECT_EQ(row["user_id"], world.userIds.at("staffA"));
    EXPECT_TRUE(recent(row["timestamp"])) << row["timestamp"];
    EXPECT_EQ(row["description"], "V-12");
    // What was stored, not only what was answered.
    auto stored =
        world.call("GET", "/rest/v1/activities?id=eq." + row["id"].get<std::string>(), "adminA");
    EXPECT_EQ(stored.json().at(0)["user_name"], "Sam Staff");

    // A batch stamps every row; a merging upsert keeps the first author and time.
    Json batch = Json::array({{{"tenant_id", world.tenantA}, {"action", "login"}},
                              {{"tenant_id", world.tenantA},
                               {"action", "login"},
                               {"user_name", "Cleo Client"},
                               {"timestamp", kForged}}});
    auto b = world.call("POST", "/rest/v1/activities", "adminA", batch.dump(), {kRep});
    ASSERT_EQ(b.status, 201) << b.body;
    for (const auto& e : b.json()) {
        EXPECT_EQ(e["user_name"], "Ada Admin");
        EXPECT_TRUE(recent(e["timestamp"]));
    }
}

TEST_P(Stamps, OnlyTheDealersTeamWritesAndReadsTheActivityLog) {
    Json entry = {{"tenant_id", world.tenantA}, {"action", "login"}};
    struct {
        const char* as;
        int insert;
        bool reads;
    } cases[] = {
        {"adminA", 201, true},   {"staffA", 201, true},
        {"clientA", 403, false}, {"adminB", 403, false},  // another workspace
        {"anon", 401, false},
    };
    for (const auto& c : cases) {
        auto w = world.call("POST", "/rest/v1/activities", c.as, entry.dump());
        EXPECT_EQ(w.status, c.insert) << c.as << " " << w.body;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.as);
        auto r = world.call("GET", "/rest/v1/activities?tenant_id=eq." + world.tenantA, c.as);
        if (c.reads) {
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.json().size(), 2u);
        } else {
            EXPECT_TRUE(r.status == 401 || r.json() == Json::array()) << r.body;
        }
    }
    // Nobody edits or removes an entry.
    auto edit = world.call("PATCH", "/rest/v1/activities?action=eq.login", "adminA",
                           R"({"description":"changed"})");
    EXPECT_EQ(edit.status, 403);
}

// The generic stamps on a table declared with them: made_by and made_by_name when a row is
// made, changed_by on every write, updated_at now on every write, created_at fixed once made.
TEST_P(Stamps, DeclaredStampsHoldOnEveryWritePath) {
    std::string id = "5b1d0c6e-1111-4c5d-8e9f-0a1b2c3d4e5f";
    Json row = {{"id", id},
                {"tenant_id", world.tenantA},
                {"label", "x"},
                {"made_by", world.userIds.at("adminB")},
                {"made_by_name", "Bea Admin"},
                {"changed_by", world.userIds.at("adminB")},
                {"created_at", kForged},
                {"updated_at", kForged}};
    auto made = world.call("POST", "/rest/v1/test_rule_rows", "staffA", row.dump(), {kRep});
    ASSERT_EQ(made.status, 201) << made.body;
    Json first = made.json().at(0);
    EXPECT_EQ(first["made_by"], world.userIds.at("staffA"));
    EXPECT_EQ(first["made_by_name"], "Sam Staff");
    EXPECT_EQ(first["changed_by"], world.userIds.at("staffA"));
    EXPECT_TRUE(recent(first["updated_at"])) << first["updated_at"];
    // created_at may come from the client (a row made offline keeps its time)...
    EXPECT_EQ(first["created_at"], kForged);

    // ...but no later write changes it, nor the author; the last writer is stamped. A merging
    // upsert is an update of the existing row: the same holds.
    auto sameAuthor = [&](const Reply& r, const std::string& label) {
        ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
        Json row = r.json().at(0);
        EXPECT_EQ(row["label"], label);
        EXPECT_EQ(row["created_at"], kForged);
        EXPECT_EQ(row["made_by"], world.userIds.at("staffA"));
        EXPECT_EQ(row["made_by_name"], "Sam Staff");
        EXPECT_EQ(row["changed_by"], world.userIds.at("adminA"));
        EXPECT_TRUE(recent(row["updated_at"])) << row["updated_at"];
    };
    Json forged = {{"created_at", "2020-01-01T00:00:00.000Z"},
                   {"made_by", world.userIds.at("adminA")},
                   {"made_by_name", "Ada Admin"},
                   {"changed_by", world.userIds.at("adminB")},
                   {"updated_at", kForged}};
    Json patch = forged;
    patch["label"] = "y";
    sameAuthor(
        world.call("PATCH", "/rest/v1/test_rule_rows?id=eq." + id, "adminA", patch.dump(), {kRep}),
        "y");
    Json upsert = forged;
    upsert.update({{"id", id}, {"tenant_id", world.tenantA}, {"label", "z"}});
    sameAuthor(world.call("POST", "/rest/v1/test_rule_rows", "adminA", upsert.dump(),
                          {"Prefer: return=representation,resolution=merge-duplicates"}),
               "z");
}

TEST_P(Stamps, UpdatedAtStrictlyIncreasesSoAGuardedWriteNeverPassesOnATie) {
    Json row = {{"tenant_id", world.tenantA}, {"label", "a"}};
    auto made = world.call("POST", "/rest/v1/test_rule_rows", "adminA", row.dump(), {kRep});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = made.json().at(0)["id"];
    std::string last = made.json().at(0)["updated_at"];
    const std::string byId = "/rest/v1/test_rule_rows?id=eq." + id;
    // Writes faster than the clock's millisecond still move the stamp forward, through both
    // update paths (PATCH and the merging upsert).
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        Reply r = i % 2 == 0
                      ? world.call("PATCH", byId, "adminA",
                                   Json{{"label", "p" + std::to_string(i)}}.dump(), {kRep})
                      : world.call("POST", "/rest/v1/test_rule_rows", "adminA",
                                   Json{{"id", id},
                                        {"tenant_id", world.tenantA},
                                        {"label", "u" + std::to_string(i)}}
                                       .dump(),
                                   {"Prefer: return=representation,resolution=merge-duplicates"});
        ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
        std::string now = r.json().at(0)["updated_at"];
        EXPECT_GT(*parseIso8601(now), *parseIso8601(last)) << last << " then " << now;
        last = now;
    }
    // A guarded write with the stamp it read succeeds once; the same stamp again (a stale
    // writer that read the row before the first write) changes nothing.
    auto guarded = [&](const std::string& stamp, const std::string& label) {
        return world.call("PATCH", byId + "&updated_at=eq." + stamp, "adminA",
                          Json{{"label", label}}.dump(), {kRep});
    };
    auto first = guarded(last, "fresh");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(first.json().size(), 1u);
    auto stale = guarded(last, "stale");
    ASSERT_EQ(stale.status, 200) << stale.body;
    EXPECT_TRUE(stale.json().empty()) << stale.body;
    auto now = world.call("GET", byId, "adminA");
    EXPECT_EQ(now.json().at(0)["label"], "fresh");
}

INSTANTIATE_TEST_SUITE_P(Engines, Stamps, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
