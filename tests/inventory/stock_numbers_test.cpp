/*
 * Pins down how stock numbers are formed: a type code, a maker code and a year code joined as
 * TYPE-MAKERYY, a numbered suffix when that is taken, prefix-plus-counter numbers for sequence
 * numbering, and the choice between them when an instrument is created or its number collides.
 * InstrumentDefaults selects the scheme, and a typed stock number takes precedence over both.
 */
#include "inventory/stock_numbers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanta::web::inventory {
namespace {

using nlohmann::json;

TEST(StockNumbers, TypeCodes) {
    // Only exact, case-sensitive type names get a code; lowercase violin, variants and blanks fall
    // to INS.
    const std::pair<const char*, const char*> cases[] = {{"Violin", "VLN"},
                                                         {"Viola", "VLA"},
                                                         {"Cello", "VLC"},
                                                         {"Double Bass", "DBS"},
                                                         {"Violin Bow", "VLNB"},
                                                         {"Viola Bow", "VLAB"},
                                                         {"Cello Bow", "VLCB"},
                                                         {"Bass Bow", "BSB"},
                                                         {"Other", "INS"},
                                                         {"Viola d'amore", "INS"},
                                                         {"", "INS"},
                                                         {"violin", "INS"}};
    for (auto [type, code] : cases) EXPECT_EQ(typeCode(type), code) << type;
}

TEST(StockNumbers, MakerCodes) {
    // Traced from the cases: the last word is taken, cut to four characters, upper-cased, then
    // reduced to the letters A to Z. 'Abcde cuts to 'Abc, giving ABC; Créé keeps C and R; Ély
    // keeps L and Y; Voß becomes VOSS; a no-break space separates words, so Grancino gives GRAN. A
    // word left with no letters gives UNK.
    const std::pair<const char*, const char*> cases[] = {
        {"Anon Workshop", "WORK"},
        {"Antonio Stradivari", "STRA"},
        {"  Nicolas\tLupot  ", "LUPO"},
        {"Jean 'Abcde", "ABC"},  // apostrophe counts among the first four characters
        {"Studio 12ab", "AB"},   // digits likewise
        {"1234", "UNK"},         // only digits
        {"'1-2", "UNK"},
        {"", "UNK"},
        {"   ", "UNK"},
        {"Atelier Créé", "CR"},  // accented letters are not A–Z
        {"Émile Ély", "LY"},
        {"Voß", "VOSS"},  // upper-casing after the cut may lengthen the word
        {"Li", "LI"},
        {"Giovanni\u00a0Grancino", "GRAN"},
    };
    for (auto [maker, code] : cases) EXPECT_EQ(makerCode(maker), code) << maker;
}

TEST(StockNumbers, YearCodes) {
    // The last two digits of the last number are used: 1850 gives 50, 1700 - 1705 gives 05, the
    // en-dash range gives 30. A lone 7 stays 7, and blank or null gives XX.
    const std::pair<json, const char*> cases[] = {
        {json(1850), "50"}, {json("1700 - 1705"), "05"}, {json(" 1720 "), "20"},
        {json(""), "XX"},   {json("   "), "XX"},         {json(nullptr), "XX"},
        {json("7"), "7"},   {json("c. 1720–1730"), "30"}};
    for (const auto& [year, code] : cases) EXPECT_EQ(yearCode(year), code) << year.dump();
}

TEST(StockNumbers, AutoNumbersAndSuffixes) {
    // Codes join as type, dash, maker and year: VLCB, WORK and 50.
    EXPECT_EQ(autoStockNumber("Cello Bow", "Anon Workshop", json(1850), {}), "VLCB-WORK50");
    EXPECT_EQ(autoStockNumber("Violin", "", json(nullptr), {}), "VLN-UNKXX");
    // With the base and -2 taken, the next free suffix is -3.
    EXPECT_EQ(autoStockNumber("Violin", "X Abcd", json("1723"), {"VLN-ABCD23", "VLN-ABCD23-2"}),
              "VLN-ABCD23-3");
    // A gap in the suffixes is filled first.
    EXPECT_EQ(autoStockNumber("Violin", "X Abcd", json("1723"), {"VLN-ABCD23", "VLN-ABCD23-3"}),
              "VLN-ABCD23-2");
    // Other numbers that merely share the start are no reason to add a suffix.
    EXPECT_EQ(autoStockNumber("Viola", "Abcd", json("23"), {"VLA-ABCD23-2", "VLA-ABCD2"}),
              "VLA-ABCD23");
}

TEST(StockNumbers, SequenceNumbers) {
    // Traces: the highest digits-only counter after the exact prefix is 12, so 13 padded to four
    // digits; entries with another prefix, other case, trailing letters or no digits are ignored.
    // The width is a minimum, so 999 plus 1 gives 1000 with three digits. The last case needs a
    // 21-digit result, beyond the 64-bit unsigned range.
    struct Case {
        const char* prefix;
        int digits;
        StockNumbers existing;
        const char* want;
    } cases[] = {
        {"A-", 4, {"A-0007", "A-12", "A-x3"}, "A-0013"},
        {"A-", 4, {}, "A-0001"},
        {"A-", 4, {"B-0009", "A-", "A-12b", "a-0050", "XA-0099"}, "A-0001"},
        {"A-", 3, {"A-0999"}, "A-1000"},
        {"A-", 6, {"A-1", "A-000003"}, "A-000004"},
        {"INV/", 5, {"INV/00001", "INV/00040"}, "INV/00041"},
        {"A-", 4, {"A-99999999999999999999"}, "A-100000000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sequenceStockNumber(c.prefix, c.digits, c.existing), c.want) << c.prefix;
}

TEST(StockNumbers, CreateAndRetryAfterACollision) {
    InstrumentDefaults autoNumbering;
    InstrumentDefaults sequence;
    sequence.numbering = "sequence";
    sequence.prefix = "A-";
    json record = {{"type", "Violin"}, {"maker", "Carlo Bergonzi"}, {"year", "1733"}};

    // Default InstrumentDefaults give automatic numbers.
    EXPECT_EQ(stockNumberForCreate(autoNumbering, record, {}), "VLN-BERG33");
    EXPECT_EQ(stockNumberForCreate(sequence, record, {"A-0001"}), "A-0002");
    json typed = record;
    // A typed number is trimmed and used even when it already exists.
    typed["stockNo"] = "  K-77 ";
    EXPECT_EQ(stockNumberForCreate(sequence, typed, {"K-77"}), "K-77");

    // Another device took the number between our read and our insert.
    EXPECT_EQ(nextAfterCollision(sequence, record, {"A-0001"}, "A-0002"), "A-0003");
    // After a collision the taken number counts as existing: sequence moves to A-0003, automatic
    // adds -2, and a typed number yields nullopt, leaving no number to retry with.
    EXPECT_EQ(nextAfterCollision(autoNumbering, record, {}, "VLN-BERG33"), "VLN-BERG33-2");
    EXPECT_EQ(nextAfterCollision(autoNumbering, typed, {}, "K-77"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::web::inventory
