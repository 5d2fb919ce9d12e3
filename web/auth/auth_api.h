// The backend calls of sign-in: the authentication service (/auth/v1), the member table,
// the procedures and the server function request-login-link. An interface so that the
// session check can be driven by a table of answers in tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::auth {

// A backend session as stored under `corvo-auth-<slug>` (a secret).
struct StoredSession {
    std::string accessToken;
    std::string refreshToken;
    long long expiresAt = 0;  // seconds since the epoch
    std::string userId;
    std::string email;
    std::string aal = "aal1";
    std::string purpose;  // "setup"/"invite" when an e-mail code opened a set-up

    bool complete() const { return !accessToken.empty() && !refreshToken.empty() && expiresAt > 0; }
    std::string toJson() const;
    static std::optional<StoredSession> fromJson(const std::string& text);
    // From a token answer of the authentication service.
    static Result<StoredSession> fromAnswer(const Json& answer);
};

// Errors: the backend's `code` (error_code), its message and the HTTP status; a connection
// failure has code "network" (or "timeout") and status 0.
class AuthApi {
  public:
    virtual ~AuthApi() = default;
    virtual Result<StoredSession> signInWithPassword(const std::string& email,
                                                     const std::string& password) = 0;
    virtual Result<StoredSession> verifyEmailCode(const std::string& email,
                                                  const std::string& code) = 0;
    virtual Result<StoredSession> refresh(const std::string& refreshToken) = 0;
    virtual Result<Json> user(const std::string& accessToken) = 0;
    virtual Result<Json> updateUser(const std::string& accessToken, const Json& fields) = 0;
    virtual Status signOut(const std::string& accessToken, const std::string& scope) = 0;
    // POST /functions/v1/request-login-link; `accessToken` may be empty.
    virtual Status requestLoginLink(const std::string& accessToken, const Json& body) = 0;
    virtual Result<Json> rpc(const std::string& accessToken, const std::string& name,
                             const Json& args) = 0;
    // One row of `table` matching `query` (PostgREST filters), or none.
    virtual Result<std::optional<Json>> selectOne(const std::string& accessToken,
                                                  const std::string& table,
                                                  const std::string& query) = 0;
    // PATCH `table` rows matching `query` with `fields`; answers the written rows.
    virtual Result<Json> update(const std::string& accessToken, const std::string& table,
                                const std::string& query, const Json& fields) = 0;
};

std::unique_ptr<AuthApi> makeHttpAuthApi(std::string baseUrl, std::string apikey);

}  // namespace corvanta::web::auth
