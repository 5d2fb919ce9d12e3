/*
 * Draws LoanModel and ConsignmentModel onto pages through page_kit's Document. Each render
 * function first decodes every signature image and refuses the whole document if one cannot be
 * read. It then draws the first-page head at fixed coordinates and hands everything below to a
 * Flow. The Flow tracks the current y and starts pages when a block would pass its bottom. table,
 * parties, sectionTitle and signatures all draw at f.y and advance it, so their call order is
 * their order on the page. The footer is installed last as a per-page callback given the page
 * number and count.
 */
#include "reports/contract_pdf.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "reports/page_kit.h"

namespace corvanta::web::reports {
namespace {

constexpr Rgb kText{51, 51, 51};
constexpr Rgb kBrown{120, 80, 30};
// The same value on all three channels; lower is darker, so grey(60) is darker than grey(160).
constexpr Rgb grey(int v) {
    return {v, v, v};
}

// Upper-cases with ICU using the document language as locale, so case mapping follows that
// language's rules. Every heading, column label and party label passes through here.
std::string upper(std::string_view lang, std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toUpper(icu::Locale(std::string(lang).c_str()));
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Where the next block goes; starts a page when a block would pass the bottom.
struct Flow {
    Document& doc;
    double margin;
    // renderConsignmentPdf raises this while drawing clauses and restores it afterwards.
    double bottom;    // lowest y a block may reach
    // y on continuation pages; both renderers construct the Flow with 60.
    double top = 60;  // y on a continuation page
    double y = 0;
    // table sets this to redraw its header and restores the previous callback when it finishes.
    std::function<void()> onNewPage;  // e.g. repeat a table header

    double width() const { return kPageWidth - 2 * margin; }
    void pageBreak() {
        doc.newPage();
        y = top;
        if (onNewPage) onNewPage();
    }
    // A block is never split here. If y plus its height passes bottom, the whole block starts at
    // top on a new page.
    void ensure(double height) {
        if (y + height > bottom) pageBreak();
    }
    // Wrapped paragraph; may run over pages line by line.
    void paragraph(std::string_view text, const Font& font, Rgb colour, double lineHeight,
                   double x = -1, double w = -1) {
        // By default x is the left margin and the width runs to the right margin. ensure runs per
        // line, so long paragraphs break between pages at line boundaries. y is advanced before
        // each line is drawn, so y is the line's baseline.
        if (text.empty()) return;
        if (x < 0) x = margin;
        if (w < 0) w = kPageWidth - margin - x;
        for (const auto& line : doc.wrap(text, w, font)) {
            ensure(lineHeight);
            y += lineHeight;
            doc.text(line, x, y, font, colour);
        }
    }
};

// Decoded signature images, or the error that refuses the document.
Result<std::optional<Image>> signatureImage(const std::string& bytes) {
    // Empty bytes mean unsigned; this is a success with no image, not an error.
    if (bytes.empty()) return std::optional<Image>{};
    auto image = decodeImage(bytes, ImageUse::Plain, 800);
    // One unreadable image fails the whole render with "signature-unreadable", instead of
    // producing a copy with a missing signature.
    if (!image)
        return Error{"signature-unreadable",
                     "a signature image cannot be read; the signed copy "
                     "is not produced: " +
                         image.error().message};
    return std::optional<Image>(std::move(*image));
}

// Fits w × h into the box, aspect kept.
Size fitInto(int w, int h, double maxW, double maxH) {
    // Non-positive sizes give an empty Size. Otherwise the smaller ratio wins, so 400×100 into
    // 200×26 uses min(0.5, 0.26) = 0.26 and gives 104×26.
    if (w <= 0 || h <= 0) return {};
    double f = std::min(maxW / w, maxH / h);
    return {w * f, h * f};
}

// The logo (at most 200 × 26, top at 36) or the company name, placed by `position`.
void drawHeader(Document& doc, const Header& header, double margin, bool withLogo) {
    const double content = kPageWidth - 2 * margin;
    // "left" and "right" anchor to the margins; any other position value centres on the page.
    auto xFor = [&](double w) {
        if (header.position == "left") return margin;
        if (header.position == "right") return kPageWidth - margin - w;
        return (kPageWidth - w) / 2;
    };
    // The logo is drawn only when the header has bytes and a positive size and decoding succeeds.
    // Otherwise it falls through to the company name.
    if (withLogo && header.logoWidth > 0 && header.logoHeight > 0 && !header.logo.empty()) {
        if (auto logo = decodeImage(header.logo, ImageUse::Plain, 800)) {
            Size s = fitInto(logo->width(), logo->height(), 200, 26);
            doc.image(*logo, xFor(s.w), 36 - 8, s.w, s.h);
            return;
        }
    }
    if (header.companyName.empty()) return;
    Font f{Face::Sans, 9, true};
    while (f.size > 6.5 && doc.textWidth(header.companyName, f) > content) f.size -= 0.5;
    std::string name = doc.fitToWidth(header.companyName, content, f);
    double w = doc.textWidth(name, f);
    doc.text(name, xFor(w), 44, f, kBrown);
}

// Footer line (italic 8, grey 160; wrapped lines move up) and "n / N" on every page.
void contractFooter(Document& doc, const std::string& text, double margin, int page, int count) {
    Font f{Face::Sans, 8, false, true};
    const double base = kPageHeight - 24;
    // The wrap width leaves 90 points so centred text stays clear of the right-aligned page
    // number.
    auto lines = doc.wrap(text, kPageWidth - 2 * margin - 90, f);
    // Wrapped footers start higher so the last line sits on base. Three lines start at base − 20,
    // then base − 10, then base.
    double y = base - 10.0 * static_cast<double>(lines.empty() ? 0 : lines.size() - 1);
    for (const auto& l : lines) {
        doc.text(l, kPageWidth / 2, y, f, grey(160), Align::Center);
        y += 10;
    }
    doc.text(pageOfCount(page, count), kPageWidth - margin, base, Font{Face::Sans, 8}, grey(160),
             Align::Right);
}

struct Column {
    std::string label;
    // For a loan, the description column is given 0 here and receives the leftover width before
    // drawing.
    double width;
    Align align = Align::Left;
    Face face = Face::Sans;
};
struct TableStyle {
    // Defaults used by the loan table and the classic consignment table: 10-point text, 12-point
    // lines, 14-point minimum rows.
    double size = 10, lineHeight = 12, minRow = 14;
    bool goldRule = false;  // the modern layout's header rule
};

// A table with a header row (repeated on continuation pages) and wrapped cells. `spanRow`
// (the case row) is set in italic across all columns after the first.
void table(Flow& f, std::string_view lang, const std::vector<Column>& cols,
           const std::vector<std::vector<std::string>>& rows, const TableStyle& style,
           const std::string& spanRow = "") {
    Document& doc = f.doc;
    std::vector<double> xs;
    double x = f.margin;
    // Column x positions accumulate from the left margin.
    for (const auto& c : cols) {
        xs.push_back(x);
        x += c.width;
    }
    // Draws the header at the current f.y. The top rule is drawn only without goldRule. Labels are
    // upper-cased and cut to the column width minus 6. The header advances y by 15 and ends with
    // the thin rule or the gold one.
    auto header = [&] {
        Font h{Face::Sans, 8, true};
        if (!style.goldRule) doc.line(f.margin, f.y, kPageWidth - f.margin, f.y, 1, kText);
        for (size_t i = 0; i < cols.size(); ++i) {
            // Right-aligned columns anchor 4 points inside their right edge, in both the header
            // and the body cells.
            double cx = cols[i].align == Align::Right ? xs[i] + cols[i].width - 4 : xs[i];
            doc.text(doc.fitToWidth(upper(lang, cols[i].label), cols[i].width - 6, h), cx, f.y + 11,
                     h, kText, cols[i].align);
        }
        f.y += 15;
        if (style.goldRule)
            doc.line(f.margin, f.y, kPageWidth - f.margin, f.y, 1.5, Rgb{220, 175, 90});
        else
            doc.line(f.margin, f.y, kPageWidth - f.margin, f.y, 0.5, kText);
    };
    // Reserves the header plus one minimum row, so the header is never left alone at the foot of a
    // page.
    f.ensure(15 + style.minRow);
    header();
    // During the table, every page break redraws the header. The previous callback is restored at
    // the end, so later blocks do not repeat it.
    auto previous = f.onNewPage;
    f.onNewPage = header;
    auto drawRow = [&](const std::vector<std::vector<std::string>>& cells,
                       const std::vector<Font>& fonts) {
        // Row height is the most wrapped lines in any cell × lineHeight + 4, and never less than
        // minRow. With the defaults, 3 lines give 3·12 + 4 = 40.
        size_t lines = 1;
        for (const auto& c : cells) lines = std::max(lines, c.size());
        double height = std::max(style.minRow, static_cast<double>(lines) * style.lineHeight + 4);
        f.ensure(height);
        for (size_t i = 0; i < cells.size(); ++i) {
            double cx = cols[i].align == Align::Right ? xs[i] + cols[i].width - 4 : xs[i];
            for (size_t l = 0; l < cells[i].size(); ++l)
                doc.text(cells[i][l], cx, f.y + style.size + 1 + style.lineHeight * l, fonts[i],
                         kText, cols[i].align);
        }
        f.y += height;
        doc.line(f.margin, f.y, kPageWidth - f.margin, f.y, 0.3, kLightRule);
    };
    for (const auto& row : rows) {
        std::vector<std::vector<std::string>> cells;
        std::vector<Font> fonts;
        for (size_t i = 0; i < cols.size(); ++i) {
            Font font{cols[i].face, style.size};
            fonts.push_back(font);
            // Rows with fewer entries than columns get empty cells, so every column is wrapped and
            // drawn.
            cells.push_back(doc.wrap(i < row.size() ? row[i] : "", cols[i].width - 6, font));
        }
        drawRow(cells, fonts);
    }
    if (!spanRow.empty()) {
        // The span starts at the second column's x, or the first when there is only one column,
        // and runs to the right margin minus 6.
        double spanWidth = kPageWidth - f.margin - xs[std::min<size_t>(1, xs.size() - 1)] - 6;
        Font italic{Face::Sans, style.size, false, true};
        // The first cell stays empty, and the italic case text goes in the second. The list is cut
        // to the column count, so a one-column table keeps only the empty cell.
        std::vector<std::vector<std::string>> cells{{}, doc.wrap(spanRow, spanWidth, italic)};
        cells.resize(std::min<size_t>(2, cols.size()));
        std::vector<Font> fonts{Font{Face::Sans, style.size}, italic};
        fonts.resize(cells.size());
        drawRow(cells, fonts);
    }
    f.onNewPage = previous;
}

// Two party blocks side by side.
void parties(Flow& f, std::string_view lang, const PartyBlock& a, const PartyBlock& b,
             double lineWidth, bool boxes) {
    Document& doc = f.doc;
    // Two equal columns with a 30-point gap. Text wraps at the column width (minus 16 when boxed),
    // capped by lineWidth. The loan passes 1e9, so it is never capped; the consignment passes 230.
    const double colW = (f.width() - 30) / 2;
    const double wrapW = std::min(colW - (boxes ? 16 : 0), lineWidth);
    Font label{Face::Sans, 8, true};
    Font body{Face::Sans, 10};
    std::vector<std::string> la, lb;
    for (const auto& l : a.lines)
        for (auto& w : doc.wrap(l, wrapW, body)) la.push_back(std::move(w));
    for (const auto& l : b.lines)
        for (auto& w : doc.wrap(l, wrapW, body)) lb.push_back(std::move(w));
    // The height is 14 for the label, 13 per line of the longer column, and 6 below. Boxed blocks
    // add 10 and are at least 90 tall, so 4 lines give 72 unboxed or max(82, 90) = 90 boxed.
    double height = 14 + 13.0 * static_cast<double>(std::max(la.size(), lb.size())) + 6;
    if (boxes) height = std::max(height + 10, 90.0);
    // The check includes the 10-point gap above, so gap and block move to the next page together.
    f.ensure(height + 10);
    f.y += 10;
    double top = f.y;
    auto column = [&](const PartyBlock& p, const std::vector<std::string>& lines, double x) {
        if (boxes) doc.strokeRect(x, top, colW, height, 0.5, grey(180));
        double inset = boxes ? 8 : 0;
        double y = top + 10 + inset;
        doc.text(upper(lang, p.label), x + inset, y, label, grey(140));
        for (const auto& l : lines) {
            y += 13;
            doc.text(l, x + inset, y, body, kText);
        }
    };
    column(a, la, f.margin);
    column(b, lb, f.margin + colW + 30);
    f.y = top + height;
}

void sectionTitle(Flow& f, std::string_view lang, const std::string& title, Rgb colour,
                  double size = 9) {
    if (title.empty()) return;
    // Needs 40 points so a heading is not stranded at the foot of a page without text under it.
    f.ensure(40);
    f.y += 20;
    f.doc.text(upper(lang, title), f.margin, f.y, Font{Face::Sans, size, true}, colour);
}

// The signature columns: label, image (or the empty text), rule, name and date, note.
void signatures(Flow& f, std::string_view lang, const std::vector<SignatureBlock>& blocks,
                const std::vector<std::optional<Image>>& images, size_t blankWidth,
                double keepFree) {
    Document& doc = f.doc;
    const double colW = (f.width() - 30) / 2;
    // keepFree reserves room for the whole signature row, so the columns are never split across
    // pages.
    f.ensure(keepFree);
    f.y += 18;
    double top = f.y;
    double lowest = top;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto& s = blocks[i];
        // Blocks alternate by index between the left and right columns, all starting at the same
        // top.
        double x = f.margin + static_cast<double>(i % 2) * (colW + 30);
        double y = top;
        doc.text(doc.fitToWidth(upper(lang, s.label), colW, Font{Face::Sans, 8, true}), x, y,
                 Font{Face::Sans, 8, true}, kText);
        // A 58-point box under the label. The image is fitted into 160×50 and bottom-aligned on
        // the box, and the empty text sits 6 points above its bottom.
        double boxBottom = y + 58;
        if (images[i]) {
            Size sz = fitInto(images[i]->width(), images[i]->height(), 160, 50);
            doc.image(*images[i], x, boxBottom - sz.h, sz.w, sz.h);
        } else if (!s.emptyText.empty()) {
            doc.text(s.emptyText, x, boxBottom - 6, Font{Face::Sans, 9, false, true}, grey(150));
        }
        y = boxBottom + 4;
        doc.line(x, y, x + std::min(colW, 200.0), y, 0.5, kText);
        Font meta{Face::Sans, 9};
        y += 12;
        doc.text(doc.fitToWidth(s.metaName, colW, meta), x, y, meta, grey(80));
        y += 12;
        // An empty metaDate prints blankWidth underscores as a line to write the date on.
        doc.text(s.metaDate.empty() ? std::string(blankWidth, '_') : s.metaDate, x, y, meta,
                 grey(80));
        if (!s.note.empty()) {
            y += 12;
            doc.text(doc.fitToWidth(s.note, colW, Font{Face::Sans, 8.5, false, true}), x, y,
                     Font{Face::Sans, 8.5, false, true}, grey(80));
        }
        // Tracks the deepest column, since a note makes one column longer, so f.y continues below
        // both.
        lowest = std::max(lowest, y);
    }
    f.y = lowest;
}

Result<std::vector<std::optional<Image>>> signatureImages(
    const std::vector<const SignatureBlock*>& blocks) {
    std::vector<std::optional<Image>> images;
    // Decodes in block order and returns the first failure's error, so the index of each image
    // matches its block.
    for (const auto* b : blocks) {
        auto image = signatureImage(b->image);
        if (!image) return image.error();
        images.push_back(std::move(*image));
    }
    return images;
}

}  // namespace

Result<PdfFile> renderLoanPdf(const LoanModel& m) {
    // Every signature image is decoded before anything is drawn, so an unreadable signature fails
    // before a Document exists.
    std::vector<const SignatureBlock*> sigBlocks;
    for (const auto& s : m.signatures) sigBlocks.push_back(&s);
    auto images = signatureImages(sigBlocks);
    if (!images) return images.error();

    const std::string& lang = m.language;
    Document doc;
    doc.setTitle(m.title);
    const double margin = 48;
    // Blocks may reach 60 points above the page bottom, which leaves room for the footer;
    // continuation pages start at y 60.
    Flow f{doc, margin, kPageHeight - 60, 60, 0, {}};
    drawHeader(doc, m.header, margin, true);
    doc.line(margin, 56, kPageWidth - margin, 56, 0.5, grey(180));
    doc.text(m.title, kPageWidth / 2, 84, Font{Face::Serif, 20, true}, kText, Align::Center);
    doc.line(margin, 98, kPageWidth - margin, 98, 0.5, grey(180));
    doc.text(m.reference, kPageWidth / 2, 116, Font{Face::Sans, 9}, grey(100), Align::Center);
    // The title, rules and reference are drawn at fixed positions; the flow starts below them at
    // 124.
    f.y = 124;
    f.paragraph(m.statement, Font{Face::Sans, 11, false, true}, kText, 14);
    f.y += 14;

    const double content = f.width();
    std::vector<Column> cols{{m.colStock, 72}, {m.colDescription, 0}};
    if (m.showPrice) cols.push_back({m.colPrice, 96, Align::Right});
    if (m.showReturnDate) cols.push_back({m.colReturnDate, 78});
    double rest = content;
    for (const auto& c : cols) rest -= c.width;
    // The description column takes what the others leave. For example, with price and return date
    // it gets content − 72 − 96 − 78.
    cols[1].width = rest;
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : m.rows) {
        std::vector<std::string> row{r.stock, r.description()};
        if (m.showPrice) row.push_back(r.price);
        if (m.showReturnDate) row.push_back(r.returnDate);
        rows.push_back(std::move(row));
    }
    table(f, lang, cols, rows, TableStyle{}, m.caseRow);

