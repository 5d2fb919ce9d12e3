// Resizing of stored images for the render address (libvips).
#pragma once

#include <string>

#include "corvanta/error.h"

namespace corvanta::backend {

struct RenderOptions {
    int width = 0;   // 0: free
    int height = 0;  // 0: free
    int quality = 80;
    std::string resize = "cover";  // cover | contain | fill
};

// The resized image in the input's format (JPEG for formats without an encoder here) and its
// content type.
Result<std::pair<std::string, std::string>> renderImage(const std::string& bytes,
                                                        const std::string& contentType,
                                                        const RenderOptions& options);

}  // namespace corvanta::backend
