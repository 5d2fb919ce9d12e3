// The dashboard's rules: the due list (days, horizon, groups, order, folding), the tile
// arrangement's normalisation, the figures, the consignment figures and the recently touched
// instruments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvanta/money.h"
#include "dashboard/due_list.h"
#include "dashboard/figures.h"
#include "dashboard/tiles.h"
#include "data/opened_records.h"

namespace corvanta::web::dashboard {
namespace {

// The fixed reference day for every due computation in this file; a return date of 2026-12-22 is 7
// days from it.
constexpr const char* kToday = "2026-12-15";

// Builds an active loan approval with a contact and an approval number; `extra` is merged over the
// defaults with update, so a case can replace the status or kind and keep the rest.
Json loan(std::string id, std::string returnDate, Json extra = Json::object()) {
    Json r = {{"id", id}, {"kind", "loan"}, {"returnDate", returnDate}, {"status", "Active"},
              {"contactName", "Jane Roe"}, {"approvalNo", "#12"}};
    r.update(extra);
    return r;
}

// Collects the keys in list order so a whole ordering can be compared as one vector.
std::vector<std::string> keys(const std::vector<DueItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key);
    return out;
}

// The only known instrument, "i1"; due items that reference it take their text, number and route
// from it, and other ids stay unresolved.
const std::vector<Json> kInstruments = {
    {{"id", "i1"}, {"maker", "Vuillaume"}, {"instrumentName", "Lark"}, {"stockNo", "V-7"}}};

// The sources keep a pointer to kInstruments, which is static and so outlives every DueSources
// built here.
DueSources withInstrument() {
    DueSources s;
    s.instruments = &kInstruments;
    return s;
}

// Each case puts one approval alone into the sources and checks whether it is listed and at what
// day distance from kToday. The horizon ends at seven days: 2026-12-22 is day 7 and listed,
// 2026-12-23 is day 8 and not. A stored "Overdue" status is still listed, and its distance is
// counted from the date: 30 days from 2026-11-01 to 2026-12-01, plus 14 to 2026-12-15, gives -44.
TEST(DueList, WhatCountsAsDue) {
    struct Case {
        const char* what;
        Json approval;
        bool listed;
        long days;
    };
    const Case cases[] = {
        {"due yesterday", loan("a", "2026-12-14"), true, -1},
        {"due in seven days", loan("a", "2026-12-22"), true, 7},
        {"due in eight days", loan("a", "2026-12-23"), false, 0},
        {"a time stamp counts by its day", loan("a", "2026-12-15T23:30:00Z"), true, 0},
        {"an impossible date", loan("a", "2026-02-30"), false, 0},
        {"no date", loan("a", ""), false, 0},
        {"returned", loan("a", "2026-12-14", {{"status", "Returned"}}), false, 0},
        {"transferred", loan("a", "2026-12-14", {{"status", "Transferred"}}), false, 0},
        {"checked in", loan("a", "2026-12-14", {{"returnedAt", "2026-12-10T10:00:00Z"}}), false, 0},
        {"deleted", loan("a", "2026-12-14", {{"deletedAt", "2026-12-10T10:00:00Z"}}), false, 0},
        {"stored as overdue", loan("a", "2026-11-01", {{"status", "Overdue"}}), true, -44},
    };
    // ASSERT_EQ returns from the whole test on a miscount, so items[0] is read only after one item
    // is confirmed and later cases are not run.
    for (const auto& c : cases) {
        DueSources s;
        s.approvals = std::vector<Json>{c.approval};
        auto items = dueItems(s, kToday);
        ASSERT_EQ(items.size(), c.listed ? 1u : 0u) << c.what;
        if (c.listed) {
            EXPECT_EQ(items[0].days, c.days) << c.what;
        }
    }
}

// Ready workshop orders, released reservations and an order whose instrument is not in
// kInstruments are left out, so o2, s3 and o3 are absent. A reservation with no status is listed.
// An approval of kind "repair" is listed as a hand-over under the key "handover:r1".
TEST(DueList, KindsRoutesAndNumbers) {
    DueSources s = withInstrument();
    s.approvals = std::vector<Json>{loan("l1", "2026-12-16"),
                                    loan("r1", "2026-12-16", {{"kind", "repair"}})};
    s.repairOrders = std::vector<Json>{
        {{"id", "o1"}, {"instrumentId", "i1"}, {"status", "in_progress"}, {"dueDate", "2026-12-16"}},
        {{"id", "o2"}, {"instrumentId", "i1"}, {"status", "ready"}, {"dueDate", "2026-12-01"}},
        {{"id", "o3"}, {"instrumentId", "gone"}, {"status", "accepted"}, {"dueDate", "2026-12-16"}}};
    s.reservations = std::vector<Json>{
        {{"id", "s1"}, {"instrumentId", "i1"}, {"expiresOn", "2026-12-16"}},
        {{"id", "s2"}, {"instrumentId", "x"}, {"status", "Active"}, {"expiresOn", "2026-12-16"}},
        {{"id", "s3"}, {"instrumentId", "i1"}, {"status", "Released"}, {"expiresOn", "2026-12-16"}}};
    // All five listed items are due tomorrow, so only the kind rank and then the key decide their
    // order.
    auto items = dueItems(s, kToday);
    // Same day: loan, hand-over, workshop order, reservation; then by key.
    EXPECT_EQ(keys(items), (std::vector<std::string>{"loan:l1", "handover:r1", "repairOrder:o1",
                                                     "reservation:s1", "reservation:s2"}));
    EXPECT_EQ(items[0].to, "/loan/l1");
    EXPECT_EQ(items[0].no, "#12");
    EXPECT_EQ(items[1].kind, DueKind::Handover);
    EXPECT_EQ(items[2].to, "/instrument/i1#repairs");
    // The text is the maker followed by the instrument name in quotes.
    EXPECT_EQ(items[2].what, "Vuillaume \"Lark\"");  // no summary on the order: the instrument's
    EXPECT_EQ(items[2].no, "V-7");
    EXPECT_EQ(items[3].to, "/instrument/i1");
    EXPECT_EQ(items[4].to, "/reservations");  // instrument unknown
}

// Yesterday goes to the Overdue group, today to Today, and three days ahead to Soon, and the
// groups are listed in that order whatever the kinds.
TEST(DueList, OverdueBeforeTodayBeforeSoon) {
    DueSources s = withInstrument();
    s.approvals = std::vector<Json>{loan("l1", "2026-12-14"), loan("l2", "2026-12-18")};
    // This reservation has neither an instrument nor a status and is still listed.
    s.reservations = std::vector<Json>{{{"id", "s1"}, {"expiresOn", kToday}}};
    auto items = dueItems(s, kToday);
    EXPECT_EQ(keys(items), (std::vector<std::string>{"loan:l1", "reservation:s1", "loan:l2"}));
    EXPECT_EQ(items[0].group, DueGroup::Overdue);
    EXPECT_EQ(items[1].group, DueGroup::Today);
    EXPECT_EQ(items[2].group, DueGroup::Soon);
}

// A default DueSources holds no lists and yields nothing. Setting `loans` to false silences the
// approvals even though one is present and due today.
TEST(DueList, MissingSourcesAndSwitchedOffSourcesAddNothing) {
    DueSources s;
    EXPECT_TRUE(dueItems(s, kToday).empty());
    s.approvals = std::vector<Json>{loan("l1", kToday)};
    s.loans = false;
    EXPECT_TRUE(dueItems(s, kToday).empty());
}

// Up to six items are shown in full; a seventh folds the list to five, and passing true shows all
// seven.
TEST(DueList, FoldsOnlyBeyondSix) {
    std::vector<DueItem> six(6), seven(7);
    EXPECT_EQ(visibleDueItems(six, false).size(), 6u);
    EXPECT_EQ(visibleDueItems(seven, false).size(), 5u);
    EXPECT_EQ(visibleDueItems(seven, true).size(), 7u);
}

// 0 and 1 have their own labels, and 2 and more count days left. Overdue counts days up to 13 and
// weeks from 14 on, rounded to the nearest: 14/7 = 2, 24/7 ≈ 3.43 gives 3, 25/7 ≈ 3.57 gives 4.
TEST(DueList, DaysLabels) {
    struct Case {
        long days;
        const char* key;
        long n;
    };
    const Case cases[] = {{0, "ui_due_today", 0},          {1, "ui_due_tomorrow", 1},
                          {5, "ui_days_left", 5},          {-1, "ui_due_overdue_days", 1},
                          {-13, "ui_due_overdue_days", 13}, {-14, "ui_due_overdue_weeks", 2},
                          {-24, "ui_due_overdue_weeks", 3}, {-25, "ui_due_overdue_weeks", 4}};
    for (const auto& c : cases) {
        auto l = dueDaysLabel(c.days);
        EXPECT_EQ(l.key, c.key) << c.days;
        EXPECT_EQ(l.n, c.n) << c.days;
    }
}

// The tile keys in the order tiles() declares them.
std::vector<std::string> defaultOrder() {
    std::vector<std::string> out;
    for (const auto& t : tiles()) out.emplace_back(t.key);
    return out;
}

// "null" and a bare array both give the default order, which begins inbox, onboarding. Unknown
// keys ("nope") and repeats are dropped from both lists, and the tiles not named follow in default
// order. An order given as a string or hidden given as an object falls back to the defaults.
TEST(TilePrefs, Normalising) {
    struct Case {
        const char* stored;
        std::vector<std::string> orderStart;  // the first keys of the order
        std::vector<std::string> hidden;
    };
    const Case cases[] = {
        {"null", {"inbox", "onboarding"}, {}},
        {"[1,2]", {"inbox"}, {}},
        {R"({"order":["activity","nope","stats","activity"],"hidden":["nope","brief","brief"]})",
         {"activity", "stats", "inbox", "onboarding", "search", "brief"},
         {"brief"}},
        {R"({"order":"stats","hidden":{}})", {"inbox"}, {}},
    };
    for (const auto& c : cases) {
        auto p = normalizeTilePrefs(Json::parse(c.stored));
        // The size check together with the sorted comparison below proves that every tile appears
        // exactly once.
        ASSERT_EQ(p.order.size(), tiles().size()) << c.stored;  // every tile exactly once
        auto sorted = p.order;
        std::sort(sorted.begin(), sorted.end());
        auto all = defaultOrder();
        std::sort(all.begin(), all.end());
        EXPECT_EQ(sorted, all) << c.stored;
        EXPECT_TRUE(std::equal(c.orderStart.begin(), c.orderStart.end(), p.order.begin()))
            << c.stored;
        EXPECT_EQ(p.hidden, c.hidden) << c.stored;
        // Serialising with toJson and normalising again must give the same prefs, so a normalised
        // value is a fixed point.
        EXPECT_EQ(normalizeTilePrefs(toJson(p)), p) << "round trip of " << c.stored;
    }
}

// Moving by -1 or +1 shifts a tile one place. A move past either end, or of an unknown key,
// returns the prefs unchanged; activity is already last in the default order.
TEST(TilePrefs, MovingPlacingAndHiding) {
    auto p = normalizeTilePrefs(Json());
    EXPECT_EQ(moveTile(p, "inbox", -1), p);  // already first
    EXPECT_EQ(moveTile(p, "activity", 1), p);
    EXPECT_EQ(moveTile(p, "onboarding", -1).order[0], "onboarding");
    EXPECT_EQ(moveTile(p, "nope", 1), p);
    // placeTile puts the first key before the second; an empty target puts it at the end.
    auto placed = placeTile(p, "activity", "inbox");
    EXPECT_EQ(placed.order.front(), "activity");
    EXPECT_EQ(placeTile(p, "inbox", "").order.back(), "inbox");
    auto hidden = setHidden(p, "stats", true);
    EXPECT_TRUE(hidden.isHidden("stats"));
    // Hiding twice keeps a single entry, and an unknown key is never hidden.
    EXPECT_EQ(setHidden(hidden, "stats", true).hidden.size(), 1u);
    EXPECT_FALSE(setHidden(hidden, "stats", false).isHidden("stats"));
    EXPECT_TRUE(setHidden(p, "nope", true).hidden.empty());
}

// The deleted record is left out, so the total is 6. In stock are the three showroom records 1, 5
// and 6. The sold cello counts only in the total.
TEST(Figures, KeyFiguresAndCategories) {
    std::vector<Json> records = {
        {{"id", "1"}, {"type", "Violin"}, {"status", "Showroom"}, {"priceAmount", 12000.5},
         {"priceCurrency", "EUR"}},
        {{"id", "2"}, {"type", "Violin"}, {"status", "On Approval"},
         {"priceAmountGross", 0.1}, {"priceAmount", 999}, {"priceCurrency", "EUR"}},
        {{"id", "3"}, {"type", "Violin"}, {"status", "Workshop"}, {"priceAmount", 800},
         {"priceCurrency", "GBP"}},
        {{"id", "4"}, {"type", "Cello"}, {"status", "Sold"}, {"priceAmount", 50000},
         {"priceCurrency", "EUR"}},
        {{"id", "5"}, {"type", "Violin"}, {"status", "Showroom"}, {"priceAmount", 100},
         {"priceCurrency", ""}},
        {{"id", "6"}, {"type", "Viola"}, {"status", "Showroom"}},
        {{"id", "7"}, {"type", "Violin"}, {"status", "Showroom"}, {"deletedAt", "2026-01-01"}},
    };
    auto f = keyFigures(records);
    EXPECT_EQ(f.total, 6u);
    EXPECT_EQ(f.inStock, 3u);
    EXPECT_EQ(f.onLoan, 1u);
    EXPECT_EQ(f.workshop, 1u);

    // Held records (not sold, not deleted) are grouped by type: Violin 1, 2, 3 and 5 gives 4, and
    // the priceless Viola has an empty currency map.
    auto c = stockByCategory(records);
    ASSERT_EQ(c.size(), 2u);  // the sold cello is not held
    EXPECT_EQ(c[0].type, "Violin");
    EXPECT_EQ(c[0].count, 4u);
    // 12000.50 + 0.10 (gross first) in euros; pounds apart; no currency apart, never mixed.
    EXPECT_EQ(c[0].centsByCurrency.at("EUR"), 1200060);
    EXPECT_EQ(c[0].centsByCurrency.at("GBP"), 80000);
    EXPECT_EQ(c[0].centsByCurrency.at(""), 10000);
    EXPECT_EQ(c[1].type, "Viola");
    EXPECT_TRUE(c[1].centsByCurrency.empty());
}

// A record's time is the later of its change (updatedAt, else createdAt) and its last opening;
// demo and deleted records are skipped. Results run newest first, ties go by id, and the kind
// shows which time won. c at 11:00 is Viewed. a at 10:00 is Edited. f ties with a. b at 09:00
// falls past the limit of 3, and demo d would otherwise have tied with c.
TEST(Figures, RecentlyOpenedOrEdited) {
    std::vector<Json> records = {
        {{"id", "a"}, {"updatedAt", "2026-12-15T10:00:00Z"}},
        {{"id", "b"}, {"createdAt", "2026-12-15T09:00:00Z"}},
        {{"id", "c"}, {"updatedAt", "2026-12-15T08:00:00Z"}},
        {{"id", "d"}, {"updatedAt", "2026-12-15T11:00:00Z"}, {"isDemo", true}},
        {{"id", "e"}, {"updatedAt", "2026-12-15T12:00:00Z"}, {"deletedAt", "2026-12-15"}},
        {{"id", "f"}, {"updatedAt", "2026-12-15T10:00:00Z"}},
    };
    // "c" was opened after everything else changed; "a" was opened before its last change.
    std::map<std::string, long long> opened = {{"c", 1797332400000LL /* 11:00Z */},
                                               {"a", 1797318000000LL /* 07:00Z */}};
    auto recent = recentInstruments(records, opened, 3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].id, "c");
    EXPECT_EQ(recent[0].kind, RecentKind::Viewed);
    EXPECT_EQ(recent[1].id, "a");  // tie with "f" at 10:00, by id
    EXPECT_EQ(recent[1].kind, RecentKind::Edited);
    EXPECT_EQ(recent[2].id, "f");
}

