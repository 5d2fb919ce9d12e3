/*
 * Checks the instrument vocabulary and the values derived from a record. It covers type and status
 * labels, picker order, stock and consignment predicates, title lines, year extraction, and
 * defaults that are normalised on read and stored as differences. Bow specifications are also
 * checked for parsing, bounds, text cutting and centimetre conversion. The label functions take a
 * translator callback, which the bracket helper stands in for so that the translation key used is
 * visible.
 */
#include "inventory/instrument.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inventory/bow_specs.h"
#include "inventory/instrument_defaults.h"

namespace corvanta::web::inventory {
namespace {

using nlohmann::json;

// Wraps the key in brackets, so an expected "[type_double_bass]" shows which key was looked up.
std::string bracket(std::string_view key) {
    return "[" + std::string(key) + "]";
}

TEST(Instrument, TypeAndStatusLabels) {
    EXPECT_EQ(instrumentTypes().size(), 9u);
    // A known type is translated through its key, while an unlisted type such as Viola d'amore
    // passes through unchanged.
    EXPECT_EQ(typeLabel("Double Bass", bracket), "[type_double_bass]");
    EXPECT_EQ(typeLabel("Viola d'amore", bracket), "Viola d'amore");
    EXPECT_EQ(typeLabel("", bracket), "");
    // With a null translator, Returned to Owner still gets its short form "RTO", and an unknown
    // status is returned as given.
    EXPECT_EQ(statusLabel("Returned to Owner", nullptr), "RTO");
    EXPECT_EQ(statusLabel("Showroom", bracket), "[ui_list_in_stock]");
    EXPECT_EQ(statusLabel("Lost", bracket), "Lost");
    EXPECT_EQ(statusOrder("Showroom"), 0);
    // Unknown statuses sort after every listed one, at 8, one past External at 7.
    EXPECT_EQ(statusOrder("External"), 7);
    EXPECT_EQ(statusOrder("Lost"), 8);
    // The picker lists seven statuses in workflow order and leaves out External.
    std::vector<std::string_view> picker(settableStatuses().begin(), settableStatuses().end());
    EXPECT_EQ(picker,
              (std::vector<std::string_view>{"Showroom", "On Approval", "In Transit", "Workshop",
                                             "In Preparation", "Sold", "Returned to Owner"}));
    EXPECT_TRUE(matchesTypeFilter("Cello Bow", "Bows"));
    EXPECT_FALSE(matchesTypeFilter("Cello", "Bows"));
    // Bow detection ignores case, so a custom type containing "BOW" counts as a bow.
    EXPECT_TRUE(isBowType("custom BOW"));
}

TEST(Instrument, DerivedPredicates) {
    struct Case {
        json record;
        bool inStock, consigned;
    } cases[] = {
        {{{"status", "Showroom"}}, true, false},
        {{{"status", "Showroom"}, {"isDemo", true}}, false, false},
        {{{"status", "On Approval"}, {"owner", "M. Roe"}}, true, true},
        {{{"status", "Sold"}, {"owner", "M. Roe"}}, false, false},
        {{{"status", "Returned to Owner"}, {"owner", "M. Roe"}}, false, false},
        {{{"status", "In Preparation"}}, false, false},
        {{{"status", "External"}, {"owner", "X"}}, false, true},
        {{{"status", "Workshop"}, {"owner", " \u00a0 "}}, true, false},
        {{{"status", "Somewhere"}}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInStock(c.record), c.inStock) << c.record.dump();
        EXPECT_EQ(isConsigned(c.record), c.consigned) << c.record.dump();
    }
}

TEST(Instrument, TitleLineBowWeightAndTexts) {
    EXPECT_EQ(
        titleLine({{"maker", "A. Stradivari"}, {"year", 1715}, {"instrumentName", "Messiah"}}),
        "A. Stradivari 1715 \"Messiah\"");
    // An empty year is left out rather than leaving a trailing space. A textual year such as "c.
    // 1800" is printed as written.
    EXPECT_EQ(titleLine({{"maker", "Lupot"}, {"year", ""}}), "Lupot");
    EXPECT_EQ(titleLine({{"maker", "Lupot"}, {"year", "c. 1800"}}), "Lupot c. 1800");
    EXPECT_EQ(bowWeight({{"type", "Violin Bow"}, {"bowSpecs", {{"weight_g", 60.5}}}}), 60.5);
    EXPECT_EQ(bowWeight({{"type", "Violin"}, {"bowSpecs", {{"weight_g", 60.5}}}}), std::nullopt);
    // Only a bow type with a specs object has a weight. A violin's stored weight and a null specs
    // value both give nullopt.
    EXPECT_EQ(bowWeight({{"type", "Cello Bow"}, {"bowSpecs", nullptr}}), std::nullopt);
    EXPECT_EQ(historyStatusEvent("Workshop"), "Status → Workshop");
    EXPECT_EQ(statusChangeDescription("A-12", "Sold", "Jane Roe"), "A-12 → Sold (Jane Roe)");
    EXPECT_EQ(statusChangeDescription("A-12", "Showroom"), "A-12 → Showroom");
}

TEST(Instrument, Years) {
    const std::tuple<json, std::optional<double>, std::optional<int>> cases[] = {
        {json(1715), 1715, 1715},
        {json("1715"), 1715, 1715},
        {json("c. 1720–1730"), 1720, 1720},
        {json("18th century"), std::nullopt, std::nullopt},
        {json("ca. 980"), 980, std::nullopt},
        {json("12345 or 1790"), 1790, 1790},
        {json(""), std::nullopt, std::nullopt},
        {json(nullptr), std::nullopt, std::nullopt},
    };
    for (const auto& [year, sort, filter] : cases) {
        EXPECT_EQ(sortYear(year), sort) << year.dump();
        EXPECT_EQ(filterYear(year), filter) << year.dump();
    }
}

TEST(InstrumentDefaults, NormalisedOnRead) {
    // With nothing stored, the fallback currency is used. An unsupported fallback such as SEK
    // falls back to EUR instead.
    InstrumentDefaults plain = normaliseDefaults(nullptr, "GBP");
    EXPECT_EQ(plain.status, "Showroom");
    EXPECT_EQ(plain.type, "Violin");
    EXPECT_EQ(plain.currency, "GBP");
    EXPECT_EQ(normaliseDefaults(json::object(), "SEK").currency, "EUR");
    EXPECT_EQ(normaliseDefaults(json::object()).digits, 4);

    auto d = normaliseDefaults(json{{"status", "Sold"},
                                    {"type", "Bass Bow"},
                                    {"currency", "CHF"},
                                    {"required", {"owner", "bogus", "city", "owner"}},
                                    {"numbering", "sequence"},
                                    {"prefix", "Inv #2024/ä-x.y_z!!"},
                                    {"digits", 6}},
                               "GBP");
    EXPECT_EQ(d.status, "Sold");
    EXPECT_EQ(d.type, "Bass Bow");
    EXPECT_EQ(d.currency, "CHF");
    // Unknown names and duplicates are dropped, and the result comes out in a fixed order rather
    // than the stored order.
    EXPECT_EQ(d.required, (std::vector<std::string>{"city", "owner"}));
    // Characters outside the accepted set are removed from the prefix.
    EXPECT_EQ(d.prefix, "Inv2024/-x.y");
    EXPECT_EQ(d.numbering, "sequence");
    EXPECT_EQ(d.digits, 6);

    auto bad = normaliseDefaults(json{{"status", "External"},
                                      {"type", "Lute"},
                                      {"currency", "SEK"},
                                      {"required", "city"},
                                      {"numbering", "sequence"},
                                      {"prefix", "!!"},
                                      {"digits", 7}},
                                 "USD");
    // Every invalid setting falls back on its own. A string instead of a list leaves no required
    // fields, and sequence numbering without a usable prefix reverts to auto.
    EXPECT_EQ(bad.status, "Showroom");  // External is not settable
    EXPECT_EQ(bad.type, "Violin");
    EXPECT_EQ(bad.currency, "USD");
    EXPECT_TRUE(bad.required.empty());
    EXPECT_EQ(bad.numbering, "auto");  // sequence needs a prefix
    EXPECT_EQ(bad.digits, 4);
    // Only whole numbers in the accepted range are kept. 2, 3.5, text and null all give the
    // default of 4 digits, as 7 did above.
    for (json digits : {json(2), json(3.5), json("x"), json(nullptr)})
        EXPECT_EQ(normaliseDefaults(json{{"digits", digits}}).digits, 4) << digits.dump();
}

TEST(InstrumentDefaults, OnlyDifferencesAreStored) {
    InstrumentDefaults d;
    // Currency is always written, even at its default, while other settings appear only when they
    // differ from the defaults.
    EXPECT_EQ(storedDefaults(d), (json{{"currency", "EUR"}}));
    d.status = "Workshop";
    d.numbering = "sequence";
    d.prefix = "A-";
    d.digits = 5;
    d.required = {"year"};
    EXPECT_EQ(storedDefaults(d), (json{{"status", "Workshop"},
                                       {"currency", "EUR"},
                                       {"numbering", "sequence"},
                                       {"prefix", "A-"},
                                       {"digits", 5},
                                       {"required", {"year"}}}));
}

TEST(BowSpecs, NumbersBoundsTextsAndUnits) {
    std::string longText(130, 'x');
    json in = {{"weight_g", "60,5"},
               {"balance_point_mm", "0"},
               {"length_mm", 740},
               {"stick_material", "  Pernambuco  "},
               {"frog_material", "   "},
               {"mounting", longText},
               {"stamp", 12},
               {"unknown", "x"}};
    // A zero balance point, a numeric stamp, a blank material and unknown keys are all dropped.
    // Texts are trimmed, and the 130-character mounting is cut to 120.
    EXPECT_EQ(normaliseBowSpecs(in), (json{{"weight_g", 60.5},
                                           {"length_mm", 740},
                                           {"stick_material", "Pernambuco"},
                                           {"mounting", std::string(120, 'x')}}));

    // With a maximum of 1000 the bound is inclusive. Exponents, a leading or trailing separator,
    // zero and negatives are refused, while a comma decimal and surrounding spaces are accepted.
    const std::pair<json, bool> weights[] = {
        {json("1000"), true}, {json("1000.01"), false}, {json("-5"), false},
        {json("1e2"), false}, {json("12."), false},     {json(".5"), false},
        {json("1,5"), true},  {json("abc"), false},     {json(0), false},
        {json(999.9), true},  {json(" 60 "), true},     {json("1.2.3"), false}};
    for (const auto& [v, ok] : weights)
        EXPECT_EQ(parseBowNumber(v, 1000).has_value(), ok) << v.dump();

    // Lengths typed in centimetres are stored in millimetres with one decimal; grams stay.
    json cm = normaliseBowSpecs(
        json{{"weight_g", "61"}, {"length_mm", "74,03"}, {"balance_point_mm", "250"}},
        LengthUnit::Centimetre);
    // 74,03 cm becomes 740.3 mm. The balance point of 250 cm would be 2500 mm, which is out of
    // bounds, so it is dropped, while grams pass unchanged.
    EXPECT_EQ(cm, (json{{"weight_g", 61}, {"length_mm", 740.3}}));  // 2500 mm is out of bounds
    // Display converts millimetres back to centimetres, rounded to two decimals: 253.33 mm gives
    // 25.333 cm, shown as 25.33.
    EXPECT_EQ(bowSpecsForDisplay(
                  json{{"weight_g", 61}, {"length_mm", 740.3}, {"balance_point_mm", 253.33}},
                  LengthUnit::Centimetre),
              (json{{"weight_g", 61}, {"length_mm", 74.03}, {"balance_point_mm", 25.33}}));

    // When no valid entry remains, or the input is not an object, the result is null rather than
    // an empty object.
    EXPECT_TRUE(normaliseBowSpecs(json{{"stamp", " "}, {"weight_g", "x"}}).is_null());
    EXPECT_TRUE(normaliseBowSpecs(json("text")).is_null());
    EXPECT_TRUE(bowSpecsForType("Violin", json{{"weight_g", 60}}).is_null());
    EXPECT_EQ(bowSpecsForType("Viola Bow", json{{"weight_g", 60}}), (json{{"weight_g", 60}}));
    // Cut at 120 characters, never inside a character.
    std::string accents;
    for (int i = 0; i < 130; ++i) accents += "é";
    auto cut = normaliseBowSpecs(json{{"hair_type", accents}})["hair_type"].get<std::string>();
    // Each "é" takes two bytes, so a cut at 120 characters leaves 240 bytes with no split
    // character.
    EXPECT_EQ(cut.size(), 240u);
}

}  // namespace
}  // namespace corvanta::web::inventory
