// Sign-in accounts: the /auth/v1 endpoints (passwords, e-mail codes, sessions with rotating
// refresh tokens, sign-out scopes, account metadata), the mail log with SMTP delivery, and
// the procedures and server functions of sign-in (mfa_status, get_tenant_for_contract,
// request-login-link, send-email).
#pragma once

#include <string>

#include "corvanta/backend/admin.h"
#include "corvanta/backend/auth.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/procedures.h"
#include "corvanta/backend/rate_limit.h"
#include "corvanta/backend/schema.h"
#include "corvanta/error.h"
#include "corvanta/http.h"

namespace corvanta::backend {

// Tables: auth_sessions, auth_refresh_tokens, auth_codes, mail_log (all internal).
void registerAccountTables(Registry& registry);
void registerAccountProcedures(ProcedureRegistry& registry);
void registerAccountFunctions(FunctionRegistry& registry);

// Rate limits of sign-in, per client address and per account or address.
struct SignInLimits {
    RateLimit passwordPerAddress{30, 0.1};
    RateLimit passwordPerAccount{10, 1.0 / 30};
    RateLimit codePerAddress{30, 0.1};
    RateLimit refreshPerAddress{120, 4};
    RateLimit linkPerEmail{3, 1.0 / 60};
    int codeAttempts = 5;  // wrong tries before a code is spent
    long long codeLifetimeMs = 10 * 60 * 1000;
    long long accessTtlSeconds = 3600;
};
// The limits in force (tests and benchmarks may raise them).
SignInLimits& signInLimits();

class SessionGate;
// /auth/v1/<rest>. Sessions it ends (sign-out, a reused refresh token) are forgotten by
// `sessions` after the commit.
http::Response accountEndpoint(Database& db, const Keys& keys, SessionGate& sessions,
                               const http::Request& request, const std::string& rest);

// Argon2id with the service's parameters (about 100-250 ms of one core).
Result<std::string> hashAccountPassword(std::string_view password);

// ---- mail ----
struct MailMessage {
    std::string tenantId;  // "" when none
    std::string to;
    std::string subject;
    std::string text;
    std::string html;      // when set, the message carries it beside `text` (alternatives)
    std::string fromName;  // shown name of the sender ("" = the configured sender's)
    std::string kind;      // "login-code", "setup", "send-email", ...
};
// Writes the message to the mail log (inside the caller's transaction); answers its id.
Result<std::string> logMail(Connection& c, Dialect d, const MailMessage& m);
// Delivers a logged message by SMTP when a relay is set (CORVANTA_SMTP_URL, optional
// CORVANTA_SMTP_USER / CORVANTA_SMTP_PASSWORD, sender CORVANTA_MAIL_FROM) and records the
// outcome; without a relay the message stays in the log only ("logged").
Status deliverMail(Database& db, const std::string& mailId, const MailMessage& m);
// The latest `limit` messages of the log as text (operator command `mail`).
Result<std::string> latestMail(const AdminOptions& options, int limit);
// The demonstration workspace's Owner and Client accounts (after seed-demo); answers the text
// to print, empty when they exist already.
Result<std::string> seedDemoPortalAccounts(const AdminOptions& options);

}  // namespace corvanta::backend
