// The workspace's logo, which heads its invoices and sales contracts: a PNG or JPEG image of
// at most 2 MiB, kept in the public `instruments` bucket under the workspace's `logos` folder
// and named by the tenant column `logo_url` (the bucket's public address of the file).
//
//   logoType(bytes)                      "image/png", "image/jpeg", else nullopt (read from
//                                        the bytes, never from the file name)
//   logoPath(tenantId, "…uuid…", "image/png")   "<tenant>/logos/logo-<uuid>.png"
//   auto url = storeLogo(c, bytes, "image/png");  // uploads, answers the address to store
//   auto bytes = fetchLogo(c, url);               // the image for a document
//
// Threads: the page's worker thread (backend calls block).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::web {
struct PageContext;
}

namespace corvanta::web::documents {

inline constexpr std::size_t kMaxLogoBytes = 2u * 1024 * 1024;
inline constexpr std::string_view kLogoBucket = "instruments";

std::optional<std::string> logoType(std::string_view bytes);
std::string logoPath(std::string_view tenantId, std::string_view uuid, std::string_view type);

Result<std::string> storeLogo(PageContext& c, std::string bytes, const std::string& type);
Result<std::string> fetchLogo(PageContext& c, const std::string& url);
// Removes a stored logo's file; a failure is logged and ignored (the column is what counts).
void dropLogoFile(PageContext& c, const std::string& url);

}  // namespace corvanta::web::documents
