/*
 * Tests canonicalFile, which turns an instrument id and its provenance entries into one byte-exact
 * JSON text. Entries are normalised, sorted and written with sorted keys and with nulls for empty
 * fields, so equal content gives equal bytes. Each refusal carries a code: empty, invalid,
 * too_large or locked. The seal record's file name and zip check and the base64 codec are tested
 * here too.
 */
#include "corvanta/provenance_file.h"

#include "corvanta/base64.h"
#include "corvanta/seal_record.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace corvanta::provenance {
namespace {

constexpr std::string_view kId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Fails the test on a refusal but still returns an empty string, so the comparisons that follow
// still run and report.
std::string fileOf(std::vector<Entry> entries) {
    auto file = canonicalFile(kId, entries);
    EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().describe());
    return file.ok() ? *file : std::string();
}

Entry owner(std::string title) {
    return Entry{.kind = "owner", .date = "1890", .title = std::move(title)};
}

TEST(ProvenanceFile, ExactBytesWithSortedKeysAndNulls) {
    Entry e{.kind = "appraisal",
            .date = " 1890-2-3 ",
            .title = "Expertise \"A\"\\\t",
            .party = "   ",
            .note = "line\x01"};
    EXPECT_EQ(fileOf({e}),
              "{\"entries\":[{\"date\":\"1890-02-03\",\"document\":null,\"kind\":\"appraisal\","
              "\"note\":\"line\\u0001\",\"party\":null,\"title\":\"Expertise \\\"A\\\"\\\\\"}],"
              "\"format\":\"corvanta-provenance/1\","
              "\"instrument\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\"}");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Texts that differ only in what the file does not count give the same bytes.
TEST(ProvenanceFile, NormalisationMakesEqualTextsEqual) {
    struct Case {
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {"Bought  \r\nfrom the estate\t", "Bought\nfrom the estate"},
        {"one\rtwo", "one\ntwo"},
        {"\xEF\xBB\xBFtitle", "title"},                  // U+FEFF
        {"end\xC2\xA0\xE3\x80\x80\nnext", "end\nnext"},  // U+00A0, U+3000 at line end
        {"Cafe\xCC\x81", "Caf\xC3\xA9"},                 // NFD -> NFC
        {"\n\n  padded  \n\n", "padded"},
    };
    // Each pair must give identical files; the first text is printed so that a failure names its
    // case.
    for (const Case& c : cases) EXPECT_EQ(fileOf({owner(c.a)}), fileOf({owner(c.b)})) << c.a;
    // Inner blanks and a non-breaking space inside a line stay.
    EXPECT_NE(fileOf({owner("a b")}), fileOf({owner("a  b")}));
    EXPECT_NE(fileOf({owner("a\xC2\xA0z")}), fileOf({owner("a z")}));
}

TEST(ProvenanceFile, DocumentReferenceReducedToTheFile) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"https://x.example/storage/v1/object/public/documents/t/Bill%20of%20sale.pdf?v=2#p1",
         "documents/t/Bill of sale.pdf"},
        {"/storage/v1/object/sign/documents/t/a.pdf?token=abc", "documents/t/a.pdf"},
        {"http://h/storage/v1/object/authenticated/docs/x%C3%A9.pdf", "docs/x\xC3\xA9.pdf"},
        {"documents/t/100%-sure.pdf", "documents/t/100%-sure.pdf"},  // malformed escape kept
        {"documents/t/%FF.pdf", "documents/t/%FF.pdf"},              // not UTF-8 once decoded
        {"#only-fragment", std::nullopt},
        {"  ", std::nullopt},
    };
    // A storage URL loses its scheme, host, object/<access> prefix, query and fragment, and
    // well-formed escapes are decoded (%20 becomes a blank). Escapes that are malformed or decode
    // to invalid UTF-8 are kept as written, and nothing left gives nullopt.
    for (const Case& c : cases) EXPECT_EQ(normalizeDocument(c.in), c.out) << c.in;
}

TEST(ProvenanceFile, Dates) {
    // Year, year-month and full dates pass, with one-digit parts padded. The calendar is checked,
    // so 2000-02-29 passes while 1900-02-29 fails. Year 0000, three-digit parts, extra parts and
    // slashes are refused.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"1890", "1890"},
        {"1890-2", "1890-02"},
        {"1890-02-28", "1890-02-28"},
        {"2000-2-29", "2000-02-29"},
        {"1890-02-30", std::nullopt},
        {"1900-02-29", std::nullopt},
        {"0000", std::nullopt},
        {"1890-13", std::nullopt},
        {"1890-00", std::nullopt},
        {"890", std::nullopt},
        {"1890-", std::nullopt},
        {"1890-002", std::nullopt},
        {"1890-02-03-04", std::nullopt},
        {"1890/02", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeDate(in), out) << in;
}

