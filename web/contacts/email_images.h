// Images of a bulk mailing: each picked or pasted image is checked (JPEG, PNG, GIF or WebP by
// its bytes; SVG, PDF and anything else refused), shrunk to at most 1400 pixels wide and
// stored in the public bucket `instruments`, folder `email-images`, before the mailing goes
// out; the mailing then names only addresses of that folder of its own workspace.
//
//   auto image = shrinkEmailImage(bytes);           // catalogue errors: not an image, too large
//   std::string path = emailImagePath(tenantId, "Bogen.jpg", image->contentType, nowMs, rnd);
//   backend.uploadFile(kEmailImageBucket, path, image->bytes, image->contentType);
//   auto urls = mailingImageUrls(posted, tenantId, publicUrl);   // what the sent HTML shows
//
// Threads: plain functions, any thread (libvips runs on the caller's thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::web::contacts {

inline constexpr std::string_view kEmailImageBucket = "instruments";
inline constexpr std::string_view kEmailImageFolder = "email-images";
inline constexpr int kEmailImageMaxWidth = 1400;
// The largest file taken (its Base64 text fits the program's 8 MiB request limit).
inline constexpr std::size_t kEmailImageMaxBytes = 6'000'000;
inline constexpr std::size_t kEmailImagesPerMailing = 20;

struct EmailImage {
    std::string bytes;
    std::string contentType;
    int width = 0;
    int height = 0;
};

// The image as it is stored. Errors are catalogue errors: "ui_clip_err_size" (over
// kEmailImageMaxBytes; its text takes {s}) and "ui_ai_meas_not_image" (not a readable JPEG,
// PNG, GIF or WebP).
Result<EmailImage> shrinkEmailImage(std::string_view bytes);

// The stored path: the workspace's `email-images` folder, the time, a random part and the file
// name with the extension of the stored type (".jpg", ".png", ".webp").
std::string emailImagePath(std::string_view tenantId, std::string_view fileName,
                           std::string_view contentType, long long nowMs, std::string_view random);

// The posted image addresses a mailing may show: public addresses (as `publicUrl` makes them)
// of files in the workspace's `email-images` folder, each once, in the posted order, at most
// kEmailImagesPerMailing; anything else is dropped.
std::vector<std::string> mailingImageUrls(
    const std::vector<std::string>& posted, std::string_view tenantId,
    const std::function<std::string(const std::string& bucket, const std::string& path)>&
        publicUrl);

}  // namespace corvanta::web::contacts
