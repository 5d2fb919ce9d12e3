/*
 * Builds fixed sample inputs and renders them into PDF files in a folder. The inputs are a company
 * with a drawn logo, and loan, consignment and invoice data with names in several scripts and
 * generated signature and photo images. renderSamples renders every loan kind and every
 * consignment layout in each of the five languages, then one invoice, then a two-page sheet drawn
 * with the page kit alone, and returns the paths it wrote. The first render or write failure stops
 * it and is returned as the error. Every image is drawn with cairo and encoded as PNG in memory,
 * so the samples need no image files.
 */
#include "reports/samples.h"

#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "reports/contract_pdf.h"
#include "reports/page_kit.h"

namespace corvanta::web::reports {
namespace {

// Encodes the surface as PNG into a string and destroys the surface, so callers must not use it
// after this call.
std::string pngOf(cairo_surface_t* surface) {
    std::string out;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(surface);
    return out;
}

// Creates or truncates the file. A failed open, write or close all leave the stream failed, so the
// single check after close catches each of them.
Status writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return Error{"io", "cannot write " + path};
    return {};
}

// Five languages, times three loan kinds and three consignment layouts, give 30 files; with the
// invoice and the page-kit sheet, renderSamples writes 32.
const char* const kLanguages[] = {"en", "de", "it", "fr", "es"};

}  // namespace

// A 480 × 150 transparent PNG with a damped sine stroke and an underline. `variant` changes the
// step frequency to 0.55 + 0.07 × variant, so different variants give visibly different strokes.
// The 61 points run from x = 20 to 20 + 60 × 7.3 = 458.
std::string sampleSignaturePng(int variant) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 480, 150);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.08, 0.12, 0.35);
    cairo_set_line_width(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 20, 100);
    for (int i = 0; i <= 60; ++i) {
        double x = 20 + i * 7.3;
        double y = 80 + 38 * std::sin(i * (0.55 + 0.07 * variant)) * std::exp(-i / 70.0) - i * 0.4;
        cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    cairo_move_to(cr, 60, 128);
    cairo_curve_to(cr, 160, 110, 300, 140, 440, 118);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return pngOf(s);
}

// An opaque gradient with a card, a round head and body, and five text bars. Everything is placed
// as fractions of width and height, so any size shows the same picture.
std::string samplePhotoPng(int width, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(s);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, width, height);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.86, 0.89, 0.93);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.62, 0.70, 0.80);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    // A card with a portrait and lines of text.
    double w = width, h = height;
    cairo_set_source_rgb(cr, 0.98, 0.97, 0.94);
    cairo_rectangle(cr, w * 0.1, h * 0.15, w * 0.8, h * 0.7);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.55, 0.42, 0.30);
    cairo_arc(cr, w * 0.28, h * 0.42, h * 0.12, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_rectangle(cr, w * 0.18, h * 0.56, w * 0.2, h * 0.2);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.35);
    for (int i = 0; i < 5; ++i) {
        cairo_rectangle(cr, w * 0.46, h * (0.3 + 0.09 * i), w * (0.36 - 0.04 * (i % 2)), h * 0.03);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return pngOf(s);
}

// The logo is 600 × 120 px, matching the logoWidth and logoHeight that sampleCompany records; the
// letterhead sizes it to 150 × 30 points.
std::string sampleLogoPng() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 120);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.55, 0.41, 0.08);
    cairo_arc(cr, 60, 60, 48, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 6);
    cairo_move_to(cr, 60, 22);
    cairo_curve_to(cr, 30, 50, 90, 70, 60, 98);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.18, 0.12, 0.08);
    for (int i = 0; i < 3; ++i) {
        cairo_rectangle(cr, 130, 30 + i * 24, 440 - i * 90, 12);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return pngOf(s);
}

Company sampleCompany() {
    Company c;
    c.name = "Atelier Brunnhofer & Söhne";
    c.street = "Limmatquai 42";
    c.postcode = "8001";
    c.city = "Zürich";
    c.country = "CH";
    c.phone = "+41 44 250 18 18";
    c.email = "atelier@brunnhofer.example";
    c.logo = sampleLogoPng();
    c.logoWidth = 600;
    c.logoHeight = 120;
    c.logoPosition = "center";
    return c;
}

