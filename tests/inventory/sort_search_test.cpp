/*
 * Checks instrument ordering and free-text search against small JSON stock lists. rows() stamps
 * any missing creation time, and sorted() runs parseSortKey then sortInstruments and reads back
 * each stockNo, so every sort expectation is a list of stock numbers. The search test builds
 * SearchIndex from the records, a Translate callback and a flag, and its find returns indices into
 * the record list.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inventory/instrument_search.h"
#include "inventory/instrument_sort.h"

namespace corvanta::web::inventory {
namespace {

using nlohmann::json;

// Records named by `stockNo`; created one day apart in the order given unless set.
std::vector<json> rows(std::initializer_list<json> items) {
    std::vector<json> out;
    // The day advances for every record, including ones that bring their own createdAt, so the
    // fourth record always gets day 4 whatever the third one carried.
    int day = 1;
    for (json r : items) {
        if (!r.contains("createdAt")) {
            char buf[32];
            // %02d keeps the day two digits wide, e.g. day 3 gives 03, so each later record in the
            // list is one day newer.
            std::snprintf(buf, sizeof buf, "2024-01-%02dT10:00:00Z", day);
            r["createdAt"] = buf;
        }
        ++day;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> sorted(const std::vector<json>& records, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& r : sortInstruments(records, parseSortKey(key)))
        out.push_back(r["stockNo"].get<std::string>());
    return out;
}

using Names = std::vector<std::string>;

// Gross wins over net: gross900 ranks by 900, not 100. net500 (day 2) and old500 (an earlier year)
// tie at 500, and net500 comes first as the newer in both directions. nulls (day 5) precedes none
// (day 1) for the same reason, and both stay last whichever way prices run.
TEST(Sort, PricesMissingLastBothWaysTiesNewestFirst) {
    auto list = rows(
        {{{"stockNo", "none"}},
         {{"stockNo", "net500"}, {"priceAmount", 500}},
         {{"stockNo", "gross900"}, {"priceAmount", 100}, {"priceAmountGross", 900}},
         {{"stockNo", "old500"}, {"priceAmountGross", 500}, {"createdAt", "2023-05-01T00:00:00Z"}},
         {{"stockNo", "nulls"}, {"priceAmount", nullptr}, {"priceAmountGross", nullptr}}});
    EXPECT_EQ(sorted(list, "price_desc"), (Names{"gross900", "net500", "old500", "nulls", "none"}));
    EXPECT_EQ(sorted(list, "price_asc"), (Names{"net500", "old500", "gross900", "nulls", "none"}));
}

// Unreadable 18th century sorts last both ways, while the ranged text of c lands between 1715 and
// 1850. The status order is a fixed rank, Showroom, Sold, External, Lost, not alphabetical.
TEST(Sort, YearsWeightsAndStatus) {
    auto list = rows({{{"stockNo", "c"}, {"year", "c. 1720–1730"}, {"status", "Sold"}},
                      {{"stockNo", "century"}, {"year", "18th century"}, {"status", "Lost"}},
                      {{"stockNo", "n"}, {"year", 1715}, {"status", "Showroom"}},
                      {{"stockNo", "s"}, {"year", "1850"}, {"status", "External"}}});
    EXPECT_EQ(sorted(list, "year_asc"), (Names{"n", "c", "s", "century"}));
    EXPECT_EQ(sorted(list, "year_desc"), (Names{"s", "c", "n", "century"}));
    EXPECT_EQ(sorted(list, "status"), (Names{"n", "c", "s", "century"}));

    auto bows =
        rows({{{"stockNo", "light"}, {"type", "Violin Bow"}, {"bowSpecs", {{"weight_g", 58}}}},
              {{"stockNo", "none"}, {"type", "Violin Bow"}},
              {{"stockNo", "violin"}, {"type", "Violin"}, {"bowSpecs", {{"weight_g", 1}}}},
              {{"stockNo", "heavy"}, {"type", "Cello Bow"}, {"bowSpecs", {{"weight_g", 81}}}}});
    // A weight on a non-bow type is ignored: violin ranks as weightless alongside none, and
    // precedes it only because it was created a day later.
    EXPECT_EQ(sorted(bows, "weight_asc"), (Names{"light", "heavy", "violin", "none"}));
    EXPECT_EQ(sorted(bows, "weight_desc"), (Names{"heavy", "light", "violin", "none"}));
}

TEST(Sort, TextIsCaseAccentInsensitiveAndNumeric) {
    // For maker_asc, V-2 and v-9 both fold to maker emile and name a, so V-2 (day 4) precedes v-9
    // (day 2); V-10 follows on name b, and A-1 with no maker leads.
    auto list = rows({{{"stockNo", "V-10"}, {"maker", "émile"}, {"instrumentName", "b"}},
                      {{"stockNo", "v-9"}, {"maker", "Emile"}, {"instrumentName", "A"}},
                      {{"stockNo", "V-100"}, {"maker", "Zeta"}},
                      {{"stockNo", "V-2"}, {"maker", "EMILE"}, {"instrumentName", "a"}},
                      {{"stockNo", "A-1"}}});
    // Case is ignored and digit runs compare by value, so v-9 precedes V-10 and V-100.
    EXPECT_EQ(sorted(list, "stock_no"), (Names{"A-1", "V-2", "v-9", "V-10", "V-100"}));
    // Missing maker compares as empty; equal maker and name fall back to newest created.
    EXPECT_EQ(sorted(list, "maker_asc"), (Names{"A-1", "V-2", "v-9", "V-10", "V-100"}));
}

TEST(Sort, TimesDefaultKeyAndInputUntouched) {
    auto list = rows({{{"stockNo", "a"}, {"updatedAt", "2024-03-01T00:00:00Z"}},
                      {{"stockNo", "b"}},
                      {{"stockNo", "bad"}, {"createdAt", "not a date"}},
                      {{"stockNo", "legacy"},
                       {"created_date", "2024-01-02T12:00:00+03:00"},
                       {"createdAt", nullptr}}});
    auto before = list;
    // legacy falls back to created_date when createdAt is null; 12:00 at +03:00 is 09:00 UTC, an
    // hour before b's 10:00 UTC on the same day. The unreadable date sorts as oldest: last here,
    // first under oldest_added.
    EXPECT_EQ(sorted(list, "newest"), (Names{"b", "legacy", "a", "bad"}));
    EXPECT_EQ(sorted(list, "no-such-key"), sorted(list, "newest"));
    EXPECT_EQ(sorted(list, ""), sorted(list, "newest"));
    EXPECT_EQ(sorted(list, "oldest_added"), (Names{"bad", "a", "legacy", "b"}));
    // recent prefers updatedAt, which lifts a (a later month) above b, and otherwise uses the
    // creation time.
    EXPECT_EQ(sorted(list, "recent"), (Names{"a", "b", "legacy", "bad"}));
    // Sorting produces a new ordering and leaves the input records equal to the copy taken before.
    EXPECT_EQ(list, before);

    // Stable among full ties.
    auto same = rows({{{"stockNo", "x"}, {"createdAt", "2024-01-01T00:00:00Z"}},
                      {{"stockNo", "y"}, {"createdAt", "2024-01-01T00:00:00Z"}}});
    // With no prices and equal creation times, the input order survives.
    EXPECT_EQ(sorted(same, "price_asc"), (Names{"x", "y"}));
}

TEST(Search, AccentsWordOrderAndOwner) {
    auto list = rows(
        {{{"stockNo", "A-1"},
          {"maker", "Atelier Créé"},
          {"year", 1715},
          {"type", "Violin"},
          {"owner", "Müller"}},
         {{"stockNo", "A-2"},
          {"maker", "Atelier Nord"},
          {"year", "1890"},
          {"type", "Cello"},
          {"city", "Paris"}},
         {{"stockNo", "B-3"}, {"maker", "Vuillaume"}, {"year", "c. 1850"}, {"type", "Viola Bow"}}});
    Translate german = [](std::string_view key) -> std::string {
        if (key == "type_violin") return "Geige";
        if (key == "type_viola_bow") return "Bratschenbogen";
        return std::string(key);
    };
    // The third argument admits the owner field, as the muller checks on staff and limited show.
    SearchIndex staff(list, german, true);
    SearchIndex limited(list, german, false);
    // Query words match parts of fields in any order, so 17 hits the year 1715 but not 1890.
    EXPECT_EQ(staff.find("atelier 17"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(staff.find("17   ATELIER"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(staff.find("cree"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(staff.find("CRÉÉ"), (std::vector<std::size_t>{0}));
    // Both the raw type and its translation are searched; bogen matches inside Bratschenbogen,
    // which german returns for type_viola_bow.
    EXPECT_EQ(staff.find("geige"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(staff.find("violin"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(staff.find("bogen"), (std::vector<std::size_t>{2}));
    EXPECT_EQ(staff.find("muller"), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(limited.find("muller").empty());  // owner only where the list allows it
    // Every word must match, possibly in different fields: atelier in the maker, paris in the
    // city.
    EXPECT_EQ(staff.find("atelier paris"), (std::vector<std::size_t>{1}));
    // A blank query returns every record, while atelier 1850 finds none because the only record
    // with 1850 lacks atelier.
    EXPECT_EQ(staff.find("  ").size(), 3u);
    EXPECT_TRUE(staff.find("atelier 1850").empty());
    EXPECT_EQ(foldSearchText("Ångström ÉCOLE"), "angstrom ecole");
}

}  // namespace
}  // namespace corvanta::web::inventory
