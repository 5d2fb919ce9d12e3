// Invoice settings, contract defaults and document numbers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/document_settings.h"

using namespace corvanta;
using namespace corvanta::web::documents;

// Each case stores a JSON value, reads it into InvoiceDefaults and writes it back, so the written
// form shows what reading kept: a key missing from the output was dropped as invalid. Per the
// cases, the prefix keeps only letters and digits (é included) and is cut to eight characters.
// digits accepts 6 but drops 7 and 2.5. paymentDays drops 0 but keeps 365. Anything that is not an
// object reads as empty.
TEST(InvoiceDefaults, ReadingRepairsWhatIsStored) {
    struct Case {
        const char* stored;
        const char* written;  // the compact form of what was read
    };
    // Empty strings survive for prefix and separator, while "_" as a separator is dropped. qr
    // survives only as a real JSON boolean, so the string "false" and the number 0 vanish. The
    // footer note is trimmed at both ends and its CRLF and lone CR line ends become LF.
    const Case cases[] = {
        {R"(null)", R"({})"},
        {R"({"invoicePrefix":"R/E 2026"})", R"({"invoicePrefix":"RE2026"})"},
        {R"({"invoicePrefix":"ABCDEFGHIJ"})", R"({"invoicePrefix":"ABCDEFGH"})"},
        {R"({"invoicePrefix":""})", R"({"invoicePrefix":""})"},
        {R"({"invoicePrefix":"Ré-1"})", R"({"invoicePrefix":"Ré1"})"},
        {R"({"contractPrefix":"--"})", R"({})"},
        {R"({"digits":7})", R"({})"},
        {R"({"digits":2.5})", R"({})"},
        {R"({"digits":6})", R"({"digits":6})"},
        {R"({"separator":"_"})", R"({})"},
        {R"({"separator":""})", R"({"separator":""})"},
        {R"({"year":"false","logo":0,"qr":false})", R"({"qr":false})"},
        {R"({"paymentDays":0})", R"({})"},
        {R"({"paymentDays":365})", R"({"paymentDays":365})"},
        {R"({"footerNote":"  Thanks\r\nfor\rall \n "})", R"({"footerNote":"Thanks\nfor\nall"})"},
        {R"([1,2])", R"({})"},
    };
    for (const auto& c : cases) {
        auto read = readInvoiceDefaults(Json::parse(c.stored));
        // Comparing parsed JSON values rather than text makes key order in the written object
        // irrelevant.
        EXPECT_EQ(writeInvoiceDefaults(read), Json::parse(c.written)) << c.stored;
    }
    // The footer note is cut at 300 characters, not bytes.
    auto long_ = readInvoiceDefaults(Json{{"footerNote", std::string(400, 'a') + "é"}});
    // The é stands at position 401, past the limit, so it goes together with the last 100 letters.
    EXPECT_EQ(long_.footerNote, std::string(300, 'a'));
}

// Out-of-range values are dropped on read and the accessors then fall back to built-in values:
// commission 120 yields 20 and minimum term 0 yields 6. Notice 3 is kept as stored. A fractional
// sale paymentDays leaves salePaymentDays empty, and certificateBy is trimmed.
TEST(ContractDefaults, OutOfRangeValuesAreDroppedAndBuiltInsApply) {
    auto d = readContractDefaults(Json::parse(R"({
        "consign": {"commissionPercent": 120, "minTermMonths": 0, "noticeMonths": 3,
                    "certificateBy": "  Atelier Moser  "},
        "sale": {"paymentDays": 30.5},
        "ack": {"at": "2026-01-02T10:00:00Z", "by": "ada@example.org"}})"));
    EXPECT_EQ(d.commission(), 20);
    EXPECT_EQ(d.minTerm(), 6);
    EXPECT_EQ(d.notice(), 3);
    EXPECT_EQ(d.certificateBy, "Atelier Moser");
    EXPECT_FALSE(d.salePaymentDays);
    EXPECT_TRUE(d.acknowledged());
    // Writing emits only what survived reading, so the dropped commission, term and sale section
    // are absent rather than replaced by the built-in values.
    EXPECT_EQ(writeContractDefaults(d), Json::parse(R"({
        "consign": {"noticeMonths": 3, "certificateBy": "Atelier Moser"},
        "ack": {"at": "2026-01-02T10:00:00Z", "by": "ada@example.org"}})"));
    // Null input reads as all-empty defaults, which write back as an empty object.
    EXPECT_EQ(writeContractDefaults(readContractDefaults(nullptr)), Json::object());
}

// The invoice's own paymentDays wins, then the contract's salePaymentDays, and only when both are
// empty does the fixed 14 apply.
TEST(DocumentNumbers, PaymentDaysFollowInvoiceThenSaleThenFourteen) {
    InvoiceDefaults inv;
    ContractDefaults con;
    EXPECT_EQ(paymentDays(inv, con), 14);
    con.salePaymentDays = 30;
    EXPECT_EQ(paymentDays(inv, con), 30);
    inv.paymentDays = 10;
    EXPECT_EQ(paymentDays(inv, con), 10);
}

// The fields of a NumberScheme are, in order, the year flag, the separator and the digit count.
// The default, per the first case, uses the year, "-" and 3 digits. An empty prefix drops its
// separator, 0 digits means no padding (5 stays "5"), and 1234 with 2 digits is not cut.
TEST(DocumentNumbers, Composition) {
    struct Case {
        NumberScheme scheme;
        const char* prefix;
        long long running;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "RE", 1, "RE-2026-001"},
        {{}, "", 1, "2026-001"},
        {{false, "-", 4}, "INV", 42, "INV-0042"},
        {{true, "/", 2}, "RE", 1234, "RE/2026/1234"},
        {{true, "", 3}, "RE", 7, "RE2026007"},
        {{false, ".", 0}, "", 5, "5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(composeDocNo(c.scheme, c.prefix, 2026, c.running), c.expected) << c.expected;
}

// The last run of digits counts even when text follows it ("(copy)", "-b"). Nine digits parse, but
// the ten-digit run gives no number.
TEST(DocumentNumbers, TrailingNumberOfAText) {
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"RE-2026-001", 1}, {"INV-0041 (copy)", 41},  {"no digits", std::nullopt},
        {"", std::nullopt}, {"123456789", 123456789}, {"A-1234567890", std::nullopt},
        {"2026/17-b", 17},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(trailingNumber(text), expected) << text;
}

TEST(DocumentNumbers, ProposalContinuesItsOwnSeriesOnly) {
    NumberScheme noYear{false, "-", 4};
    // X-0100 has another prefix, so only INV-0041 counts and the proposal is 42 despite the higher
    // 100.
    EXPECT_EQ(proposeDocNo(noYear, "INV", 2026, {"INV-0041", "X-0100"}, std::nullopt), "INV-0042");
    NumberScheme scheme;
    // Last year's numbers do not count; the server's proposal wins when it is higher.
    EXPECT_EQ(proposeDocNo(scheme, "RE", 2026, {"RE-2025-090", "RE-2026-004"}, std::nullopt),
              "RE-2026-005");
    // The server's 12 beats the 5 derived from the list, and it is used as given, not incremented.
    EXPECT_EQ(proposeDocNo(scheme, "RE", 2026, {"RE-2026-004"}, 12), "RE-2026-012");
    // With no numbers and no server proposal the series starts at 1, padded to the scheme's
    // digits.
    EXPECT_EQ(proposeDocNo(scheme, "RE", 2026, {}, std::nullopt), "RE-2026-001");
}
