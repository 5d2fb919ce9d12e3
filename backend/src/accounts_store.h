// Reading and writing accounts, sessions, refresh tokens and e-mail codes. Every statement is
// parameterised; callers pass the engine's dialect for the casts PostgreSQL needs.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include "corvanta/backend/db.h"
#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::backend {

// Argon2id parameters: 3 passes over 32 MiB (about 100-250 ms of one core).
inline constexpr unsigned long long kPasswordOps = 3;
inline constexpr size_t kPasswordMemory = 32u * 1024 * 1024;

long long nowMs();
std::string lowerText(std::string s);
std::string trimText(const std::string& s);
// The workspace's web origin for links in mail: CORVANTA_WEB_ORIGIN (trailing slashes
// removed) when set, else https://<slug>.<service domain>.
std::string webOrigin(const std::string& slug);
// "$n" with a PostgreSQL cast.
std::string param(Dialect d, int n, const char* cast);

struct Account {
    std::string id;
    std::string email;
    std::optional<std::string> passwordHash;
    bool confirmed = false;
    std::string confirmedAt;
    std::string createdAt;
    Json metadata;
};

Result<std::optional<Account>> findAccountByEmail(Connection& c, Dialect d,
                                                  const std::string& emailLower);
Result<std::optional<Account>> findAccountById(Connection& c, Dialect d, const std::string& id);
// A new account without password, not yet confirmed (an e-mail code confirms it).
Result<Account> createAccount(Connection& c, Dialect d, const std::string& emailLower);
Status confirmAccount(Connection& c, Dialect d, const std::string& id);
Status touchSignIn(Connection& c, Dialect d, const std::string& id);
Status updateAccount(Connection& c, Dialect d, const std::string& id,
                     const std::optional<std::string>& passwordHash,
                     const std::optional<Json>& metadata);

struct SessionRow {
    std::string id;
    std::string userId;
    std::string aal;
    bool revoked = false;
};
Result<std::string> createSession(Connection& c, Dialect d, const std::string& userId,
                                  const std::string& aal, const std::string& userAgent);
Result<std::optional<SessionRow>> findSession(Connection& c, Dialect d, const std::string& id);
Status revokeSession(Connection& c, Dialect d, const std::string& id);
// Every live session of the account except `keep` ("" keeps none).
Status revokeSessionsOf(Connection& c, Dialect d, const std::string& userId,
                        const std::string& keep);

struct RefreshRow {
    std::string id;
    std::string sessionId;
    bool used = false;
};
Status insertRefreshToken(Connection& c, Dialect d, const std::string& sessionId,
                          const std::string& hash);
Result<std::optional<RefreshRow>> findRefreshToken(Connection& c, Dialect d,
                                                   const std::string& hash);
Status markRefreshTokenUsed(Connection& c, Dialect d, const std::string& id);

// A new code of `digits` digits for the account; earlier unused codes are spent.
Result<std::string> issueCode(Connection& c, Dialect d, const std::string& userId,
                              const std::string& purpose, int digits, long long lifetimeMs);
struct CodeCheck {
    bool accepted = false;
    std::string purpose;
};
// Compares `code` with the account's newest live code; a wrong code counts a try and the
// code is spent after `maxAttempts` wrong tries; a right one is spent at once.
Result<CodeCheck> checkCode(Connection& c, Dialect d, const std::string& userId,
                            const std::string& code, int maxAttempts);

}  // namespace corvanta::backend
