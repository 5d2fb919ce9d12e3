/*
 * Exercises the stock list helpers around StockFilters: matching rows with filterRows, cleaning
 * stored or address-supplied state, session copies, per-user favourites, bulk status plans, the
 * assist request and reply, and StockSnapshot. Records become StockRow values through stockRow
 * with the english translator before filtering, and filterRows returns indices into that row list
 * in input order. Favourites and session state are driven only through callbacks and text, so no
 * real store is touched.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inventory/stock_assist.h"
#include "inventory/stock_bulk.h"
#include "inventory/stock_cache.h"
#include "inventory/stock_favorites.h"
#include "inventory/stock_filters.h"

namespace inv = corvanta::web::inventory;
using nlohmann::json;

namespace {

// Maps the translation keys these tests rely on and echoes any other key, so unknown labels stay
// readable.
std::string english(std::string_view key) {
    if (key == "ui_list_on_loan") return "On Loan";
    if (key == "status_sold") return "Sold";
    if (key == "ui_list_in_stock") return "In Stock";
    if (key == "type_violin_bow") return "Violin Bow";
    return std::string(key);
}

// A small stock: ids a–h.
std::vector<json> stock() {
    // Six records a to f cover prices as net, gross, null, zero, and zero gross with a net, and
    // years as ranges, decades, centuries and blanks.
    return {
        {{"id", "a"},
         {"stockNo", "V-1"},
         {"type", "Violin"},
         {"maker", "Nicolò Amati"},
         {"year", "c. 1650 - 1660"},
         {"status", "Showroom"},
         {"priceAmount", 1500},
         {"city", "Cremona"}},
        {{"id", "b"},
         {"stockNo", "V-2"},
         {"type", "Cello"},
         {"maker", "Jean-Baptiste Vuillaume"},
         {"year", 1850},
         {"status", "Workshop"},
         {"priceAmount", 900},
         {"priceAmountGross", 1800},
         {"owner", "Jane Roe"}},
        {{"id", "c"},
         {"stockNo", "B-1"},
         {"type", "Violin Bow"},
         {"maker", "Peccatte"},
         {"year", "1840"},
         {"status", "Showroom"},
         {"priceAmount", nullptr}},
        {{"id", "d"},
         {"stockNo", "B-2"},
         {"type", "Cello Bow"},
         {"maker", "Sartory"},
         {"year", "ca 1920s"},
         {"status", "Sold"},
         {"priceAmount", 0}},
        {{"id", "e"},
         {"stockNo", "X-1"},
         {"type", "Viola"},
         {"maker", "ÉMILE Français"},
         {"year", ""},
         {"status", "On Approval"},
         {"priceAmountGross", 2000}},
        {{"id", "f"},
         {"stockNo", "X-2"},
         {"type", "Other"},
         {"maker", "Unknown"},
         {"year", "18th century"},
         {"status", "External"},
         {"priceAmountGross", 0},
         {"priceAmount", 1200}},
    };
}

// Concatenates the ids of the kept rows, so each expectation is a string such as ac in input
// order; favs are the ids marked as favourites.
std::string matching(const inv::StockFilters& f, const std::set<std::string>& favs = {}) {
    std::vector<inv::StockRow> rows;
    for (const auto& r : stock()) rows.push_back(inv::stockRow(r, english));
    std::string out;
    for (auto i : inv::filterRows(rows, f, favs)) out += rows[i].id;
    return out;
}

}  // namespace

TEST(StockFilters, RulesAloneAndCombined) {
    struct Case {
        const char* what;
        std::function<void(inv::StockFilters&)> set;
        std::set<std::string> favs;
        const char* expected;
    };
    // Traces: type Bows keeps the two bow records c and d; v- cremona needs both words, found in
    // a's stock number and city; violin bow matches only c's translated type label; the maker
    // filter is trimmed and matched as a case-insensitive substring, including É against é. Any
    // year bound drops e (blank) and f (18th century), and from 1800 keeps b (1850), c (1840) and
    // d (ca 1920s).
    const Case cases[] = {
        {"defaults", [](auto&) {}, {}, "abcdef"},
        {"favourites only", [](auto& f) { f.favoritesOnly = true; }, {"b", "e"}, "be"},
        {"favourites only, none kept", [](auto& f) { f.favoritesOnly = true; }, {}, ""},
        {"status", [](auto& f) { f.activeStatus = "Showroom"; }, {}, "ac"},
        {"status External", [](auto& f) { f.activeStatus = "External"; }, {}, "f"},
        {"type", [](auto& f) { f.activeType = "Cello"; }, {}, "b"},
        {"type Bows", [](auto& f) { f.activeType = "Bows"; }, {}, "cd"},
        {"type one bow", [](auto& f) { f.activeType = "Violin Bow"; }, {}, "c"},
        {"search every word", [](auto& f) { f.search = "v- cremona"; }, {}, "a"},
        {"search folds accents", [](auto& f) { f.search = "NICOLO"; }, {}, "a"},
        {"search reads the owner", [](auto& f) { f.search = "roe"; }, {}, "b"},
        {"search type label", [](auto& f) { f.search = "violin bow"; }, {}, "c"},
        {"maker substring", [](auto& f) { f.maker = "  vuill "; }, {}, "b"},
        {"maker lower-cases non-ASCII", [](auto& f) { f.maker = "émile"; }, {}, "e"},
        {"year from", [](auto& f) { f.yearMin = "1800"; }, {}, "bcd"},
        {"year to", [](auto& f) { f.yearMax = "1845"; }, {}, "ac"},
        {"year run 1920s",
         [](auto& f) {
             // With both bounds at 1920 only d, ca 1920s, remains, so that text reads as 1920.
             f.yearMin = "1920";
             f.yearMax = "1920";
         },
         {},
         "d"},
        {"year bound excludes no year", [](auto& f) { f.yearMin = "1000"; }, {}, "abcd"},
        {"price gross before net",
         [](auto& f) {
             // Gross is used when present: b counts 1800, not its net 900, and e's 2000 passes the
             // inclusive upper bound. f has gross 0 and net 1200 yet drops out even for a minimum
             // of 1, so a zero gross is not replaced by the net. A maximum alone, 1600, still
             // excludes missing and zero prices, leaving only a.
             f.priceMin = "1000";
             f.priceMax = "2000";
         },
         {},
         "abe"},
        {"a zero gross price counts as zero", [](auto& f) { f.priceMin = "1"; }, {}, "abe"},
        {"price max alone excludes missing and zero",
         [](auto& f) { f.priceMax = "1600"; },
         {},
         "a"},
        {"combined",
         [](auto& f) {
             // Showroom keeps a and c, Bows keeps c and d, from 1800 keeps b, c and d; only c is
             // in all three.
             f.activeStatus = "Showroom";
             f.activeType = "Bows";
             f.yearMin = "1800";
         },
         {},
         "c"},
        {"combined with favourites",
         [](auto& f) {
             // Favourites a, c, e meet a minimum of 1000 (a, b, e) in a and e; c has a null price.
             f.favoritesOnly = true;
             f.priceMin = "1000";
         },
         {"a", "c", "e"},
         "ae"},
    };
    for (const auto& c : cases) {
        // A fresh StockFilters per case keeps settings from leaking between cases, and what labels
        // any failure.
        inv::StockFilters f;
        c.set(f);
        EXPECT_EQ(matching(f, c.favs), c.expected) << c.what;
    }
}

TEST(StockFilters, PriceRangeExcludesMissingAndZero) {
    std::vector<json> records = {{{"id", "none"}},
                                 {{"id", "zero"}, {"priceAmount", 0}},
                                 {{"id", "in"}, {"priceAmount", 1500}},
                                 {{"id", "edge"}, {"priceAmountGross", 2000}, {"priceAmount", 10}}};
    std::vector<inv::StockRow> rows;
    for (const auto& r : records) rows.push_back(inv::stockRow(r, english));
    inv::StockFilters f;
    f.priceMin = "1000";
    f.priceMax = "2000";
    // edge counts its gross 2000, not its net 10, and sits on the inclusive upper bound; none and
    // zero are excluded.
    auto hit = inv::filterRows(rows, f, {});
    ASSERT_EQ(hit.size(), 2u);
    EXPECT_EQ(rows[hit[0]].id, "in");
    EXPECT_EQ(rows[hit[1]].id, "edge");
}

TEST(StockFilters, CleaningStoredStates) {
    struct Case {
        const char* what;
        json stored;
        std::function<void(inv::StockFilters&)> expect;
    };
    const std::string longText(130, 'x');
    // Each case sets the one field that survives cleaning; everything else must stay at its
    // default. Statuses outside the allowed set or not strings are dropped, while External and
    // Sold are kept. Bows is refused as a stored type although filterRows accepts it, and unknown
    // sorts are refused while weight_desc is kept. Text fields are cut to 120 characters, so 130 x
    // become 120 and 125 a plus é become 120 a. favoritesOnly needs the boolean true; the string
    // true is ignored.
    const Case cases[] = {
        {"not an object", json::array({1, 2}), [](auto&) {}},
        {"bad status", {{"activeStatus", "Lost"}}, [](auto&) {}},
        {"status as number", {{"activeStatus", 3}}, [](auto&) {}},
        {"External status kept",
         {{"activeStatus", "External"}},
         [](auto& f) { f.activeStatus = "External"; }},
        {"Sold kept", {{"activeStatus", "Sold"}}, [](auto& f) { f.activeStatus = "Sold"; }},
        {"Bows stored falls back", {{"activeType", "Bows"}}, [](auto&) {}},
        {"unknown type", {{"activeType", "Harp"}}, [](auto&) {}},
        {"known type", {{"activeType", "Viola Bow"}}, [](auto& f) { f.activeType = "Viola Bow"; }},
        {"unknown sort", {{"sort", "colour"}}, [](auto&) {}},
        {"weight sort kept", {{"sort", "weight_desc"}}, [](auto& f) { f.sort = "weight_desc"; }},
        {"over-long text cut",
         {{"search", longText}},
         [&](auto& f) { f.search = std::string(120, 'x'); }},
        {"over-long multibyte text cut on characters",
         {{"maker", std::string(125 * 1, 'a') + "é"}},
         [](auto& f) { f.maker = std::string(120, 'a'); }},
        {"numbers as text",
         {{"yearMin", 1700}, {"priceMax", 2500.5}},
         [](auto& f) {
             // Numbers become their text: 1700 gives 1700 and 2500.5 gives 2500.5, while objects
             // and null are dropped.
             f.yearMin = "1700";
             f.priceMax = "2500.5";
         }},
        {"non-finite and objects dropped",
         {{"priceMin", json::object()}, {"maker", nullptr}},
         [](auto&) {}},
        {"favourites only when true", {{"favoritesOnly", "true"}}, [](auto&) {}},
        {"favourites true", {{"favoritesOnly", true}}, [](auto& f) { f.favoritesOnly = true; }},
    };
    for (const auto& c : cases) {
        inv::StockFilters expected;
        c.expect(expected);
        // The whole struct is compared with ==, so a stray change to any other field also fails
        // the case.
        EXPECT_EQ(inv::cleanStockState(c.stored), expected) << c.what;
    }
}

TEST(StockFilters, ChangedFieldsRoundTrip) {
    inv::StockFilters f;
    // Defaults produce an empty object; only fields that differ from a default StockFilters are
    // listed.
    EXPECT_TRUE(inv::changedFields(f).empty());
    f.activeType = "Cello";
    f.priceMin = "1000";
    json changed = inv::changedFields(f);
    EXPECT_EQ(changed, (json{{"activeType", "Cello"}, {"priceMin", "1000"}}));
    // toJson followed by cleanStockState reproduces the filters, so every field toJson writes must
    // pass cleaning.
    EXPECT_EQ(inv::cleanStockState(inv::toJson(f)), f);
}

TEST(StockFilters, AddressParameters) {
    inv::StockFilters f;
    f.search = "amati";
    f.activeType = "Viola";
    // An accepted sort with no status clears the search and resets the type to All Types, and
    // dropSort asks for the sort parameter to be removed.
    auto out = inv::applyAddress(f, {.status = std::nullopt, .sort = "price_desc", .open = {}});
    EXPECT_TRUE(out.dropSort);
    EXPECT_EQ(f.sort, "price_desc");
    EXPECT_EQ(f.search, "");
    EXPECT_EQ(f.activeType, "All Types");

    inv::StockFilters g;
    g.search = "amati";
    // With the default type All Types, weight_asc is not a choice: the sort stays at the default
    // status, nothing is reported changed, and the parameter is still dropped.
    out = inv::applyAddress(g, {.status = std::nullopt, .sort = "weight_asc", .open = {}});
    EXPECT_TRUE(out.dropSort);
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(g.sort, "status");
    EXPECT_EQ(g.search, "amati");

    inv::StockFilters h;
    h.search = "amati";
    // A valid status and sort are applied with the search kept, and the open value new is handed
    // out in openDialog with dropOpen set.
    out = inv::applyAddress(h, {.status = "Workshop", .sort = "year_asc", .open = "new"});
    EXPECT_EQ(h.activeStatus, "Workshop");
    EXPECT_EQ(h.sort, "year_asc");
    EXPECT_EQ(h.search, "amati");
    EXPECT_EQ(out.openDialog, "new");
    EXPECT_TRUE(out.dropOpen);

    inv::StockFilters k;
    // An unknown status and dialog name change nothing and leave openDialog empty.
    out = inv::applyAddress(k, {.status = "Nowhere", .sort = {}, .open = "evil"});
    EXPECT_EQ(k, inv::StockFilters{});
    EXPECT_EQ(out.openDialog, "");
}

TEST(StockFilters, SessionCopyKeepsNeitherSortNorFavourites) {
    inv::StockFilters f;
    f.activeType = "Bows";
    f.maker = "Sartory";
    f.favoritesOnly = true;
    f.sort = "weight_asc";
    // The session text carries type and maker; favoritesOnly and sort come back at their defaults,
    // false and status.
    std::string text = inv::sessionFilters(f);
    inv::StockFilters back;
    inv::readSessionFilters(text, back);
    EXPECT_EQ(back.activeType, "Bows");
    EXPECT_EQ(back.maker, "Sartory");
    EXPECT_FALSE(back.favoritesOnly);
    EXPECT_EQ(back.sort, "status");
    inv::StockFilters untouched;
    // Text that is not valid JSON leaves the target filters as they were.
    inv::readSessionFilters("{not json", untouched);
    EXPECT_EQ(untouched, inv::StockFilters{});
}

TEST(StockFilters, WeightSortsOnlyForBows) {
    auto has = [](const std::vector<std::string_view>& v, std::string_view k) {
        return std::find(v.begin(), v.end(), k) != v.end();
    };
    // Weight sorts are offered for Bows and for single bow types such as Cello Bow, not for All
    // Types.
    EXPECT_FALSE(has(inv::sortChoices("All Types", "status"), "weight_asc"));
    EXPECT_TRUE(has(inv::sortChoices("Bows", "status"), "weight_asc"));
    EXPECT_TRUE(has(inv::sortChoices("Cello Bow", "status"), "weight_desc"));
    // The second argument is the current sort: under Violin, a current weight_desc stays listed
    // while weight_asc is not offered.
    auto kept = inv::sortChoices("Violin", "weight_desc");
    EXPECT_TRUE(has(kept, "weight_desc"));
    EXPECT_FALSE(has(kept, "weight_asc"));
}

TEST(StockFavorites, LegacyKeyMovesToTheUser) {
    // std::less<> lets find take the string_view key directly; the three callbacks read, write and
    // erase this map for FavoriteKeys.
    std::map<std::string, std::string, std::less<>> store{{"corvo.favorites", R"(["a","b"])"}};
    inv::FavoriteKeys keys{
        [&](std::string_view k) -> std::optional<std::string> {
            auto it = store.find(k);
            return it == store.end() ? std::nullopt : std::optional(it->second);
        },
        [&](std::string_view k, std::string_view v) { store[std::string(k)] = v; },
        [&](std::string_view k) { store.erase(std::string(k)); }};
    // The first read for u1 moves the unscoped legacy list to the key with the user suffix and
    // erases the old key, so u2 then finds nothing.
    EXPECT_EQ(inv::readFavorites(keys, "u1"), (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(store.contains("corvo.favorites"));
    EXPECT_TRUE(store.contains("corvo.favorites.u1"));
    // Another user does not inherit them.
    EXPECT_TRUE(inv::readFavorites(keys, "u2").empty());
    // toggleFavorite removes an id already present and adds a missing one, returning the new set.
    EXPECT_EQ(inv::toggleFavorite(keys, "u1", "a"), (std::set<std::string>{"b"}));
    EXPECT_EQ(inv::toggleFavorite(keys, "u1", "c"), (std::set<std::string>{"b", "c"}));
    store["corvo.favorites.u3"] = "garbage";
    // A stored value that is not a JSON list reads as no favourites.
    EXPECT_TRUE(inv::readFavorites(keys, "u3").empty());
}

TEST(StockBulk, UndoLeavesAnInstrumentChangedElsewhere) {
    std::vector<json> selected = {{{"id", "1"}, {"status", "Showroom"}},
                                  {{"id", "2"}, {"status", "Workshop"}},
                                  {{"id", "3"}, {"status", "In Transit"}},
                                  {{"id", "4"}, {"status", "Sold"}}};
    // The plan records all four selections, including id 4, which was already Sold.
    auto plan = inv::planBulkStatus(selected, "Sold");
    ASSERT_EQ(plan.changes.size(), 4u);
    // Now: 1 still Sold (restore), 2 changed by someone else, 3 deleted, 4 was Sold already.
    std::vector<json> current = {{{"id", "1"}, {"status", "Sold"}},
                                 {{"id", "2"}, {"status", "On Approval"}},
                                 {{"id", "4"}, {"status", "Sold"}}};
    // Only id 1 is returned: it still shows the bulk status and differed from it before. Id 2
    // changed elsewhere, id 3 is gone and id 4 was Sold both before and after, so none of those is
    // undone.
    auto undo = inv::undoTargets(plan, current);
    ASSERT_EQ(undo.size(), 1u);
    EXPECT_EQ(undo[0].id, "1");
    EXPECT_EQ(undo[0].oldStatus, "Showroom");
}

TEST(StockBulk, ShowroomSkipsAndSummary) {
    std::vector<json> selected = {{{"id", "1"}, {"status", "Workshop"}},
                                  {{"id", "2"}, {"status", "Sold"}},
                                  {{"id", "3"}, {"status", "On Approval"}},
                                  {{"id", "4"}, {"status", "On Approval"}}};
    // Only the Workshop record is planned; the Sold and On Approval records are skipped and
    // counted by status.
    auto plan = inv::planShowroom(selected);
    EXPECT_EQ(plan.ids, std::vector<std::string>{"1"});
    // Labels come from the translator, On Approval through ui_list_on_loan and Sold through
    // status_sold, each with its count.
    EXPECT_EQ(inv::skippedSummary(plan, english), "On Loan ×2 · Sold ×1");
    auto none = inv::planShowroom({{{"id", "5"}, {"status", "Showroom"}}});
    EXPECT_TRUE(none.ids.empty());
}

TEST(StockAssist, RequestListsDistinctMakersAndCities) {
    std::vector<json> records = {{{"maker", " Amati "}, {"city", "Cremona"}},
                                 {{"maker", "Amati"}, {"city", ""}},
                                 {{"maker", "Vuillaume"}, {"city", "Paris"}}};
    // Makers are trimmed and deduplicated, so " Amati " and Amati give one entry, and the empty
    // city is left out.
    json body = inv::assistRequest("old cellos", "de", records);
    EXPECT_EQ(body["action"], "search_instruments");
    EXPECT_EQ(body["lang"], "de");
    EXPECT_EQ(body["makers"], (json{"Amati", "Vuillaume"}));
    EXPECT_EQ(body["cities"], (json{"Cremona", "Paris"}));
}

TEST(StockAssist, ReplyAcceptedFieldByField) {
    json reply = {{"status", "Sold"},          {"instrumentType", "Bows"},
                  {"priceMin", "5000"},        {"priceMax", "1234567890123"},
                  {"yearMin", "1700"},         {"yearMax", "17"},
                  {"text", "tiger flame"},     {"maker", "  Hill "},
                  {"favoritesOnly", "yes"},    {"summary", "Sold · from 5000 · after 1700"},
                  {"unsupported", "with case"}};
    // Fields are accepted one by one: Bows is refused as a type, a 13-digit priceMax and a
    // two-digit yearMax are refused, the maker is trimmed, the string yes is not a boolean, and
    // the summary splits on the middle dot.
    auto out = inv::acceptAssistReply(reply);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->filters.activeStatus, "Sold");
    EXPECT_EQ(out->filters.activeType, "All Types");  // "Bows" is not one of the nine types
    EXPECT_EQ(out->filters.priceMin, "5000");
    EXPECT_EQ(out->filters.priceMax, "");
    EXPECT_EQ(out->filters.yearMin, "1700");
    EXPECT_EQ(out->filters.yearMax, "");
    EXPECT_EQ(out->filters.search, "tiger flame");
    EXPECT_EQ(out->filters.maker, "Hill");
    EXPECT_FALSE(out->filters.favoritesOnly);
    EXPECT_TRUE(out->understood);
    EXPECT_EQ(out->summary, (std::vector<std::string>{"Sold", "from 5000", "after 1700"}));
    EXPECT_EQ(out->unsupported, "with case");

    // A reply with no acceptable field still yields a result but with understood false; a reply
    // carrying only an error yields none.
    auto nothing = inv::acceptAssistReply(json{{"status", "Lost"}, {"summary", ""}});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->understood);
    EXPECT_FALSE(inv::acceptAssistReply(json{{"error", "quota"}}));
}

// A snapshot made from records: the filter rows and the sort orders agree with the records, and
// the demonstration mark is found wherever the piece is (a null mark is no mark).
TEST(StockSnapshot, RowsOrdersAndTheDemoMark) {
    auto record = [](const char* id, const char* maker, const char* created, json demo) {
        return json{
            {"id", id},         {"stockNo", id},        {"maker", maker}, {"status", "Showroom"},
            {"type", "Violin"}, {"createdAt", created}, {"isDemo", demo}};
    };
    inv::Translate t = [](std::string_view key) { return std::string(key); };
    std::vector<json> records = {record("a", "Stradivari", "2026-01-03T00:00:00Z", false),
                                 record("b", "Amati", "2026-01-01T00:00:00Z", nullptr),
                                 record("c", "Guarneri", "2026-01-02T00:00:00Z", false)};
    {
        // The snapshot is built with a translator, the language en and version 3, which version
        // returns.
        inv::StockSnapshot snap(records, t, "en", 3);
        ASSERT_EQ(snap.size(), 3u);
        // find gives the position of an id, or size() when absent, here 3.
        EXPECT_EQ(snap.find("b"), 1u);
        EXPECT_EQ(snap.find("zzz"), 3u);
        for (std::size_t i = 0; i < snap.size(); ++i)
            EXPECT_EQ(snap.row(i).id, snap.record(i)["id"].get<std::string>());
        // Maker order Amati, Guarneri, Stradivari maps to indices 1, 2, 0; newest follows creation
        // days 3, 2, 1, giving 0, 2, 1.
        EXPECT_EQ(snap.order(inv::SortKey::MakerAsc), (std::vector<std::size_t>{1, 2, 0}));
        EXPECT_EQ(snap.order(inv::SortKey::Newest), (std::vector<std::size_t>{0, 2, 1}));
        // isDemo false and null both count as no mark; a snapshot built after c is marked reports
        // the mark.
        EXPECT_FALSE(snap.hasDemo());
        EXPECT_EQ(snap.version(), 3);
    }
    records[2]["isDemo"] = true;
    EXPECT_TRUE(inv::StockSnapshot(records, t, "en", 4).hasDemo());
}
