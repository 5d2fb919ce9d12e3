/*
 * Backend sends POST requests to the backend's /rest/v1/rpc/<name> endpoint and turns HTTP
 * failures into Error values taken from the answer's fields. tenantPublic calls get_tenant_public
 * through rpc and leaves it to parseTenantPublic to reduce the answer to one optional row.
 */
#include "app/backend.h"

#include <nlohmann/json.hpp>

#include "corvanta/http_client.h"

namespace corvanta::web {

// Trailing slashes are stripped from the base, so a base ending in "//" loses both and rpc never
// doubles the slash.
Backend::Backend(std::string baseUrl, std::string apikey)
    : baseUrl_(std::move(baseUrl)),
      apikey_(std::move(apikey)),
      client_(std::make_unique<http::Client>()) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

Backend::~Backend() = default;

Result<Json> Backend::rpc(const std::string& name, const Json& args) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = baseUrl_ + "/rest/v1/rpc/" + name;
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json");
    req.headers.set("apikey", apikey_);
    req.body = args.dump();
    req.timeout = std::chrono::milliseconds(15000);
    auto res = client_->send(req);
    if (!res) return res.error();
    // Parsing does not throw: a non-JSON body becomes a discarded value, so an error page still
    // yields "http-<status>".
    auto body = Json::parse(res->body, nullptr, false);
    if (res->status >= 400) {
        Error e{"http-" + std::to_string(res->status), "", res->status};
        if (body.is_object()) {
            if (body.contains("code") && body["code"].is_string()) e.code = body["code"];
            if (body.contains("message") && body["message"].is_string())
                e.message = body["message"];
            if (body.contains("details") && body["details"].is_string())
                e.details = body["details"];
            if (body.contains("hint") && body["hint"].is_string()) e.hint = body["hint"];
        }
        return e;
    }
    // An empty successful body is JSON null; the discard check below would otherwise report it as
    // bad-response.
    if (res->body.empty()) return Json(nullptr);
    if (body.is_discarded()) return Error{"bad-response", "answer is not JSON", 502};
    return body;
}

std::optional<TenantPublic> parseTenantPublic(const Json& answer) {
    const Json* row = &answer;
    if (answer.is_array()) {
        if (answer.empty()) return std::nullopt;
        row = &answer.front();
    }
    if (!row->is_object() || !row->contains("id") || (*row)["id"].is_null()) return std::nullopt;
    TenantPublic t;
    const Json& id = (*row)["id"];
    // A numeric id keeps its JSON text: 42 becomes "42".
    t.id = id.is_string() ? id.get<std::string>() : id.dump();
    if (row->contains("name") && (*row)["name"].is_string()) t.name = (*row)["name"];
    return t;
}

Result<std::optional<TenantPublic>> Backend::tenantPublic(const std::string& slug) const {
    auto res = rpc("get_tenant_public", Json{{"p_slug", slug}});
    if (!res) return res.error();
    return parseTenantPublic(*res);
}

}  // namespace corvanta::web
