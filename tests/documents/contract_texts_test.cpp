// The workspace's own contract wording: reading, statuses, edits, checks and the texts
// documents use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/contract_texts.h"
#include "documents/settings_check.h"
#include "i18n/catalogue.h"

using namespace corvanta;
using namespace corvanta::web::documents;

namespace {
// kLater is after kNow; both are only passed to edits as times.
const std::string kC1 = "contract_consign_c1";
const std::string kNow = "2026-03-01T09:00:00Z";
const std::string kLater = "2026-03-02T09:00:00Z";
}  // namespace

// textHash is 32-bit FNV-1a over UTF-16 code units, printed as eight lowercase hex digits. The
// empty text gives the FNV offset basis.
TEST(ContractTexts, HashIsFnv1aOverUtf16Units) {
    EXPECT_EQ(textHash(""), "811c9dc5");
    EXPECT_EQ(textHash("a"), "e40c292c");
    // "é" is one UTF-16 unit (0xE9), not its two UTF-8 bytes; "𝄞" is two units.
    EXPECT_NE(textHash("\xC3\xA9"), textHash("\xE9"));
    // The expected hash for U+1D11E is built from its surrogate pair: each unit is XORed in and
    // then multiplied by the FNV prime, wrapping at 32 bits.
    std::uint32_t h = 2166136261u;
    for (std::uint32_t unit : {0xD834u, 0xDD1Eu}) h = (h ^ unit) * 16777619u;
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08x", h);
    EXPECT_EQ(textHash("\xF0\x9D\x84\x9E"), expected);
}

// Several things are dropped on reading: unknown keys, blank bodies, the "ko" text, and any entry
// left with no text, such as c2. The stored "hash" is ignored and recomputed from the source body,
// and "by" defaults to "authored".
TEST(ContractTexts, ReadingKeepsOnlyWhatIsValid) {
    auto store = readContractTexts(Json::parse(R"({
        "contract_consign_c1": {"source": "fr", "hash": "00000000", "langs": {
            "de": {"body": "Der Eigentümer übergibt {instrument}.", "by": "machine",
                   "approved": "true", "from": "x", "at": "t"},
            "en": {"body": "The owner hands over {instrument}.", "approved": true},
            "ko": {"body": "something"},
            "it": {"body": "   "}}},
        "unknown_key": {"source": "en", "langs": {"en": {"body": "x"}}},
        "contract_consign_c2": {"source": "en", "langs": {"en": {"body": ""}}}})"));
    ASSERT_EQ(store.size(), 1u);
    const auto& e = store.at(kC1);
    EXPECT_EQ(e.source, "en");  // the stored source has no text: first language that has one
    EXPECT_EQ(e.hash, textHash("The owner hands over {instrument}."));
    ASSERT_EQ(e.langs.size(), 2u);
    EXPECT_FALSE(e.langs.at("de").approved);  // only an explicit true
    EXPECT_EQ(e.langs.at("de").by, "machine");
    EXPECT_EQ(e.langs.at("en").by, "authored");
    // Writing a store and reading it back gives the same store.
    EXPECT_EQ(readContractTexts(writeContractTexts(store)), store);
}

