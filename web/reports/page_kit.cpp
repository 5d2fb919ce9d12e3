/*
 * Implements the page kit. Each Document page is drawn into its own cairo recording surface.
 * `finish` replays those recordings onto one PDF stream surface and only then calls the footer
 * callback on each page, when the page count is known. Text goes through a pango layout built per
 * call from a thread-local font map, set up so that pango sizes are PDF points. The widths
 * `textWidth` measures drive `fitToWidth`, `wrap` and `wrapWithLimit`, and the letterhead, title
 * block and footer helpers build on those. Images are decoded either directly by cairo (small
 * PNGs) or through libvips, and end as premultiplied cairo image surfaces held by a shared
 * Image::Impl.
 */
#include "reports/page_kit.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace corvanta::web::reports {
namespace {

// Rgb channels are ints from 0 to 255 and cairo wants 0 to 1, so kGold's red of 139 becomes about
// 0.545.
void setColour(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// Each face is a comma-separated fontconfig family list that pango tries in order, so the CJK and
// Arabic entries only serve glyphs the earlier fonts lack. Sans, like any value the switch does
// not return for, falls through to the last list.
const char* family(Face face) {
    switch (face) {
        case Face::Serif:
            return "Liberation Serif,Noto Serif,Noto Serif CJK JP,Noto Sans Arabic";
        case Face::Mono:
            return "Liberation Mono,Noto Sans Mono,Noto Sans CJK JP";
        case Face::Sans:
            break;
    }
    return "Liberation Sans,Noto Sans,Noto Sans CJK JP,Noto Sans Arabic";
}

// Pango font maps are not shared between threads; each drawing thread keeps its own.
PangoFontMap* threadFontMap() {
    // The map is created on a thread's first call and unreferenced when that thread ends; contexts
    // made from it, as in Document::Impl, belong to the same thread.
    struct Holder {
        PangoFontMap* map = pango_cairo_font_map_new();
        ~Holder() { g_object_unref(map); }
    };
    thread_local Holder holder;
    return holder.map;
}

// Text as pango accepts it: valid UTF-8 (invalid bytes become U+FFFD).
std::string validUtf8(std::string_view text) {
    // Valid input is copied unchanged. Only invalid input goes through g_utf8_make_valid, whose
    // buffer is owned here and freed once copied.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// Only trailing ASCII spaces, tabs, CR and LF are removed; leading whitespace and other Unicode
// spaces stay. This drops the space before an ellipsis, the break whitespace pango leaves at the
// end of wrapped lines, and the newline ending vips error text.
std::string_view trimEnd(std::string_view s) {
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// The break iterator is made once per thread and reused; if making it fails it stays null and is
// tried again on the next call. The UTF-8 is read through a UText without conversion, so the
// results are byte offsets into `text`. Example: "a", then "e" with a two-byte combining accent
// gives {1, 4}.
std::vector<size_t> graphemeEnds(const std::string& text) {
    std::vector<size_t> ends;
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode s = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), s));
        if (U_FAILURE(s)) iterator.reset();
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(ut, status);
        for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next())
            ends.push_back(static_cast<size_t>(b));
        iterator->setText(icu::UnicodeString());  // drop the UText before closing it
    }
    utext_close(ut);
    // When ICU is unavailable or fails, a non-empty text counts as one grapheme, so callers
    // cutting at these ends keep either all of it or nothing. Empty text gives an empty list.
    if (ends.empty() && !text.empty()) ends.push_back(text.size());
    return ends;
}

namespace {

// Holds one vips reference and releases it on scope exit, so the early error returns in
// decodeImage release every intermediate image. Copying is deleted so that no reference is
// released twice.
struct VipsRef {
    VipsImage* image = nullptr;
    VipsRef() = default;
    VipsRef(const VipsRef&) = delete;
    VipsRef& operator=(const VipsRef&) = delete;
    ~VipsRef() {
        if (image) g_object_unref(image);
    }
};

// The vips error buffer is cleared after it is read, so a later failure does not report this
// message again.
Error imageError() {
    std::string detail(trimEnd(vips_error_buffer()));
    vips_error_clear();
    return Error{"image-unreadable",
                 "the image cannot be read" + (detail.empty() ? "" : ": " + detail)};
}

// Starts libvips at most once per process, through call_once, so concurrent first callers wait for
// one start. A failed start is remembered, and every later call returns false without trying
// again.
bool startVips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("corvanta") == 0;
        vips_cache_set_max(0);    // decoded images are used once
        vips_concurrency_set(1);  // one document, one core: no hand-offs between threads
        // A damaged image is reported as an error value; the library's own warnings about it
        // would only repeat that on stderr, once per row.
        g_log_set_handler(
            "VIPS", G_LOG_LEVEL_WARNING,
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
    return ok;
}

// cairo's destroy callback for the mime data; its closure is the JPEG buffer vips allocated, freed
// with the surface.
void freeBytes(void* data) {
    g_free(data);
}

}  // namespace

