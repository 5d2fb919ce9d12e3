// Contract PDFs in every layout and contract language, read back with poppler and qpdf.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "i18n/catalogue.h"
#include "pdf_tools.h"
#include "reports/contract_pdf.h"
#include "reports/samples.h"

namespace {

using namespace corvanta::web::reports;
using corvanta::testing::PdfFileOnDisk;
namespace i18n = corvanta::i18n;

// These are the five contract languages; the thread test takes the first four.
const char* const kLanguages[] = {"en", "de", "it", "fr", "es"};

// What every contract must be: A4, every font embedded, a sound file, the title and the
// given texts on it, and "n / N" on every page.
void expectSoundContract(const PdfFile& file, const std::string& title,
                         const std::vector<std::string>& texts) {
    // Writes the bytes to a file so that the command-line PDF tools can read them.
    PdfFileOnDisk pdf(file.bytes);
    EXPECT_NE(pdf.pageSize().find("595.28 x 841.89 pts (A4)"), std::string::npos) << pdf.pageSize();
    int pages = pdf.pages();
    ASSERT_GE(pages, 1);
    std::string text = pdf.text();
    EXPECT_NE(text.find(title), std::string::npos) << title << " not in " << text;
    for (const auto& t : texts) EXPECT_NE(text.find(t), std::string::npos) << t;
    // Each page must show its own number over the total, such as "2 / 3" on page 2 of three.
    for (int p = 1; p <= pages; ++p) {
        std::string number = std::to_string(p) + " / " + std::to_string(pages);
        EXPECT_NE(pdf.pageText(p).find(number), std::string::npos) << "page " << p;
    }
    // Every font must be embedded; the call lists any that are not, and any name in that list
    // fails the test.
    EXPECT_EQ(pdf.fontsNotEmbedded(), std::vector<std::string>{});
    std::string check;
    // Runs qpdf's structural check and keeps its output for the failure message.
    EXPECT_TRUE(pdf.qpdfCheck(&check)) << check;
}

TEST(ContractPdf, LoanFamilyInEveryLanguage) {
    struct Kind {
        LoanKind kind;
        const char* titleKey;
    };
    // Covers loan, repair and return contracts in each language, each checked for its translated
    // title.
    for (const char* lang : kLanguages) {
        for (Kind k : {Kind{LoanKind::Loan, "contract_title_loan_agreement"},
                       Kind{LoanKind::Repair, "repair_contract_title"},
                       Kind{LoanKind::Return, "contract_title_return"}}) {
            SCOPED_TRACE(std::string(lang) + " " + k.titleKey);
            LoanInput in = sampleLoanInput(k.kind, lang);
            auto pdf = renderLoanPdf(buildLoanModel(in));
            ASSERT_TRUE(pdf.ok()) << pdf.error().message;
            // Names in other scripts are found in the extracted text only if their glyphs were
            // drawn. Repairs need just the first name and their custody clause; the other kinds
            // also need the two other names and the photos term.
            std::vector<std::string> texts{"Łucja Żelazowska-O'Brien"};
            if (k.kind != LoanKind::Repair) texts.push_back("Иван Петров");
            if (k.kind != LoanKind::Repair) texts.push_back("春の風");
            if (k.kind == LoanKind::Repair)
                texts.push_back(i18n::t(lang, "contract_repair_custody").substr(0, 20));
            else
                texts.push_back(i18n::t(lang, "contract_term_photos").substr(0, 20));
            expectSoundContract(*pdf, i18n::t(lang, k.titleKey), texts);
        }
    }
}

TEST(ContractPdf, ConsignmentLayoutsInEveryLanguage) {
    for (const char* lang : kLanguages) {
        for (auto layout :
             {ConsignmentLayout::Classic, ConsignmentLayout::Modern, ConsignmentLayout::Compact}) {
            // The layout's enum number names it in the trace.
            SCOPED_TRACE(std::string(lang) + " layout " + std::to_string(int(layout)));
            auto in = sampleConsignmentInput(layout, lang, 3);
            auto pdf = renderConsignmentPdf(buildConsignmentModel(in));
            ASSERT_TRUE(pdf.ok()) << pdf.error().message;
            std::string title = i18n::t(lang, "contract_title_consignment");
            // The modern layout sets the title in capitals, so the translated title cannot be
            // found as written. The last stock number of the three items is required in its place.
            if (layout == ConsignmentLayout::Modern) {
                // Set in capitals.
                PdfFileOnDisk file(pdf->bytes);
                EXPECT_NE(file.text().find("K-2026-007"), std::string::npos);
                title = "K-0312";
            }
            expectSoundContract(
                *pdf, title,
                {"Νικόλαος Παπαδόπουλος", "K-0310", i18n::t(lang, "contract_consign_c4_title")});
        }
    }
}

// Long documents run on to later pages, which repeat the table header, and nothing is cut off:
// the signatures and the place line close the last page.
void expectContinued(const PdfFile& pdf, const std::string& lastItem, const std::string& header,
                     const std::string& placeLabel, const std::string& signer) {
    PdfFileOnDisk file(pdf.bytes);
    int pages = file.pages();
    ASSERT_GE(pages, 2);
    int lastItemPage = 0;
    // Finds the first page that holds the last item. That page must be page 2 or later and must
    // repeat the table header, and the final page must carry the place line and the signer.
    for (int p = 1; p <= pages && !lastItemPage; ++p)
        if (file.pageText(p).find(lastItem) != std::string::npos) lastItemPage = p;
    ASSERT_GE(lastItemPage, 2);
    EXPECT_NE(file.pageText(lastItemPage).find(header), std::string::npos);
    std::string last = file.pageText(pages);
    EXPECT_NE(last.find(placeLabel), std::string::npos) << last;
    EXPECT_NE(last.find(signer), std::string::npos) << last;
}

TEST(ContractPdf, CompactContinuesOnANewPageInsteadOfClipping) {
    // Sixty items numbered from K-0310 end at K-0369 and need more than one compact page.
    auto in = sampleConsignmentInput(ConsignmentLayout::Compact, "de", 60);
    auto pdf = renderConsignmentPdf(buildConsignmentModel(in));
    ASSERT_TRUE(pdf.ok());
    expectContinued(*pdf, "K-0369", "LAGERNR.", i18n::t("de", "contract_place_date"),
                    "Νικόλαος Παπαδόπουλος");
}

TEST(ContractPdf, LoanWithManyItemsContinues) {
    auto in = sampleLoanInput(LoanKind::Loan, "en");
    // Forty extra rows, X-100 to X-139, push the loan's table onto later pages.
    for (int i = 0; i < 40; ++i)
        in.items.push_back({"X-" + std::to_string(100 + i), "Bow", "Eugène Sartory", "Paris",
                            std::to_string(1900 + i), "", "CHF 12,000.00"});
    auto pdf = renderLoanPdf(buildLoanModel(in));
    ASSERT_TRUE(pdf.ok());
    expectContinued(*pdf, "X-139", "STOCK NO.", i18n::t("en", "contract_place_date"),
                    "Łucja Żelazowska-O'Brien");
}

TEST(ContractPdf, IdentityPhotoPlacement) {
    // pdfimages -list prints one line per image, starting with its page number. stoi reads that
    // number from the first JPEG line, and 0 means the file has no JPEG.
    auto pageOfJpeg = [](const PdfFile& f) {
        std::string out = PdfFileOnDisk(f.bytes).run("pdfimages -list");
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.find(" jpeg ") != std::string::npos) return std::stoi(line);
        return 0;
    };
    // Less than 320 points left below the signatures: the photo gets a page of its own.
    auto three = renderConsignmentPdf(
        buildConsignmentModel(sampleConsignmentInput(ConsignmentLayout::Classic, "en", 3)));
    ASSERT_TRUE(three.ok());
    // With three items in the classic layout, the photo lands on page 2.
    EXPECT_EQ(pageOfJpeg(*three), 2);
    // The compact layout never shows it.
    auto compact = renderConsignmentPdf(
        buildConsignmentModel(sampleConsignmentInput(ConsignmentLayout::Compact, "en", 1)));
    ASSERT_TRUE(compact.ok());
    EXPECT_EQ(pageOfJpeg(*compact), 0);
    // A photo that cannot be read is left out; the contract is still made.
    auto broken = sampleConsignmentInput(ConsignmentLayout::Classic, "en", 1);
    broken.idPhoto = "garbage";
    auto brokenPdf = renderConsignmentPdf(buildConsignmentModel(broken));
    ASSERT_TRUE(brokenPdf.ok());
    EXPECT_EQ(pageOfJpeg(*brokenPdf), 0);
}

