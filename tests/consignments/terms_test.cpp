// The consignment terms' rules: reading commissions and amounts exactly, the owner's net in
// cents, proceeds per currency, periods and the field checks of a new agreement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "consignments/consignment_terms.h"

using namespace corvanta;
using namespace corvanta::web::consignments;

namespace {

TEST(ConsignmentMoney, AmountsAndCommissionsAreReadExactly) {
    struct Case {
        Json value;
        std::optional<std::int64_t> cents;
    };
    const Case amounts[] = {
        {Json("12500"), 1250000},
        {Json("12 500,50"), 1250050},
        {Json("12,500.5"), 1250050},
        {Json("12.500,05"), 1250005},
        {Json(0.1 + 0.2), 30},
        {Json(19.99), 1999},
        {Json("1000000000"), kMaxCents},
        {Json("1000000000.01"), std::nullopt},
        {Json(-1), std::nullopt},
        {Json("-1"), std::nullopt},
        {Json(10.005), std::nullopt},
        {Json("10.005"), 1000500},  // a group separator, as German and Italian write it
        {Json("10.0050"), std::nullopt},
        {Json("12345678901234567"), std::nullopt},
        {Json("1e3"), std::nullopt},
        {Json(""), std::nullopt},
        {Json(true), std::nullopt},
        {Json("12.50€"), std::nullopt},
    };
    for (const auto& c : amounts) EXPECT_EQ(amountToCents(c.value), c.cents) << c.value.dump();

    struct Pct {
        Json value;
        std::optional<int> bp;
    };
    // Percentages become basis points, so 20 gives 2000. A comma decimal and a trailing " %" are
    // accepted, and the range is 0 to 100. "7.125" would be 712.5 basis points, which is not
    // whole, so it is refused.
    const Pct pcts[] = {
        {Json(20), 2000},
        {Json("12,5"), 1250},
        {Json("12.25 %"), 1225},
        {Json(0), 0},
        {Json(100), 10000},
        {Json(100.5), std::nullopt},
        {Json("-1"), std::nullopt},
        {Json("7.125"), std::nullopt},
        {Json("abc"), std::nullopt},
    };
    for (const auto& c : pcts) EXPECT_EQ(percentToBasisPoints(c.value), c.bp) << c.value.dump();
    // basisPointsText drops trailing zeros but keeps an inner one, as 1205 shows.
    EXPECT_EQ(basisPointsText(1250), "12.5");
    EXPECT_EQ(basisPointsText(2000), "20");
    EXPECT_EQ(basisPointsText(1205), "12.05");
}

TEST(ConsignmentMoney, NetAndProceedsAreIntegerCents) {
    struct Case {
        std::int64_t price;
        int bp;
        std::int64_t net;
    };
    // The owner's net is price minus commission, rounded half up to a whole cent. For example, 999
    // at 1250 bp keeps 87.5 %, which is 874.125, so the net is 874.
    const Case cases[] = {
        {1250000, 2000, 1000000},  // 12,500 at 20 %
        {800000, 2000, 640000},
        {999, 1250, 874},           // 874.125 → 874
        {1, 5000, 1},               // half a cent goes up
        {3, 5000, 2},               // 1.5 → 2
        {kMaxCents, 0, kMaxCents},  // no overflow at the limit
        {kMaxCents, 10000, 0},
        {0, 2000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(netCents(c.price, c.bp), c.net) << c.price << " at " << c.bp;

    // 12,500 GBP and 8,000 EUR at 20 %, the currencies in the order they first occur.
    const PricedItem items[] = {{1250000, "GBP", 2000},
                                {std::nullopt, "USD", 2000},
                                {0, "CHF", 2000},
                                {800000, "EUR", 2000},
                                {50, "GBP", 1000}};
    // Items with no price (USD) or a zero price (CHF) are skipped. The two GBP items sum to
    // 1250000 + 50 = 1250050 target. Their net is 1000000 + 45, since 50 at 10 % is 45.
    auto p = proceedsByCurrency(items);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].currency, "GBP");
    EXPECT_EQ(p[0].targetCents, 1250050);
    EXPECT_EQ(p[0].netCents, 1000045);
    EXPECT_EQ(p[1].currency, "EUR");
    EXPECT_EQ(p[1].netCents, 640000);
    // Cents round half up to whole units, so 1250050 becomes 12501.
    EXPECT_EQ(roundToUnits(1250050), 12501);
    EXPECT_EQ(roundToUnits(1250049), 12500);
}

// A period that lands past a month's end is clamped to its last day. That gives the 28th in 2027
// and the 29th in leap 2028. An impossible start date yields an empty string.
TEST(ConsignmentTerms, PeriodsEndOnRealDays) {
    EXPECT_EQ(addMonths("2026-03-01", 6), "2026-09-01");
    EXPECT_EQ(addMonths("2026-08-31", 6), "2027-02-28");
    EXPECT_EQ(addMonths("2027-08-31", 6), "2028-02-29");
    EXPECT_EQ(addMonths("2026-12-15", 1), "2027-01-15");
    EXPECT_EQ(addMonths("2026-02-30", 1), "");
}

TEST(ConsignmentTerms, TheFormsDefaultsAndFaults) {
    Json in = {{"contactId", "c1"},
               {"startDate", "2026-03-01"},
               {"items", {{{"instrumentId", "I1"}, {"price", "100"}}}}};
    // The 1500 fills the left-out commission and the 3 is the minimum term. The end date is the
    // start date plus those 3 months. Each item's instrument id is lower-cased, its return date
    // follows the end date, and its currency defaults to EUR.
    auto a = readAgreementInput(in, 1500, 3, 2, "2026-01-01");
    EXPECT_TRUE(a.errors.empty());
    EXPECT_EQ(a.commissionBp, 1500) << "the workspace's terms fill what was left out";
    EXPECT_EQ(a.minTermMonths, 3);
    EXPECT_EQ(a.endDate, "2026-06-01") << "the minimum term is the default period";
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].instrumentId, "i1");
    EXPECT_EQ(a.items[0].returnDate, "2026-06-01");
    EXPECT_EQ(a.items[0].currency, "EUR");

    in["months"] = 12;
    in["noticeMonths"] = "25";
    in["certificateBy"] = std::string(121, 'x');
    // Errors do not stop the period from being worked out. noticeMonths above 24 reports 24 as its
    // last value, and a 121-character certificateBy is too long. The errors come in that order.
    a = readAgreementInput(in, 1500, 3, 2, "2026-01-01");
    EXPECT_EQ(a.endDate, "2027-03-01");
    ASSERT_EQ(a.errors.size(), 2u);
    EXPECT_EQ(a.errors[0].field, "noticeMonths");
    EXPECT_EQ(a.errors[0].values.back().second, "24");
    EXPECT_EQ(a.errors[1].field, "certificateBy");
}

}  // namespace