// An agreement is live when its status is Active or empty and not all of its found pieces are
// sold. One that matches no piece stays live (Ann), an all-sold one does not (Piet), and Ended
// never is. Consigned pieces have an owner and are neither sold nor demo. Owners are matched after
// trimming, so " Olga Owner " counts with "Olga Owner". A price stored as the string "8000" still
// counts, a null price adds nothing, and an ownerless piece counts as own stock (c).
TEST(Figures, ConsignmentsCountOnlyStockAndLiveAgreements) {
    auto piece = [](std::string id, std::string status, std::string owner, Json price,
                    std::string currency, std::string updated) {
        return Json{{"id", id},
                    {"status", status},
                    {"owner", owner},
                    {"priceAmount", price},
                    {"priceCurrency", currency},
                    {"updatedAt", updated}};
    };
    std::vector<Json> stock = {
        piece("a", "Showroom", " Olga Owner ", 12500, "GBP", "2026-12-01T10:00:00Z"),
        piece("b", "Workshop", "Olga Owner", "8000", "EUR", "2026-12-03T10:00:00Z"),
        piece("c", "Showroom", "", 1000, "EUR", "2026-11-01T10:00:00Z"),
        piece("d", "Sold", "Piet", 5000, "EUR", "2026-12-10T10:00:00Z"),
        piece("e", "Showroom", "Ann", Json(), "EUR", "2026-10-01T10:00:00Z"),
        piece("f", "Showroom", "Demo Owner", 9, "EUR", "2026-12-14T10:00:00Z"),
    };
    // The demo flag is set afterwards because the piece helper has no parameter for it.
    stock.back()["isDemo"] = true;
    auto agreement = [](std::string status, Json ids, std::string owner, std::string created) {
        return Json{{"status", status},
                    {"instrumentIds", ids},
                    {"ownerName", owner},
                    {"createdAt", created}};
    };
    std::vector<Json> agreements = {
        agreement("Active", {"a", "b"}, "Olga Owner", "2026-12-05T09:00:00Z"),
        agreement("", {"gone"}, "Ann", "2026-10-02T09:00:00Z"),      // none found: active
        agreement("Active", {"d"}, "Piet", "2026-12-11T09:00:00Z"),  // all sold: not
        agreement("Ended", {"a"}, "Olga Owner", "2026-12-20T09:00:00Z"),
    };
    auto f = consignmentFigures(stock, agreements);
    EXPECT_EQ(f.activeAgreements, 2u);
    EXPECT_EQ(f.agreementOwners, 2u);
    EXPECT_EQ(f.consignedItems, 3u);  // a, b, e; not the sold piece, not the demo piece
    EXPECT_EQ(f.consignedCents,
              (std::map<std::string, std::int64_t>{{"GBP", 1250000}, {"EUR", 800000}}));
    EXPECT_EQ(f.ownCents, (std::map<std::string, std::int64_t>{{"EUR", 100000}}));
    // Owners by their latest date: Olga's agreement is newer than her pieces' changes.
    ASSERT_EQ(f.owners.size(), 2u);
    EXPECT_EQ(f.owners[0].name, "Olga Owner");
    EXPECT_EQ(f.owners[0].count, 2u);
    // Olga's latest is her live agreement (12-05), later than her pieces' 12-01 and 12-03. The
    // Ended agreement of 12-20 is ignored.
    EXPECT_EQ(f.owners[0].latest, "2026-12-05T09:00:00Z");
    // Ann's latest is her agreement of 10-02, which is later than her piece's change on 10-01.
    EXPECT_EQ(f.owners[1].latest, "2026-10-02T09:00:00Z");
    // The optional third argument limits the number of owners returned.
    EXPECT_EQ(consignmentFigures(stock, agreements, 1).owners.size(), 1u);
}