    // Parties are drawn only when there are exactly two, without boxes or a width cap.
    if (m.parties.size() == 2) parties(f, lang, m.parties[0], m.parties[1], 1e9, false);

    Font body{Face::Sans, 10};
    if (m.repair) {
        sectionTitle(f, lang, m.repair->periodTitle, kText);
        f.paragraph(m.repair->period, body, kText, 13);
        sectionTitle(f, lang, m.repair->descriptionTitle, kText);
        f.paragraph(m.repair->description, body, kText, 13);
    } else if (m.terms) {
        sectionTitle(f, lang, m.termsTitle, kText);
        f.paragraph(m.terms->intro, body, kText, 13);
        for (const auto& c : m.terms->clauses) {
            // Clauses wrap 14 points narrower than the content. The bullet goes only on the first
            // line, and continuation lines align with the text, not the bullet.
            auto lines = doc.wrap(c, content - 14, body);
            for (size_t i = 0; i < lines.size(); ++i) {
                f.ensure(13);
                f.y += 13;
                if (i == 0) doc.text("•", margin, f.y, body, kText);
                doc.text(lines[i], margin + 14, f.y, body, kText);
            }
        }
        f.paragraph(m.terms->notify, body, kText, 13);
        f.paragraph(m.terms->returnBy, body, kText, 13);
        // A thin rule separates the liability clause from the return-by term.
        f.ensure(10);
        f.y += 6;
        doc.line(margin, f.y, kPageWidth - margin, f.y, 0.3, kLightRule);
        f.paragraph(m.terms->liability, body, kText, 13);
    }
    if (!m.custody.empty()) {
        f.y += 6;
        f.paragraph(m.custody, Font{Face::Sans, 9.5}, grey(60), 12);
    }
    if (!m.returnNote.empty()) {
        f.y += 6;
        f.paragraph(m.returnNote, Font{Face::Sans, 10, false, true}, kText, 13);
    }
    // The underscore line for an empty date is 15 characters, and 120 points must be free for the
    // signature row.
    signatures(f, lang, m.signatures, *images, 15, 120);
    f.ensure(24);
    f.y += 22;
    doc.text(m.placeDate, kPageWidth / 2, f.y, Font{Face::Sans, 9}, grey(100), Align::Center);

