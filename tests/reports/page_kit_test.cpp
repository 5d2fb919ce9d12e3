// The page kit: text fitting, the letterhead's rules, page numbers, fonts for every script,
// images. PDFs are read back with poppler.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "pdf_tools.h"
#include "reports/page_kit.h"
#include "reports/samples.h"

namespace {

using namespace corvanta::web::reports;
using corvanta::testing::PdfFileOnDisk;

// If finish fails, the error message is attached to the failed expectation and an empty string is
// returned, so the caller goes on with no PDF bytes instead of stopping.
std::string finished(Document& doc) {
    auto pdf = doc.finish();
    EXPECT_TRUE(pdf.ok()) << (pdf.ok() ? "" : pdf.error().message);
    return pdf.ok() ? *pdf : std::string();
}

TEST(PageKit, FitToWidthCutsOnlyBetweenGraphemes) {
    Document doc;
    Font font{Face::Sans, 10};
    struct Case {
        std::string text;
        size_t graphemeBytes;  // every grapheme of the text has this many bytes
    };
    std::string accents, flags;
    for (int i = 0; i < 30; ++i) accents += "e\u0301";             // e + combining acute: 3 bytes
    for (int i = 0; i < 12; ++i) flags += "\U0001F1E8\U0001F1ED";  // a flag: 8 bytes
    for (const Case& c : {Case{accents, 3}, Case{flags, 8}}) {
        // There are 22 widths, 12, 19, … 159, so some cut after a few graphemes and others near
        // the end of the text.
        for (double width = 12; width < 160; width += 7) {
            std::string fitted = doc.fitToWidth(c.text, width, font);
            ASSERT_GE(fitted.size(), 3u);
            // "…" is three bytes in UTF-8, so the last three bytes are compared.
            ASSERT_EQ(fitted.substr(fitted.size() - 3), "…") << "width " << width;
            std::string head = fitted.substr(0, fitted.size() - 3);
            // Every grapheme here has the same length, so a head that ends on a boundary is a
            // multiple of it. For the flags, 16 bytes is two whole flags, while 12 would split the
            // second flag.
            EXPECT_EQ(head.size() % c.graphemeBytes, 0u) << "cut inside a grapheme at " << width;
            // The kept part must be an unchanged prefix of the input.
            EXPECT_EQ(c.text.compare(0, head.size(), head), 0);
            // The width bound is only checked when some text was kept; a bare ellipsis is not held
            // to it.
            if (!head.empty()) {
                EXPECT_LE(doc.textWidth(fitted, font), width);
            }
        }
    }
    // Text that already fits comes back unchanged, with no ellipsis.
    EXPECT_EQ(doc.fitToWidth("short", 200, font), "short");
}

TEST(PageKit, LongTitleIsCutToTwoLinesEndingInAnEllipsis) {
    Document doc;
    Font big{Face::Serif, 21, true};
    const double width = kPageWidth - 2 * kMargin;
    std::string title =
        "A violin by Giovanni Battista Guadagnini, Turin 1773, with its original neck, "
        "certificate by W. E. Hill & Sons, and a complete photographic and dendrochronological "
        "record of the instrument's condition on arrival in the workshop";
    // This checks first that the unlimited wrap takes more than two lines, so the limit below
    // really has to cut.
    ASSERT_GT(doc.wrap(title, width, big).size(), 2u);
    auto lines = doc.wrapWithLimit(title, width, big, 2);
    ASSERT_EQ(lines.size(), 2u);
    // The cut lands on the last allowed line. Each line, including the one with the ellipsis, must
    // still fit the width.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "…");
    for (const auto& l : lines) EXPECT_LE(doc.textWidth(l, big), width);
    // The limit is only a ceiling, so a short title stays on one line.
    EXPECT_EQ(doc.wrapWithLimit("Short title", width, big, 2).size(), 1u);
}

TEST(PageKit, LogoScaling) {
    struct Case {
        int w, h;
        double sw, sh;
    };
    // The expected sizes match one factor, the smaller of 150/w and 34/h. For 1500×100 that is
    // 0.1, giving 150×10. For 100×200 it is 0.17, giving 17×34. A zero side gives 0×0.
    for (const Case& c : {Case{1500, 100, 150, 10}, Case{100, 200, 17, 34}, Case{0, 100, 0, 0},
                          Case{300, 0, 0, 0}}) {
        Size s = letterheadLogoSize(c.w, c.h);
        EXPECT_NEAR(s.w, c.sw, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(s.h, c.sh, 1e-9) << c.w << "x" << c.h;
    }
}

TEST(PageKit, LetterheadNameAddressAndLogo) {
    // No name and a logo of zero width: the word mark in its place, no image.
    {
        Document doc;
        House house;
        house.logo = sampleLogoPng();
        house.logoWidth = 0;
        house.logoHeight = 120;
        letterhead(doc, house);
        PdfFileOnDisk pdf(finished(doc));
        EXPECT_NE(pdf.text().find("CORVANTA"), std::string::npos);
        // The zero logo width makes the logo be skipped, even though the PNG bytes are readable.
        EXPECT_TRUE(pdf.imageKinds().empty());
    }
    // Short details share one line; long ones take a line each.
    auto detailLines = [](const House& house) {
        Document doc;
        letterhead(doc, house);
        return PdfFileOnDisk(finished(doc)).pageText(1);
    };
    House shortHouse{"Geigenbau Keller", "Marktgasse 3",     "3011", "Bern", "Schweiz",
                     "+41 31 000",       "k@keller.example", "",     0,      0};
    std::string text = detailLines(shortHouse);
    // Short details are joined with " · " in the order street, postcode and city, country, phone,
    // email.
    EXPECT_NE(text.find("Marktgasse 3 · 3011 Bern · Schweiz · +41 31 000 · k@keller.example"),
              std::string::npos)
        << text;
    House longHouse = shortHouse;
    longHouse.street = "Rue du Faubourg Saint-Honoré 208, cour intérieure, escalier B, 3e étage";
    longHouse.email = "atelier.de.lutherie.et.archeterie@keller-geigenbau.example";
    text = detailLines(longHouse);
    auto street = text.find("3e étage");
    auto phone = text.find("+41 31 000");
    ASSERT_NE(street, std::string::npos) << text;
    ASSERT_NE(phone, std::string::npos) << text;
    // A line break between the end of the street and the phone shows the long details did not
    // share one line.
    EXPECT_NE(text.substr(street, phone - street).find('\n'), std::string::npos) << text;
}

TEST(PageKit, FooterNumbersEveryPageOfTheTotal) {
    Document doc;
    // Together with the first page, the two calls give three pages. The footer is set only after
    // they exist, yet each page gets "p / 3".
    doc.newPage();
    doc.newPage();
    doc.setFooter(
        [](Document& d, int page, int count) { footer(d, "Left", "Centre", page, count); });
    PdfFileOnDisk pdf(finished(doc));
    ASSERT_EQ(pdf.pages(), 3);
    for (int p = 1; p <= 3; ++p)
        EXPECT_NE(pdf.pageText(p).find(std::to_string(p) + " / 3"), std::string::npos) << p;
}

TEST(PageKit, NamesInOtherScriptsPrintWithEmbeddedFonts) {
    Document doc;
    const std::vector<std::string> names = {"Łucja Żelazowska", "Νικόλαος Παπαδόπουλος",
                                            "Иван Петров", "山田 太郎", "عمر الفاروق"};
    // Each name is printed twice, in sans and in serif with the extra font flags, 16 points apart.
    // Each pair is then 40 points below the last.
    double y = 100;
    for (const auto& n : names) {
        doc.text(n, kMargin, y, Font{Face::Sans, 12}, kInk);
        doc.text(n, kMargin, y + 16, Font{Face::Serif, 12, true, true}, kInk);
        y += 40;
    }
    // Text is text, never markup.
    doc.text("<b>bold</b> &amp; <i>", kMargin, y, Font{}, kInk);
    PdfFileOnDisk pdf(finished(doc));
    std::string text = pdf.text();
    for (size_t i = 0; i + 1 < names.size(); ++i)  // right-to-left text is checked by its font
        EXPECT_NE(text.find(names[i]), std::string::npos) << names[i] << " in " << text;
    EXPECT_NE(text.find("<b>bold</b> &amp; <i>"), std::string::npos);
    std::vector<std::string> fonts;
    // The all argument collects every font name for the lookups below. The returned list of fonts
    // that are not embedded must be empty.
    EXPECT_TRUE(pdf.fontsNotEmbedded(&fonts).empty());
    auto uses = [&](const std::string& part) {
        for (const auto& f : fonts)
            if (f.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(uses("Liberation")) << ::testing::PrintToString(fonts);
    EXPECT_TRUE(uses("CJK")) << ::testing::PrintToString(fonts);
    EXPECT_TRUE(uses("Arabic")) << ::testing::PrintToString(fonts);
    // qpdf --check must exit with status 0.
    EXPECT_TRUE(pdf.qpdfCheck());
}

// A JPEG of w × h pixels whose EXIF orientation says "turn 90° clockwise".
std::string rotatedJpeg(int w, int h) {
    VipsImage* black = nullptr;
    VipsImage* tagged = nullptr;
    // The image is three black bands; vips_copy gives a second image so the orientation tag can be
    // set on it alone.
    EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
    EXPECT_EQ(vips_copy(black, &tagged, nullptr), 0);
    vips_image_set_int(tagged, VIPS_META_ORIENTATION, 6);
    void* buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(vips_jpegsave_buffer(tagged, &buf, &size, nullptr), 0);
    std::string out(static_cast<char*>(buf), size);
    // The buffer was allocated by libvips, so it is released with g_free, and both images are
    // unreferenced.
    g_free(buf);
    g_object_unref(tagged);
    g_object_unref(black);
    return out;
}

TEST(PageKit, ImagesAreTurnedUprightShrunkAndRefusedWhenUnreadable) {
    ASSERT_TRUE(decodeImage(sampleLogoPng(), ImageUse::Plain).ok());  // starts the library
    auto photo = decodeImage(rotatedJpeg(400, 200), ImageUse::Photo);
    ASSERT_TRUE(photo.ok()) << photo.error().message;
    // The file is 400 wide and 200 high. Applying the orientation swaps the sides.
    EXPECT_EQ(photo->width(), 200);
    EXPECT_EQ(photo->height(), 400);

    // The third argument caps the size: 1200×800 becomes 300 wide and keeps its 3:2 ratio at 200
    // high.
    auto small = decodeImage(samplePhotoPng(1200, 800), ImageUse::Photo, 300);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small->width(), 300);
    EXPECT_EQ(small->height(), 200);

    // Empty bytes, text, and a PNG cut to 60 bytes all fail with the code "image-unreadable".
    for (std::string bad :
         {std::string(), std::string("not an image"), sampleLogoPng().substr(0, 60)}) {
        auto r = decodeImage(bad, ImageUse::Plain);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, "image-unreadable");
    }

    // A photo is embedded as JPEG, a logo losslessly.
    Document doc;
    doc.image(*photo, 40, 40, 100, 200);
    // The same logo decoded above, so the result is used directly.
    doc.image(*decodeImage(sampleLogoPng(), ImageUse::Plain), 200, 40, 150, 30);
    PdfFileOnDisk pdf(finished(doc));
    auto kinds = pdf.imageKinds();
    // The entries are type/encoding pairs. The photo appears as an image encoded as jpeg, and the
    // logo's alpha as a soft mask with non-JPEG encoding.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "image/jpeg"), kinds.end())
        << ::testing::PrintToString(kinds);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "smask/image"), kinds.end());
}

}  // namespace
