// /auth/v1: password sign-in, e-mail codes, session read, refresh with rotating tokens,
// sign-out scopes, password and metadata updates.
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "corvanta/backend/accounts.h"
#include "corvanta/backend/json_input.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "session_gate.h"

namespace corvanta::backend {

// A single process-wide set of limits and token lifetimes, created on first use and read by every
// endpoint here.
SignInLimits& signInLimits() {
    static SignInLimits limits;
    return limits;
}

namespace {

// Shared by all endpoints. Keys carry a kind prefix ("pw-addr|", "rf-addr|", ...) so that counters
// of different limits never collide.
RateLimiter& limiter() {
    static RateLimiter l;
    return l;
}

// Argon2id needs its memory per hash; at most two run at once so that a burst of sign-ins
// queues instead of exhausting memory.
class HashGate {
  public:
    void enter() {
        std::unique_lock lock(m_);
        // Blocks until fewer than two hashes are running.
        cv_.wait(lock, [&] { return running_ < 2; });
        ++running_;
    }
    void leave() {
        {
            std::lock_guard lock(m_);
            --running_;
        }
        // The waiter is notified after the lock is released, so the woken thread does not
        // immediately block on the mutex.
        cv_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    // The number of threads currently between enter and leave.
    int running_ = 0;
};
HashGate& hashGate() {
    static HashGate g;
    return g;
}
// Holds a gate slot for exactly one scope. The destructor releases it on every path, including the
// early return of the same-password check in userEndpoint.
struct HashSlot {
    HashSlot() { hashGate().enter(); }
    ~HashSlot() { hashGate().leave(); }
};

// A fixed hash verified when the account does not exist, so that both cases cost the same.
const std::string& dummyHash() {
    // Computed once on first use, under C++'s thread-safe static initialization. If hashing fails,
    // the stored hash is an empty string.
    static const std::string h = [] {
        auto r = hashAccountPassword(randomToken(16));
        return r ? *r : std::string();
    }();
    return h;
}

http::Response authError(int status, const std::string& code, const std::string& message,
                         Json extra = Json::object()) {
    Json body = {{"code", code}, {"error_code", code}, {"message", message}, {"msg", message}};
    // Extra keys are applied last, so they can add fields or overwrite the standard ones.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return http::Response::json(status, body.dump());
}

http::Response tooMany() {
    return authError(429, "over_request_rate_limit", "Request rate limit reached");
}

http::Response fromError(const Error& e) {
    logFailure("sign-in", e);
    // The detail is only logged; the client gets a generic message. A status below 400 is reported
    // as 500.
    return authError(e.status >= 400 ? e.status : 500, "unexpected_failure",
                     "The request could not be completed");
}

Json parseBody(const http::Request& req) {
    // Bodies over 64 KiB, invalid JSON and non-objects all give a null Json.
    auto j = parseJsonText(req.body, 64 * 1024);
    return j && j->is_object() ? std::move(*j) : Json();
}

std::string str(const Json& j, const char* key) {
    auto it = j.find(key);
    // A missing or non-string field reads as an empty string, so validation treats it as absent.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json userJson(const Account& a) {
    // A non-object metadata value is shown as an empty object.
    Json md = a.metadata.is_object() ? a.metadata : Json::object();
    return {{"id", a.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", a.email},
            {"email_confirmed_at", a.confirmed ? Json(a.confirmedAt) : Json(nullptr)},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", md},
            {"factors", Json::array()},
            {"created_at", a.createdAt}};
}

// A new session (or the next tokens of an existing one) as the client receives it.
Result<Json> issueTokens(Connection& c, Dialect d, const Keys& keys, const Account& a,
                         const std::string& sessionId, const std::string& aal) {
    // Only the SHA-256 hex of the refresh token is stored; the raw value leaves only in this
    // reply.
    std::string refresh = randomToken(32);
    if (auto s = insertRefreshToken(c, d, sessionId, sha256Hex(refresh)); !s) return s.error();
    AccessClaims claims;
    claims.userId = a.id;
    claims.email = a.email;
    claims.aal = aal;
    claims.sessionId = sessionId;
    claims.ttlSeconds = signInLimits().accessTtlSeconds;
    // expires_at is an absolute time in epoch seconds, while expires_in is relative.
    long long now = nowMs() / 1000;
    return Json{{"access_token", mintAccessToken(claims, keys.jwtSecret)},
                {"token_type", "bearer"},
                {"expires_in", claims.ttlSeconds},
                {"expires_at", now + claims.ttlSeconds},
                {"refresh_token", refresh},
                {"user", userJson(a)}};
}

struct Bearer {
    std::string userId;
    std::string sessionId;
    std::string aal;
};

Result<Bearer> bearerOf(const http::Request& req, const Keys& keys) {
    // The header must start with "Bearer " or "bearer " and be longer than those 7 characters, so
    // the token part is never empty.
    auto auth = req.headers.get("Authorization");
    if (!auth || auth->size() <= 7 ||
        (auth->rfind("Bearer ", 0) != 0 && auth->rfind("bearer ", 0) != 0))
        return Error{"no_authorization", "This endpoint requires a bearer token", 401};
    auto claims = verifyJwt(auth->substr(7), keys.jwtSecret, nowMs() / 1000);
    if (!claims) return Error{"bad_jwt", claims.error().message, 401};
    Bearer b;
    b.userId = claims->value("sub", "");
    b.sessionId = claims->value("session_id", "");
    // A token without an aal claim counts as aal1.
    b.aal = claims->value("aal", "aal1");
    // The subject must be a UUID; its existence is only checked later, by liveAccount.
    if (!isUuid(b.userId)) return Error{"bad_jwt", "token has no subject", 401};
    return b;
}

http::Response passwordGrant(Database& db, const Keys& keys, const http::Request& req) {
    Json body = parseBody(req);
    // The email is trimmed and lowered before being used as a limiter key, so case variants share
    // one per-account counter.
    std::string email = lowerText(trimText(str(body, "email")));
    std::string password = str(body, "password");
    if (email.empty() || password.empty())
        return authError(400, "validation_failed", "Email and password are required");
    auto& lim = signInLimits();
    // The address limit is checked first. A request it refuses never reaches, and so never counts
    // against, the per-account limit.
    if (!limiter().allow("pw-addr|" + req.remoteAddress, lim.passwordPerAddress) ||
        !limiter().allow("pw-acct|" + email, lim.passwordPerAccount))
        return tooMany();
    auto lease = db.acquire();
    if (!lease) return fromError(lease.error());
    Connection& c = lease->get();
    Dialect d = db.dialect();
    auto found = findAccountByEmail(c, d, email);
    if (!found) return fromError(found.error());
    bool ok = false;
    {
        HashSlot slot;
        // An unknown account, or one without a password, still runs a full Argon2id check against
        // dummyHash, so response time does not reveal whether the email exists.
        if (*found && (*found)->passwordHash)
            ok = verifyPassword(*(*found)->passwordHash, password);
        else
            (void)verifyPassword(dummyHash(), password);
    }
    if (!ok) return authError(400, "invalid_credentials", "Invalid login credentials");
    const Account& a = **found;
    // Checked only after the password matched, so the confirmation state is shown only to someone
    // who knows the password.
    if (!a.confirmed) return authError(400, "email_not_confirmed", "Email not confirmed");
    // Session creation, the sign-in timestamp and the refresh-token insert happen in one
    // transaction. A failure at any step returns an error and no tokens.
    auto tokens = inTransaction(c, true, [&]() -> Result<Json> {
        auto sid = createSession(c, d, a.id, "aal1", req.headers.getOr("User-Agent"));
        if (!sid) return sid.error();
        if (auto s = touchSignIn(c, d, a.id); !s) return s.error();
        return issueTokens(c, d, keys, a, *sid, "aal1");
    });
    if (!tokens) return fromError(tokens.error());
    return http::Response::json(200, tokens->dump());
}

http::Response refreshGrant(Database& db, const Keys& keys, SessionGate& sessions,
                            const http::Request& req) {
    // The address limit is charged before the body is parsed, so malformed requests count too.
    if (!limiter().allow("rf-addr|" + req.remoteAddress, signInLimits().refreshPerAddress))
        return tooMany();
    Json body = parseBody(req);
    std::string token = str(body, "refresh_token");
    // An oversized token is refused before it is hashed or looked up.
    if (token.empty() || token.size() > 200)
        return authError(400, "refresh_token_not_found",
                         "Invalid Refresh Token: Refresh Token Not Found");
    auto lease = db.acquire();
    if (!lease) return fromError(lease.error());
    Connection& c = lease->get();
    Dialect d = db.dialect();
    // Outcome decided inside one write transaction so that two refreshes with the same token
    // cannot both succeed.
    enum class Outcome { Ok, NotFound, Reused, Revoked };
    Outcome outcome = Outcome::Ok;
    std::string revokedUser;
    auto result = inTransaction(c, true, [&]() -> Result<Json> {
        auto rt = findRefreshToken(c, d, sha256Hex(token));
        if (!rt) return rt.error();
        if (!*rt) {
            outcome = Outcome::NotFound;
            // Refusals return an empty Json rather than an Error. result stays a success, and the
            // switch below chooses the response from outcome.
            return Json();
        }
        auto session = findSession(c, d, (*rt)->sessionId);
        if (!session) return session.error();
        // The session is checked before the used flag, so a reused token of an already revoked
        // session yields Revoked, not Reused.
        if (!*session || (*session)->revoked) {
            outcome = Outcome::Revoked;
            return Json();
        }
        if ((*rt)->used) {
            // A used token came back: someone holds a copy. End the whole session.
            if (auto s = revokeSession(c, d, (*session)->id); !s) return s.error();
            outcome = Outcome::Reused;
            revokedUser = (*session)->userId;
            return Json();
        }
        // The token is marked used before new tokens are issued; the next refresh must present the
        // newly issued one.
        if (auto s = markRefreshTokenUsed(c, d, (*rt)->id); !s) return s.error();
        auto account = findAccountById(c, d, (*session)->userId);
        if (!account) return account.error();
        if (!*account) {
            outcome = Outcome::Revoked;
            return Json();
        }
        // The session's own aal is carried forward; it is not reset to aal1.
        return issueTokens(c, d, keys, **account, (*session)->id, (*session)->aal);
    });
    if (!result) return fromError(result.error());
    switch (outcome) {
        case Outcome::NotFound:
            return authError(400, "refresh_token_not_found",
                             "Invalid Refresh Token: Refresh Token Not Found");
        case Outcome::Reused:
            // Cached session state of the user is dropped after the transaction has returned, so
            // the revoked session is not served from the gate.
            sessions.forget(revokedUser);
            logFailure("refresh", "a used refresh token was presented again; session revoked");
            return authError(400, "refresh_token_already_used",
                             "Invalid Refresh Token: Already Used");
        case Outcome::Revoked:
            return authError(400, "session_not_found",
                             "Session from session_id claim in JWT does not exist");
        case Outcome::Ok:
            break;
    }
    return http::Response::json(200, result->dump());
}

http::Response verifyCode(Database& db, const Keys& keys, const http::Request& req) {
    Json body = parseBody(req);
    std::string type = str(body, "type");
    std::string email = lowerText(trimText(str(body, "email")));
    std::string code = str(body, "token");
    // Only these three code types are accepted.
    if (type != "email" && type != "magiclink" && type != "recovery")
        return authError(400, "validation_failed", "Verify requires a verification type");
    // The code must be 6 to 10 ASCII digits. This is checked before the rate limit, so malformed
    // requests do not use up the address allowance.
    if (email.empty() || code.size() < 6 || code.size() > 10 ||
        code.find_first_not_of("0123456789") != std::string::npos)
        return authError(400, "validation_failed", "Verify requires an email and a code");
    if (!limiter().allow("otp-addr|" + req.remoteAddress, signInLimits().codePerAddress))
        return tooMany();
    auto lease = db.acquire();
    if (!lease) return fromError(lease.error());
    Connection& c = lease->get();
    Dialect d = db.dialect();
    bool accepted = false;
    std::string purpose;
    Account account;
    auto tokens = inTransaction(c, true, [&]() -> Result<Json> {
        auto found = findAccountByEmail(c, d, email);
        if (!found) return found.error();
        // An unknown email gives the same 403 as a wrong code.
        if (!*found) return Json();
        account = **found;
        // checkCode is given the attempt limit; a refused code returns an empty Json, so accepted
        // stays false.
        auto check = checkCode(c, d, account.id, code, signInLimits().codeAttempts);
        if (!check) return check.error();
        if (!check->accepted) return Json();
        accepted = true;
        purpose = check->purpose;
        // A first accepted code also confirms the account. The in-memory copy is updated so the
        // reply shows the new confirmation time.
        if (!account.confirmed) {
            if (auto s = confirmAccount(c, d, account.id); !s) return s.error();
            account.confirmed = true;
            account.confirmedAt = formatIso8601(nowUtc());
        }
        auto sid = createSession(c, d, account.id, "aal1", req.headers.getOr("User-Agent"));
        if (!sid) return sid.error();
        if (auto s = touchSignIn(c, d, account.id); !s) return s.error();
        return issueTokens(c, d, keys, account, *sid, "aal1");
    });
    if (!tokens) return fromError(tokens.error());
    // Checked after the transaction, because a refused code returns an empty success, not an
    // Error.
    if (!accepted) return authError(403, "otp_expired", "Token has expired or is invalid");
    Json out = *tokens;
    // Set-up and invitation codes open the new-password step in the interface.
    if (purpose == "setup" || purpose == "invite") out["purpose"] = purpose;
    return http::Response::json(200, out.dump());
}

Result<Account> liveAccount(Connection& c, Dialect d, const Bearer& b, Error* refused) {
    auto session = findSession(c, d, b.sessionId);
    if (!session) return session.error();
    // refused is set only for policy refusals (missing, revoked or foreign session; deleted user),
    // not for database errors. Callers tell the two apart by checking refused.code.
    if (!*session || (*session)->revoked || (*session)->userId != b.userId) {
        *refused =
            Error{"session_not_found", "Session from session_id claim in JWT does not exist", 403};
        return *refused;
    }
    auto account = findAccountById(c, d, b.userId);
    if (!account) return account.error();
    if (!*account) {
        *refused = Error{"user_not_found", "User from sub claim in JWT does not exist", 403};
        return *refused;
    }
    return **account;
}

std::vector<std::string> weakReasons(const std::string& password) {
    std::vector<std::string> reasons;
    // size() counts bytes, so multi-byte characters count more than once toward the 8.
    if (password.size() < 8) reasons.push_back("length");
    return reasons;
}

http::Response userEndpoint(Database& db, const Keys& keys, const http::Request& req) {
    // The token is verified before a database connection is leased.
    auto bearer = bearerOf(req, keys);
    if (!bearer)
        return authError(bearer.error().status, bearer.error().code, bearer.error().message);
    auto lease = db.acquire();
    if (!lease) return fromError(lease.error());
    Connection& c = lease->get();
    Dialect d = db.dialect();
    Error refused;
    if (req.method == "GET") {
        auto a = liveAccount(c, d, *bearer, &refused);
        if (!a) {
            if (!refused.code.empty())
                return authError(refused.status, refused.code, refused.message);
            return fromError(a.error());
        }
        Json u = userJson(*a);
        // The aal shown comes from the token, not from the stored session.
        u["aal"] = bearer->aal;
        return http::Response::json(200, u.dump());
    }
    if (req.method != "PUT") return authError(405, "validation_failed", "Method not allowed");
    Json body = parseBody(req);
    // parseBody yields null for anything that is not a JSON object.
    if (body.is_null()) return authError(400, "validation_failed", "Body must be a JSON object");
    std::optional<std::string> password;
    if (body.contains("password")) {
        if (!body["password"].is_string())
            return authError(422, "validation_failed", "Password must be text");
        password = body["password"].get<std::string>();
        // The weak-password check runs before the too-long check, so a short password always gets
        // the weak_password reply.
        auto reasons = weakReasons(*password);
        if (!reasons.empty())
            return authError(422, "weak_password", "Password should be at least 8 characters.",
                             {{"weak_password", {{"reasons", reasons}}}});
        if (password->size() > 1024)
            return authError(422, "validation_failed", "Password too long");
    }
    std::optional<Json> data;
    if (body.contains("data")) {
        if (!body["data"].is_object())
            return authError(422, "validation_failed", "data must be an object");
        data = body["data"];
        // The limit is measured on the serialized form of data.
        if (data->dump().size() > 16 * 1024)
            return authError(422, "validation_failed", "metadata too large");
    }
    std::optional<std::string> hash;
    {
        // The account is read and the new password hashed outside the write transaction, so the
        // slow Argon2id step does not hold the transaction open.
        auto a = liveAccount(c, d, *bearer, &refused);
        if (!a) {
            if (!refused.code.empty())
                return authError(refused.status, refused.code, refused.message);
            return fromError(a.error());
        }
        if (password) {
            HashSlot slot;
            // Reuse of the current password is refused; this needs one more Argon2id check inside
            // the same slot.
            if (a->passwordHash && verifyPassword(*a->passwordHash, *password))
                return authError(422, "same_password",
                                 "New password should be different from the old password.");
            auto h = hashAccountPassword(*password);
            if (!h) return fromError(h.error());
            hash = *h;
        }
    }
    auto updated = inTransaction(c, true, [&]() -> Result<Account> {
        // The session and account are read again inside the transaction, since they may have
        // changed during hashing.
        auto a = liveAccount(c, d, *bearer, &refused);
        if (!a) return a.error();
        Account acc = *a;
        if (data) {
            Json md = acc.metadata.is_object() ? acc.metadata : Json::object();
            for (auto it = data->begin(); it != data->end(); ++it) {
                // A shallow merge: a null value deletes its key, and any other value replaces it
                // whole.
                if (it.value().is_null())
                    md.erase(it.key());
                else
                    md[it.key()] = it.value();
            }
            acc.metadata = md;
        }
        // Fields that were not sent are passed as nullopt.
        if (auto s = updateAccount(c, d, acc.id, hash,
                                   data ? std::optional<Json>(acc.metadata) : std::nullopt);
            !s)
            return s.error();
        if (hash) acc.passwordHash = hash;
        return acc;
    });
    // refused is non-empty only when the live check inside the transaction refused; other failures
    // are database errors.
    if (!updated) {
        if (!refused.code.empty()) return authError(refused.status, refused.code, refused.message);
        return fromError(updated.error());
    }
    return http::Response::json(200, userJson(*updated).dump());
}

http::Response logoutEndpoint(Database& db, const Keys& keys, SessionGate& sessions,
                              const http::Request& req) {
    auto bearer = bearerOf(req, keys);
    if (!bearer)
        return authError(bearer.error().status, bearer.error().code, bearer.error().message);
    // Without a scope, every session of the user is revoked.
    std::string scope = req.queryParam("scope").value_or("global");
    if (scope != "global" && scope != "local" && scope != "others")
        return authError(400, "validation_failed", "scope is one of global, local, others");
    auto lease = db.acquire();
    if (!lease) return fromError(lease.error());
    Connection& c = lease->get();
    Dialect d = db.dialect();
    auto s = inTransaction(c, true, [&]() -> Status {
        if (scope == "local") return revokeSession(c, d, bearer->sessionId);
        // For "others" the current session is kept; "global" passes an empty id, so no session is
        // kept.
        return revokeSessionsOf(c, d, bearer->userId,
                                scope == "others" ? bearer->sessionId : std::string());
    });
    if (!s) return fromError(s.error());
    // The gate's cached state for the user is cleared after the transaction, for every scope.
    sessions.forget(bearer->userId);
    http::Response r;
    r.status = 204;
    return r;
}

}  // namespace

Result<std::string> hashAccountPassword(std::string_view password) {
    if (sodium_init() < 0) return Error{"crypto", "libsodium failed to start", 500};
    char out[crypto_pwhash_STRBYTES];
    // Uses the kPasswordOps and kPasswordMemory settings. Every hash stored for accounts goes
    // through this function.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordOps, kPasswordMemory,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return Error{"crypto", "password hashing ran out of memory", 500};
    return std::string(out);
}

http::Response accountEndpoint(Database& db, const Keys& keys, SessionGate& sessions,
                               const http::Request& req, const std::string& rest) {
    auto apikey = req.headers.get("apikey");
    // The API key may come from the apikey header or, failing that, from the query string.
    if (!apikey) apikey = req.queryParam("apikey");
    if (!apikey) return authError(401, "no_api_key", "No API key found in request");
    // Compared in constant time. Every route below, including settings, requires the publishable
    // key.
    if (!constantTimeEqual(*apikey, keys.publishableKey))
        return authError(401, "invalid_api_key", "Invalid API key");
    // Bodies are JSON here as everywhere in the service: a body declared as anything else is
    // refused before it is read (no type at all counts as JSON).
    if (auto type = req.headers.get("Content-Type"); !req.body.empty() && type &&
                                                       !isJsonMediaType(*type))
        return authError(415, "bad_content_type", "Request bodies must be JSON");
    // Only POST token requests are routed by grant_type; any other grant gets a 400.
    if (rest == "token" && req.method == "POST") {
        std::string grant = req.queryParam("grant_type").value_or("");
        if (grant == "password") return passwordGrant(db, keys, req);
        if (grant == "refresh_token") return refreshGrant(db, keys, sessions, req);
        return authError(400, "validation_failed", "unsupported grant_type");
    }
    if (rest == "verify" && req.method == "POST") return verifyCode(db, keys, req);
    if (rest == "user") return userEndpoint(db, keys, req);
    if (rest == "logout" && req.method == "POST") return logoutEndpoint(db, keys, sessions, req);
    // A fixed reply: sign-up is disabled, e-mail sign-in is on, and TOTP factors are off.
    if (rest == "settings" && req.method == "GET")
        return http::Response::json(200, Json{{"external", {{"email", true}}},
                                              {"disable_signup", true},
                                              {"mfa", {{"totp", false}}}}
                                             .dump());
    return authError(404, "not_found", "No such endpoint");
}

}  // namespace corvanta::backend
