// The wording rules of contracts and what the document models say, without drawing.
#include <gtest/gtest.h>

#include "corvanta/http.h"
#include "i18n/catalogue.h"
#include "reports/contract_model.h"
#include "reports/contract_text.h"

namespace {

using namespace corvanta::web::reports;
namespace i18n = corvanta::i18n;

TEST(ContractText, PlaceholdersAreFilledInOnePass) {
    struct Case {
        const char* text;
        i18n::Values values;
        const char* expected;
    };
    const Case cases[] = {
        {"For {instrument}", {{"instrument", "a violin"}}, "For a violin"},
        // A value that holds a placeholder is never expanded again.
        {"{a} and {b}", {{"a", "{b}"}, {"b", "B"}}, "{b} and B"},
        // Absent values become nothing; braces around something else stay.
        {"x{missing}y {not a name} {}", {}, "xy {not a name} {}"},
        // A value ending in a full stop swallows the one that follows the placeholder.
        {"Made by {who}. Thanks", {{"who", "A. Maker Ltd."}}, "Made by A. Maker Ltd. Thanks"},
        {"{who}..", {{"who", "Co."}}, "Co.."},
        {"{who}.", {{"who", "Co"}}, "Co."},
    };
    // The full-stop rule removes only one following stop: "{who}.." with Co. gives Co.., and a
    // value without its own stop keeps the text's stop.
    for (const auto& c : cases) EXPECT_EQ(fillPlaceholders(c.text, c.values), c.expected) << c.text;
}

TEST(ContractText, ContractionsApplyToWholeWordsOfTheirLanguage) {
    struct Case {
        const char* lang;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"es", "la custodia de el comerciante y a el comerciante",
         "la custodia del comerciante y al comerciante"},
        {"es", "para el comerciante", "para el comerciante"},  // "a el" inside "para el" stays
        {"fr", "à les instruments de le marchand", "aux instruments du marchand"},
        {"fr", "de les", "des"},
        {"it", "di il commerciante, a gli strumenti, da il",
         "del commerciante, agli strumenti, dal"},
        {"pt", "em os termos de o comerciante por o", "nos termos do comerciante pelo"},
        {"de", "de el", "de el"},
        {"es", "De el comerciante", "Del comerciante"},
    };
    // Contractions come from a per-language table and match whole words only, so "para el" keeps
    // its "a". German has no table and stays unchanged, and a capital on the first word carries
    // over, so "De el" becomes "Del".
    for (const auto& c : cases)
        EXPECT_EQ(applyContractions(c.lang, c.text), c.expected) << c.lang << ": " << c.text;
}

TEST(ContractText, DealerFallbackIsContractedAndCapitalised) {
    // With a company name nothing else changes.
    auto named = dealerName("es", "Casa Ruiz");
    EXPECT_EQ(dealerClause("es", "{s} entrega los instrumentos.", named),
              "Casa Ruiz entrega los instrumentos.");
    auto fallback = dealerName("it", "");
    // An empty company name yields a dealer name marked as fallback.
    ASSERT_TRUE(fallback.fallback);
    // Filling {s} with the Italian fallback would give "di il"; the checks show contractions are
    // applied afterwards and the first letter is raised to a capital.
    std::string text = dealerClause("it", "{s} consegna; consenso di {s}.", fallback);
    EXPECT_EQ(text.substr(0, 1), "I");  // upper-cased first letter
    EXPECT_EQ(text.find("di il"), std::string::npos) << text;
}

TEST(ContractText, OwnTextReplacesTheStandardOneOnlyWhenItHasText) {
    OwnTexts own{{"contract_consign_c1", "Eigener Text für {instrument}."},
                 {"contract_consign_c2", ""}};
    // Own text is used as given, placeholders included. An empty own text, or a key with no own
    // text, falls back to the catalogue entry for the language.
    EXPECT_EQ(clauseText("de", "contract_consign_c1", own), "Eigener Text für {instrument}.");
    EXPECT_EQ(clauseText("de", "contract_consign_c2", own), i18n::t("de", "contract_consign_c2"));
    EXPECT_EQ(clauseText("de", "contract_consign_c3", own), i18n::t("de", "contract_consign_c3"));
}