// Three items with Latin, Greek, Cyrillic and CJK text, the last without a price. A Repair keeps
// only the first item, drops its price and adds repair dates and work. Every kind carries the
// dealer signature, and a Return gets no client signature.
LoanInput sampleLoanInput(LoanKind kind, const std::string& language) {
    LoanInput in;
    in.kind = kind;
    in.language = language;
    in.number = kind == LoanKind::Repair ? "R-2026-014" : "L-2026-031";
    in.company = sampleCompany();
    in.contact = {"Łucja Żelazowska-O'Brien", "ul. Nowy Świat 12, 00-400 Warszawa",
                  "+48 22 555 01 02", "lucja@example.org"};
    in.items = {
        {"V-1042", "Violin", "Giovanni Grancino", "Milano", "1698", "Αθηνά", "CHF 185,000.00"},
        {"B-0217", "Bow", "Иван Петров", "Санкт-Петербург", "1911", "", "CHF 9,800.00"},
        {"C-0033", "Viola", "山田 太郎", "東京", "1978", "春の風", std::nullopt},
    };
    in.caseHandover = CaseHandover{1, "Oblong case", "Musafia, grey", false, ""};
    in.returnDate = "2026-04-30";
    in.signingCity = "Zürich";
    in.issuedAt = "2026-03-14";
    if (kind == LoanKind::Repair) {
        in.items.resize(1);
        in.items[0].price.reset();
        in.repair = RepairInfo{"2026-03-16", "2026-05-08",
                               "New bass bar, crack repair on the upper bout (treble side), "
                               "new bridge and sound post, full set-up."};
    }
    in.dealer = {sampleSignaturePng(0), "2026-03-14"};
    if (kind != LoanKind::Return) in.client = {sampleSignaturePng(3), "2026-03-14"};
    return in;
}

ConsignmentInput sampleConsignmentInput(ConsignmentLayout layout, const std::string& language,
                                        int items) {
    ConsignmentInput in;
    in.company = sampleCompany();
    in.owner = {"Νικόλαος Παπαδόπουλος", "Οδός Ερμού 21, 105 63 Αθήνα, Greece", "+30 21 0555 0199",
                "nikos@example.gr"};
    const char* const makers[] = {
        "Carlo Bergonzi",  "Nicolò Amati",   "Jean-Baptiste Vuillaume", "François Xavier Tourte",
        "Eugène Sartory",  "Giuseppe Rocca", "Dominique Peccatte",      "Lorenzo Storioni",
        "Leopold Widhalm", "Pietro Guarneri"};
    const char* const kinds[] = {"Violin", "Viola", "Cello", "Bow"};
    // Values cycle through fixed lists: makers by i % 10 and kinds by i % 4. Items with i % 4 == 3
    // start from 1,850,000 cents and the others from 14,500,000, plus 250,000 per index. So i = 3
    // is a Bow at 1,850,000 + 750,000 = 2,600,000 cents. Cases are included for i = 0, 3, 6 and so
    // on, and only the first item has a case description.
    for (int i = 0; i < items; ++i) {
        ConsignmentItem item;
        char stock[16];
        // The number is padded to four digits, so i = 0 gives "K-0310".
        std::snprintf(stock, sizeof stock, "K-%04d", 310 + i);
        item.stockNo = stock;
        item.maker = makers[i % 10];
        item.description =
            std::string(kinds[i % 4]) + " by " + item.maker + ", " + std::to_string(1690 + 17 * i);
        item.priceCents = (i % 4 == 3 ? 1850000LL : 14500000LL) + 250000LL * i;
        item.caseIncluded = i % 3 == 0;
        if (i == 0) item.caseDescription = "Hill & Sons, 1920s";
        in.items.push_back(std::move(item));
    }
    in.currency = "CHF";
    in.number = "K-2026-007";
    in.ownerSignature = {sampleSignaturePng(1), "2026-03-14"};
    in.dealerSignature = {sampleSignaturePng(2), "2026-03-14"};
    in.place = "Zürich";
    in.notes =
        "Insured under the dealer's policy from hand-over. The owner asks to be told of "
        "every serious offer.";
    in.terms.commissionPct = 15;
    in.terms.minMonths = 6;
    in.terms.noticeMonths = 1;
    in.terms.certificateBy = "J. & A. Beare";
    in.language = language;
    in.layout = layout;
    in.idPhoto = samplePhotoPng();
    in.idPhotoAt = "2026-03-14";
    in.issuedAt = "2026-03-14";
    return in;
}

