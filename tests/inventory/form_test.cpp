/*
 * Exercises the form-to-record conversion for new and edited instruments: amount parsing, the
 * field map that create and edit produce, field errors, maker biography lookup and the
 * delete-blocking rule. Create runs defaults from InstrumentDefaults into its output, while edit
 * compares against a base record. In both, the caller's output object is replaced rather than
 * merged.
 */
#include "inventory/instrument_form.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inventory/amount.h"

namespace corvanta::web::inventory {
namespace {

using nlohmann::json;

TEST(Amount, TypedAmounts) {
    // Separators are resolved by position and group size. "1.234,50" and "1,234.50" both give
    // 1234.5. "12.345" reads the dot as a thousands mark because exactly three digits follow it,
    // while "1.2345" is refused. A trailing separator ("5."), a currency sign, a minus sign and
    // two-digit groups ("1,23,456") are all refused. A leading ",5" is accepted as 0.5.
    const std::pair<const char*, std::optional<double>> cases[] = {{"1.234,50", 1234.5},
                                                                   {"1,234.50", 1234.5},
                                                                   {"1234,5", 1234.5},
                                                                   {"12.345", 12345},
                                                                   {"1.2345", std::nullopt},
                                                                   {" 12 500 ", 12500},
                                                                   {"1.234.567,89", 1234567.89},
                                                                   {"0", 0},
                                                                   {",5", 0.5},
                                                                   {"5.", std::nullopt},
                                                                   {"", std::nullopt},
                                                                   {"12 €", std::nullopt},
                                                                   {"-5", std::nullopt},
                                                                   {"1,23,456", std::nullopt},
                                                                   {"abc", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parseAmount(text), want) << text;
}

// The form strings arrive untrimmed and in mixed formats, so this checks trimming, amount parsing,
// dropping of empty and unknown keys, and the defaults that are filled in.
TEST(NewInstrument, SavedValuesAndDefaults) {
    InstrumentDefaults d;
    d.status = "Workshop";
    d.currency = "CHF";
    // "tenantId" is not a form field and must not reach the output. "year" stays a string after
    // trimming, unlike the amounts.
    json form = {{"maker", "  Nicolas Lupot "},
                 {"year", " 1810 "},
                 {"priceAmount", "12.500"},
                 {"priceAmountGross", ""},
                 {"city", ""},
                 {"type", "Cello Bow"},
                 {"bowSpecs", {{"weight_g", "81,5"}, {"length_mm", "3000"}}},
                 {"tenantId", "someone-else"}};
    json fields;
    auto errors = prepareNewInstrument(form, d, fields);
    ASSERT_TRUE(errors.empty());
    // Empty strings such as city and priceAmountGross are omitted rather than stored as null.
    // length_mm 3000 is dropped as out of bounds, while weight "81,5" becomes 81.5. The three list
    // fields always start as empty arrays.
    EXPECT_EQ(fields, (json{{"maker", "Nicolas Lupot"},
                            {"year", "1810"},
                            {"priceAmount", 12500},
                            {"type", "Cello Bow"},
                            {"status", "Workshop"},
                            {"priceCurrency", "CHF"},
                            {"bowSpecs", {{"weight_g", 81.5}}},
                            {"history", json::array()},
                            {"images", json::array()},
                            {"documents", json::array()}}));
    // Bow specifications are not kept for other types.
    form["type"] = "Violin";
    // The same fields object is reused, so a passing check shows that each call replaces the
    // output instead of leaving keys from the earlier bow.
    ASSERT_TRUE(prepareNewInstrument(form, d, fields).empty());
    EXPECT_FALSE(fields.contains("bowSpecs"));
}

// Each case expects the exact error list. A stale key in the output must vanish, so a refused form
// yields an empty object and no partial record.
TEST(NewInstrument, BadInputGivesFieldErrorsAndNoFields) {
    InstrumentDefaults d;
    // A priceAmount of 0.0 satisfies this requirement, so only the missing city is reported in the
    // second case.
    d.required = {"city", "priceAmount"};
    struct Case {
        json form;
        std::vector<FieldError> want;
    } cases[] = {
        {json{{"maker", " "}, {"city", "Paris"}, {"priceAmount", 5}},
         {{"maker", "instr_maker_required"}}},
        {json{{"maker", "X"}, {"priceAmount", 0.0}}, {{"city", "required"}}},
        {json{{"maker", "X"}, {"city", "P"}, {"priceAmount", "twelve"}},
         {{"priceAmount", "not_a_number"}}},
        {json{{"maker", "X"}, {"city", "P"}, {"priceAmount", 1e13}},
         {{"priceAmount", "out_of_range"}}},
        {json{{"maker", std::string(201, 'x')}, {"city", "P"}, {"priceAmount", 1}},
         {{"maker", "too_long"}}},
        {json{{"maker", "X"},
              {"city", "P"},
              {"priceAmount", 1},
              {"type", "Lute"},
              {"status", "External"},
              {"priceCurrency", "SEK"}},
         {{"type", "unknown_type"},
          {"priceCurrency", "unknown_currency"},
          {"status", "unknown_status"}}},
        {json{{"maker", "X"}, {"city", {{"a", 1}}}, {"priceAmount", 1}}, {{"city", "bad_value"}}},
    };
    for (const auto& c : cases) {
        json fields = {{"stale", true}};
        EXPECT_EQ(prepareNewInstrument(c.form, d, fields), c.want) << c.form.dump();
        EXPECT_EQ(fields, json::object());
    }
}

// Editing keeps values the base already holds even when create would refuse them. Blank form
// fields become explicit nulls so that the stored value is cleared.
TEST(EditInstrument, SavedValues) {
    json base = {{"stockNo", "A-1"},
                 {"type", "Viola d'amore"},
                 {"status", "External"},
                 {"originCountry", "IT"},
                 {"bowSpecs", {{"weight_g", 60}}}};
    json form = {
        {"stockNo", " A-1 "},  {"type", "Viola d'amore"}, {"status", "External"},
        {"year", "  "},        {"priceAmount", ""},       {"priceAmountGross", "1.200,5"},
        {"originCountry", ""}, {"notes", " keep  "},      {"bowSpecs", {{"weight_g", 60}}}};
    json fields;
    ASSERT_TRUE(prepareInstrumentEdit(form, base, fields).empty());
    EXPECT_EQ(fields["stockNo"], "A-1");
    // The type is not in the known list, but it is accepted because it equals the base value.
    EXPECT_EQ(fields["type"], "Viola d'amore");  // unknown but unchanged
    EXPECT_EQ(fields["status"], "External");     // not settable but unchanged
    EXPECT_TRUE(fields["year"].is_null());
    EXPECT_TRUE(fields["priceAmount"].is_null());
    EXPECT_EQ(fields["priceAmountGross"], 1200.5);
    EXPECT_TRUE(fields["originCountry"].is_null());
    // Notes are kept verbatim, with no trimming, unlike stockNo.
    EXPECT_EQ(fields["notes"], " keep  ");
    EXPECT_TRUE(fields["bowSpecs"].is_null());  // not a bow

    json bow = {{"stockNo", "B-1"},
                {"type", "Violin Bow"},
                {"bowSpecs", {{"length_mm", "74"}, {"stamp", ""}}}};
    // In centimetres, "74" is stored as 740 mm and the empty stamp is dropped. originCountry is
    // absent from this form, so it does not appear in the output at all.
    ASSERT_TRUE(prepareInstrumentEdit(bow, json::object(), fields, LengthUnit::Centimetre).empty());
    EXPECT_EQ(fields["bowSpecs"], (json{{"length_mm", 740}}));
    EXPECT_FALSE(fields.contains("originCountry"));

    // Both errors are reported together, stockNo first.
    EXPECT_EQ(
        prepareInstrumentEdit(json{{"stockNo", ""}, {"type", "Lute"}}, base, fields),
        (std::vector<FieldError>{{"stockNo", "toast_stock_required"}, {"type", "unknown_type"}}));
}

TEST(Instrument, BiographyFromTheSameMaker) {
    std::vector<json> stock = {{{"maker", "Lupot"}, {"makerBiography", ""}},
                               {{"maker", "  LUPOT "}, {"makerBiography", "Born 1758."}},
                               {{"maker", "lupot"}, {"makerBiography", "Other"}}};
    // The maker match ignores case and surrounding spaces. Empty biographies are skipped, and the
    // first non-empty one wins, so "Other" is never reached.
    EXPECT_EQ(biographyFromSameMaker(" lupot", stock), "Born 1758.");
    EXPECT_EQ(biographyFromSameMaker("Vuillaume", stock), "");
    EXPECT_EQ(biographyFromSameMaker("", stock), "");
}

// Sold is never blocked, even with a loan and a consignment. On Approval and In Transit are always
// blocked. Returned to Owner is blocked by a loan but not by a consignment. Showroom and Workshop
// are blocked by either.
TEST(Instrument, DeleteRules) {
    struct Case {
        const char* status;
        bool loan, consignment, blocked;
    } cases[] = {
        {"Sold", true, true, false},
        {"On Approval", false, false, true},
        {"In Transit", false, false, true},
        {"Showroom", false, false, false},
        {"Showroom", true, false, true},
        {"Showroom", false, true, true},
        {"Workshop", false, true, true},
        {"Returned to Owner", false, true, false},
        {"Returned to Owner", true, false, true},
        {"External", false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deleteBlocked(c.status, c.loan, c.consignment), c.blocked)
            << c.status << " loan=" << c.loan << " consignment=" << c.consignment;
}

}  // namespace
}  // namespace corvanta::web::inventory