// ---- images -------------------------------------------------------------------------------

struct Image::Impl {
    // The pixels in cairo's premultiplied format. Width and height are stored beside it so that
    // Image can answer without querying cairo.
    cairo_surface_t* surface = nullptr;
    int width = 0, height = 0;
    ~Impl() {
        if (surface) cairo_surface_destroy(surface);
    }
};

// An Image without an impl reports 0 × 0, which Document::image treats as nothing to draw.
int Image::width() const {
    return impl ? impl->width : 0;
}
int Image::height() const {
    return impl ? impl->height : 0;
}

namespace {

// Signatures drawn on a device and most logos are PNGs small enough to use as they are:
// cairo reads those directly (and refuses damaged ones), without the image library's set-up.
std::optional<Image> smallPng(std::string_view bytes, int maxSide) {
    static constexpr std::string_view kMagic("\x89PNG\r\n\x1a\n", 8);
    // Anything that does not start with the eight-byte PNG signature goes straight to libvips.
    if (bytes.substr(0, 8) != kMagic) return std::nullopt;
    // The read callback gives cairo exact slices of the buffer. A request past the end returns a
    // read error, which leaves the surface in an error state instead of reading beyond `bytes`.
    struct Reader {
        std::string_view rest;
    } reader{bytes};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, r->rest.data(), length);
            r->rest.remove_prefix(length);
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    // A failed read or a side over maxSide returns nullopt, and decodeImage then shrinks the image
    // with libvips. For example, a 2000 × 300 PNG with maxSide 600 goes that way rather than being
    // used as it is.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || w <= 0 || h <= 0 || w > maxSide ||
        h > maxSide) {
        cairo_surface_destroy(surface);
        return std::nullopt;  // the image library decides (and reports a damaged file)
    }
    auto impl = std::make_shared<Image::Impl>();
    impl->surface = surface;
    impl->width = w;
    impl->height = h;
    return Image{impl};
}

}  // namespace