// A key with no entry is Standard, and setting its source makes that language Approved. The other
// languages, de, it, fr and es, are then listed to translate in that order.
TEST(ContractTexts, EditsAndStatuses) {
    ContractTexts store;
    EXPECT_EQ(status(store, kC1, "en"), TextStatus::Standard);
    store = setSource(store, kC1, "en", "The owner hands {instrument} over.", kNow);
    EXPECT_EQ(status(store, kC1, "en"), TextStatus::Approved);
    EXPECT_EQ(languagesToTranslate(store, kC1), (std::vector<std::string>{"de", "it", "fr", "es"}));

    // Not for the source language, nor for a key without entry.
    EXPECT_FALSE(addTranslation(store, kC1, "en", "x", "authored", false, kNow));
    EXPECT_FALSE(addTranslation(store, "contract_consign_c2", "de", "x", "authored", false, kNow));

    // An unapproved machine translation is a Draft, and approvedTexts leaves it out until approve
    // is called.
    auto translated = addTranslation(store, kC1, "de", "Der Eigentümer übergibt {instrument}.",
                                     "machine", false, kNow);
    ASSERT_TRUE(translated);
    store = *translated;
    EXPECT_EQ(status(store, kC1, "de"), TextStatus::Draft);
    EXPECT_TRUE(approvedTexts(store, ContractType::Consign, "de").empty());
    store = approve(store, kC1, "de");
    EXPECT_EQ(status(store, kC1, "de"), TextStatus::Approved);
    EXPECT_EQ(approvedTexts(store, ContractType::Consign, "de").at(kC1),
              "Der Eigentümer übergibt {instrument}.");
    // Once de has an approved text it is no longer listed to translate.
    EXPECT_EQ(languagesToTranslate(store, kC1), (std::vector<std::string>{"it", "fr", "es"}));

    // A new English source makes the approved machine translation out of date, and it is no
    // longer used until approved again.
    store = setSource(store, kC1, "en", "The owner entrusts {instrument} to the dealer.", kLater);
    EXPECT_EQ(status(store, kC1, "de"), TextStatus::Stale);
    EXPECT_TRUE(approvedTexts(store, ContractType::Consign, "de").empty());
    // missesApproval stays true while the de text is Stale, until it is approved again.
    EXPECT_TRUE(missesApproval(store, ContractType::Consign, "de"));
    store = approve(store, kC1, "de");
    EXPECT_EQ(status(store, kC1, "de"), TextStatus::Approved);

    // Removing a translation keeps the entry; removing the source removes it all.
    auto without = removeLanguage(store, kC1, "de");
    EXPECT_EQ(status(without, kC1, "de"), TextStatus::Standard);
    EXPECT_EQ(status(without, kC1, "en"), TextStatus::Approved);
    EXPECT_TRUE(removeLanguage(store, kC1, "en").empty());
}

// The Consign snapshot keeps only consignment keys, so sale_c2_a is left out. It is nested as
// language, then key, then text.
TEST(ContractTexts, FrozenTextsOutliveLaterEdits) {
    ContractTexts store = setSource({}, kC1, "en", "Signed wording of {instrument}.", kNow);
    store = setSource(store, "sale_c2_a", "en", "the seller owns it;", kNow);
    Json frozen = frozenTextsJson(frozenTexts(store, ContractType::Consign));
    EXPECT_EQ(frozen, Json::parse(R"({"en": {"contract_consign_c1":
                                             "Signed wording of {instrument}."}})"));

    // The wording changes after the consignment was signed; the document keeps its copy.
    store = setSource(store, kC1, "en", "New wording of {instrument}.", kLater);
    // Reading the earlier snapshot still gives the signed wording, whatever the store holds now.
    auto printed = readFrozenTexts(frozen);
    EXPECT_EQ(printed.at("en").at(kC1), "Signed wording of {instrument}.");

    // Only non-empty texts of known keys count when read back.
    auto read = readFrozenTexts(Json::parse(
        R"({"en": {"contract_consign_c1": "", "bogus": "x", "contract_consign_c2": 3},
            "de": {"contract_consign_c4": "Kündigung mit {notice}."}, "ja": {"sale_c2_a": "x"}})"));
    // From en nothing survives (an empty text, an unknown key, a number), ja is dropped, and only
    // de's clause remains.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.at("de").size(), 1u);
}