TEST(ContractText, FileNamePartsReplaceRunsOfOtherCharacters) {
    // Each run of characters other than letters, digits and hyphens becomes one underscore, dots
    // included, so " & " and the apostrophe both become _. Letters of any script stay.
    EXPECT_EQ(fileNamePart("Anne-Marie O'Neil & Sons"), "Anne-Marie_O_Neil_Sons");
    EXPECT_EQ(fileNamePart("Łucja  Żelazowska"), "Łucja_Żelazowska");
    EXPECT_EQ(fileNamePart("山田 太郎"), "山田_太郎");
    EXPECT_EQ(fileNamePart("a/b\\c..d"), "a_b_c_d");
}

TEST(ContractText, MoneyInOtherCurrenciesShowsTheCode) {
    // 1250000 cents in a foreign currency print as 12,500 with the code after it. Cents show only
    // when they are not zero, as in 12,500.50, and no amount and zero both print a dash.
    EXPECT_EQ(pdfMoney("en", nullptr, 1250000, "SEK"), "12,500 SEK");
    EXPECT_EQ(pdfMoney("en", nullptr, 1250050, "SEK"), "12,500.50 SEK");
    EXPECT_EQ(pdfMoney("en", nullptr, std::nullopt, "SEK"), "—");
    EXPECT_EQ(pdfMoney("en", nullptr, 0, "EUR"), "—");
    std::string eur = pdfMoney("de", nullptr, 1250000, "EUR");
    EXPECT_NE(eur.find("12.500"), std::string::npos) << eur;
    EXPECT_EQ(eur.find("\u00a0"), std::string::npos) << "no non-breaking blanks";
}

// A minimal English loan; the # in its number and the & and apostrophe in the contact show how
// references and file names are cleaned.
LoanInput loan(LoanKind kind) {
    LoanInput in;
    in.kind = kind;
    in.number = "#L-7";
    in.company.name = "Casa Ruiz";
    in.company.street = "Calle Mayor 1";
    in.company.city = "Madrid";
    in.company.country = "ES";
    in.contact.name = "Ana O'Neil & Co";
    in.items = {{"V-1", "Violin", "Grancino", "Milano", "1698", "Atena", "EUR 5,000.00"}};
    in.returnDate = "2026-04-30";
    in.issuedAt = "2026-03-14";
    in.language = "en";
    return in;
}

TEST(LoanModel, KindsDifferInColumnsTermsAndParties) {
    LoanModel l = buildLoanModel(loan(LoanKind::Loan));
    EXPECT_TRUE(l.showReturnDate);
    EXPECT_TRUE(l.showPrice);
    ASSERT_TRUE(l.terms.has_value());
    // The reference drops the # and adds "No.". The file name joins kind, cleaned number, cleaned
    // contact and upper-case language.
    EXPECT_EQ(l.reference, "No. L-7");
    // The description joins type, maker, place and year, followed by the quoted name.
    EXPECT_EQ(l.rows.at(0).description(), "Violin by Grancino, Milano 1698 \"Atena\"");
    EXPECT_EQ(l.rows.at(0).type, "Violin");
    EXPECT_NE(l.rows.at(0).returnDate.find("Return by"), std::string::npos);
    EXPECT_EQ(l.fileName, "Loan_L-7_Ana_O_Neil_Co_EN.pdf");
    EXPECT_EQ(l.signatures.size(), 2u);
    // The country of the abroad clause is named in the document language.
    EXPECT_NE(l.terms->clauses.at(1).find("Spain"), std::string::npos) << l.terms->clauses.at(1);

    // A repair drops the return-date column and the loan terms, and adds a custody text and a
    // repair period whose missing dates print as a dash.
    LoanModel r = buildLoanModel(loan(LoanKind::Repair));
    EXPECT_FALSE(r.showReturnDate);
    EXPECT_FALSE(r.terms.has_value());
    EXPECT_FALSE(r.custody.empty());
    ASSERT_TRUE(r.repair.has_value());
    EXPECT_NE(r.repair->period.find("—"), std::string::npos) << "missing dates show a dash";
    EXPECT_EQ(r.parties.at(1).label, i18n::t("en", "contract_party_repairer"));
    EXPECT_EQ(r.fileName.substr(0, 7), "Repair_");

    // A return labels its first party as "returned by" and carries a return note.
    LoanModel back = buildLoanModel(loan(LoanKind::Return));
    EXPECT_EQ(back.signatures.size(), 1u) << "a return has only the dealer's signature";
    EXPECT_EQ(back.parties.at(0).label, i18n::t("en", "contract_party_returned_by"));
    EXPECT_FALSE(back.returnNote.empty());
}