Result<Image> decodeImage(std::string_view bytes, ImageUse use, int maxSide) {
    if (bytes.empty()) return Error{"image-unreadable", "no image data"};
    // Only Plain images try the direct PNG path; photos always go through libvips so they are
    // re-encoded as JPEG below.
    if (use == ImageUse::Plain) {
        if (auto png = smallPng(bytes, maxSide)) return std::move(*png);
    }
    if (!startVips()) return Error{"image-unreadable", "the image library did not start"};
    // Photos are shrunk while loading (large JPEGs decode at a fraction of their size);
    // signatures and logos are small and read strictly, so that a damaged one is an error
    // rather than a picture with missing rows. Both are turned upright by their EXIF
    // orientation.
    VipsRef loaded, thumb, srgb, flat, pixels;
    // The width and "height" are both maxSide, so the result fits in a maxSide square with its
    // aspect kept. VIPS_SIZE_DOWN never enlarges: with maxSide 1600, a 400 × 300 photo stays 400 ×
    // 300 and a 4000 × 3000 one becomes 1600 × 1200.
    if (use == ImageUse::Photo) {
        if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb.image,
                                  maxSide, "height", maxSide, "size", VIPS_SIZE_DOWN, nullptr))
            return imageError();
    } else {
        loaded.image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
        if (!loaded.image || vips_thumbnail_image(loaded.image, &thumb.image, maxSide, "height",
                                                  maxSide, "size", VIPS_SIZE_DOWN, nullptr))
            return imageError();
    }
    // Converting to sRGB puts the colour in three bands, plus alpha when there is one, which the
    // pixel loop below relies on; greyscale sources come out as RGB too.
    if (vips_colourspace(thumb.image, &srgb.image, VIPS_INTERPRETATION_sRGB, nullptr))
        return imageError();
    VipsImage* current = srgb.image;
    bool alpha = vips_image_hasalpha(current);
    // Photos are flattened onto white because they are re-encoded as JPEG, which has no alpha.
    // Plain images keep their alpha for an ARGB32 surface.
    if (use == ImageUse::Photo && alpha) {
        VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
        int failed = vips_flatten(current, &flat.image, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed) return imageError();
        current = flat.image;
        alpha = false;
    }
    // One byte per band, so each pixel is `bands` consecutive bytes in the packed copy below.
    if (vips_cast_uchar(current, &pixels.image, nullptr)) return imageError();
    current = pixels.image;

    const int w = vips_image_get_width(current);
    const int h = vips_image_get_height(current);
    const int bands = vips_image_get_bands(current);
    // With fewer than three bands, the R, G and B reads below would have nothing to read.
    if (w <= 0 || h <= 0 || bands < 3) return Error{"image-unreadable", "unexpected image bands"};
    size_t size = 0;
    // The pixels are copied out as one packed block of h rows of w × bands bytes. The buffer
    // belongs to this function and is g_free'd on both paths below.
    auto* data = static_cast<unsigned char*>(vips_image_write_to_memory(current, &size));
    if (!data) return imageError();

    auto impl = std::make_shared<Image::Impl>();
    impl->width = w;
    impl->height = h;
    // Both cairo formats store one 32-bit native-endian word per pixel with premultiplied colour;
    // RGB24 ignores the top byte.
    impl->surface =
        cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
    unsigned char* out = cairo_image_surface_get_data(impl->surface);
    const int stride = cairo_image_surface_get_stride(impl->surface);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * stride);
        const unsigned char* in = data + static_cast<size_t>(y) * w * bands;
        for (int x = 0; x < w; ++x, in += bands) {
            // Each channel is premultiplied by alpha with rounding: c = 200 and a = 128 gives
            // (25600 + 127) / 255 = 100. Without alpha, a is 255 and the channels pass through
            // unchanged: (200 × 255 + 127) / 255 = 200.
            uint32_t a = alpha && bands > 3 ? in[3] : 255;
            auto pre = [&](unsigned char c) { return (c * a + 127) / 255; };
            row[x] = (a << 24) | (pre(in[0]) << 16) | (pre(in[1]) << 8) | pre(in[2]);
        }
    }
    // The surface data was written directly, so cairo is told to drop anything it cached from it.
    cairo_surface_mark_dirty(impl->surface);

    if (use == ImageUse::Photo) {
        // The decoded pipeline reads its source once, so the JPEG comes from the pixels.
        VipsRef memory;
        // The packed pixels are wrapped as an in-memory vips image that reads `data` without
        // copying. That is why the JPEG is saved before g_free(data). Quality 85 and stripped
        // metadata keep the embedded bytes small.
        memory.image = vips_image_new_from_memory(data, size, w, h, bands, VIPS_FORMAT_UCHAR);
        void* jpeg = nullptr;
        size_t jpegSize = 0;
        bool failed = !memory.image || vips_jpegsave_buffer(memory.image, &jpeg, &jpegSize, "Q", 85,
                                                            "strip", TRUE, nullptr);
        g_free(data);
        if (failed) return imageError();
        // The PDF embeds these bytes as they are (cairo frees them with the surface).
        cairo_surface_set_mime_data(impl->surface, CAIRO_MIME_TYPE_JPEG,
                                    static_cast<unsigned char*>(jpeg), jpegSize, freeBytes, jpeg);
    } else {
        g_free(data);
    }
    return Image{impl};
}

// ---- document -----------------------------------------------------------------------------

struct Document::Impl {
    // Each page owns a recording surface and the cairo context drawing into it. `finish` destroys
    // the context before replaying the page and destroys the surface afterwards.
    struct Page {
        cairo_surface_t* recording = nullptr;
        cairo_t* cr = nullptr;
    };
    std::vector<Page> pages;
    cairo_t* cr = nullptr;  // where drawing goes: the current page, or the PDF in `finish`
    PangoContext* context = nullptr;
    std::function<void(Document&, int, int)> footer;
    std::string title;

    // Metric hinting off, no hinting, 72 dpi and unrounded glyph positions make pango sizes equal
    // PDF points. They also keep measured widths free of any device grid, so textWidth matches
    // what is drawn. The first page is added here, so a new Document can be drawn on at once.
    Impl() {
        context = pango_font_map_create_context(threadFontMap());
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(context, 72);
        pango_context_set_round_glyph_positions(context, FALSE);
        addPage();
    }
    ~Impl() {
        for (auto& p : pages) {
            if (p.cr) cairo_destroy(p.cr);
            if (p.recording) cairo_surface_destroy(p.recording);
        }
        g_object_unref(context);
    }
    // The recording is bounded to one A4 page in points. The new page's context becomes the
    // drawing target, while earlier pages keep theirs until `finish`.
    void addPage() {
        cairo_rectangle_t extents{0, 0, kPageWidth, kPageHeight};
        Page p;
        p.recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
        p.cr = cairo_create(p.recording);
        pages.push_back(p);
        cr = p.cr;
    }

