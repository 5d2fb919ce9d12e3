// The invoice arithmetic, typed amounts and rates, the states and the lock of an issued
// invoice, the bank details' checks and the payment code's payload.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/invoice_rules.h"
#include "reports/epc_qr.h"
#include "reports/invoice_pdf.h"
#include "sales/sale_documents.h"
#include "sales/sale_rules.h"

using namespace corvanta;
using namespace corvanta::web;
using documents::TaxCase;

namespace {

// One row of the totals table: line amounts in cents, the VAT rate in basis points (1900 is 19 %),
// the tax case, whether lines are net or gross, and the three totals expected back.
struct TotalsCase {
    const char* name;
    std::vector<std::int64_t> lines;
    int rateBp;
    TaxCase taxCase;
    // True means VAT is added on top of the line amounts; false means the lines already include
    // VAT and net is taken back out of the gross.
    bool net;
    std::int64_t expectNet, expectVat, expectGross;
};

class Totals : public ::testing::TestWithParam<TotalsCase> {};

// All three totals are compared, so each case checks how VAT is derived and also that net plus VAT
// equals gross.
TEST_P(Totals, AreTheArithmeticInCentsRoundedHalfUp) {
    const auto& c = GetParam();
    auto t = documents::invoiceTotals(c.lines, c.rateBp, c.taxCase, c.net);
    EXPECT_EQ(t.net, c.expectNet);
    EXPECT_EQ(t.vat, c.expectVat);
    EXPECT_EQ(t.gross, c.expectGross);
}

// Worked cases: net 4250 at 1900 bp is 4250 × 1900 / 10000 = 807.5, rounded up to 808; 1005 gives
// 190.95, so 191. Gross 10000 at 750 bp gives net 10000 / 1.075 ≈ 9302.3, so 9302 and VAT 698;
// gross 1 cent gives net 0.84, rounded to 1, and VAT 0. Margin and EU cases carry no VAT whatever
// the rate, a negative rate counts as zero, a credit line is subtracted before VAT (7500 × 20 % =
// 1500), and no lines give all zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, Totals,
    ::testing::Values(
        // 8.075 is a half cent: it goes up, whatever binary floating point would make of it.
        TotalsCase{"half_cent_net", {4250}, 1900, TaxCase::Standard, true, 4250, 808, 5058},
        TotalsCase{"just_below_half", {1005}, 1900, TaxCase::Standard, true, 1005, 191, 1196},
        TotalsCase{"two_lines_gross",
                   {100000, 19000},
                   1900,
                   TaxCase::Standard,
                   false,
                   100000,
                   19000,
                   119000},
        TotalsCase{
            "two_lines_net", {100000, 19000}, 1900, TaxCase::Standard, true, 119000, 22610, 141610},
        TotalsCase{"margin_ignores_rate", {250000}, 1900, TaxCase::Margin, true, 250000, 0, 250000},
        TotalsCase{"eu_exempt", {99999}, 2200, TaxCase::Eu, false, 99999, 0, 99999},
        TotalsCase{"zero_rated_standard", {1234, 5678}, 0, TaxCase::Standard, true, 6912, 0, 6912},
        TotalsCase{"negative_rate_is_zero", {1000}, -500, TaxCase::Standard, true, 1000, 0, 1000},
        TotalsCase{"gross_half_cent_net", {1}, 1900, TaxCase::Standard, false, 1, 0, 1},
        TotalsCase{"reduced_rate", {10000}, 750, TaxCase::Standard, false, 9302, 698, 10000},
        TotalsCase{"credit_line", {10000, -2500}, 2000, TaxCase::Standard, true, 7500, 1500, 9000},
        TotalsCase{"no_lines", {}, 1900, TaxCase::Standard, true, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The quotient is rounded with ties upward: 5/10 = 0.5 gives 1, -5/10 = -0.5 also goes up, to 0,
// while -0.6 gives -1 and 1.4 gives 1.
TEST(DivideHalfUp, TiesGoTowardsPositiveInfinity) {
    EXPECT_EQ(documents::divideHalfUp(5, 10), 1);
    EXPECT_EQ(documents::divideHalfUp(-5, 10), 0);
    EXPECT_EQ(documents::divideHalfUp(-6, 10), -1);
    EXPECT_EQ(documents::divideHalfUp(14, 10), 1);
}

TEST(TypedAmounts, ReadAsTheSheetReadsThem) {
    struct Case {
        const char* typed;
        std::optional<std::int64_t> cents;
    };
    // Comma or point may be the decimal mark. A point followed by exactly three digits, as in
    // "1.234", is read as grouping and gives 1234.00, while four digits after it are refused.
    // Spaces around and inside the number are allowed, empty text is zero and a trailing point is
    // fine. A currency sign or a second point makes the text unreadable.
    for (const auto& c : std::vector<Case>{{"1,234.50", 123450},
                                           {"1.234,50", 123450},
                                           {"1.234", 123400},
                                           {"12,5", 1250},
                                           {"", 0},
                                           {"  42.50 ", 4250},
                                           {"-10,00", -1000},
                                           {"100.", 10000},
                                           {"1 000", 100000},
                                           {"1.2.3", std::nullopt},
                                           {"12 €", std::nullopt},
                                           {"1.2345", std::nullopt}})
        EXPECT_EQ(sales::parseInvoiceAmount(c.typed), c.cents) << c.typed;
}

// Rates are percentages turned into basis points: "7,5" is 7.5 %, so 750. Empty text is 0, and
// anything above 100, below 0 or not a number is refused.
TEST(TypedRates, AcceptZeroToHundredWithCommaOrPoint) {
    EXPECT_EQ(sales::parseRateBasisPoints("7,5"), 750);
    EXPECT_EQ(sales::parseRateBasisPoints("19"), 1900);
    EXPECT_EQ(sales::parseRateBasisPoints(""), 0);
    EXPECT_EQ(sales::parseRateBasisPoints("101"), std::nullopt);
    EXPECT_EQ(sales::parseRateBasisPoints("-1"), std::nullopt);
    EXPECT_EQ(sales::parseRateBasisPoints("x"), std::nullopt);
    // rateText goes the other way, with a point and no trailing zero: 750 gives "7.5" and 810
    // gives "8.1".
    EXPECT_EQ(sales::rateText(750), "7.5");
    EXPECT_EQ(sales::rateText(810), "8.1");
}

// issueFields fills the camelCase fields of an issued invoice from a draft and reports errors by
// field. The figures it writes must then pass the backend's own check.
TEST(Issuing, WritesTheFiguresTheBackendExpects) {
    sales::InvoiceDraft d;
    d.invoiceNo = " RE-2026-007 ";
    // The second line is blank in both columns and is dropped, which is why only one item is
    // written.
    d.lines = {{"Violin", "42,50"}, {"", ""}};
    d.rate = "19";
    d.amountsAreNet = true;
    d.invoiceDate = "2026-03-01";
    Json fields;
    // The invoice number is written without its surrounding spaces.
    auto issue = sales::issueFields(d, fields);
    ASSERT_TRUE(issue.errors.empty());
    EXPECT_EQ(fields["invoiceNo"], "RE-2026-007");
    EXPECT_EQ(fields["invoiceItems"].size(), 1u);
    // 42.50 net at 19 % gives VAT 8.075, rounded up to 8.08, and gross 50.58; these fields hold
    // euros as doubles, not cents.
    EXPECT_DOUBLE_EQ(fields["invoiceVatAmount"].get<double>(), 8.08);
    EXPECT_DOUBLE_EQ(fields["invoiceGross"].get<double>(), 50.58);
    EXPECT_EQ(fields["status"], "Invoiced");

    // The same figures as the backend's check reads them (snake_case).
    Json row = {{"status", "Invoiced"},
                {"invoice_no", "RE-2026-007"},
                {"invoice_items", fields["invoiceItems"]},
                {"invoice_tax_case", fields["invoiceTaxCase"]},
                {"invoice_vat_rate", fields["invoiceVatRate"]},
                {"invoice_amounts_are_net", true},
                {"invoice_net", fields["invoiceNet"]},
                {"invoice_vat_amount", fields["invoiceVatAmount"]},
                {"invoice_gross", fields["invoiceGross"]}};
    // The unchanged figures are accepted, and an empty result means no refusal.
    EXPECT_FALSE(documents::saleRowRefusal(row));
    // Rounding the half cent down gives totals that no longer follow from the items and rate, so
    // the row is refused and the message names the mismatch.
    row["invoice_vat_amount"] = 8.07;
    row["invoice_gross"] = 50.57;
    auto refused = documents::saleRowRefusal(row);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("invoice_totals_mismatch"), std::string::npos);
}

// Every broken field is reported at once, each under its own key, rather than stopping at the
// first.
TEST(Issuing, RefusesWhatCannotBeAnInvoice) {
    sales::InvoiceDraft d;
    d.lines = {{"Bow", "1.2.3"}};
    d.rate = "101";
    // A day-first date is refused; the accepted draft above uses year-month-day.
    d.invoiceDate = "01.03.2026";
    Json fields;
    auto issue = sales::issueFields(d, fields);
    EXPECT_EQ(issue.errors["invoiceNo"], "inv_need_no");
    EXPECT_EQ(issue.errors["lines"], "inv_err_amount_invalid");
    EXPECT_EQ(issue.errors["rate"], "regional_vat_invalid");
    EXPECT_EQ(issue.errors["invoiceDate"], "valuation_err_date");
}

// A sale goes Contracted, then Invoiced, then Paid or Cancelled. No step can be skipped and Paid
// or Cancelled cannot be left. A status outside these, such as "Sold", allows no move, not even to
// itself.
TEST(SaleStates, MoveOnlyForward) {
    using documents::saleTransitionAllowed;
    EXPECT_TRUE(saleTransitionAllowed("Contracted", "Invoiced"));
    EXPECT_TRUE(saleTransitionAllowed("Invoiced", "Paid"));
    EXPECT_TRUE(saleTransitionAllowed("Invoiced", "Cancelled"));
    EXPECT_FALSE(saleTransitionAllowed("Contracted", "Paid"));
    EXPECT_FALSE(saleTransitionAllowed("Paid", "Cancelled"));
    EXPECT_FALSE(saleTransitionAllowed("Cancelled", "Invoiced"));
    EXPECT_FALSE(saleTransitionAllowed("Paid", "Invoiced"));
    EXPECT_FALSE(saleTransitionAllowed("Sold", "Sold"));
}

// saleChangeRefusal compares a row before and after an update. Once the sale is invoiced, its
// number, figures, items and currency are frozen, while a column such as notes stays editable.
TEST(IssuedInvoice, KeepsItsNumberAndFigures) {
    Json before = {
        {"status", "Invoiced"}, {"invoice_no", "RE-1"}, {"invoice_gross", 50.58}, {"notes", "a"}};
    Json after = before;
    after["notes"] = "b";  // not part of the invoice
    EXPECT_FALSE(documents::saleChangeRefusal(before, after));
    // Each locked column, set to another value, is refused with code 42501 and a message starting
    // with invoice_issued_locked.
    for (const char* column : {"invoice_no", "invoice_gross", "invoice_items", "price_currency"}) {
        Json changed = before;
        changed[column] = "x";
        auto refused = documents::saleChangeRefusal(before, changed);
        ASSERT_TRUE(refused) << column;
        EXPECT_EQ(refused->code, "42501");
        EXPECT_EQ(refused->message.rfind("invoice_issued_locked", 0), 0u) << column;
    }
    // Moving to Paid with a paid date is allowed, since it is a forward step.
    Json paid = before;
    paid["status"] = "Paid";
    paid["invoice_paid_at"] = "2026-03-02";
    EXPECT_FALSE(documents::saleChangeRefusal(before, paid));
    // Once the sale is Paid, moving the paid date is refused.
    Json repaid = paid;
    repaid["invoice_paid_at"] = "2026-04-01";
    EXPECT_TRUE(documents::saleChangeRefusal(paid, repaid));
}

// normalIban removes spaces and upper-cases the text. It returns the compact IBAN, or nothing when
// the check digits fail, the country is outside SEPA or the text is too short.
TEST(Iban, IsCheckedByMod97) {
    EXPECT_EQ(documents::normalIban("de89 3704 0044 0532 0130 00"), "DE89370400440532013000");
    EXPECT_EQ(documents::normalIban("GB82 WEST 1234 5698 7654 32"), "GB82WEST12345698765432");
    EXPECT_FALSE(documents::normalIban("DE88370400440532013000"));  // check digits off
    EXPECT_FALSE(documents::normalIban("US64SVBKUS6S3300958879"));  // not a SEPA country
    EXPECT_FALSE(documents::normalIban("DE89"));
    // normalBic also strips spaces and upper-cases; both the 8- and the 11-character forms pass.
    EXPECT_EQ(documents::normalBic("cobadeff xxx"), "COBADEFFXXX");
    EXPECT_EQ(documents::normalBic("COBADEFF"), "COBADEFF");
    // A digit among the first six characters, which BIC format keeps for letters, gives an empty
    // result.
    EXPECT_EQ(documents::normalBic("COBA1EFF"), "");
}

// The payload keeps one field per line: four header lines, then BIC, payee name, IBAN, amount, two
// empty lines and the remittance text.
TEST(EpcPayload, FollowsTheLayout) {
    reports::EpcTransfer tr{.name = "Geigenbau\tMuster  GmbH",
                            .iban = "DE89 3704 0044 0532 0130 00",
                            .bic = "COBADEFFXXX",
                            .cents = 5058,
                            .remittance = "RE-2026-001"};
    auto p = reports::epcPayload(tr);
    ASSERT_TRUE(p);
    // The tab and the double space in the name become single spaces, the IBAN loses its spaces,
    // 5058 cents is written as EUR50.58, and nothing follows the last line.
    EXPECT_EQ(*p,
              "BCD\n002\n1\nSCT\nCOBADEFFXXX\nGeigenbau Muster GmbH\nDE89370400440532013000\n"
              "EUR50.58\n\n\nRE-2026-001");
}

// No code is made when the IBAN fails its check, when the amount is not positive, or when it
// reaches 1 000 000 000.00.
TEST(EpcPayload, NoCodeWithoutAValidIbanOrAmount) {
    reports::EpcTransfer tr{.name = "A",
                            .iban = "DE88370400440532013000",
                            .bic = "",
                            .cents = 100,
                            .remittance = "RE-1"};
    EXPECT_FALSE(reports::epcPayload(tr));
    tr.iban = "DE89370400440532013000";
    tr.cents = 0;
    EXPECT_FALSE(reports::epcPayload(tr));
    tr.cents = 100000000000;  // 1 000 000 000.00
    EXPECT_FALSE(reports::epcPayload(tr));
    // 999 999 999.99 is the largest amount still encoded.
    tr.cents = 99999999999;
    EXPECT_TRUE(reports::epcPayload(tr));
}

TEST(EpcPayload, NamesAreCutTo70AndShortenedToFit331Bytes) {
    reports::EpcTransfer tr{.name = std::string(80, 'N'),
                            .iban = "DE89370400440532013000",
                            .bic = "",
                            .cents = 100,
                            .remittance = "R"};
    auto p = reports::epcPayload(tr);
    ASSERT_TRUE(p);
    // An 80-character name keeps exactly its first 70 characters, on a line of its own.
    EXPECT_NE(p->find("\n" + std::string(70, 'N') + "\n"), std::string::npos);
    EXPECT_EQ(p->find(std::string(71, 'N')), std::string::npos);
    // Long multi-byte names and a long number: the remittance is cut to the bytes left, the
    // payload never exceeds 331 bytes.
    tr.name = "";
    // In UTF-8 each of these characters takes three bytes, so the name alone is 210 bytes and a
    // 140-byte remittance cannot fit in full.
    for (int i = 0; i < 70; ++i) tr.name += "長";
    tr.remittance = std::string(140, '9');
    p = reports::epcPayload(tr);
    ASSERT_TRUE(p);
    EXPECT_LE(p->size(), reports::kEpcMaxBytes);
}

// amountInWords takes cents, spells the whole part, and adds the cents as a fraction only when
// they are not zero.
TEST(Words, SpellAmountsInEnglish) {
    // 1250050 cents is 12 500.50, so "and" joins the whole part to "50/100".
    EXPECT_EQ(reports::amountInWords(1250050), "twelve thousand five hundred and 50/100");
    EXPECT_EQ(reports::amountInWords(100000001), "one million and 1/100");
    // 105.00 has the "and" inside the hundreds and no fraction. Negative amounts get "minus", and
    // zero is "zero".
    EXPECT_EQ(reports::amountInWords(10500), "one hundred and five");
    EXPECT_EQ(reports::amountInWords(4200), "forty-two");
    EXPECT_EQ(reports::amountInWords(100004200), "one million and forty-two");
    EXPECT_EQ(reports::amountInWords(-700), "minus seven");
    EXPECT_EQ(reports::amountInWords(0), "zero");
}

// saleRows merges sales with instruments. A Sold instrument that no sale names gets a row of its
// own, keyed by its instrument id; an instrument in any other status gets none.
TEST(SalesList, ListsInstrumentsSoldWithoutAContractUntilASaleNamesThem) {
    std::vector<Json> instruments = {{{"id", "i1"},
                                      {"status", "Sold"},
                                      {"stockNo", "V-1"},
                                      {"maker", "Amati"},
                                      {"soldPrice", 1000},
                                      {"soldPriceCurrency", "EUR"},
                                      {"soldAt", "2026-01-02"}},
                                     {{"id", "i2"}, {"status", "Showroom"}, {"stockNo", "V-2"}}};
    std::vector<Json> sales;
    auto rows = sales::saleRows(sales, instruments);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].instrumentId, "i1");
    // Once a sale lists i1 in instrumentIds, the sale's row replaces the instrument's, so the
    // count stays one.
    sales.push_back({{"id", "s1"},
                     {"instrumentIds", {"i1"}},
                     {"saleNo", "KV-1"},
                     {"priceAmount", 1000},
                     {"priceCurrency", "EUR"},
                     {"status", "Invoiced"},
                     {"invoiceNo", "RE-1"},
                     {"signingDate", "2026-01-02"}});
    rows = sales::saleRows(sales, instruments);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "s1");
    // An Invoiced sale counts as unpaid, and the search ignores case, so "re-1" matches RE-1.
    EXPECT_TRUE(sales::inTab(rows[0], sales::SalesTab::Unpaid));
    EXPECT_FALSE(sales::inTab(rows[0], sales::SalesTab::Paid));
    EXPECT_TRUE(sales::matchesSearch(rows[0], "re-1"));
    // Totals are grouped by currency: one EUR group holding the single sale's 1000.
    auto totals = sales::currencyTotals(rows);
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].second, 1000);
}

