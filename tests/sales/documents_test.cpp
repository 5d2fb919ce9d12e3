// The invoice and sales-contract PDFs as a reader meets them: the text through pdftotext, and
// the payment code rendered by pdftoppm, decoded by zbarimg and compared field by field with
// the EPC layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvanta/uuid.h"
#include "reports/invoice_pdf.h"
#include "reports/samples.h"

using namespace corvanta;
using namespace corvanta::web::reports;

namespace {

struct Scratch {
    // Each Scratch gets its own random directory, and the destructor deletes it with all its
    // files.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvanta-invoice-" + randomToken(6));
    Scratch() { std::filesystem::create_directories(dir); }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

// Only stdout is captured unless the command redirects stderr; the exit status is ignored. A
// failed popen gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Names are fixed per helper, so each call overwrites the previous file of that name.
std::filesystem::path write(const Scratch& s, const std::string& name, const std::string& bytes) {
    auto path = s.dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string pdfText(const Scratch& s, const std::string& pdf) {
    auto path = write(s, "doc.pdf", pdf);
    // -layout keeps the columns, so a label and its figure stay on one line.
    return run("pdftotext -layout '" + path.string() + "' -");
}

// Every QR code on the first page, decoded.
std::string decodedCodes(const Scratch& s, const std::string& pdf) {
    auto path = write(s, "qr.pdf", pdf);
    auto png = s.dir / "page";
    // -singlefile drops the page-number suffix, so the picture is exactly page.png. 200 dpi gives
    // zbarimg enough pixels per module.
    run("pdftoppm -r 200 -f 1 -l 1 -png -singlefile '" + path.string() + "' '" + png.string() +
        "'");
    // --raw prints only the payload and stderr is discarded, so a page with no code yields an
    // empty string.
    return run("zbarimg --quiet --raw -Sbinary '" + png.string() + ".png' 2>/dev/null");
}

InvoiceInput euroInvoice() {
    return sampleInvoiceInput();
}

TEST(InvoicePdf, CarriesTheFiguresAndADecodablePaymentCode) {
    Scratch s;
    auto in = euroInvoice();
    auto pdf = renderInvoicePdf(in);
    ASSERT_TRUE(pdf) << pdf.error().describe();
    std::string text = pdfText(s, pdf->bytes);
    EXPECT_NE(text.find("RE-2026-001"), std::string::npos) << text;
    EXPECT_NE(text.find("8.08"), std::string::npos) << text;
    EXPECT_NE(text.find("50.58"), std::string::npos) << text;
    EXPECT_NE(text.find("Scan with your banking app"), std::string::npos);

    std::string code = decodedCodes(s, pdf->bytes);
    while (!code.empty() && code.back() == '\n') code.pop_back();  // zbarimg's own line end
    std::vector<std::string> fields;
    std::stringstream lines(code);
    for (std::string l; std::getline(lines, l);) fields.push_back(l);
    if (!code.empty() && code.back() == '\n') fields.push_back("");
    // The fields follow the EPC layout in order. The amount is the gross with its currency in
    // front. The two empty lines before the invoice number leave purpose and structured reference
    // unset.
    const std::vector<std::string> expected = {"BCD",
                                               "002",
                                               "1",
                                               "SCT",
                                               "COBADEFFXXX",
                                               "Geigenbau Muster GmbH",
                                               "DE89370400440532013000",
                                               "EUR50.58",
                                               "",
                                               "",
                                               "RE-2026-001"};
    // The size is checked first so the indexed comparison cannot run past the decoded lines.
    ASSERT_EQ(fields.size(), expected.size()) << code;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fields[i], expected[i]) << i;
}

TEST(InvoicePdf, HasNoPaymentCodeWhereNoneIsDue) {
    struct Case {
        const char* name;
        void (*change)(InvoiceInput&);
    };
    // Each case changes one thing in the sample. The IBAN case differs from the sample's IBAN in
    // one check digit.
    for (const auto& c : std::vector<Case>{
             {"CHF", [](InvoiceInput& in) { in.currency = "CHF"; }},
             {"paid", [](InvoiceInput& in) { in.paid = true; }},
             {"cancelled", [](InvoiceInput& in) { in.cancelled = true; }},
             {"bad IBAN", [](InvoiceInput& in) { in.bank.iban = "DE88370400440532013000"; }},
             {"switched off", [](InvoiceInput& in) { in.allowQr = false; }}}) {
        Scratch s;
        auto in = euroInvoice();
        c.change(in);
        // No payment data is derived, yet rendering still succeeds and the page carries no
        // decodable code.
        EXPECT_FALSE(invoicePayment(in)) << c.name;
        auto pdf = renderInvoicePdf(in);
        ASSERT_TRUE(pdf) << c.name;
        EXPECT_EQ(decodedCodes(s, pdf->bytes), "") << c.name;
    }
}

TEST(InvoicePdf, CancelledAndMarginInvoicesSayWhatTheyAre) {
    Scratch s;
    auto in = euroInvoice();
    in.cancelled = true;
    in.taxCase = web::documents::TaxCase::Margin;
    in.taxNote = "Margin scheme for second-hand goods — VAT is not shown separately.";
    auto pdf = renderInvoicePdf(in);
    ASSERT_TRUE(pdf);
    std::string text = pdfText(s, pdf->bytes);
    EXPECT_NE(text.find("Cancelled invoice"), std::string::npos) << text;
    EXPECT_NE(text.find("CANCELLED"), std::string::npos);
    // Under the margin scheme no VAT line is printed, while the 42.50 amount still is.
    EXPECT_EQ(text.find("VAT 19"), std::string::npos) << "no VAT line under the margin scheme";
    EXPECT_NE(text.find("42.50"), std::string::npos);
}

TEST(SaleContractPdf, ADraftCarriesTheMarkAndNoNumber) {
    Scratch s;
    SaleContractInput in;
    in.company.name = "Geigenbau Muster GmbH";
    in.company.city = "München";
    in.buyer.name = "Ada Lovelace";
    in.itemText = "a violin by Giovanni Grancino, Milan 1695";
    // 1250050 cents is 12,500.50, spelled out below with the cents as a fraction.
    in.priceCents = 1250050;
    in.currency = "EUR";
    in.signingDate = "2026-03-01";
    auto draft = renderSaleContractPdf(in);
    ASSERT_TRUE(draft);
    std::string text = pdfText(s, draft->bytes);
    EXPECT_NE(text.find("DRAFT"), std::string::npos) << text;
    EXPECT_NE(text.find("twelve thousand five hundred and 50/100 EUR"), std::string::npos) << text;
    // Giving the sale a number turns the draft into a saved contract: the mark goes and the number
    // is printed.
    in.saleNo = "KV-2026-004";
    auto saved = renderSaleContractPdf(in);
    ASSERT_TRUE(saved);
    text = pdfText(s, saved->bytes);
    EXPECT_EQ(text.find("DRAFT"), std::string::npos);
    EXPECT_NE(text.find("KV-2026-004"), std::string::npos);
}

// The workspace's own wording replaces the standard clause; a value whose placeholder the
// own text lacks still appears, after it.
TEST(SaleContractPdf, PrintsTheWorkspacesOwnWording) {
    Scratch s;
    SaleContractInput in;
    in.company.name = "Geigenbau Muster GmbH";
    in.buyer.name = "Ada Lovelace";
    in.itemText = "a viola by Gasparo da Salò";
    in.priceCents = 500000;
    in.currency = "EUR";
    in.saleNo = "KV-2026-010";
    in.lawCountry = "Germany";
    in.texts = {{"sale_c5_sever", "Invalid provisions are replaced by valid ones."},
                {"sale_c5_law", "Governing law and place of jurisdiction:"}};
    auto pdf = renderSaleContractPdf(in);
    ASSERT_TRUE(pdf);
    std::string text = pdfText(s, pdf->bytes);
    EXPECT_NE(text.find("Invalid provisions are replaced by valid ones."), std::string::npos)
        << text;
    // The standard severability wording is no longer printed once the own text replaces it.
    EXPECT_EQ(text.find("remaining provisions stay in force"), std::string::npos);
    // The own sale_c5_law text has no placeholder, so the law country is printed after it.
    EXPECT_NE(text.find("place of jurisdiction: Germany"), std::string::npos) << text;
    EXPECT_NE(text.find("The price is"), std::string::npos) << "other clauses stay standard";
}

// The workspace's logo heads both documents when one is stored; an unreadable one leaves the
// company name alone.
TEST(SaleDocuments, CarryTheWorkspaceLogo) {
    Scratch s;
    auto hasImage = [&](const std::string& pdf) {
        auto path = write(s, "logo.pdf", pdf);
        // tail drops the two header lines of pdfimages -list. grep -c prints "0\n" when no row has
        // the type image.
        return run("pdfimages -list '" + path.string() + "' | tail -n +3 | grep -c ' image '") !=
               "0\n";
    };
    InvoiceInput invoice = euroInvoice();
    SaleContractInput contract;
    contract.company = invoice.company;
    contract.buyer.name = "Ada Lovelace";
    contract.itemText = "a violin";
    contract.priceCents = 100000;
    contract.saleNo = "KV-1";
    // Both documents are rendered with a readable and an unreadable logo. Either way rendering
    // succeeds, and only the readable logo adds an image.
    for (const std::string& logo : {sampleLogoPng(), std::string("not an image")}) {
        invoice.company.logo = contract.company.logo = logo;
        auto a = renderInvoicePdf(invoice);
        auto b = renderSaleContractPdf(contract);
        ASSERT_TRUE(a);
        ASSERT_TRUE(b);
        bool want = logo == sampleLogoPng();
        EXPECT_EQ(hasImage(a->bytes), want) << "invoice";
        EXPECT_EQ(hasImage(b->bytes), want) << "contract";
        // The company name is printed in both cases, so the contract is never left without a
        // heading.
        EXPECT_NE(pdfText(s, b->bytes).find(contract.company.name), std::string::npos);
    }
}

}  // namespace