TEST(ContractPdf, SignedCopyWithUnreadableSignatureIsRefused) {
    auto consignment = sampleConsignmentInput(ConsignmentLayout::Modern, "it", 2);
    // A PNG cut after 100 bytes must fail the whole render with signature-unreadable. Unlike a bad
    // photo, it is not simply left out.
    consignment.ownerSignature.image = sampleSignaturePng().substr(0, 100);  // cut short
    auto c = renderConsignmentPdf(buildConsignmentModel(consignment));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code, "signature-unreadable");

    auto loan = sampleLoanInput(LoanKind::Loan, "fr");
    loan.client.image = "not a png";
    auto l = renderLoanPdf(buildLoanModel(loan));
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().code, "signature-unreadable");

    // Not signed yet is fine: the pending text stands in.
    loan.client = {};
    auto pending = renderLoanPdf(buildLoanModel(loan));
    ASSERT_TRUE(pending.ok());
    EXPECT_NE(PdfFileOnDisk(pending->bytes)
                  .text()
                  .find(i18n::t("fr", "contract_pending_client_signature")),
              std::string::npos);
}

TEST(ContractPdf, LogoWithoutSizeLeavesTheCompanyName) {
    auto in = sampleLoanInput(LoanKind::Return, "en");
    // A logo width of zero keeps the logo from being drawn.
    in.company.logoWidth = 0;
    auto pdf = renderLoanPdf(buildLoanModel(in));
    ASSERT_TRUE(pdf.ok());
    PdfFileOnDisk file(pdf->bytes);
    auto kinds = file.imageKinds();
    // Only the dealer's signature (image + its transparency), no logo.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "image/image"), 1)
        << ::testing::PrintToString(kinds);
    // The company name must end its line on page 1, which shows it was written out as text.
    EXPECT_NE(file.pageText(1).find("Atelier Brunnhofer & Söhne\n"), std::string::npos);
}

TEST(ContractPdf, DocumentsDrawnOnSeveralThreadsAtOnce) {
    // Four threads each render a different language at once. Each thread writes only its own slot
    // of outputs, so no lock is needed, and a failed render leaves its slot empty.
    constexpr int kThreads = 4;
    std::vector<std::string> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value, so each thread keeps its own index while the loop moves on.
        threads.emplace_back([&, i] {
            auto in = sampleConsignmentInput(ConsignmentLayout::Classic, kLanguages[i], 4);
            auto pdf = renderConsignmentPdf(buildConsignmentModel(in));
            if (pdf) outputs[i] = std::move(pdf->bytes);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(kLanguages[i]);
        // An empty slot means the render in that thread failed.
        ASSERT_FALSE(outputs[i].empty());
        PdfFileOnDisk file(outputs[i]);
        EXPECT_TRUE(file.qpdfCheck());
        EXPECT_NE(file.text().find(i18n::t(kLanguages[i], "contract_title_consignment")),
                  std::string::npos);
    }
}

}  // namespace