// Checks, by case: blank is Empty, and more than 3000 characters is Long (2987 + 13 = 3000
// passes). The standard's placeholders that are absent are Missing, and extra ones are Unknown,
// listed as found. Repeats are fine, and a spaced "{ min }" does not count as Unknown.
TEST(ContractTexts, WordingIsCheckedAgainstTheStandardText) {
    using K = WordingProblem::Kind;
    const std::string standard = "Notice of {notice}; at least {min}.";
    struct Case {
        std::string body;
        std::optional<WordingProblem> problem;
    };
    const Case cases[] = {
        {"  \n ", WordingProblem{K::Empty, {}}},
        {std::string(3001, 'x'), WordingProblem{K::Long, {}}},
        {std::string(2987, 'x') + "{notice}{min}", std::nullopt},
        {"Only {min}.", WordingProblem{K::Missing, {"notice"}}},
        {"{min} {notice} {pct} {when}", WordingProblem{K::Unknown, {"pct", "when"}}},
        {"{min}, {min} and {notice}", std::nullopt},
        {"{ min } {min} {notice}", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkWording(c.body, standard), c.problem) << c.body.substr(0, 40);

    // The German standard of the notice clause asks for {notice}.
    auto p = checkWording("Kündigung jederzeit möglich.", i18n::t("de", "contract_consign_c4"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, K::Missing);
    EXPECT_EQ(p->names, std::vector<std::string>{"notice"});
    // So does the terms clause: an own German text of it without {notice} is refused.
    p = checkWording("Es gelten die Preise oben; Provision {pct} %, mindestens {min}.",
                     i18n::t("de", "contract_consign_c2"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, K::Missing);
    EXPECT_EQ(p->names, std::vector<std::string>{"notice"});
}

// Unsupported languages fall back to "en". A file name yields the two-letter code after "_" before
// ".pdf" in any case, ignoring "?" or "#" after it. An unsupported code, no "_", or text after
// ".pdf" yields nothing.
TEST(ContractTexts, LanguagesOfContractsAndFileNames) {
    EXPECT_EQ(contractLanguage("de"), "de");
    EXPECT_EQ(contractLanguage("ja"), "en");
    const std::pair<const char*, std::optional<std::string>> names[] = {
        {"Loan_12_DE.pdf", "de"},          {"a_es.PDF?download=1", "es"},
        {"x_fr.pdf#page=2", "fr"},         {"Loan_12_JA.pdf", std::nullopt},
        {"Loan_DE.pdf.bak", std::nullopt}, {"DE.pdf", std::nullopt},
    };
    for (const auto& [name, lang] : names) EXPECT_EQ(pdfNameLanguage(name), lang) << name;
}

// settingsRefusal returns a reason when it refuses and nothing when it accepts. Unknown keys, the
// nine-letter prefix, wrong value types and a non-object are refused. Contract texts are also
// checked for known keys, languages and "by" values, and their wording against the standard text.
TEST(SettingsCheck, RefusesUnknownKeysLengthsAndPlaceholders) {
    struct Case {
        const char* column;
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"invoice_defaults", R"(null)", true},
        {"invoice_defaults", R"({"invoicePrefix":"RE","digits":4,"year":false})", true},
        {"invoice_defaults", R"({"prefix":"RE"})", false},
        {"invoice_defaults", R"({"invoicePrefix":"ABCDEFGHI"})", false},
        {"invoice_defaults", R"({"footerNote":3})", false},
        {"invoice_defaults", R"("RE")", false},
        {"contract_defaults", R"({"consign":{"commissionPercent":15},"ack":{"at":"x","by":"y"}})",
         true},
        {"contract_defaults", R"({"consign":{"rate":15}})", false},
        {"contract_texts",
         R"({"contract_consign_c4":{"source":"de","langs":{"de":{"body":"Frist {notice}.",
             "by":"authored","approved":true}}}})",
         true},
        {"contract_texts",
         R"({"contract_consign_c4":{"source":"de","langs":{"de":{"body":"Ohne Frist."}}}})", false},
        {"contract_texts",
         R"({"contract_consign_c4":{"langs":{"de":{"body":"{notice} {price}"}}}})", false},
        {"contract_texts", R"({"contract_other":{"langs":{"en":{"body":"x"}}}})", false},
        {"contract_texts", R"({"contract_consign_c4":{"langs":{"ja":{"body":"{notice}"}}}})",
         false},
        {"contract_texts",
         R"({"contract_consign_c4":{"langs":{"en":{"body":"{notice}","by":"robot"}}}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!settingsRefusal(c.column, Json::parse(c.value)), c.accepted)
            << c.column << " " << c.value;
    auto why = settingsRefusal(
        "contract_texts",
        Json::parse(R"({"contract_consign_c4":{"langs":{"de":{"body":"Ohne Frist."}}}})"));
    ASSERT_TRUE(why);
    // The reason names the missing placeholder, here "notice".
    EXPECT_NE(why->find("notice"), std::string::npos) << *why;
}
