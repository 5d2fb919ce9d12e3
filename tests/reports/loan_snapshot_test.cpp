// The frozen loan-contract snapshot: what counts as one, and what the document takes from it.
#include "reports/loan_snapshot.h"

#include <gtest/gtest.h>

#include "i18n/catalogue.h"

namespace {

using namespace corvanta::web::reports;

// Each rejected text is printed beside its failure. The cases are: empty, plain prose, a blank
// before the brace, an unclosed object, version 2, the version as a string, no items, and items as
// an object.
TEST(LoanSnapshot, OnlyAVersionOneObjectWithItemsIsASnapshot) {
    for (const char* text : {"", "Loan of two violins", " {\"ksContract\":1,\"items\":[]}",
                             "{\"ksContract\":1,\"items\":[]", "{\"ksContract\":2,\"items\":[]}",
                             "{\"ksContract\":\"1\",\"items\":[]}", "{\"ksContract\":1}",
                             "{\"ksContract\":1,\"items\":{}}"})
        EXPECT_FALSE(parseLoanSnapshot(text).has_value()) << text;
    // The smallest text accepted is a numeric ksContract of 1 with an items array, even an empty
    // one.
    EXPECT_TRUE(parseLoanSnapshot("{\"ksContract\":1,\"items\":[]}").has_value());
}

TEST(LoanSnapshot, FieldsAreTrimmedAndOwnTextsOfTheLanguageKept) {
    auto in = parseLoanSnapshot(R"({
      "ksContract": 1, "kind": "repair", "language": "ko", "issuedDay": "2026-03-14",
      "signingCity": "  Cremona ",
      "company": {"name": " Bottega Rossi ", "address": "Via Roma 1, 26100 Cremona, Italia",
                  "logoPosition": "", "phone": "+39 0372 000", "country": "IT"},
      "contact": {"name": "Ana", "address": "", "phone": null, "email": "ana@example.org"},
      "items": [{"stockNo": "V-1", "type": "Violin", "maker": "Rossi", "city": "Cremona",
                 "year": 1921, "instrumentName": "", "price": null}],
      "caseHandover": {"included": true, "quantity": 2, "type": "Double", "description": "grey"},
      "returnDate": "2026-04-30",
      "repair": {"from": "2026-03-16", "until": "", "description": " New bridge "},
      "texts": {"en": {"contract_term_photos": "No photographs.", "contract_terms_intro": "",
                       "not_a_clause": "ignored"},
                "de": {"contract_term_photos": "Keine Fotos."}}
    })");
    // The values below show that string fields lose surrounding blanks, while empty, null and
    // numeric fields are normalised.
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->kind, LoanKind::Repair);
    EXPECT_EQ(in->language, "en") << "languages other than the five print in English";
    EXPECT_EQ(in->signingCity, "Cremona");
    EXPECT_EQ(in->company.name, "Bottega Rossi");
    // An empty logoPosition comes back as "center".
    EXPECT_EQ(in->company.logoPosition, "center");
    EXPECT_EQ(companyAddress("en", in->company), "Via Roma 1, 26100 Cremona, Italia");
    ASSERT_EQ(in->items.size(), 1u);
    // A numeric year is read into a string, and a null price leaves the optional empty.
    EXPECT_EQ(in->items[0].year, "1921");
    EXPECT_FALSE(in->items[0].price.has_value());
    ASSERT_TRUE(in->caseHandover.has_value());
    EXPECT_EQ(in->caseHandover->quantity, 2);
    // The case type "Double" is replaced by the catalogue label case_type_double in the resolved
    // language. That language is "en", not the requested "ko".
    EXPECT_EQ(in->caseHandover->typeLabel, corvanta::i18n::t("en", "case_type_double"));
    ASSERT_TRUE(in->repair.has_value());
    EXPECT_EQ(in->repair->description, "New bridge");
    // Only the texts under the resolved language are kept, so the "de" block is dropped. Within
    // "en" the empty contract_terms_intro and the unknown key not_a_clause are dropped as well.
    EXPECT_EQ(in->texts, (OwnTexts{{"contract_term_photos", "No photographs."}}));
}

TEST(LoanSnapshot, LanguageFromFileName) {
    struct Case {
        const char* name;
        std::optional<std::string> lang;
    };
    // The language is the two-letter part after the last underscore, before ".pdf" in either case.
    // A URL query or fragment after it is ignored. "KO" is not one of the accepted languages.
    // "AnaDE" and "DE.pdf" have no underscore before the code, so they give no language.
    const Case cases[] = {{"Loan_L-7_Ana_DE.pdf", "de"},
                          {"https://x.example/c/Consignment_K-1_Jo_Compact_fr.PDF?token=1", "fr"},
                          {"Loan_L-7_Ana_ES.pdf#page=2", "es"},
                          {"Loan_L-7_Ana_KO.pdf", std::nullopt},
                          {"Loan_L-7_AnaDE.pdf", std::nullopt},
                          {"DE.pdf", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(languageFromFileName(c.name), c.lang) << c.name;
}

}  // namespace
