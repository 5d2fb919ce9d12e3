/*
 * Checks, shrinks, names and filters the images of a bulk mailing. shrinkEmailImage takes the
 * uploaded bytes and returns the smaller image. emailImagePath builds the storage path for that
 * image from its stored type. mailingImageUrls later keeps only posted addresses that point back
 * at such stored files. The three share only the bucket and folder constants, and nothing holds
 * state between calls.
 */
#include "contacts/email_images.h"

#include <algorithm>

#include "app/error_text.h"
#include "app/problem_report.h"
#include "corvanta/image_resize.h"
#include "data/storage_ref.h"

namespace corvanta::web::contacts {

Result<EmailImage> shrinkEmailImage(std::string_view bytes) {
    // The size is checked before any decoding, so an oversized upload is refused with 413 without
    // being read.
    if (bytes.size() > kEmailImageMaxBytes) return catalogueError("ui_clip_err_size", 413);
    // The type comes from the bytes, not from the file name; an unknown type is refused with 415.
    auto type = imageType(bytes);
    if (!type) return catalogueError("ui_ai_meas_not_image", 415);
    ResizeOptions o;
    o.width = kEmailImageMaxWidth;
    o.resize = "contain";
    o.quality = 85;
    auto small = resizeImage(bytes, *type, o);
    // A file that fails to resize is reported with the same "not an image" error as one whose type
    // was not recognised.
    if (!small) return catalogueError("ui_ai_meas_not_image", 415);
    return EmailImage{std::move(small->bytes), std::move(small->contentType), small->width,
                      small->height};
}

std::string emailImagePath(std::string_view tenantId, std::string_view fileName,
                           std::string_view contentType, long long nowMs, std::string_view random) {
    // Example: "C:\pics\Bogen.jpg" gives the stem "Bogen"; ".hidden" keeps its leading dot because
    // dot 0 is not cut; "dir/" leaves nothing and becomes "image".
    std::string_view stem = fileName;
    if (auto slash = stem.find_last_of("/\\"); slash != std::string_view::npos)
        stem.remove_prefix(slash + 1);
    if (auto dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0)
        stem = stem.substr(0, dot);
    if (stem.empty()) stem = "image";
    // The extension follows the stored type, so any type other than PNG or WebP is named ".jpg".
    std::string_view ext = contentType == "image/png"    ? ".png"
                           : contentType == "image/webp" ? ".webp"
                                                         : ".jpg";
    return data::uploadPath(tenantId, kEmailImageFolder, std::string(stem) + std::string(ext),
                            nowMs, random);
}

std::vector<std::string> mailingImageUrls(
    const std::vector<std::string>& posted, std::string_view tenantId,
    const std::function<std::string(const std::string& bucket, const std::string& path)>&
        publicUrl) {
    std::vector<std::string> out;
    // For tenant "t1" the prefix is "t1/email-images/".
    const std::string folder = std::string(tenantId) + "/" + std::string(kEmailImageFolder) + "/";
    for (const auto& url : posted) {
        // The cap counts accepted addresses, not posted ones.
        if (out.size() >= kEmailImagesPerMailing) break;
        auto ref = data::parseStorageRef(url);
        // Only a direct file of the folder passes: "t1/email-images/a.jpg" is kept, while
        // "t1/email-images/" (no name) and "t1/email-images/x/a.jpg" (a subfolder) are dropped.
        if (!ref || ref->bucket != kEmailImageBucket || !ref->path.starts_with(folder) ||
            ref->path.size() == folder.size() ||
            ref->path.find('/', folder.size()) != std::string::npos)
            continue;
        // Only the address the program itself makes for that file.
        if (publicUrl(ref->bucket, ref->path) != url) continue;
        // Duplicates keep their first position; a linear search is enough for at most 20 entries.
        if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
    }
    return out;
}

}  // namespace corvanta::web::contacts