TEST(ProvenanceFile, EntryOrderAndIgnoredFields) {
    Entry pub{.kind = "publication", .date = "1950", .title = "Catalogue"};
    Entry early{.kind = "owner", .date = "1850", .title = "Z first owner"};
    Entry late{.kind = "owner", .date = "1850-05", .title = "A later"};
    Entry undated{.kind = "owner", .title = "Undated"};
    std::string file = fileOf({pub, late, early, undated});
    // The same entries in another order give the same bytes, so the file sorts them itself.
    EXPECT_EQ(file, fileOf({undated, early, late, pub}));
    // Undated first (null sorts as ""), then 1850 before 1850-05, publication last.
    auto pos = [&](const char* s) { return file.find(s); };
    EXPECT_LT(pos("Undated"), pos("Z first owner"));
    EXPECT_LT(pos("Z first owner"), pos("A later"));
    EXPECT_LT(pos("A later"), pos("Catalogue"));

    // Titles compare by UTF-16 code units: U+1F3BB (a surrogate pair) sorts before U+FF21.
    Entry astral = owner("\xF0\x9F\x8E\xBB");
    Entry fullwidth = owner("\xEF\xBC\xA1");
    std::string mixed = fileOf({fullwidth, astral});
    EXPECT_LT(mixed.find("\xF0\x9F\x8E\xBB"), mixed.find("\xEF\xBC\xA1"));
}

TEST(ProvenanceFile, Refusals) {
    auto code = [](std::string_view id, std::vector<Entry> entries) {
        auto r = canonicalFile(id, entries);
        return r.ok() ? std::string("ok") : r.error().code;
    };
    Entry good = owner("Title");
    EXPECT_EQ(code(kId, {}), "empty");
    EXPECT_EQ(code("not-a-uuid", {good}), "invalid");
    // The entry count is capped: 2000 entries pass, 2001 are too_large.
    EXPECT_EQ(code(kId, std::vector<Entry>(2001, good)), "too_large");
    EXPECT_EQ(code(kId, std::vector<Entry>(2000, good)), "ok");
    Entry big = good;
    big.note = std::string(600 * 1024, 'x');
    // Size is bounded apart from count: two entries with a 600 KiB note each are refused as
    // too_large.
    EXPECT_EQ(code(kId, {big, big}), "too_large");

    // Year 0000 gives locked here, although normalizeDate rejects it, so the lock check comes
    // before date validation. The invalid rows cover an unknown kind, an impossible date, and a
    // title that is blank or absent.
    const std::pair<Entry, const char*> cases[] = {
        {Entry{.kind = "owner", .date = "1890", .title = "T", .locked = true}, "locked"},
        {Entry{.kind = "owner", .date = "0000", .title = "T"}, "locked"},
        {Entry{.kind = "owner", .date = "1890", .title = "\xF0\x9F\x94\x92"}, "locked"},
        {Entry{.kind = "sale", .date = "1890", .title = "T"}, "invalid"},
        {Entry{.kind = "owner", .date = "1890-02-30", .title = "T"}, "invalid"},
        {Entry{.kind = "owner", .date = "1890", .title = " \r\n "}, "invalid"},
        {Entry{.kind = "owner", .date = "1890"}, "invalid"},
    };
    // Each bad entry follows a good one, so the refusal comes from that entry and not from an
    // empty list.
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(code(kId, {good, entry}), expected) << entry.kind << " " << *entry.date;
}

TEST(SealRecord, FileName) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"V-100", "2026-12-15", "seal-V-100-2026-12-15.zip"},
        {"  Violin / Stainer #7 ", "2026-12-15", "seal-Violin-Stainer-7-2026-12-15.zip"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2-1", "2026-12-15", "seal-AB-1-2026-12-15.zip"},  // NFKD
        {"***", "2026-12-15", "seal-2026-12-15.zip"},
        {"V-1", "", "seal-V-1.zip"},
        {"", "", "seal.zip"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLM-/x", "2026-12-15",
         "seal-ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLM-2026-12-15.zip"},
    };
    // Names take the form seal-<stock>-<day>.zip. The stock is trimmed and NFKD-folded, and each
    // run of other characters becomes one hyphen. Empty parts are left out, and the long stock
    // keeps only its 39 letters, with no hyphen at the end.
    for (const auto& [stock, day, name] : cases)
        EXPECT_EQ(sealRecordFileName(stock, day), name) << stock;
    // A record is made only for the file that was sealed.
    SealRecord wrong{.file = "{}", .digest = sha256Hex("{ }")};
    EXPECT_EQ(sealRecordZip(wrong).error().code, "invalid");
}

// Inputs of 0 to 3 bytes hit every padding case, and the last input holds a zero byte and high
// bytes. Decoding is strict: it refuses missing or inner padding, blanks, surplus padding and text
// after a padded group.
TEST(Base64, RoundTripAndMalformedText) {
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"),
                              std::string("abc"), std::string("\0\xFF\x10\x80", 4)})
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64Encode("ab"), "YWI=");
    for (const char* bad : {"YWI", "YW=I", "Y WI=", "YWI=====", "YQ==YQ=="})
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvanta::provenance
