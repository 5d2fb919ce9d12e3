/*
 * Renders the invoice and the sales contract as PDFs on the page kit's Document. Each renderer
 * draws a fixed head at absolute positions: the logo or company name on the left and the title on
 * the right. It then hands a vertical cursor to a Flow, which places wrapped text downwards and
 * starts a new page when the next line would pass the bottom margin. The invoice takes its figures
 * from invoiceTotalsOf and its payment code from invoicePayment, whose payload qrModules turns
 * into modules for drawQr. Both renderers install the page footer before finish and name the file
 * from the document number and the buyer.
 */
#include "reports/invoice_pdf.h"

#include <algorithm>
#include <cstdio>

#include "i18n/catalogue.h"
#include "reports/epc_qr.h"
#include "reports/page_kit.h"

namespace corvanta::web::reports {
namespace {

// Page margins in points; kBottom is the lowest baseline Flow lets a line reach before it breaks
// the page.
constexpr double kLeft = 48;
constexpr double kRight = kPageWidth - 48;
constexpr double kTop = 56;
constexpr double kBottom = kPageHeight - 64;
// 32 / 25.4 inches at 72 points each gives about 90.7 points.
constexpr double kQrSide = 32 / 25.4 * 72;  // 32 mm in points
// drawQr divides the side by the symbol size plus twice this margin, so the dark modules keep a
// light border inside the white square.
constexpr int kQrMargin = 4;                // modules of quiet zone
constexpr Rgb kCancelRed{176, 32, 32};
// Printed in place of an empty name or country so the line is not left blank.
const std::string kDash = "—";

// Text placed downwards from `y`, continuing on a new page when the page is full.
struct Flow {
    // Held by reference, so a Flow must not outlive the Document it writes to.
    Document& doc;
    // The baseline of the last line drawn; paragraph moves it down before drawing, not after.
    double y = kTop;
    // Reserves `height` points. If they would pass kBottom, it starts a page and returns the
    // cursor to kTop, so callers can keep a block together by asking for its full height first.
    void ensure(double height) {
        if (y + height <= kBottom) return;
        doc.newPage();
        y = kTop;
    }
    // Each wrapped line first moves y down by `lead` and is drawn on that baseline, so y ends on
    // the last baseline. The page check runs per line, so a long paragraph may split across pages.
    void paragraph(const std::string& text, const Font& font, Rgb colour, double lead,
                   double x = kLeft, double width = kRight - kLeft) {
        // Empty text adds no space, so optional fields can be passed without a check at the call
        // site.
        if (text.empty()) return;
        for (const auto& line : doc.wrap(text, width, font)) {
            ensure(lead);
            y += lead;
            doc.text(line, x, y, font, colour);
        }
    }
};

// Splits on line feeds and drops lines made only of blanks, tabs or carriage returns; the kept
// lines are not trimmed. For example "a\n \nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `<=` makes the text after the last feed (empty after a trailing feed) one more candidate
    // line; start passes size only after that.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Basis points as a percentage with only the decimals needed: 1900 gives "19", 750 gives "7.5" and
// 1025 gives "10.25".
std::string rateText(int bp) {
    char buf[32];
    if (bp % 100 == 0)
        std::snprintf(buf, sizeof buf, "%d", bp / 100);
    else if (bp % 10 == 0)
        std::snprintf(buf, sizeof buf, "%d.%d", bp / 100, (bp % 100) / 10);
    else
        std::snprintf(buf, sizeof buf, "%d.%02d", bp / 100, bp % 100);
    return buf;
}

// Nullopt when the company has no logo or decodeImage cannot read it, so a bad image never stops
// the document.
std::optional<Image> logoOf(const Company& c) {
    if (c.logo.empty()) return std::nullopt;
    auto image = decodeImage(c.logo, ImageUse::Plain, 600);
    if (!image) return std::nullopt;  // an unreadable logo is left out
    return std::move(*image);
}

// Logo (when allowed and readable) or the company name at the top left; returns the y below.
double drawCompanyHead(Document& doc, const Company& company, bool showLogo) {
    // With showLogo off the logo is not decoded at all and the name takes its place.
    auto logo = showLogo ? logoOf(company) : std::nullopt;
    if (logo) {
        Size s = letterheadLogoSize(logo->width(), logo->height());
        doc.image(*logo, kLeft, kTop - 8, s.w, s.h);
    }
    // The name's baseline sits below the logo (kTop + 44) or, without one, at kTop + 14, level
    // with the title. It is cut to 280 points.
    doc.text(doc.fitToWidth(company.name, 280, Font{Face::Serif, 15, true}), kLeft,
             logo ? kTop + 44 : kTop + 14, Font{Face::Serif, 15, true}, kInk);
    // Eight points below the name's baseline in both cases.
    return logo ? kTop + 52 : kTop + 22;
}

// Draws the symbol into a side × side square at (x, y), with each module side / (size + 2 ·
// kQrMargin) wide. A 25-module symbol in 90.7 points gives 33 cells of about 2.75 points.
void drawQr(Document& doc, const QrCode& code, double x, double y, double side) {
    const int total = code.size + 2 * kQrMargin;
    const double module = side / total;
    // The white square covers the quiet zone too, so the code keeps its light border whatever is
    // behind it.
    doc.fillRect(x, y, side, side, Rgb{255, 255, 255});
    for (int row = 0; row < code.size; ++row) {
        // col advances either by one light module or to the end of a dark run, so each module is
        // read once.
        for (int col = 0; col < code.size;) {
            if (!code.at(col, row)) {
                ++col;
                continue;
            }
            // run stops at the first light module or at the end of the row.
            int run = col;
            while (run < code.size && code.at(run, row)) ++run;
            // A run of dark modules as one rectangle, slightly overlapping its neighbours so
            // that no hairline gaps appear between rows.
            doc.fillRect(x + (col + kQrMargin) * module, y + (row + kQrMargin) * module,
                         (run - col) * module + 0.05, module + 0.05, Rgb{0, 0, 0});
            col = run;
        }
    }
}

// The same line is printed under the invoice head and as each page's footer.
std::string footerText(std::string_view lang, const Company& company) {
    return contractFooter(lang, company);
}

}  // namespace

// Only the line amounts go to documents::invoiceTotals, with the rate, tax case and net flag. The
// printed totals and the amount in the payment code therefore come from the same computation.
documents::InvoiceTotals invoiceTotalsOf(const InvoiceInput& in) {
    std::vector<std::int64_t> cents;
    for (const auto& l : in.lines) cents.push_back(l.cents);
    return documents::invoiceTotals(cents, in.rateBp, in.taxCase, in.amountsAreNet);
}

// The code's amount is the gross total. Its name falls back to the company name when no holder is
// set, as the printed bank block does.
std::optional<std::string> invoicePayment(const InvoiceInput& in) {
    if (!in.allowQr || in.cancelled || in.paid || in.currency != "EUR") return std::nullopt;
    EpcTransfer tr{.name = in.bank.holder.empty() ? in.company.name : in.bank.holder,
                   .iban = in.bank.iban,
                   .bic = in.bank.bic,
                   .cents = invoiceTotalsOf(in).gross,
                   .remittance = in.invoiceNo};
    // epcPayload can still return nullopt; the invoice then carries no code and the bank block
    // takes the full width.
    return epcPayload(tr);
}

// Draws the head, the buyer and facts, the line table, the totals, the payment block and the
// closing texts, in that order down one Flow.
Result<PdfFile> renderInvoicePdf(const InvoiceInput& in) {
    const std::string lang = contractLanguage(in.language);
    const i18n::Regional* regional = in.regional ? &*in.regional : nullptr;
    auto t = [&](std::string_view key) { return i18n::t(lang, key); };
    auto money = [&](std::int64_t cents) {
        return i18n::formatInvoiceMoney(lang, regional, cents, in.currency);
    };
    auto day = [&](const std::string& d) { return pdfDate(lang, regional, d); };
    const auto totals = invoiceTotalsOf(in);
    // A cancelled invoice gets its own title key, plus the red banner below the title.
    const std::string title = t(in.cancelled ? "inv_title_cancelled" : "inv_title");

    Document doc;
    // The number is appended after a space only when there is one.
    doc.setTitle(title + (in.invoiceNo.empty() ? "" : " " + in.invoiceNo));
    Flow f{doc};
    // The cursor starts below the logo or name, not below the right-hand title.
    f.y = drawCompanyHead(doc, in.company, in.showLogo);
    // Drawn outside the Flow at kTop + 14, the same baseline as the name when there is no logo.
    doc.text(title, kRight, kTop + 14, Font{Face::Serif, 20, true}, kInk, Align::Right);
    if (in.cancelled)
        doc.text(t("inv_cancelled_banner"), kRight, kTop + 34, Font{Face::Sans, 12, true},
                 kCancelRed, Align::Right);
    Font small{Face::Sans, 8};
    // The company's footer line also appears under the head, cut to the page width, with a rule
    // six points below it.
    f.y += 8;
    doc.text(doc.fitToWidth(footerText(lang, in.company), kRight - kLeft, small), kLeft, f.y, small,
             kGrey);
    doc.line(kLeft, f.y + 6, kRight, f.y + 6, 0.5, kLightRule);

    // The buyer on the left, the invoice's facts on the right.
    Font body{Face::Sans, 10};
    // Both columns start at `top` and move independently; the Flow resumes 24 points below
    // whichever column ends lower.
    double top = f.y + 26;
    double y = top;
    doc.text(doc.fitToWidth(in.buyer.name.empty() ? kDash : in.buyer.name, 250,
                            Font{Face::Sans, 10.5, true}),
             kLeft, y, Font{Face::Sans, 10.5, true}, kInk);
    // Blank address lines are dropped, so a gap in the stored address leaves no empty row.
    for (const auto& l : lines(in.buyer.address)) {
        y += 13;
        doc.text(doc.fitToWidth(l, 250, body), kLeft, y, body, kInk);
    }
    if (!in.buyerVat.empty()) {
        y += 13;
        doc.text(doc.fitToWidth(t("inv_buyer_vat") + ": " + in.buyerVat, 250, body), kLeft, y, body,
                 kInk);
    }
    std::vector<std::pair<std::string, std::string>> facts;
    // A fact with an empty value is left out, so the right column closes up instead of showing a
    // bare label.
    auto fact = [&](const char* key, const std::string& value) {
        if (!value.empty()) facts.emplace_back(t(key), value);
    };
    fact("inv_no_label", in.invoiceNo);
    fact("inv_date_label", day(in.invoiceDate));
    fact("inv_delivery_label", day(in.deliveryDate));
    fact("inv_contract_label", in.saleNo);
    // The facts step down 14 points each; labels sit 200 points left of the right edge and values
    // are right-aligned within 110 points.
    double fy = top;
    for (const auto& [label, value] : facts) {
        doc.text(label, kRight - 200, fy, Font{Face::Sans, 9}, kGrey);
        doc.text(doc.fitToWidth(value, 110, body), kRight, fy, body, kInk, Align::Right);
        fy += 14;
    }
    f.y = std::max(y, fy) + 24;

    // The lines.
    const double colNo = kLeft, colDesc = kLeft + 34, colAmount = kRight;
    // The description ends 110 points left of the amount's right edge, leaving room for the
    // right-aligned amount.
    const double descWidth = colAmount - 110 - colDesc;
    Font head{Face::Sans, 8.5, true};
    // Drawn again at the top of each page the table continues on; it moves the cursor six points
    // down past its rule.
    auto tableHead = [&] {
        doc.text(t("inv_col_no"), colNo, f.y, head, kGrey);
        doc.text(t("inv_col_description"), colDesc, f.y, head, kGrey);
        doc.text(t("inv_col_amount"), colAmount, f.y, head, kGrey, Align::Right);
        doc.line(kLeft, f.y + 5, kRight, f.y + 5, 0.5, kLightRule);
        f.y += 6;
    };
    tableHead();
    std::vector<InvoiceLine> rows = in.lines;
    // With no lines, a single empty numbered row is still drawn, with no amount.
    if (rows.empty()) rows.push_back({});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto wrapped = doc.wrap(rows[i].description, descWidth, body);
        // An empty description still takes one text line, so the row has height.
        if (wrapped.empty()) wrapped.push_back("");
        // A row needs 14 points per wrapped line plus 4 for the gap above its rule, so a
        // three-line description needs 46 points.
        double need = 14.0 * static_cast<double>(wrapped.size()) + 4;
        // The page is broken here rather than through Flow.ensure so the header can be repeated.
        // The whole row moves to the new page rather than splitting.
        if (f.y + need > kBottom) {
            doc.newPage();
            f.y = kTop;
            tableHead();
        }
        f.y += 14;
        doc.text(std::to_string(i + 1), colNo, f.y, body, kInk);
        // This tests in.lines, not rows, so the placeholder row gets no amount.
        if (!in.lines.empty())
            doc.text(money(rows[i].cents), colAmount, f.y, body, kInk, Align::Right);
        for (std::size_t w = 0; w < wrapped.size(); ++w) {
            // The first wrapped line shares its baseline with the row number and the amount.
            if (w) f.y += 14;
            doc.text(wrapped[w], colDesc, f.y, body, kInk);
        }
        f.y += 4;
        doc.line(kLeft, f.y, kRight, f.y, 0.3, kLightRule);
    }