// One line with amounts given as net, a standard tax case and a rate of 1900 basis points.
InvoiceInput sampleInvoiceInput() {
    InvoiceInput in;
    in.company.name = "Geigenbau Muster GmbH";
    in.company.street = "Hauptstraße 1";
    in.company.postcode = "80331";
    in.company.city = "München";
    in.company.country = "DE";
    in.bank.holder = "Geigenbau Muster GmbH";
    in.bank.bank = "Commerzbank";
    in.bank.iban = "DE89 3704 0044 0532 0130 00";
    in.bank.bic = "COBADEFFXXX";
    in.buyer.name = "Ada Lovelace";
    in.buyer.address = "12 St James's Square\nLondon";
    in.invoiceNo = "RE-2026-001";
    in.invoiceDate = "2026-03-01";
    in.dueDate = "2026-03-15";
    in.saleNo = "KV-2026-004";
    in.lines = {{"Violin, Mittenwald c. 1800", 4250}};
    in.currency = "EUR";
    in.taxCase = documents::TaxCase::Standard;
    in.rateBp = 1900;
    in.amountsAreNet = true;
    return in;
}

Result<std::vector<std::string>> renderSamples(const std::string& dir) {
    std::error_code ec;
    // The folder is created if missing and then checked, so an existing folder passes and a path
    // that names a file fails.
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec))
        return Error{"io", "cannot create the folder " + dir};
    std::vector<std::string> written;
    // Passes on a render error or a write error, and records a path only after its file was
    // written.
    auto save = [&](const Result<PdfFile>& pdf) -> Status {
        if (!pdf) return pdf.error();
        std::string path = dir + "/" + pdf->fileName;
        if (auto ok = writeFile(path, pdf->bytes); !ok) return ok;
        written.push_back(path);
        return {};
    };
    for (const char* lang : kLanguages) {
        for (LoanKind kind : {LoanKind::Loan, LoanKind::Repair, LoanKind::Return}) {
            if (auto ok = save(renderLoanPdf(buildLoanModel(sampleLoanInput(kind, lang)))); !ok)
                return ok.error();
        }
        for (auto layout :
             {ConsignmentLayout::Classic, ConsignmentLayout::Modern, ConsignmentLayout::Compact}) {
            auto in = sampleConsignmentInput(layout, lang, 3);
            if (auto ok = save(renderConsignmentPdf(buildConsignmentModel(in))); !ok)
                return ok.error();
        }
    }
    if (auto ok = save(renderInvoicePdf(sampleInvoiceInput())); !ok) return ok.error();
    // The page kit on its own: letterhead, title block, footer.
    Document doc;
    House house;
    Company c = sampleCompany();
    // House is filled by position from the company, with the country written out in full for the
    // letterhead's address line.
    house = {c.name,  c.street, c.postcode, c.city,      "Switzerland",
             c.phone, c.email,  c.logo,     c.logoWidth, c.logoHeight};
    double y = letterhead(doc, house);
    y = titleBlock(doc,
                   "Condition report for a violin by Giovanni Grancino, Milano 1698, "
                   "known as “Αθηνά”, with certificate and full photographic record",
                   "Prepared for Νικόλαος Παπαδόπουλος · Иван Петров · 山田 太郎 · عمر الفاروق",
                   y + 34);
    // The lambda captures `c` by reference; it only runs inside finish, while `c` is still in
    // scope.
    doc.setFooter(
        [&](Document& d, int page, int count) { footer(d, c.name, "K-2026-007", page, count); });
    // A second page makes the footers read "1 / 2" and "2 / 2".
    doc.newPage();
    titleBlock(doc, "Photographs", "", 80);
    auto sheet = doc.finish();
    if (!sheet) return sheet.error();
    if (auto ok = save(PdfFile{"Page_kit_sample.pdf", std::move(*sheet)}); !ok) return ok.error();
    return written;
}

}  // namespace corvanta::web::reports
