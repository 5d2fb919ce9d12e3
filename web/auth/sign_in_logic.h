// The sign-in page's rules without HTML: its modes, the error words for each failure, the
// code field, the device nonces and the link records kept in device storage, and the offline
// identity record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/session_check.h"
#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::auth {

enum class Mode { Password, EmailCode, CodeSent, Setup, SetupSent, NewPassword, NotFound };
const char* modeName(Mode m);
std::optional<Mode> modeFromName(std::string_view name);

// The starting mode: new password after a reset link, else password (the desktop always),
// browsers the e-mail mode after a failed sign-in link.
Mode startingMode(bool recovery, bool desktop, bool linkErrorPresent);

// Catalogue keys for failures.
std::string passwordErrorKey(const Error& e, bool desktop);
std::string codeErrorKey(const Error& e, bool desktop);
std::string sendErrorKey(const Error& e, const std::string& purpose, bool desktop);
// Catalogue keys for a failed password update; the page joins their texts with a space.
// A weak password's reasons arrive as a JSON list in the error's details.
std::vector<std::string> newPasswordErrorKeys(const Error& e);
bool rateLimited(const Error& e);
bool connectionFailure(const Error& e);

// The code field keeps digits only, at most 10; it can be sent with 6 to 10 digits.
std::string filterCode(std::string_view input);
bool codeComplete(std::string_view code);

// corvo.loginDevice: at most five {n, at}, entries older than two hours dropped; answers the
// new list with a fresh nonce (16 random bytes, base64url without padding) appended.
struct NonceList {
    std::string json;
    std::string nonce;
};
NonceList addDeviceNonce(const std::optional<std::string>& stored, long long nowMs);

// corvo.linkError (per tab, valid 15 minutes) and corvo.linkEmail (local, valid 24 hours).
std::string linkErrorJson(const std::string& code, const std::string& error,
                          const std::string& description, long long nowMs);
bool linkErrorValid(const std::optional<std::string>& stored, long long nowMs);
std::string linkEmailJson(const std::string& email, long long nowMs);
std::optional<std::string> validLinkEmail(const std::optional<std::string>& stored,
                                          long long nowMs);

// corvo.offline.identity.<slug>: the JSON to write (nullopt when too long even without the
// avatar), and the parsed record when it has every shape.
std::optional<std::string> offlineIdentityJson(const AuthUser& user, const std::string& tenantName,
                                               const std::string& aal, long long nowMs);
std::optional<Json> parseOfflineIdentity(const std::string& text);
// Whether the offline session may be used with this stored session and identity.
bool offlineSessionAllowed(const std::optional<StoredSession>& stored,
                           const std::optional<Json>& identity, const std::string& slug,
                           const std::string& tokenAal, long long nowMs);

// Re-checks while signed in: "visible" after at least 15 000 ms hidden, "focus" when the last
// check is at least 60 000 ms old, "online" always.
bool shouldRecheck(std::string_view event, long long sinceLastCheckMs, long long hiddenMs);

// The password check before a sensitive change (key corvo-password-check, memory only): a
// separate sign-in that never touches the window's session. Answers "wrong", "too-many" or
// "ok" (after signing that throw-away session out locally); other errors are passed on.
Result<std::string> checkPassword(AuthApi& api, const std::string& email,
                                  const std::string& password);

}  // namespace corvanta::web::auth
