// The contact list kept between requests: a patched index answers like one made afresh from
// the same rows, and the cache reads only the rows a change named.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "contacts/contact_cache.h"
#include "contacts/contact_index.h"
#include "contacts/contact_rules.h"

namespace corvanta::web::contacts {
namespace {

using nlohmann::json;

// The category defaults to "Client", so only the differing contacts name one.
json contact(std::string id, std::string no, std::string name, json tags,
             std::string category = "Client") {
    return {{"id", id}, {"contactNo", no}, {"name", name}, {"tags", tags}, {"category", category}};
}

// The demo row shares number "01" with "a" yet still sorts last, so orderContacts ranks the demo
// flag above the number.
std::vector<json> sample() {
    return orderContacts({
        contact("a", "01", "Anna Berg", {"Cello"}),
        contact("b", "02", "Carl Dorn", {"cello", "Teacher"}, "Dealer"),
        contact("c", "", "Eva Frei", json::array()),
        contact("d", "03", "Gil Hahn", {"Viola"}, "Prospect"),
        json{{"id", "demo"}, {"contactNo", "01"}, {"name", "Demo Dora"}, {"isDemo", true}},
    });
}

// Maps the positions that filter returns back to ids, so two indexes are compared by content.
std::vector<std::string> ids(const ContactIndex& index, const std::vector<std::size_t>& at) {
    std::vector<std::string> out;
    for (auto i : at) out.push_back(index.row(i)["id"]);
    return out;
}

// What a list shows of an index under a few filters, to compare two indexes.
json answers(const ContactIndex& index) {
    json out = json::array();
    // The filters cover no filter, a category alone, a label in another case that must match both
    // "Cello" and "cello", a lower-case search on a name, and all three at once.
    std::vector<ContactFilters> filters = {
        {},
        {.category = "Client", .labels = {}, .search = ""},
        {.category = "all", .labels = {"CELLO"}, .search = ""},
        {.category = "all", .labels = {}, .search = "berg"},
        {.category = "Dealer", .labels = {"teacher"}, .search = "dorn"},
    };
    // Counts and facets go into the answer too, so a patched index must agree on the totals and
    // labels, not only on the rows.
    for (const auto& f : filters) {
        auto counts = index.counts(f);
        json facets = json::array();
        for (const auto& facet : index.facets(f.labels))
            facets.push_back({facet.label, facet.count});
        out.push_back({{"rows", ids(index, index.filter(f))},
                       {"counts", {counts.all, counts.client, counts.dealer, counts.prospect}},
                       {"facets", facets}});
    }
    return out;
}

TEST(ContactIndexPatch, PatchedAnswersLikeAnIndexMadeFromTheSameRows) {
    ContactIndex index(sample(), "de");
    struct Case {
        const char* what;
        std::vector<json> changed;
        std::vector<std::string> gone;
        std::vector<json> expected;  // the rows in list order afterwards
    };
    auto rows = sample();  // a, b, d, c (no number), demo
    // Each case's expected list is the order a full sort would give. The renumbered "a" with "09"
    // moves after "d" with "03". The new "e" with "04" lands after "d" but before the unnumbered
    // "c".
    std::vector<Case> cases = {
        {"a label and a category edited in place",
         {contact("b", "02", "Carl Dorn", {"Viola"}, "Client")},
         {},
         {rows[0], contact("b", "02", "Carl Dorn", {"Viola"}, "Client"), rows[2], rows[3],
          rows[4]}},
        {"a new contact goes by its number, before those without one and the demo rows",
         {contact("e", "04", "Ida Jung", {"Cello"})},
         {},
         {rows[0], rows[1], rows[2], contact("e", "04", "Ida Jung", {"Cello"}), rows[3], rows[4]}},
        {"a renumbered contact moves",
         {contact("a", "09", "Anna Berg", {"Cello"})},
         {},
         {rows[1], rows[2], contact("a", "09", "Anna Berg", {"Cello"}), rows[3], rows[4]}},
        {"a deleted contact leaves, and its label with it",
         {},
         {"d"},
         {rows[0], rows[1], rows[3], rows[4]}},
        {"an unknown id gone changes nothing", {}, {"zzz"}, rows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // patched returns a new index. The original is checked unchanged after the loop, and each
        // case starts from the same index.
        ContactIndex patched = index.patched(c.changed, c.gone);
        // The fresh index is built from the expected rows in the same locale, so the patch must
        // put each row where a rebuild would.
        ContactIndex fresh(c.expected, "de");
        ASSERT_EQ(patched.size(), fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(patched.row(i), fresh.row(i));
        EXPECT_EQ(answers(patched), answers(fresh));
        // find signals an unknown id by returning size(), both after a patch and when the id was
        // never there.
        EXPECT_EQ(patched.find("zzz"), patched.size());
    }
    // The index patched from stays as it was.
    EXPECT_EQ(answers(index), answers(ContactIndex(sample(), "de")));
}

TEST(ContactIndexPatch, LabelsCountOncePerContactAndUnknownSelectedLabelsMatchNothing) {
    ContactIndex index(
        {contact("a", "1", "A", {"Cello", "cello"}), contact("b", "2", "B", {"CELLO"})}, "en");
    // Selected labels that no contact has still get a facet with count 0. "Harp" and "harp" merge
    // into one. The two spellings of Cello on contact "a" count once, so "Cello" totals 2.
    auto facets = index.facets(std::vector<std::string>{"Harp", "harp"});
    ASSERT_EQ(facets.size(), 2u);
    EXPECT_EQ(facets[0].label, "Cello");
    EXPECT_EQ(facets[0].count, 2u);
    EXPECT_EQ(facets[1].label, "Harp");
    EXPECT_EQ(facets[1].count, 0u);
    // One unknown selected label makes the filter empty even beside a known one, and the counts
    // drop to 0.
    EXPECT_TRUE(
        index.filter({.category = "all", .labels = {"cello", "harp"}, .search = ""}).empty());
    EXPECT_EQ(index.counts({.category = "all", .labels = {"harp"}, .search = ""}).all, 0u);
}

// The cache with a watch of its own (no feed: changes come from bump()) and loaders that
// record what they were asked.
struct CacheFixture : ::testing::Test {
    // The fixture owns the watch. bump stands in for the feed that would name changed rows.
    data::ChangeWatch watch;
    ContactCache cache{watch};
    // The loaders read this table, and the tests edit it between requests to act as the backend.
    std::vector<json> table = sample();
    int wholeReads = 0;
    std::vector<std::vector<std::string>> someReads;
    bool failing = false;
    data::WatchKey key = data::WatchKey::tenantRows("contacts", "t1");

    // There are two loaders. The whole-table read counts its calls, and the by-id read records the
    // ids asked for. The by-id read returns only rows still present, so a deleted id comes back
    // with nothing. failing turns either read into an Error.
    Result<std::shared_ptr<const ContactSnapshot>> get() {
        auto all = [&]() -> Result<std::vector<Json>> {
            ++wholeReads;
            if (failing) return Error{"network", "down", 0};
            return orderContacts(table);
        };
        auto some = [&](const std::vector<std::string>& wanted) -> Result<std::vector<Json>> {
            someReads.push_back(wanted);
            if (failing) return Error{"network", "down", 0};
            std::vector<Json> out;
            for (const auto& r : table)
                for (const auto& id : wanted)
                    if (r["id"] == id) out.push_back(r);
            return out;
        };
        return cache.get("t1", "de", all, some);
    }
    std::vector<std::string> shownIds() {
        auto snap = get();
        EXPECT_TRUE(snap);
        if (!snap) return {};
        std::vector<std::string> out;
        for (std::size_t i = 0; i < (*snap)->index.size(); ++i)
            out.push_back((*snap)->index.row(i)["id"]);
        return out;
    }
};

TEST_F(CacheFixture, ReadsEverythingOnceThenOnlyTheRowsAChangeNamed) {
    using V = std::vector<std::string>;
    EXPECT_EQ(shownIds(), (V{"a", "b", "d", "c", "demo"}));
    EXPECT_EQ(shownIds(), (V{"a", "b", "d", "c", "demo"}));
    // The second request is served from the snapshot without a read.
    EXPECT_EQ(wholeReads, 1);
    EXPECT_TRUE(someReads.empty());

    // An edit elsewhere (the feed names the row) and a delete of ours.
    table[0]["contactNo"] = "07";
    std::erase_if(table, [](const json& r) { return r["id"] == "d"; });
    // The feed's mark and our own delete are served by one by-id read of "a" and "d". "d" is not
    // returned, so it leaves the list. "a", now "07", moves after "b".
    watch.bump(key, "a");
    cache.changed("t1", {"d"});
    EXPECT_EQ(shownIds(), (V{"b", "a", "c", "demo"}));
    EXPECT_EQ(wholeReads, 1);
    ASSERT_EQ(someReads.size(), 1u);
    EXPECT_EQ(someReads[0], (V{"a", "d"}));

    // A failed read keeps the marks for the next request.
    table.push_back(contact("e", "03", "Ida Jung", {"Cello"}));
    watch.bump(key, "e");
    failing = true;
    // The failed request returns an error. The mark for "e" survives, so the next request asks
    // only for "e", which sorts by "03" between "b" and "a".
    EXPECT_FALSE(get());
    failing = false;
    EXPECT_EQ(shownIds(), (V{"b", "e", "a", "c", "demo"}));
    EXPECT_EQ(someReads.back(), V{"e"});

    // A change that names no row (a lost subscription) reads everything again.
    watch.bump(key);
    EXPECT_EQ(shownIds(), (V{"b", "e", "a", "c", "demo"}));
    EXPECT_EQ(wholeReads, 2);
}

TEST_F(CacheFixture, OtherWorkspacesChangesLeaveTheSnapshotAlone) {
    ASSERT_TRUE(get());
    // A change keyed to workspace "t2" and a delete there cause no read for "t1".
    watch.bump(data::WatchKey::tenantRows("contacts", "t2"), "x");
    cache.changed("t2", {"y"});
    ASSERT_TRUE(get());
    EXPECT_EQ(wholeReads, 1);
    EXPECT_TRUE(someReads.empty());
}

}  // namespace
}  // namespace corvanta::web::contacts
