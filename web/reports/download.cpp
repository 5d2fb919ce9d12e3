/*
 * Turns document bytes into an HTTP download: attachmentDisposition builds a quoted ASCII name
 * plus a percent-encoded UTF-8 name, and documentDownload wraps the body with status 200, type,
 * disposition and no-store headers.
 */
#include "reports/download.h"

namespace corvanta::web::reports {

std::string attachmentDisposition(std::string_view fileName) {
    std::string ascii;
    for (size_t i = 0; i < fileName.size(); ++i) {
        auto c = static_cast<unsigned char>(fileName[i]);
        if (c >= 0x80) {
            // Continuation bytes are skipped, so "ü" (two bytes) becomes a single "_".
            while (i + 1 < fileName.size() &&
                   (static_cast<unsigned char>(fileName[i + 1]) & 0xc0) == 0x80)
                ++i;  // one "_" per character, not per byte
            ascii += '_';
        } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/') {
            ascii += '_';
        } else {
            ascii += static_cast<char>(c);
        }
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           http::percentEncode(fileName);
}

http::Response documentDownload(std::string bytes, std::string_view fileName,
                                std::string_view contentType) {
    http::Response r;
    r.status = 200;
    r.body = std::move(bytes);
    r.headers.set("Content-Type", std::string(contentType));
    r.headers.set("Content-Disposition", attachmentDisposition(fileName));
    // Keeps the document out of caches.
    r.headers.set("Cache-Control", "no-store");
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
}

}  // namespace corvanta::web::reports
