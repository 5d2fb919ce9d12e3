// Resizing images (libvips): the backend's render address and the interface's uploads that
// are shrunk before they are stored share this one function.
//
//   ResizeOptions o{.width = 1400, .resize = "contain"};     // at most 1400 px wide
//   auto small = resizeImage(bytes, "image/jpeg", o);
//   if (small) store(small->bytes, small->contentType);
//
// Images are only made smaller ("cover" and "contain"), never larger, and turned upright by
// their EXIF orientation. The result keeps the input's format (PNG, WebP; JPEG for the others,
// GIF included). Threads: any; the library is started once per process.
#pragma once

#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta {

struct ResizeOptions {
    int width = 0;   // 0: free
    int height = 0;  // 0: free
    int quality = 80;
    std::string resize = "cover";  // cover | contain | fill
};

struct ResizedImage {
    std::string bytes;
    std::string contentType;
    int width = 0;
    int height = 0;
};

// "invalid_mime_type" (415) unless the type is JPEG, PNG, WebP or GIF; "render_failed" (422)
// when the bytes are not a readable image of it.
Result<ResizedImage> resizeImage(std::string_view bytes, std::string_view contentType,
                                 const ResizeOptions& options);

}  // namespace corvanta