    // Totals: net and VAT only for standard VAT above 0; the total always.
    f.ensure(60);
    // The 60 points reserved above cover 8 + 14 + 14 + 16 = 52 for the net, VAT and total rows, so
    // they stay on one page.
    f.y += 8;
    auto total = [&](const std::string& label, std::int64_t cents, bool bold) {
        // The total row is bold, 11 points and 16 points of lead; the other two rows are 10 points
        // with 14.
        Font font{Face::Sans, bold ? 11.0 : 10.0, bold};
        f.y += bold ? 16 : 14;
        doc.text(label, kRight - 200, f.y, font, kInk);
        doc.text(money(cents), kRight, f.y, font, kInk, Align::Right);
    };
    if (totals.showsVat()) {
        total(t("inv_net"), totals.net, false);
        // The {rate} placeholder is filled from rateText, so 1900 basis points prints as 19.
        total(i18n::fill(t("inv_vat_line"), {{"rate", rateText(totals.rateBp)}}), totals.vat,
              false);
    }
    total(t("inv_total"), totals.gross, true);
    f.y += 8;
    f.paragraph(in.taxNote, Font{Face::Sans, 9.5, false, true}, kInk, 13);

    // Payment: the bank details with the payment code beside them.
    auto payload = invoicePayment(in);
    // qrModules can also fail, so every layout choice below tests `code`, not `payload`.
    std::optional<QrCode> code = payload ? qrModules(*payload) : std::nullopt;
    // Reserves the code's side plus 60 points, or 90 without a code, so the intro, the bank lines
    // and the code start on the same page.
    f.ensure(code ? kQrSide + 60 : 90);
    f.y += 12;
    std::string intro = in.dueDate.empty()
                            ? t("inv_pay_intro_nodate")
                            : i18n::fill(t("inv_pay_intro"), {{"date", day(in.dueDate)}});
    // The top of the code is placed 4 points below this baseline, level with the intro.
    double bankTop = f.y;
    // With a code, the intro wraps within the width left after the code's side and a 20-point gap.
    f.paragraph(intro, body, kInk, 13, kLeft,
                code ? kRight - kLeft - kQrSide - 20 : kRight - kLeft);
    std::vector<std::pair<std::string, std::string>> bank = {
        {t("bank_account_holder"), in.bank.holder.empty() ? in.company.name : in.bank.holder},
        {t("bank_name"), in.bank.bank},
        {t("bank_account_number"), in.bank.account},
        {t("bank_iban"), in.bank.iban},
        {t("bank_bic"), in.bank.bic}};
    // When any bank detail is set, empty fields are left out. When none is, every label is printed
    // with a rule to fill in by hand.
    for (const auto& [label, value] : bank) {
        if (in.bank.any() && value.empty()) continue;
        f.y += 13;
        doc.text(label, kLeft, f.y, Font{Face::Sans, 9}, kGrey);
        if (in.bank.any())
            doc.text(doc.fitToWidth(value, 220, body), kLeft + 110, f.y, body, kInk);
        else
            doc.line(kLeft + 110, f.y + 2, kLeft + 300, f.y + 2, 0.4, kLightRule);
    }
    if (code) {
        // The code sits flush with the right margin.
        double qx = kRight - kQrSide, qy = bankTop + 4;
        drawQr(doc, *code, qx, qy, kQrSide);
        // The caption is centred under the code, 10 points below it.
        doc.text(t("inv_qr_scan"), qx + kQrSide / 2, qy + kQrSide + 10, Font{Face::Sans, 7.5},
                 kGrey, Align::Center);
        // Continues below whichever ends lower, the bank lines or the code and its caption.
        f.y = std::max(f.y, qy + kQrSide + 12);
    }
    f.y += 8;
    f.paragraph(in.notes, body, kInk, 13);
    f.y += 6;
    f.paragraph(t("inv_thanks"), body, kInk, 13);
    // The seller's VAT ID and tax number are joined on one grey line, each only when present.
    std::vector<std::string> ids;
    if (!in.sellerVatId.empty()) ids.push_back(t("ui_set_vat_id") + ": " + in.sellerVatId);
    if (!in.sellerTaxNo.empty()) ids.push_back(t("ui_set_tax_no") + ": " + in.sellerTaxNo);
    f.y += 4;
    f.paragraph(joinPresent(ids, " · "), Font{Face::Sans, 8.5}, kGrey, 11);
    f.paragraph(in.footerNote, Font{Face::Sans, 8.5}, kGrey, 11);

