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

// A stored reference as a path of the storage API, each segment percent-encoded.
std::string objectPath(const data::StorageRef& ref) {
    std::string out = http::percentEncode(ref.bucket);
    std::string_view rest = ref.path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        out += "/" + http::percentEncode(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return out;
}

}  // namespace

std::optional<std::string> logoType(std::string_view bytes) {
    auto type = imageType(bytes);
    if (type && (*type == "image/png" || *type == "image/jpeg")) return type;
    return std::nullopt;
}

std::string logoPath(std::string_view tenantId, std::string_view uuid, std::string_view type) {
    return std::string(tenantId) + "/logos/logo-" + std::string(uuid) +
           (type == "image/png" ? ".png" : ".jpg");
}

Result<std::string> storeLogo(PageContext& c, std::string bytes, const std::string& type) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    data::StorageRef ref{std::string(kLogoBucket), logoPath(scope->tenantId, newUuid(), type)};
    auto backend = backendClient(c);
    data::BackendClient::Call call;
    call.method = "POST";
    call.path = "/storage/v1/object/" + objectPath(ref);
    call.headers = {{"Content-Type", type}};
    call.body = std::move(bytes);
    auto answer = backend->call(call);
    if (!answer) return answer.error();
    std::string base = backend->baseUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/storage/v1/object/public/" + objectPath(ref);
}

Result<std::string> fetchLogo(PageContext& c, const std::string& url) {
    auto ref = data::parseStorageRef(url);
    if (!ref) return ref.error();
    data::BackendClient::Call call;
    call.path = "/storage/v1/object/authenticated/" + objectPath(*ref);
    auto answer = backendClient(c)->call(call);
    if (!answer) return answer.error();
    return std::move(answer->body);
}

void dropLogoFile(PageContext& c, const std::string& url) {
    auto ref = data::parseStorageRef(url);
    if (!ref) return;
    if (auto removed = backendClient(c)->removeFiles(ref->bucket, {ref->path}); !removed)
        logFailure("logo removal", removed.error());
}

}  // namespace corvanta::web::documents
