/*
 * Implements the sign-in backend calls over HTTP and converts their JSON answers into sessions.
 * StoredSession::fromAnswer reads a token answer from the authentication service, and fromJson
 * reads back the stored form written by toJson by reusing fromAnswer. HttpAuthApi sends every
 * endpoint through one private call(). call() sets the key, the bearer token and the JSON headers,
 * sends the request, and turns HTTP error statuses into Error values that carry the backend's code
 * and message. Outside this file, makeHttpAuthApi is the only way to obtain it.
 */
#include "auth/auth_api.h"

#include <nlohmann/json.hpp>

#include "corvanta/http.h"
#include "corvanta/http_client.h"

namespace corvanta::web::auth {

// The nested user object follows the token answer's shape, so fromJson can reuse fromAnswer.
// purpose is not written, so a session read back has an empty purpose.
std::string StoredSession::toJson() const {
    return Json{{"access_token", accessToken},
                {"refresh_token", refreshToken},
                {"expires_at", expiresAt},
                {"user", {{"id", userId}, {"email", email}}},
                {"aal", aal}}
        .dump();
}

std::optional<StoredSession> StoredSession::fromJson(const std::string& text) {
    // Parsing with exceptions off turns bad text into a discarded value, which the is_object check
    // rejects.
    auto j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto r = fromAnswer(j);
    if (!r) return std::nullopt;
    // Only the stored form has aal, because fromAnswer never reads it. When aal is missing or not
    // a string, the default "aal1" stays.
    if (j.contains("aal") && j["aal"].is_string()) r->aal = j["aal"];
    return *r;
}

Result<StoredSession> StoredSession::fromAnswer(const Json& a) {
    StoredSession s;
    // Both tokens must be present strings. Otherwise the answer is reported with status 502, since
    // the backend did answer but not with a session.
    if (!a.is_object() || !a.contains("access_token") || !a["access_token"].is_string() ||
        !a.contains("refresh_token") || !a["refresh_token"].is_string())
        return Error{"bad-response", "the answer holds no session", 502};
    s.accessToken = a["access_token"];
    s.refreshToken = a["refresh_token"];
    // expires_at is optional. When it is absent it stays 0, and complete() then reports false.
    if (a.contains("expires_at") && a["expires_at"].is_number())
        s.expiresAt = a["expires_at"].get<long long>();
    if (a.contains("user") && a["user"].is_object()) {
        const Json& u = a["user"];
        if (u.contains("id") && u["id"].is_string()) s.userId = u["id"];
        if (u.contains("email") && u["email"].is_string()) s.email = u["email"];
    }
    if (a.contains("purpose") && a["purpose"].is_string()) s.purpose = a["purpose"];
    return s;
}

namespace {

// Authentication calls get 8 s, and function, procedure and table calls get 10 s. call() caps the
// connect phase of either at 5 s.
constexpr std::chrono::milliseconds kAuthTimeout{8000};
constexpr std::chrono::milliseconds kRestTimeout{10000};

class HttpAuthApi final : public AuthApi {
  public:
    // Trailing slashes are removed so that base_ + path never doubles the slash, since every path
    // here starts with "/".
    HttpAuthApi(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {
        while (!base_.empty() && base_.back() == '/') base_.pop_back();
    }

    Result<StoredSession> signInWithPassword(const std::string& email,
                                             const std::string& password) override {
        // The grant type goes in the query and the credentials in the JSON body; no bearer token
        // is sent.
        auto r = call("POST", "/auth/v1/token?grant_type=password", "",
                      Json{{"email", email}, {"password", password}}.dump(), kAuthTimeout);
        if (!r) return r.error();
        return StoredSession::fromAnswer(*r);
    }
    Result<StoredSession> verifyEmailCode(const std::string& email,
                                          const std::string& code) override {
        auto r =
            call("POST", "/auth/v1/verify", "",
                 Json{{"type", "email"}, {"email", email}, {"token", code}}.dump(), kAuthTimeout);
        if (!r) return r.error();
        return StoredSession::fromAnswer(*r);
    }
    Result<StoredSession> refresh(const std::string& token) override {
        auto r = call("POST", "/auth/v1/token?grant_type=refresh_token", "",
                      Json{{"refresh_token", token}}.dump(), kAuthTimeout);
        if (!r) return r.error();
        return StoredSession::fromAnswer(*r);
    }
    Result<Json> user(const std::string& at) override {
        return call("GET", "/auth/v1/user", at, "", kAuthTimeout);
    }
    Result<Json> updateUser(const std::string& at, const Json& fields) override {
        return call("PUT", "/auth/v1/user", at, fields.dump(), kAuthTimeout);
    }
    Status signOut(const std::string& at, const std::string& scope) override {
        // scope is percent-encoded because it comes from the caller and is placed in the query
        // string.
        auto r = call("POST", "/auth/v1/logout?scope=" + http::percentEncode(scope), at, "",
                      kAuthTimeout);
        if (!r) return r.error();
        return {};
    }
    Status requestLoginLink(const std::string& at, const Json& body) override {
        auto r = call("POST", "/functions/v1/request-login-link", at, body.dump(), kRestTimeout);
        if (!r) return r.error();
        return {};
    }
    Result<Json> rpc(const std::string& at, const std::string& name, const Json& args) override {
        return call("POST", "/rest/v1/rpc/" + name, at, args.dump(), kRestTimeout);
    }
    Result<std::optional<Json>> selectOne(const std::string& at, const std::string& table,
                                          const std::string& query) override {
        // limit=1 asks for a single row. The caller's query is appended after a literal "&" as
        // further PostgREST filters, for example "id=eq.7".
        auto r =
            call("GET", "/rest/v1/" + table + "?select=*&limit=1&" + query, at, "", kRestTimeout);
        if (!r) return r.error();
        // An empty array or a non-array answer means no matching row, not an error.
        if (r->is_array() && !r->empty()) return std::optional<Json>((*r)[0]);
        return std::optional<Json>();
    }
    Result<Json> update(const std::string& at, const std::string& table, const std::string& query,
                        const Json& fields) override {
        // Passing true adds Prefer: return=representation, so the answer holds the written rows
        // instead of an empty body.
        return call("PATCH", "/rest/v1/" + table + "?" + query, at, fields.dump(), kRestTimeout,
                    true);
    }

  private:
    Result<Json> call(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body, std::chrono::milliseconds timeout,
                      bool representation = false) {
        http::ClientRequest req;
        req.method = method;
        req.url = base_ + path;
        req.headers.set("apikey", key_);
        req.headers.set("Accept", "application/json");
        if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
        // POST, PUT and PATCH always get a JSON content type and a body, even when the body is
        // empty.
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            req.headers.set("Content-Type", "application/json");
            req.body = body;
        }
        if (representation) req.headers.set("Prefer", "return=representation");
        req.timeout = timeout;
        // The connect timeout is the smaller of the total timeout and 5000 ms: kAuthTimeout's 8000
        // gives 5000, and a 3000 ms timeout would give 3000.
        req.connectTimeout =
            std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(5000));
        auto res = client_.send(req);
        // Transport failures are returned with the client's own error and skip the status mapping
        // below.
        if (!res) return res.error();
        // An empty body becomes JSON null rather than discarded, so a bodiless success answers
        // null. Text that does not parse becomes a discarded value.
        auto j = res->body.empty() ? Json(nullptr) : Json::parse(res->body, nullptr, false);
        // From status 400 up, the code starts as "http-<status>" and the message as "HTTP
        // <status>". Each is replaced by the first string field found in the listed order, so
        // error_code wins over code, and error wins over message and msg.
        if (res->status >= 400) {
            Error e{"http-" + std::to_string(res->status), "HTTP " + std::to_string(res->status),
                    res->status};
            if (j.is_object()) {
                for (const char* k : {"error_code", "code"})
                    if (j.contains(k) && j[k].is_string()) {
                        e.code = j[k];
                        break;
                    }
                // The reasons for a rejected password are kept in details as serialised JSON text.
                if (j.contains("weak_password") && j["weak_password"].is_object() &&
                    j["weak_password"].contains("reasons"))
                    e.details = j["weak_password"]["reasons"].dump();
                for (const char* k : {"error", "message", "msg"})
                    if (j.contains(k) && j[k].is_string()) {
                        e.message = j[k];
                        break;
                    }
            }
            return e;
        }
        // Only a successful answer has to be JSON. A success with unparsable text is reported as
        // 502.
        if (j.is_discarded()) return Error{"bad-response", "answer is not JSON", 502};
        return j;
    }

    std::string base_, key_;
    http::Client client_;
};

}  // namespace

std::unique_ptr<AuthApi> makeHttpAuthApi(std::string baseUrl, std::string apikey) {
    return std::make_unique<HttpAuthApi>(std::move(baseUrl), std::move(apikey));
}

}  // namespace corvanta::web::auth