// noteOpened puts the id first with its time and drops its earlier entry. The result is a JSON
// array, newest first.
TEST(OpenedRecords, NewestFirstWithoutRepeatsAndTolerantOfGarbage) {
    auto s = data::noteOpened(std::nullopt, "a", 1);
    s = data::noteOpened(s, "b", 2);
    s = data::noteOpened(s, "a", 3);
    auto times = data::openedTimes(s);
    EXPECT_EQ(times.size(), 2u);
    EXPECT_EQ(times["a"], 3);
    EXPECT_EQ(Json::parse(s)[0]["id"], "a");
    // Text that is not JSON reads as empty rather than failing.
    EXPECT_TRUE(data::openedTimes(std::string("{not json")).empty());
    // An entry with a numeric id is skipped, and the valid one is kept.
    EXPECT_EQ(data::openedTimes(std::string(R"([{"id":1},{"id":"x","at":5}])")).size(), 1u);
    std::optional<std::string> many;
    // Eighty distinct notes are capped at kOpenedRecordsKept entries.
    for (int i = 0; i < 80; ++i) many = data::noteOpened(many, std::to_string(i), i);
    EXPECT_EQ(data::openedTimes(many).size(), data::kOpenedRecordsKept);
}

// Amounts round to whole cents even where binary floating point falls short: 1.005 gives 101 and
// 0.1 + 0.2 gives 30. Numeric strings are parsed. Empty strings, text with a currency sign, null
// and out-of-range values such as 1e300 give no value. 999999999999.99 still converts exactly.
TEST(Money, CentsFromStoredAmounts) {
    struct Case {
        Json in;
        std::optional<std::int64_t> cents;
    };
    const Case cases[] = {{1234.56, 123456}, {1.005, 101},     {0.1 + 0.2, 30},
                          {-2.5, -250},      {"19.99", 1999},  {"", std::nullopt},
                          {"12 €", std::nullopt}, {Json(), std::nullopt},
                          {1e300, std::nullopt}, {999999999999.99, 99999999999999}};
    for (const auto& c : cases) EXPECT_EQ(toCents(c.in), c.cents) << c.in.dump();
}

}  // namespace
}  // namespace corvanta::web::dashboard