TEST(LoanModel, SummaryRowAcceptanceAndCase) {
    LoanInput in = loan(LoanKind::Loan);
    in.items.clear();
    in.summary = "Grancino \"Atena\" (V-1)";
    in.clientAcceptedAt = "2026-03-15";
    in.caseHandover = CaseHandover{2, "Oblong case", "grey", true, "2026-03-20"};
    // A summary replaces the item rows with one row: the summary as its description, a dash for
    // stock, and no price column.
    LoanModel m = buildLoanModel(in);
    ASSERT_EQ(m.rows.size(), 1u);
    EXPECT_EQ(m.rows[0].description(), in.summary);
    EXPECT_EQ(m.rows[0].stock, "—");
    EXPECT_FALSE(m.showPrice);
    // The case row joins count, description and colour; with the fourth field true, the
    // separately-returned text is appended.
    EXPECT_EQ(m.caseRow, "with case: 2× Oblong case — grey " +
                             i18n::t("en", "contract_case_returned_separately"));
    // An acceptance date without a drawn signature replaces the pending text with an "Accepted on"
    // note.
    const auto& client = m.signatures.at(1);
    EXPECT_TRUE(client.emptyText.empty()) << "accepted without drawing: no pending text";
    EXPECT_NE(client.note.find("Accepted on"), std::string::npos) << client.note;
}

TEST(ConsignmentModel, InstrumentPhraseCertificateAndFileName) {
    ConsignmentInput in;
    in.company.name = "";
    in.owner.name = "Jean d'Arc";
    in.items = {{"K-1", "Violon de Vuillaume", "Vuillaume", 1000000, true, "", ""},
                {"K-2", "", "Sartory", std::nullopt, false, "", ""}};
    in.language = "fr";
    in.layout = ConsignmentLayout::Compact;
    in.idPhoto = "not used in the compact layout";
    in.terms.certificateBy = "J. & A. Beare";
    in.terms.minMonths = 6;
    in.terms.noticeMonths = 1;
    in.issuedAt = "2026-03-14";
    // The file name joins kind, the owner name cleaned to Jean_d_Arc, layout and language. The
    // compact layout drops the ID photo, while the modern one below keeps it.
    ConsignmentModel m = buildConsignmentModel(in);
    EXPECT_EQ(m.fileName, "Consignment_agreement_Jean_d_Arc_Compact_FR.pdf");
    EXPECT_TRUE(m.idPhoto.empty());
    // An item with no description falls back to its maker, and one with no price shows a dash.
    EXPECT_EQ(m.rows.at(1).description, "Sartory");
    EXPECT_EQ(m.rows.at(1).price, "—");
    // The first item's true flag shows up as the French "yes" in its description.
    EXPECT_NE(m.rows.at(0).description.find(i18n::t("fr", "contract_yes")), std::string::npos);
    // Two items: the plural phrase, with French contractions applied.
    EXPECT_NE(m.headlineFor.find(i18n::t("fr", "contract_consign_items_plural")),
              std::string::npos);
    // Clause 2 names the certificate issuer and clause 1 gives the minimum term as "6 mois", with
    // no placeholder braces left.
    EXPECT_NE(m.clauses.at(2).body.find("Beare"), std::string::npos) << m.clauses.at(2).body;
    EXPECT_NE(m.clauses.at(1).body.find("6 mois"), std::string::npos) << m.clauses.at(1).body;
    EXPECT_EQ(m.clauses.at(1).body.find('{'), std::string::npos) << m.clauses.at(1).body;

    in.items.resize(1);
    in.layout = ConsignmentLayout::Modern;
    m = buildConsignmentModel(in);
    // A single item gives the singular headline: "Pour" followed by the item's description.
    EXPECT_EQ(m.headlineFor, "Pour Violon de Vuillaume") << m.headlineFor;
    EXPECT_EQ(m.fileName, "Consignment_agreement_Jean_d_Arc_Modern_FR.pdf");
    EXPECT_FALSE(m.idPhoto.empty());
}

}  // namespace
