// The row rule's two faces on one case table: the rows a REST GET with a token returns and the
// rows a change-feed subscriber with the same token receives, on both engines. A case names a
// row and the callers who may read it; each caller reads it through both faces or neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "support.h"

namespace corvanta::backend::test {
namespace {

const std::vector<std::string> kCallers = {"adminA", "staffA", "clientA", "adminB", "anon"};

struct Case {
    std::string label;
    std::string writer;  // adminA writes into alpha, adminB into beta
    Json fields;         // besides tenant and label
    bool softDeleted;    // deleted_at set by a later update
    std::set<std::string> readers;
};

// The events of a stream's text: type and record.
std::vector<std::pair<std::string, Json>> events(const std::string& text) {
    std::vector<std::pair<std::string, Json>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\n\n", start);
        std::string block = text.substr(start, end == std::string::npos ? end : end - start);
        std::string type;
        Json data;
        size_t ls = 0;
        while (ls < block.size()) {
            size_t le = block.find('\n', ls);
            std::string line = block.substr(ls, le == std::string::npos ? le : le - ls);
            if (line.rfind("event: ", 0) == 0) type = line.substr(7);
            if (line.rfind("data: ", 0) == 0) data = Json::parse(line.substr(6), nullptr, false);
            if (le == std::string::npos) break;
            ls = le + 1;
        }
        if (!type.empty() && data.is_object()) out.emplace_back(type, data["record"]);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

class RowRule : public EngineTest {};

TEST_P(RowRule, RestAndFeedShowTheSameRowsToEachCaller) {
    const std::vector<Case> cases = {
        {"own-tenant", "adminA", Json::object(), false, {"adminA", "staffA"}},
        {"other-tenant", "adminB", Json::object(), false, {"adminB"}},
        {"public",
         "adminB",
         {{"published", true}},
         false,
         {"adminA", "staffA", "clientA", "adminB", "anon"}},
        // Found by e-mail, compared without case, before an account is linked.
        {"by-email", "adminB", {{"email", "CLIENT@Alpha.test"}}, false, {"adminB", "clientA"}},
        // The member's own row in a workspace where its role reaches nothing else.
        {"by-self",
         "adminB",
         {{"account_id", world.userIds.at("staffA")}},
         false,
         {"adminB", "staffA"}},
        {"soft-deleted", "adminA", Json::object(), true, {"adminA", "staffA"}},
    };

    auto tokenOf = [&](const std::string& who) {
        return who == "anon" ? std::string() : world.tokens.at(who);
    };
    std::map<std::string, std::unique_ptr<Subscriber>> feeds;
    for (const auto& who : kCallers) {
        feeds[who] = std::make_unique<Subscriber>(world, world.server.baseUrl(), tokenOf(who),
                                                  "table=test_rule_rows");
        ASSERT_TRUE(feeds[who]->waitFor(": subscribed")) << who << feeds[who]->text();
    }
    auto write = [&](const std::string& writer, Json row) {
        row["tenant_id"] = writer == "adminA" ? world.tenantA : world.tenantB;
        auto r = world.call("POST", "/rest/v1/test_rule_rows", writer, row.dump());
        ASSERT_EQ(r.status, 201) << r.body;
    };
    for (const auto& c : cases) {
        Json row = c.fields;
        row["label"] = c.label;
        write(c.writer, row);
        if (c.softDeleted) {
            auto r = world.call("PATCH", "/rest/v1/test_rule_rows?label=eq." + c.label, c.writer,
                                R"({"deleted_at":"2026-03-01T10:00:00Z"})");
            ASSERT_EQ(r.status, 204) << r.body;
        }
    }
    // Every subscriber reads the last, public row; events arrive in order, so whatever a
    // subscriber was going to receive of the rows before has arrived by then.
    write("adminA", {{"label", "last"}, {"published", true}});
    for (const auto& who : kCallers)
        ASSERT_TRUE(feeds[who]->waitFor("\"last\"")) << who << feeds[who]->text();

    for (const auto& c : cases) {
        for (const auto& who : kCallers) {
            SCOPED_TRACE(c.label + " as " + who);
            bool reads = c.readers.count(who) > 0;
            auto rest = world.call("GET", "/rest/v1/test_rule_rows?label=eq." + c.label, who);
            ASSERT_EQ(rest.status, 200) << rest.body;
            EXPECT_EQ(rest.json().size(), reads ? 1u : 0u) << rest.body;

            auto got = events(feeds[who]->text());
            std::vector<std::string> types;
            for (const auto& [type, record] : got)
                if (record.value("label", "") == c.label) types.push_back(type);
            std::vector<std::string> expected;
            if (reads) expected = {"INSERT"};
            if (reads && c.softDeleted) expected.push_back("UPDATE");
            EXPECT_EQ(types, expected);
        }
    }
    // A soft-deleted row is left out when the read asks, as lists do; the feed's update is
    // what tells an open list to drop it.
    auto listed = world.call(
        "GET", "/rest/v1/test_rule_rows?label=eq.soft-deleted&deleted_at=is.null", "adminA");
    EXPECT_EQ(listed.json(), Json::array());
    auto got = events(feeds["staffA"]->text());
    auto update = std::find_if(got.begin(), got.end(), [](const auto& e) {
        return e.first == "UPDATE" && e.second.value("label", "") == "soft-deleted";
    });
    ASSERT_NE(update, got.end());
    EXPECT_TRUE(update->second["deleted_at"].is_string());
}

// A subscription's filter picks rows the way the same filter does in REST: ids in any case,
// values by the column's type.
TEST_P(RowRule, FeedFiltersCompareByColumnType) {
    std::string upper = world.tenantA;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    Subscriber byTenant(world, world.server.baseUrl(), world.tokens.at("adminA"),
                        "table=test_rule_rows&filter=tenant_id=eq." + upper);
    Subscriber published(world, world.server.baseUrl(), world.tokens.at("adminA"),
                         "table=test_rule_rows&filter=published=eq.true");
    ASSERT_TRUE(byTenant.waitFor(": subscribed"));
    ASSERT_TRUE(published.waitFor(": subscribed"));
    auto post = [&](const Json& row) {
        auto r = world.call("POST", "/rest/v1/test_rule_rows", "adminA", row.dump());
        ASSERT_EQ(r.status, 201) << r.body;
    };
    post({{"tenant_id", world.tenantA}, {"label", "plain"}});
    post({{"tenant_id", world.tenantA}, {"label", "shown"}, {"published", true}});
    ASSERT_TRUE(byTenant.waitFor("\"shown\"")) << byTenant.text();
    ASSERT_TRUE(published.waitFor("\"shown\"")) << published.text();
    EXPECT_NE(byTenant.text().find("\"plain\""), std::string::npos);
    EXPECT_EQ(published.text().find("\"plain\""), std::string::npos);
    EXPECT_EQ(world.call("GET", "/rest/v1/test_rule_rows?select=label&published=eq.true", "adminA")
                  .json(),
              Json::parse(R"([{"label":"shown"}])"));
}

INSTANTIATE_TEST_SUITE_P(Engines, RowRule, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
