/*
 * Decodes a JPEG, PNG, WebP or GIF buffer with libvips, scales it to fit the requested box and
 * encodes it again, returning the bytes, the output content type and the final size. The library
 * is started on the first call only. If that start fails, every later call answers 500. PNG and
 * WebP keep their format, while JPEG and GIF are both written as JPEG.
 */
#include "corvanta/image_resize.h"

#include <vips/vips.h>

#include <algorithm>
#include <mutex>

namespace corvanta {

Result<ResizedImage> resizeImage(std::string_view bytes, std::string_view contentType,
                                 const ResizeOptions& o) {
    // Initialisation runs once even when threads race, and `ready` keeps its outcome for all later
    // calls.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = VIPS_INIT("corvanta") == 0;
        if (ready) {
            // One worker thread per operation and no cache of earlier operations, so no decoded
            // image is kept between calls.
            vips_concurrency_set(1);
            vips_cache_set_max(0);
            // A damaged image is answered as an error value; the library's warnings about it
            // would only repeat that on stderr.
            g_log_set_handler(
                "VIPS", G_LOG_LEVEL_WARNING,
                [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        }
    });
    if (!ready) return Error{"render_failed", "image library failed to start", 500};
    if (contentType != "image/jpeg" && contentType != "image/png" && contentType != "image/webp" &&
        contentType != "image/gif")
        return Error{"invalid_mime_type", "only JPEG, PNG, WebP and GIF images can be rendered",
                     415};
    // A missing or non-positive side becomes 10000, so only the given side limits the size. For
    // example, width 300 with no height scales the image to 300 wide at its own aspect ratio.
    const int big = 10000;
    int width = o.width > 0 ? o.width : big;
    int height = o.height > 0 ? o.height : big;
    VipsImage* out = nullptr;
    // "fill" stretches to exactly width×height. Every other mode only shrinks and never enlarges a
    // small image.
    VipsSize size = o.resize == "fill" ? VIPS_SIZE_FORCE : VIPS_SIZE_DOWN;
    // Cropping to the centre needs both sides, so "cover" with only one side given acts as a plain
    // fit.
    VipsInteresting crop = o.resize == "cover" && o.width > 0 && o.height > 0
                               ? VIPS_INTERESTING_CENTRE
                               : VIPS_INTERESTING_NONE;
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, width, "height",
                              height, "size", size, "crop", crop, nullptr) != 0) {
        // Clearing the library's error buffer keeps this failure's message from piling up with
        // later ones.
        vips_error_clear();
        return Error{"render_failed", "the image could not be read", 422};
    }
    void* buf = nullptr;
    size_t len = 0;
    int rc;
    ResizedImage result;
    result.contentType = std::string(contentType);
    result.width = vips_image_get_width(out);
    result.height = vips_image_get_height(out);
    // Quality outside 20..100 is pulled to the nearest bound, so 5 becomes 20. PNG output ignores
    // it.
    int q = std::clamp(o.quality, 20, 100);
    if (contentType == "image/png") {
        rc = vips_pngsave_buffer(out, &buf, &len, nullptr);
    } else if (contentType == "image/webp") {
        rc = vips_webpsave_buffer(out, &buf, &len, "Q", q, nullptr);
    } else {
        // GIF input also lands here, so the reported content type is replaced with JPEG.
        result.contentType = "image/jpeg";
        rc = vips_jpegsave_buffer(out, &buf, &len, "Q", q, nullptr);
    }
    // The image is released before rc is checked, so both the failing and the succeeding path free
    // it.
    g_object_unref(out);
    if (rc != 0) {
        vips_error_clear();
        return Error{"render_failed", "the image could not be written", 500};
    }
    // The encoder's buffer is copied into the result and then released with g_free.
    result.bytes.assign(static_cast<char*>(buf), len);
    g_free(buf);
    return result;
}

}  // namespace corvanta
