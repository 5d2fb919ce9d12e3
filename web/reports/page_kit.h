// The page kit every generated document prints with: A4 pages in points on cairo's PDF
// surface, text through pango with fontconfig fonts (Liberation Sans/Serif/Mono, Noto for
// scripts they lack, all embedded as subsets), images through libvips, the shared letterhead,
// title block and footer, and the two text-fitting rules.
//
//   Document doc;
//   double y = letterhead(doc, house, LetterheadOptions{});
//   y = titleBlock(doc, "Condition report", "Violin by A. Maker", y + 30);
//   doc.text("Plain text, never markup", kMargin, y + 20, Font{.size = 10}, kInk);
//   doc.setFooter([&](Document& d, int page, int count) { footer(d, "House", "", page, count); });
//   auto pdf = doc.finish();                       // Result<std::string>, the PDF bytes
//
// Each page is first drawn into a cairo recording surface; `finish` replays them onto the
// PDF surface and draws the footer of each page then, so "n / N" knows N (cairo cannot go
// back to a page once it is shown). Text is always set with pango_layout_set_text: user data
// never becomes markup. Cutting to fit happens at grapheme boundaries (ICU).
//
// Threads: a Document is made, drawn and finished on one thread (pango font maps are kept per
// thread); any number of documents may be drawn on different threads at once. Images may be
// decoded on any thread and drawn into any document.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::web::reports {

constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;
constexpr double kMargin = 40;  // the letterhead's and footer's left and right margin

struct Rgb {
    int r = 0, g = 0, b = 0;
};
constexpr Rgb kGold{139, 105, 20};
constexpr Rgb kInk{45, 31, 20};
constexpr Rgb kGrey{120, 120, 120};
constexpr Rgb kLightRule{224, 224, 224};
constexpr Rgb kFooterGrey{150, 150, 150};

enum class Face { Sans, Serif, Mono };
enum class Align { Left, Center, Right };

struct Font {
    Face face = Face::Sans;
    double size = 10;  // points
    bool bold = false;
    bool italic = false;
};

// A decoded image ready to draw. Photos keep their JPEG bytes, which the PDF embeds as they
// are; other images are embedded losslessly.
class Image {
  public:
    int width() const;   // pixels, after rotation by the EXIF orientation
    int height() const;  // pixels
    struct Impl;
    std::shared_ptr<Impl> impl;
};

enum class ImageUse {
    Photo,  // rotated upright by its EXIF orientation, shrunk, embedded as JPEG
    Plain,  // logos and signatures: shrunk, transparency kept
};
// Decodes PNG, JPEG, WebP, GIF, TIFF … (whatever libvips reads) and shrinks it so that
// neither side exceeds `maxSide` pixels. An error when the bytes are not a readable image.
Result<Image> decodeImage(std::string_view bytes, ImageUse use, int maxSide = 1600);

class Document {
  public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // A new page becomes the current one (the first page exists from the start).
    void newPage();
    int pageCount() const;

    double textWidth(std::string_view text, const Font& font) const;
    // One line of text with its baseline at y; `x` is the left edge, centre or right edge.
    void text(std::string_view text, double x, double baseline, const Font& font, Rgb colour,
              Align align = Align::Left);
    // The text if it fits `width`; otherwise cut at a grapheme boundary so that it plus "…"
    // fits.
    std::string fitToWidth(std::string_view text, double width, const Font& font) const;
    // All lines of the text broken to `width` (words, else graphemes when a word is too wide;
    // line breaks in the text are kept).
    std::vector<std::string> wrap(std::string_view text, double width, const Font& font) const;
    // At most `maxLines`: the last kept line becomes the fitted join of itself and the next.
    std::vector<std::string> wrapWithLimit(std::string_view text, double width, const Font& font,
                                           int maxLines = 2) const;

    void line(double x1, double y1, double x2, double y2, double thickness, Rgb colour);
    void fillRect(double x, double y, double w, double h, Rgb colour);
    void strokeRect(double x, double y, double w, double h, double thickness, Rgb colour);
    void image(const Image& image, double x, double y, double w, double h);

    // Drawn on every page by `finish`, once the page count is known.
    void setFooter(std::function<void(Document&, int page, int count)> footer);
    void setTitle(std::string title);
    // Replays the pages onto the PDF surface; the document is spent afterwards.
    Result<std::string> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The tenant's company details the letterhead shows.
struct House {
    std::string name, street, postcode, city, country, phone, email;
    std::string logo;                   // image bytes, may be empty
    int logoWidth = 0, logoHeight = 0;  // pixels; zero in either means no logo
};

// Size in points the letterhead gives a logo of w × h pixels (at most 150 × 34, aspect kept).
struct Size {
    double w = 0, h = 0;
};
Size letterheadLogoSize(int w, int h);

// Draws the letterhead from `top` and returns the y of its gold rule.
double letterhead(Document& doc, const House& house, bool serif = true, double top = 46);
// Draws the title (at most two lines) and the optional subtitle; returns the last baseline.
double titleBlock(Document& doc, std::string_view title, std::string_view subtitle, double y,
                  bool serif = true);
// The shared footer: rule, left text, centre text and "page / count".
void footer(Document& doc, std::string_view left, std::string_view centre, int page, int count);
std::string pageOfCount(int page, int count);
// The non-empty parts joined by `separator` ("Limmatquai 42 · 8001 Zürich").
std::string joinPresent(const std::vector<std::string>& parts, std::string_view separator);
// Byte offsets (after 0) at which a grapheme of the UTF-8 text ends (ICU character breaks).
std::vector<size_t> graphemeEnds(const std::string& text);

}  // namespace corvanta::web::reports