    const std::string footerLine = footerText(lang, in.company);
    // The callback captures footerLine by value, so it holds its own copy of the string and does
    // not depend on this function's locals.
    doc.setFooter(
        [footerLine](Document& d, int page, int count) { footer(d, "", footerLine, page, count); });
    auto bytes = doc.finish();
    // A failed finish passes its error on, and no file name is built.
    if (!bytes) return bytes.error();
    // The number, or "draft" without one, goes through fileNamePart, followed by the buyer's name
    // when there is one; e.g. "Invoice_<number>_<buyer>.pdf".
    std::string name = "Invoice_" + fileNamePart(in.invoiceNo.empty() ? "draft" : in.invoiceNo) +
                       (in.buyer.name.empty() ? "" : "_" + fileNamePart(in.buyer.name)) + ".pdf";
    return PdfFile{name, std::move(*bytes)};
}

// ---- the sales contract -------------------------------------------------------------------

namespace {

// Indexed 0 to 19. belowHundred and belowThousand rely on every value below 20 having an entry.
const char* const kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                             "five",    "six",     "seven",     "eight",    "nine",
                             "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                             "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indices 0 and 1 stay empty because values below 20 come from kOnes.
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};
// The suffix for each three-digit group, with index 0 for the units group. Five entries allow up
// to 999 trillion.
const char* const kGroups[] = {"", " thousand", " million", " billion", " trillion"};