    // Returns a new layout that the caller must unref. The absolute size is in pango units, so at
    // the 72 dpi set above font.size is points: 10 pt is 10240 units. In single-paragraph mode
    // newlines stay inside one line, for measuring and drawing; `wrap` passes false so that they
    // split lines.
    PangoLayout* layout(std::string_view text, const Font& font, bool singleLine) const {
        PangoLayout* l = pango_layout_new(context);
        PangoFontDescription* d = pango_font_description_new();
        pango_font_description_set_family_static(d, family(font.face));
        pango_font_description_set_weight(d, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_font_description_set_style(d, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
        pango_font_description_set_absolute_size(d, font.size * PANGO_SCALE);
        pango_layout_set_font_description(l, d);
        pango_font_description_free(d);
        pango_layout_set_single_paragraph_mode(l, singleLine);
        std::string valid = validUtf8(text);
        pango_layout_set_text(l, valid.data(), static_cast<int>(valid.size()));
        return l;
    }
    // The logical width, which includes the advance, converted from pango units to points.
    static double width(PangoLayout* l) {
        PangoRectangle logical;
        pango_layout_get_extents(l, nullptr, &logical);
        return static_cast<double>(logical.width) / PANGO_SCALE;
    }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;

void Document::newPage() {
    impl_->addPage();
}
int Document::pageCount() const {
    return static_cast<int>(impl_->pages.size());
}

double Document::textWidth(std::string_view text, const Font& font) const {
    PangoLayout* l = impl_->layout(text, font, true);
    double w = Impl::width(l);
    g_object_unref(l);
    return w;
}

// Pango draws a layout from its top, so the pen is raised by the first line's baseline offset to
// put the baseline at `baseline`. With Align::Right, x = 555 and a width of 50, the text starts at
// 505.
void Document::text(std::string_view text, double x, double baseline, const Font& font, Rgb colour,
                    Align align) {
    if (text.empty()) return;
    PangoLayout* l = impl_->layout(text, font, true);
    double w = Impl::width(l);
    double left = align == Align::Left ? x : align == Align::Center ? x - w / 2 : x - w;
    double ascent = static_cast<double>(pango_layout_get_baseline(l)) / PANGO_SCALE;
    cairo_t* cr = impl_->cr;
    setColour(cr, colour);
    cairo_move_to(cr, left, baseline - ascent);
    pango_cairo_show_layout(cr, l);
    g_object_unref(l);
}

// Text that fits is returned whole, after UTF-8 repair. Otherwise a binary search over grapheme
// counts finds the largest prefix that, trimmed at the end and followed by "…", still fits. `mid`
// rounds up so that `lo` always advances and the loop ends. If not even "…" alone fits, k is 0 and
// "…" is returned anyway, wider than `width`.
std::string Document::fitToWidth(std::string_view text, double width, const Font& font) const {
    std::string valid = validUtf8(text);
    if (textWidth(valid, font) <= width) return valid;
    std::vector<size_t> ends = graphemeEnds(valid);
    auto candidate = [&](size_t k) {  // the first k graphemes and "…"
        std::string_view head(valid.data(), k == 0 ? 0 : ends[k - 1]);
        return std::string(trimEnd(head)) + "…";
    };
    // The widest prefix that fits (widths grow with the prefix).
    size_t lo = 0, hi = ends.size();
    while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        if (textWidth(candidate(mid), font) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return candidate(lo);
}

// Pango breaks at word boundaries and falls back to grapheme positions for a word wider than the
// line. Each line is cut from the layout's own text by byte offsets, and its trailing whitespace
// is trimmed. Empty text gives one empty pango line, which is turned into no lines.
std::vector<std::string> Document::wrap(std::string_view text, double width,
                                        const Font& font) const {
    std::vector<std::string> lines;
    PangoLayout* l = impl_->layout(text, font, false);
    pango_layout_set_width(l, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    const char* all = pango_layout_get_text(l);
    for (GSList* it = pango_layout_get_lines_readonly(l); it; it = it->next) {
        auto* line = static_cast<PangoLayoutLine*>(it->data);
        std::string_view piece(all + line->start_index, static_cast<size_t>(line->length));
        lines.emplace_back(trimEnd(piece));
    }
    g_object_unref(l);
    if (lines.size() == 1 && lines[0].empty()) lines.clear();
    return lines;
}

// A maxLines below 1 counts as 1. With maxLines 2 and four wrapped lines, lines two and three are
// joined by a space and fitted to the width, and the fourth line is dropped. An ellipsis marks the
// cut wherever the joined text is too wide.
std::vector<std::string> Document::wrapWithLimit(std::string_view text, double width,
                                                 const Font& font, int maxLines) const {
    std::vector<std::string> lines = wrap(text, width, font);
    size_t keep = static_cast<size_t>(std::max(1, maxLines));
    if (lines.size() <= keep) return lines;
    std::string joined = lines[keep - 1] + " " + lines[keep];
    lines.resize(keep);
    lines.back() = fitToWidth(joined, width, font);
    return lines;
}

void Document::line(double x1, double y1, double x2, double y2, double thickness, Rgb colour) {
    // All drawing calls paint into impl_->cr, which is the current page until `finish` and the PDF
    // context while footers run.
    cairo_t* cr = impl_->cr;
    setColour(cr, colour);
    cairo_set_line_width(cr, thickness);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_stroke(cr);
}

void Document::fillRect(double x, double y, double w, double h, Rgb colour) {
    cairo_t* cr = impl_->cr;
    setColour(cr, colour);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

void Document::strokeRect(double x, double y, double w, double h, double thickness, Rgb colour) {
    cairo_t* cr = impl_->cr;
    setColour(cr, colour);
    cairo_set_line_width(cr, thickness);
    cairo_rectangle(cr, x, y, w, h);
    cairo_stroke(cr);
}

void Document::image(const Image& image, double x, double y, double w, double h) {
    // Nothing is drawn for an empty image or a box with no area. The image is stretched to fill
    // exactly w × h, so keeping the aspect is up to the caller. save/restore keep the clip and
    // transform out of later drawing.
    if (!image.impl || image.width() <= 0 || image.height() <= 0 || w <= 0 || h <= 0) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / image.width(), h / image.height());
    cairo_set_source_surface(cr, image.impl->surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Stored only; `finish` calls it once per page with the 1-based page number and the page count.
void Document::setFooter(std::function<void(Document&, int, int)> footer) {
    impl_->footer = std::move(footer);
}
void Document::setTitle(std::string title) {
    impl_->title = std::move(title);
}

// The PDF is streamed into `out` through a write callback that always reports success. Afterwards
// all pages are released and the drawing context is null, so pageCount returns 0 and the Document
// must not be drawn into again.
Result<std::string> Document::finish() {
    std::string out;
    auto write = [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* pdf =
        cairo_pdf_surface_create_for_stream(write, &out, kPageWidth, kPageHeight);
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATOR, "Corvanta");
    if (!impl_->title.empty())
        cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE,
                                       validUtf8(impl_->title).c_str());
    cairo_t* cr = cairo_create(pdf);
    const int count = pageCount();
    for (int i = 0; i < count; ++i) {
        auto& page = impl_->pages[static_cast<size_t>(i)];
        cairo_destroy(page.cr);
        page.cr = nullptr;
        cairo_save(cr);
        cairo_set_source_surface(cr, page.recording, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        // Set before the footer runs, so the footer's own text and line calls land on this PDF
        // page above the replayed content.
        impl_->cr = cr;
        if (impl_->footer) impl_->footer(*this, i + 1, count);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // The status is read after finishing, so errors raised while the last output is flushed are
    // reported too.
    cairo_surface_finish(pdf);
    cairo_status_t status = cairo_surface_status(pdf);
    cairo_surface_destroy(pdf);
    for (auto& page : impl_->pages) {
        cairo_surface_destroy(page.recording);
        page.recording = nullptr;
    }
    impl_->pages.clear();
    impl_->cr = nullptr;
    if (status != CAIRO_STATUS_SUCCESS)
        return Error{"pdf",
                     std::string("the PDF was not written: ") + cairo_status_to_string(status)};
    return out;
}

// ---- letterhead, title block, footer ----------------------------------------------------------

Size letterheadLogoSize(int w, int h) {
    // The smaller of the two scale factors fits the logo within 150 × 34 points. For 600 × 120 px
    // that is min(34/120, 150/600) = min(0.283, 0.25) = 0.25, giving 150 × 30 points.
    if (w <= 0 || h <= 0) return {};
    double factor = std::min(34.0 / h, 150.0 / w);
    return {w * factor, h * factor};
}

// Empty parts add neither text nor separator, so {"", "B", "C"} joined with " · " gives "B · C"
// with no leading separator.
std::string joinPresent(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// The logo is drawn only when the house has bytes and both pixel sizes and the bytes decode. Its
// box comes from the stored sizes, not the decoded ones, and its top is 12 points above `top`.
// Otherwise the name is printed, cut to 60% of the content width. Address and contact share one
// grey line when they fit together, else each gets its own. Lines are 11 points apart, and the
// gold rule is 10 points below the last.
double letterhead(Document& doc, const House& house, bool serif, double top) {
    const double content = kPageWidth - 2 * kMargin;
    double y = top;
    bool drawn = false;
    if (house.logoWidth > 0 && house.logoHeight > 0 && !house.logo.empty()) {
        if (auto logo = decodeImage(house.logo, ImageUse::Plain, 600)) {
            Size s = letterheadLogoSize(house.logoWidth, house.logoHeight);
            doc.image(*logo, kMargin, top - 12, s.w, s.h);
            y = top - 12 + s.h;
            drawn = true;
        }
    }
    if (!drawn) {
        Font name{serif ? Face::Serif : Face::Sans, 16, true};
        std::string shown = house.name.empty() ? "CORVANTA" : house.name;
        doc.text(doc.fitToWidth(shown, content * 0.6, name), kMargin, top + 4, name, kInk);
        y = top + 4;
    }
    std::string place = joinPresent({house.postcode, house.city}, " ");
    std::string address = joinPresent({house.street, place, house.country}, " · ");
    std::string contact = joinPresent({house.phone, house.email}, " · ");
    Font small{Face::Sans, 7.5};
    std::string both = joinPresent({address, contact}, " · ");
    std::vector<std::string> lines;
    if (doc.textWidth(both, small) <= content) {
        if (!both.empty()) lines.push_back(both);
    } else {
        for (auto* l : {&address, &contact})
            if (!l->empty()) lines.push_back(*l);
    }
    for (const auto& l : lines) {
        y += 11;
        doc.text(doc.fitToWidth(l, content, small), kMargin, y, small, kGrey);
    }
    y += 10;
    doc.line(kMargin, y, kPageWidth - kMargin, y, 0.8, kGold);
    return y;
}

double titleBlock(Document& doc, std::string_view title, std::string_view subtitle, double y,
                  bool serif) {
    const double content = kPageWidth - 2 * kMargin;
    Face face = serif ? Face::Serif : Face::Sans;
    Font big{face, 21, true};
    auto lines = doc.wrapWithLimit(title, content, big, 2);
    double baseline = y;
    for (size_t i = 0; i < lines.size(); ++i) {
        baseline = y + 24.0 * static_cast<double>(i);
        doc.text(lines[i], kMargin, baseline, big, kInk);
    }
    if (!subtitle.empty()) {
        baseline += 18;
        Font sub{face, 12, false, true};
        doc.text(doc.fitToWidth(subtitle, content, sub), kMargin, baseline, sub, kGold);
    }
    return baseline;
}

std::string pageOfCount(int page, int count) {
    return std::to_string(page) + " / " + std::to_string(count);
}

// The rule is 34 points above the page bottom and the text baseline 20. The left text is capped at
// 40% of the page width and the centre text at 30%, centred on the page middle. The "page / count"
// text is right-aligned at the margin and never cut.
void footer(Document& doc, std::string_view left, std::string_view centre, int page, int count) {
    doc.line(kMargin, kPageHeight - 34, kPageWidth - kMargin, kPageHeight - 34, 0.5, kLightRule);
    Font f{Face::Sans, 8};
    const double baseline = kPageHeight - 20;
    doc.text(doc.fitToWidth(left, kPageWidth * 0.4, f), kMargin, baseline, f, kFooterGrey);
    doc.text(doc.fitToWidth(centre, kPageWidth * 0.3, f), kPageWidth / 2, baseline, f, kFooterGrey,
             Align::Center);
    doc.text(pageOfCount(page, count), kPageWidth - kMargin, baseline, f, kFooterGrey,
             Align::Right);
}

}  // namespace corvanta::web::reports
