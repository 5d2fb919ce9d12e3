/*
 * Stores, fetches and removes the workspace logo through the backend's file storage. logoType
 * accepts only the PNG and JPEG types that imageType detects. storeLogo uploads to a fresh path in
 * the tenant's folder and answers the public URL. fetchLogo and dropLogoFile parse that URL back
 * into a bucket and path.
 */
#include "documents/workspace_logo.h"

#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/pages.h"
#include "app/problem_report.h"
#include "corvanta/http.h"
#include "corvanta/log.h"
#include "corvanta/uuid.h"
#include "data/backend_client.h"
#include "data/storage_ref.h"

namespace corvanta::web::documents {
namespace {

}  // namespace

std::optional<std::string> logoType(std::string_view bytes) {
    auto type = imageType(bytes);
    // Any other detected type, or no detection at all, is refused.
    if (type && (*type == "image/png" || *type == "image/jpeg")) return type;
    return std::nullopt;
}

std::string logoPath(std::string_view tenantId, std::string_view uuid, std::string_view type) {
    // Any type other than PNG is given ".jpg".
    return std::string(tenantId) + "/logos/logo-" + std::string(uuid) +
           (type == "image/png" ? ".png" : ".jpg");
}

Result<std::string> storeLogo(PageContext& c, std::string bytes, const std::string& type) {
    // The tenant id comes from the entity scope; without a scope nothing is uploaded.
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    // A new UUID on every upload means a replacement logo never overwrites the previous file's
    // path.
    data::StorageRef ref{std::string(kLogoBucket), logoPath(scope->tenantId, newUuid(), type)};
    auto backend = backendClient(c);
    if (auto stored = backend->uploadFile(ref.bucket, ref.path, std::move(bytes), type); !stored)
        return stored.error();
    return backend->publicFileUrl(ref.bucket, ref.path);
}

Result<std::string> fetchLogo(PageContext& c, const std::string& url) {
    auto ref = data::parseStorageRef(url);
    if (!ref) return ref.error();
    return backendClient(c)->downloadFile(ref->bucket, ref->path);
}

void dropLogoFile(PageContext& c, const std::string& url) {
    auto ref = data::parseStorageRef(url);
    // An address that does not parse is left alone, and nothing is logged.
    if (!ref) return;
    if (auto removed = backendClient(c)->removeFiles(ref->bucket, {ref->path}); !removed)
        logFailure("logo removal", removed.error());
}

}  // namespace corvanta::web::documents