// 45 gives "forty-five" and 40 gives "forty"; n must be below 100.
std::string belowHundred(int n) {
    if (n < 20) return kOnes[n];
    return std::string(kTens[n / 10]) + (n % 10 ? std::string("-") + kOnes[n % 10] : "");
}

// 305 gives "three hundred and five" and 300 gives "three hundred".
std::string belowThousand(int n) {
    if (n < 100) return belowHundred(n);
    std::string s = std::string(kOnes[n / 100]) + " hundred";
    if (n % 100) s += " and " + belowHundred(n % 100);
    return s;
}

}  // namespace

// Whole units in words and cents as a fraction, with "minus" in front of negative amounts. 1250050
// cents gives groups {500, 12}, which read as "twelve thousand five hundred and 50/100".
std::string amountInWords(std::int64_t centsIn) {
    bool negative = centsIn < 0;
    std::int64_t cents = negative ? -centsIn : centsIn;
    std::int64_t units = cents / 100;
    int rest = static_cast<int>(cents % 100);
    std::vector<int> groups;
    // Base-1000 groups, lowest first; zero units leave the list empty.
    for (std::int64_t u = units; u > 0; u /= 1000) groups.push_back(static_cast<int>(u % 1000));
    std::string words;
    // Six or more groups (10^15 units and up) have no group word, so the digits are printed
    // instead.
    if (groups.size() > 5) {
        words = std::to_string(units);
    } else if (groups.empty()) {
        words = "zero";
    } else {
        for (std::size_t g = groups.size(); g-- > 0;) {
            int n = groups[g];
            if (n == 0) continue;
            // A last group under 100 after higher groups joins with "and": 2005 gives "two
            // thousand and five". Zero groups are skipped, so 1000000 gives "one million".
            bool lastSmall = g == 0 && groups.size() > 1 && n < 100;
            if (!words.empty()) words += lastSmall ? " and " : " ";
            words += belowThousand(n) + kGroups[g];
        }
    }
    // Whole amounts get no fraction, so 0 cents reads just "zero".
    if (rest) words += " and " + std::to_string(rest) + "/100";
    return negative ? "minus " + words : words;
}