// The new invoice's pick list: what has no invoice yet, as the list orders it, filtered by
// the typed text and cut at the limit.
TEST(SalesList, OffersForANewInvoiceOnlyWhatHasNoInvoiceYet) {
    std::vector<Json> instruments = {{{"id", "i1"},
                                      {"status", "Sold"},
                                      {"stockNo", "V-7"},
                                      {"maker", "Grancino"},
                                      {"instrumentName", "Lady"},
                                      {"statusContact", "Ada"},
                                      {"soldAt", "2026-01-05"}}};
    std::vector<Json> sales = {{{"id", "s1"},
                                {"saleNo", "KV-1"},
                                {"buyerName", "Bo"},
                                {"itemText", "a viola"},
                                {"status", "Contracted"},
                                {"signingDate", "2026-01-04"}},
                               {{"id", "s2"},
                                {"saleNo", "KV-2"},
                                {"buyerName", "Cy"},
                                {"itemText", "a cello"},
                                {"status", "Invoiced"},
                                {"invoiceNo", "RE-9"},
                                {"signingDate", "2026-01-03"}},
                               {{"id", "s3"},
                                {"saleNo", "KV-3"},
                                {"buyerName", "Di"},
                                {"itemText", "a bow"},
                                {"status", "Contracted"},
                                {"invoiceNo", "  "},
                                {"signingDate", "2026-01-02"}}};
    // s2 already has invoice RE-9 and is left out. s3's invoice number is only spaces and counts
    // as no invoice.
    auto rows = sales::saleRows(sales, instruments);
    struct Case {
        std::string query;
        std::size_t limit;
        std::vector<std::string> ids;  // sale id, else instrument id
    };
    // The expected order i1, s1, s3 matches the dates, newest first. Two words find the instrument
    // by maker and name, "KV-" finds only the sales, "re-9" finds nothing because its sale is
    // excluded, and a limit of 2 keeps the first two.
    for (const auto& c : std::vector<Case>{{"", 60, {"i1", "s1", "s3"}},
                                           {"grancino lady", 60, {"i1"}},
                                           {"KV-", 60, {"s1", "s3"}},
                                           {"re-9", 60, {}},
                                           {"", 2, {"i1", "s1"}}}) {
        std::vector<std::string> got;
        for (const auto& r : sales::invoiceCandidates(rows, c.query, c.limit))
            got.push_back(r.id.empty() ? r.instrumentId : r.id);
        EXPECT_EQ(got, c.ids) << "query \"" << c.query << "\" limit " << c.limit;
    }
}