    // The lambda captures m and margin by reference; both stay alive until finish returns below.
    doc.setFooter([&](Document& d, int page, int count) {
        contractFooter(d, m.footer, margin, page, count);
    });
    auto bytes = doc.finish();
    if (!bytes) return bytes.error();
    return PdfFile{m.fileName, std::move(*bytes)};
}

Result<PdfFile> renderConsignmentPdf(const ConsignmentModel& m) {
    auto images = signatureImages({&m.ownerSignature, &m.dealerSignature});
    if (!images) return images.error();
    std::optional<Image> photo;
    // Unlike signatures, an unreadable ID photo is dropped silently and the document is still
    // produced.
    if (!m.idPhoto.empty()) {
        if (auto p = decodeImage(m.idPhoto, ImageUse::Photo, 1600)) photo = std::move(*p);
    }

    const std::string& lang = m.language;
    const bool modern = m.layout == ConsignmentLayout::Modern;
    const bool compact = m.layout == ConsignmentLayout::Compact;
    // Margins are 56 for modern, 40 for compact and 48 for classic; every width below derives from
    // this value.
    const double margin = modern ? 56 : compact ? 40 : 48;
    Document doc;
    doc.setTitle(m.title);
    Flow f{doc, margin, kPageHeight - 60, 60, 0, {}};
    const double content = f.width();
    const Rgb sectionColour = modern ? kBrown : kText;
    // Reference and issue date share one line when there is a reference; otherwise only the date
    // is shown.
    std::string refDate = m.reference.empty() ? m.issued : m.reference + "    ·    " + m.issued;

    // Head of the first page.
    if (compact) {
        // The compact head has the company name in brown over at most half the width, the
        // reference and date right-aligned, then a rule and a left-aligned title. The owner
        // summary line replaces the headlines and the party blocks.
        doc.text(doc.fitToWidth(m.header.companyName, content * 0.5, Font{Face::Sans, 8, true}),
                 margin, 40, Font{Face::Sans, 8, true}, kBrown);
        doc.text(refDate, kPageWidth - margin, 40, Font{Face::Sans, 8}, grey(120), Align::Right);
        doc.line(margin, 48, kPageWidth - margin, 48, 0.5, grey(180));
        doc.text(m.title, margin, 70, Font{Face::Sans, 14, true}, kText);
        f.y = 76;
        f.paragraph(m.consignerLabel + ": " + m.ownerLine, Font{Face::Sans, 9}, kText, 12);
        f.y += 8;
    } else if (modern) {
        // The modern head is a dark band across the top 90 points, with the company name in gold
        // and the upper-cased title in white.
        doc.fillRect(0, 0, kPageWidth, 90, Rgb{26, 16, 7});
        doc.text(doc.fitToWidth(m.header.companyName, content, Font{Face::Sans, 10, true}), margin,
                 34, Font{Face::Sans, 10, true}, Rgb{220, 175, 90});
        doc.text(doc.fitToWidth(upper(lang, m.title), content, Font{Face::Sans, 22, true}), margin,
                 70, Font{Face::Sans, 22, true}, Rgb{255, 255, 255});
        doc.text(m.reference, margin, 130, Font{Face::Sans, 9}, grey(120));
        doc.text(m.issued, kPageWidth - margin, 130, Font{Face::Sans, 9}, grey(120), Align::Right);
        f.y = 138;
    } else {
        drawHeader(doc, m.header, margin, true);
        doc.line(margin, 56, kPageWidth - margin, 56, 0.5, grey(180));
        doc.text(m.title, kPageWidth / 2, 86, Font{Face::Serif, 22, true}, kText, Align::Center);
        doc.line(margin, 100, kPageWidth - margin, 100, 0.5, grey(180));
        doc.text(refDate, kPageWidth / 2, 116, Font{Face::Sans, 9}, grey(120), Align::Center);
        f.y = 124;
    }
    if (!compact) {
        // Classic sets the headlines in italic and modern in upright text.
        Font headline{Face::Sans, 11, false, !modern};
        f.paragraph(m.headlineFor, headline, kText, 14);
        f.paragraph(m.headlineBetween, headline, kText, 14);
        f.y += 14;
    }

    // Items.
    std::vector<Column> cols;
    TableStyle style;
    if (compact) {
        cols = {{m.colStock, 70},
                {m.colDescription, content - 70 - 110},
                {m.colPrice, 110, Align::Right}};
        style = TableStyle{9, 11, 14};
    } else if (modern) {
        cols = {{m.colStock, 80},
                {m.colDescription, content - 80 - 120},
                {m.colPrice, 120, Align::Right}};
        style = TableStyle{10, 12, 22, true};
    } else {
        // The classic description width is the page width minus two 48-point margins and the two
        // fixed columns; classic sets stock and price in the mono face.
        cols = {{m.colStock, 70, Align::Left, Face::Mono},
                {m.colDescription, kPageWidth - 96 - 70 - 130},
                {m.colPrice, 130, Align::Right, Face::Mono}};
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : m.rows) rows.push_back({r.stock, r.description, r.price});
    table(f, lang, cols, rows, style);

    // Compact has no party blocks, modern draws them boxed, and both other layouts wrap party
    // lines at 230 points.
    if (!compact) parties(f, lang, m.owner, m.dealer, 230, modern);

    // Clauses.
    const double bodySize = compact ? 8.5 : 9.5;
    const double lineHeight = compact ? 11 : 12;
    sectionTitle(f, lang, m.termsTitle, sectionColour);
    // Clauses stop 90 points above the page bottom instead of 60. The usual limit is restored
    // right after the loop for notes and signatures.
    f.bottom = kPageHeight - 90;
    for (const auto& c : m.clauses) {
        // Keeps the clause title with at least one body line.
        f.ensure(lineHeight * 2 + 6);
        f.y += 6;
        f.paragraph(c.number + ". " + c.title, Font{Face::Sans, bodySize, true}, kText, lineHeight);
        f.paragraph(c.body, Font{Face::Sans, bodySize}, grey(60), lineHeight);
    }
    f.bottom = kPageHeight - 60;
    if (!m.notes.empty()) {
        if (compact) {
            f.y += 6;
            f.paragraph(m.notesTitle + ": " + m.notes, Font{Face::Sans, bodySize}, kText,
                        lineHeight);
        } else {
            sectionTitle(f, lang, m.notesTitle, sectionColour);
            f.paragraph(m.notes, Font{Face::Sans, bodySize}, grey(60), lineHeight);
        }
    }

    // Signatures: a new page when they would start below page height − 160.
    if (f.y > kPageHeight - 160) f.pageBreak();
    // Compact uses a 15-character underscore line for an empty date, the others 25, and 110 points
    // are kept free.
    signatures(f, lang, {m.ownerSignature, m.dealerSignature}, *images, compact ? 15 : 25, 110);
    f.ensure(24);
    f.y += 20;
    doc.text(m.placeDate, compact ? margin : kPageWidth / 2, f.y,
             Font{Face::Sans, compact ? 8.0 : 9.0}, grey(100),
             compact ? Align::Left : Align::Center);

    // Identity photo: on this page when 320 points remain, else on a new one.
    if (photo && !compact) {
        // With less than 320 points above the bottom limit, the photo section starts a new page;
        // otherwise it keeps a 16-point gap.
        if (kPageHeight - 60 - f.y < 320)
            f.pageBreak();
        else
            f.y += 16;
        f.y += 20;
        doc.text(upper(lang, m.idTitle), margin, f.y, Font{Face::Sans, 9, true}, sectionColour);
        f.y += 6;
        doc.line(margin, f.y, kPageWidth - margin, f.y, 0.5, grey(180));
        f.y += 8;
        // The photo is fitted to the content width and at most 260 points high in modern or 280 in
        // classic, and the caption goes 12 points below it.
        Size s = fitInto(photo->width(), photo->height(), content, modern ? 260 : 280);
        doc.image(*photo, margin, f.y, s.w, s.h);
        f.y += s.h + 12;
        doc.text(m.idCaptured, margin, f.y, Font{Face::Sans, 8, false, true}, grey(100));
    }

    // Same footer as the loan. The callback captures m and margin by reference, and both outlive
    // finish.
    doc.setFooter([&](Document& d, int page, int count) {
        contractFooter(d, m.footer, margin, page, count);
    });
    auto bytes = doc.finish();
    if (!bytes) return bytes.error();
    return PdfFile{m.fileName, std::move(*bytes)};
}

}  // namespace corvanta::web::reports