// Draws the head, the two parties, five numbered sections, the place and date, and two signature
// lines, all down one Flow.
Result<PdfFile> renderSaleContractPdf(const SaleContractInput& in) {
    const std::string lang = contractLanguage(in.language);
    const i18n::Regional* regional = in.regional ? &*in.regional : nullptr;
    auto t = [&](std::string_view key) { return i18n::t(lang, key); };
    // clauseText picks the wording for `key` from the language and in.texts, and fillOrAppend puts
    // the values into it.
    auto clause = [&](std::string_view key, i18n::Values values = {}) {
        return fillOrAppend(clauseText(lang, key, in.texts), values);
    };
    // The formatted amount is followed by the words and currency in brackets, e.g. "(twelve
    // thousand five hundred and 50/100 EUR)".
    auto money = [&](std::int64_t cents) {
        return i18n::formatInvoiceMoney(lang, regional, cents, in.currency) + " (" +
               amountInWords(cents) + " " + in.currency + ")";
    };
    auto day = [&](const std::string& d) { return pdfDate(lang, regional, d); };
    // With no sale number the contract prints as a draft: a red mark instead of the number, and
    // "draft" in the file name.
    const bool draft = in.saleNo.empty();

    Document doc;
    const std::string title = t("contract_title_sale");
    doc.setTitle(title + (draft ? "" : " " + in.saleNo));
    Flow f{doc};
    // The rule runs below the number (or draft mark) under the title, whatever the head's height.
    f.y = std::max(drawCompanyHead(doc, in.company, true), kTop + 40.0);
    doc.text(title, kRight, kTop + 14, Font{Face::Serif, 20, true}, kInk, Align::Right);
    if (draft)
        doc.text(t("sale_draft_mark"), kRight, kTop + 34, Font{Face::Sans, 11, true}, kCancelRed,
                 Align::Right);
    else
        doc.text(in.saleNo, kRight, kTop + 34, Font{Face::Sans, 11}, kGrey, Align::Right);
    // The rule spans the page under the head; the parties start 10 points below the cursor.
    doc.line(kLeft, f.y + 6, kRight, f.y + 6, 0.5, kLightRule);
    f.y += 10;

    Font body{Face::Sans, 10};
    Font bold{Face::Sans, 10, true};
    auto party = [&](const std::string& name, const std::string& address, const char* role) {
        f.paragraph(name.empty() ? kDash : name, bold, kInk, 14);
        // Each non-blank address line becomes its own paragraph, so a long line wraps without
        // merging into the next.
        for (const auto& l : lines(address)) f.paragraph(l, body, kInk, 13);
        f.paragraph("(" + t(role) + ")", Font{Face::Sans, 9, false, true}, kGrey, 13);
    };
    f.paragraph(t("sale_between"), body, kGrey, 16);
    party(in.buyer.name, in.buyer.address, "sale_buyer");
    f.paragraph(t("sale_and"), body, kGrey, 16);
    party(in.company.name, companyAddress(lang, in.company), "sale_seller");

    // Reserving 40 points covers the 10-point gap and 16-point heading plus about one body line,
    // so a heading does not end a page alone.
    auto section = [&](int n, const char* key) {
        f.ensure(40);
        f.y += 10;
        f.paragraph("(" + std::to_string(n) + ") " + t(key), Font{Face::Sans, 10.5, true}, kInk,
                    16);
    };
    section(1, "sale_c1_title");
    f.paragraph(in.itemText, body, kInk, 13);
    section(2, "sale_c2_title");
    // The first non-blank line of the item text names the instrument in the clause; without one, a
    // generic wording is used.
    std::string firstLine = lines(in.itemText).empty() ? "" : lines(in.itemText).front();
    f.paragraph(clause("sale_c2_intro",
                       {{"instrument", firstLine.empty() ? t("sale_the_instrument") : firstLine}}),
                body, kInk, 13);
    f.paragraph(clause("sale_c2_confirm"), body, kInk, 13);
    const char* items[] = {"sale_c2_a", "sale_c2_b", "sale_c2_c", "sale_c2_d", "sale_c2_e"};
    // Items a to d are always printed; e is printed only with euClause.
    for (int i = 0; i < (in.euClause ? 5 : 4); ++i)
        f.paragraph(std::string(1, static_cast<char>('a' + i)) + ". " + clause(items[i]), body,
                    kInk, 13, kLeft + 12, kRight - kLeft - 12);
    section(3, "sale_c3_title");
    f.paragraph(clause("sale_c3_line", {{"price", money(in.priceCents)}}), body, kInk, 13);
    if (!in.dueDate.empty())
        f.paragraph(clause("sale_c3_due", {{"date", day(in.dueDate)}}), body, kInk, 13);
    // The deposit lines appear only for a set, positive deposit. The balance is floored at zero,
    // so a deposit of 500000 on a price of 425000 shows a balance of 0.
    if (in.depositCents && *in.depositCents > 0) {
        f.paragraph(clause("sale_deposit_line", {{"amount", money(*in.depositCents)}}), body, kInk,
                    13);
        f.paragraph(clause("sale_balance_line",
                           {{"amount",
                             money(std::max<std::int64_t>(0, in.priceCents - *in.depositCents))}}),
                    body, kInk, 13);
    }
    if (in.marginScheme) f.paragraph(clause("sale_c3_margin"), body, kInk, 13);
    section(4, "sale_c4_title");
    f.paragraph(in.dueDate.empty() ? clause("sale_bank_intro")
                                   : clause("sale_c4_line", {{"date", day(in.dueDate)}}),
                body, kInk, 13);
    // Unlike the invoice, the holder does not fall back to the company name and there is no
    // account line.
    std::vector<std::pair<std::string, std::string>> bank = {
        {t("bank_account_holder"), in.bank.holder},
        {t("bank_name"), in.bank.bank},
        {t("bank_iban"), in.bank.iban},
        {t("bank_bic"), in.bank.bic}};
    for (const auto& [label, value] : bank) {
        if (in.bank.any() && value.empty()) continue;
        // Each bank line reserves its own space, so the list may continue on the next page.
        f.ensure(14);
        f.y += 13;
        doc.text(label, kLeft + 12, f.y, Font{Face::Sans, 9}, kGrey);
        if (in.bank.any())
            doc.text(value, kLeft + 120, f.y, body, kInk);
        else
            doc.line(kLeft + 120, f.y + 2, kLeft + 320, f.y + 2, 0.4, kLightRule);
    }
    section(5, "sale_c5_title");
    f.paragraph(clause("sale_c5_law", {{"country", in.lawCountry.empty() ? kDash : in.lawCountry}}),
                body, kInk, 13);
    f.paragraph(clause("sale_c5_sever"), body, kInk, 13);
    if (!in.terms.empty()) {
        f.y += 8;
        f.paragraph(in.terms, body, kInk, 13);
    }
    f.y += 8;
    f.paragraph(t("sale_attest"), body, kInk, 13);
    f.y += 6;
    std::string when = day(in.signingDate);
    // Without a place, only the date is printed.
    f.paragraph(in.signingPlace.empty() ? when
                                        : i18n::fill(t("sale_place_date"),
                                                     {{"place", in.signingPlace}, {"date", when}}),
                body, kInk, 13);
    // Reserves 70 points: 56 of signing space, then the role labels 12 below the lines.
    f.ensure(70);
    f.y += 56;
    // Two signature lines, each half of the width left after a 40-point gap between them.
    const double half = (kRight - kLeft - 40) / 2;
    doc.line(kLeft, f.y, kLeft + half, f.y, 0.5, kInk);
    doc.line(kRight - half, f.y, kRight, f.y, 0.5, kInk);
    doc.text(t("sale_seller"), kLeft, f.y + 12, Font{Face::Sans, 9}, kGrey);
    doc.text(t("sale_buyer"), kRight - half, f.y + 12, Font{Face::Sans, 9}, kGrey);

    const std::string footerLine = footerText(lang, in.company);
    doc.setFooter(
        [footerLine](Document& d, int page, int count) { footer(d, "", footerLine, page, count); });
    auto bytes = doc.finish();
    if (!bytes) return bytes.error();
    // Same naming as the invoice, with "draft" standing in for a missing sale number.
    std::string name = "Sale_" + fileNamePart(draft ? "draft" : in.saleNo) +
                       (in.buyer.name.empty() ? "" : "_" + fileNamePart(in.buyer.name)) + ".pdf";
    return PdfFile{name, std::move(*bytes)};
}

}  // namespace corvanta::web::reports