// A new invoice's VAT rate: the regional style's, else the rate last typed in the window,
// else the company country's, else 19 %.
TEST(InvoiceSheet, DefaultRateFollowsRegionalThenWindowThenCountry) {
    struct Case {
        std::optional<double> regional;
        std::optional<int> window;
        std::string country;
        int bp;
    };
    // 7.5 from the regional style gives 750 even when the window holds 1600. Without it, the
    // window's 1600 is used. With neither, "Italia" gives 2200 and an empty country gives 1900.
    for (const auto& c : std::vector<Case>{{7.5, 1600, "Germany", 750},
                                           {std::nullopt, 1600, "Germany", 1600},
                                           {std::nullopt, std::nullopt, "Italia", 2200},
                                           {std::nullopt, std::nullopt, "", 1900}}) {
        sales::House h;
        h.country = c.country;
        if (c.regional) {
            h.regional = i18n::Regional{};
            h.regional->vatRate = c.regional;
        }
        EXPECT_EQ(sales::defaultRateBasisPoints(h, c.window), c.bp) << c.country;
    }
}

// The contract sheet's options by the company's country as typed.
TEST(ContractSheet, OptionsFollowTheCompanyCountry) {
    struct Case {
        std::string country;
        bool margin, eu;
    };
    // Codes and names both work, including a lower-case name and one with surrounding spaces. Only
    // Germany's entries get the margin scheme, the other EU entries get only the EU clause, and
    // Switzerland, GB and an empty country get neither.
    for (const auto& c : std::vector<Case>{{"DE", true, true},
                                           {" Deutschland ", true, true},
                                           {"Österreich", false, true},
                                           {"france", false, true},
                                           {"Czech Republic", false, true},
                                           {"Switzerland", false, false},
                                           {"GB", false, false},
                                           {"", false, false}}) {
        auto o = sales::contractOptions(c.country);
        EXPECT_EQ(o.marginScheme, c.margin) << c.country;
        EXPECT_EQ(o.euClause, c.eu) << c.country;
    }
}

}  // namespace
