/*
 * Holds the sign-in page's decision helpers: mode names, the mapping of backend errors to
 * catalogue keys, code-field filtering, and the small JSON records the page keeps in device
 * storage. The record helpers come in pairs. One builds the JSON with a millisecond timestamp, and
 * the other reads it back, rejecting anything malformed or older than its window instead of
 * throwing. Only checkPassword calls the backend, through the AuthApi it is given.
 */
#include "auth/sign_in_logic.h"

#include <nlohmann/json.hpp>

#include "corvanta/uuid.h"

namespace corvanta::web::auth {

const char* modeName(Mode m) {
    switch (m) {
        case Mode::Password:
            return "password";
        case Mode::EmailCode:
            return "code";
        case Mode::CodeSent:
            return "code-sent";
        case Mode::Setup:
            return "setup";
        case Mode::SetupSent:
            return "setup-sent";
        case Mode::NewPassword:
            return "new-password";
        case Mode::NotFound:
            return "not-found";
    }
    return "password";
}

std::optional<Mode> modeFromName(std::string_view n) {
    // Round-trips through modeName, so the two mappings cannot drift apart; an unknown name gives
    // nullopt.
    for (Mode m : {Mode::Password, Mode::EmailCode, Mode::CodeSent, Mode::Setup, Mode::SetupSent,
                   Mode::NewPassword, Mode::NotFound})
        if (n == modeName(m)) return m;
    return std::nullopt;
}

Mode startingMode(bool recovery, bool desktop, bool linkError) {
    // A recovery link wins over everything, the desktop included. The e-mail mode is chosen only
    // in a browser after a failed link.
    if (recovery) return Mode::NewPassword;
    if (desktop) return Mode::Password;
    return linkError ? Mode::EmailCode : Mode::Password;
}

bool rateLimited(const Error& e) {
    if (e.status == 429) return true;
    if (e.code == "over_request_rate_limit" || e.code == "over_email_send_rate_limit" ||
        e.code == "over_sms_send_rate_limit")
        return true;
    // Last resort: a case-insensitive search of the message, so "Email Rate Limit exceeded" also
    // counts.
    std::string m = e.message;
    for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return m.find("rate limit") != std::string::npos;
}

bool connectionFailure(const Error& e) {
    return e.code == "network" || e.code == "timeout" || e.code == "cancelled";
}

std::string passwordErrorKey(const Error& e, bool desktop) {
    // Order matters. A 429 reads as too many whatever its code, and an email_not_confirmed error
    // with status 400 is reported as unconfirmed, not as bad credentials.
    if (rateLimited(e)) return "login_error_too_many";
    if (connectionFailure(e)) return desktop ? "login_error_no_response" : "login_error_network";
    if (e.code == "email_not_confirmed") return "login_error_unconfirmed";
    if (e.code == "invalid_credentials" || e.status == 400) return "login_error_credentials";
    return "login_error_generic";
}

std::string codeErrorKey(const Error& e, bool desktop) {
    if (rateLimited(e)) return "login_code_rate";
    if (connectionFailure(e)) return desktop ? "login_error_no_response" : "login_error_network";
    if (e.code == "otp_expired" || e.code == "otp_disabled" || e.code == "validation_failed" ||
        e.code == "invalid_credentials" || e.status == 400 || e.status == 401 || e.status == 403 ||
        e.status == 422)
        return "login_code_invalid";
    return "login_error_generic";
}

std::string sendErrorKey(const Error& e, const std::string& purpose, bool desktop) {
    // Checks only status 429, not rateLimited. A connection failure in a browser falls through to
    // the generic link failure for the purpose.
    if (e.status == 429) return "login_link_too_many";
    if (e.status == 400) return "toast_invalid_email";
    if (connectionFailure(e) && desktop) return "login_error_no_response";
    return purpose == "invite" ? "invite_link_failed" : "login_link_failed";
}

std::vector<std::string> newPasswordErrorKeys(const Error& e) {
    if (e.code == "same_password") return {"pw_same_as_old"};
    if (e.code != "weak_password") return {"login_recovery_failed"};
    std::vector<std::string> keys;
    // Parsed without exceptions: malformed details give a discarded value that is not an array.
    // For details ["length","pwned"] the keys are pw_weak_length and pw_weak_pwned. Unknown
    // reasons are skipped, and when none is known the answer is pw_weak_generic.
    auto reasons = Json::parse(e.details, nullptr, false);
    if (reasons.is_array())
        for (const auto& r : reasons)
            if (r == "length" || r == "characters" || r == "pwned")
                keys.push_back("pw_weak_" + r.get<std::string>());
    if (keys.empty()) keys.push_back("pw_weak_generic");
    return keys;
}

std::string filterCode(std::string_view input) {
    std::string out;
    // Non-digits are dropped and digits after the tenth are ignored: "123 456" yields "123456",
    // and twelve digits keep the first ten.
    for (char ch : input)
        if (ch >= '0' && ch <= '9' && out.size() < 10) out += ch;
    return out;
}

bool codeComplete(std::string_view code) {
    // Six to ten characters, all ASCII digits, so a filtered five-digit code is not yet complete.
    return code.size() >= 6 && code.size() <= 10 &&
           code.find_first_not_of("0123456789") == std::string_view::npos;
}

NonceList addDeviceNonce(const std::optional<std::string>& stored, long long now) {
    constexpr long long kTwoHours = 2LL * 60 * 60 * 1000;
    Json list = Json::array();
    // Missing or unparsable text starts an empty list. Otherwise only well-formed entries whose at
    // is within two hours of now are kept; one exactly two hours old still counts. The new entry
    // goes last and the oldest are dropped from the front: five fresh entries plus the new one
    // make six, the first is erased, and five remain.
    if (stored) {
        auto j = Json::parse(*stored, nullptr, false);
        if (j.is_array())
            for (const auto& e : j)
                if (e.is_object() && e.contains("n") && e["n"].is_string() && e.contains("at") &&
                    e["at"].is_number() && now - e["at"].get<long long>() <= kTwoHours)
                    list.push_back(e);
    }
    NonceList out;
    out.nonce = randomToken(16);
    list.push_back({{"n", out.nonce}, {"at", now}});
    while (list.size() > 5) list.erase(list.begin());
    out.json = list.dump();
    return out;
}

std::string linkErrorJson(const std::string& code, const std::string& error,
                          const std::string& description, long long now) {
    return Json{{"code", code}, {"error", error}, {"description", description}, {"at", now}}.dump();
}

bool linkErrorValid(const std::optional<std::string>& stored, long long now) {
    if (!stored) return false;
    auto j = Json::parse(*stored, nullptr, false);
    // A record exactly 15 minutes old (900 000 ms) is still valid; one without a numeric at is
    // not.
    return j.is_object() && j.contains("at") && j["at"].is_number() &&
           now - j["at"].get<long long>() <= 15LL * 60 * 1000;
}

std::string linkEmailJson(const std::string& email, long long now) {
    std::string e;
    for (char ch : email) e += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Lowercased byte by byte and cut to 254 bytes, so differently cased input stores the same
    // text.
    if (e.size() > 254) e.resize(254);
    return Json{{"email", e}, {"at", now}}.dump();
}

std::optional<std::string> validLinkEmail(const std::optional<std::string>& stored, long long now) {
    if (!stored) return std::nullopt;
    auto j = Json::parse(*stored, nullptr, false);
    // Any missing or mistyped field, or an age over 86 400 000 ms (24 hours), gives nullopt rather
    // than an error.
    if (!j.is_object() || !j.contains("email") || !j["email"].is_string() || !j.contains("at") ||
        !j["at"].is_number() || now - j["at"].get<long long>() > 24LL * 60 * 60 * 1000)
        return std::nullopt;
    return j["email"].get<std::string>();
}

std::optional<std::string> offlineIdentityJson(const AuthUser& u, const std::string& tenantName,
                                               const std::string& aal, long long now) {
    Json perms = Json::object();
    for (const auto& [k, v] : u.permissions) perms[k] = v;
    Json user = {
        {"id", u.id},
        {"email", u.email},
        {"full_name", u.fullName},
        {"role", u.role},
        {"linkedContactId", u.linkedContactId.empty() ? Json(nullptr) : Json(u.linkedContactId)},
        {"avatarUrl", u.avatarUrl ? Json(*u.avatarUrl) : Json(nullptr)},
        {"permissions", perms}};
    Json id = {{"v", 1},
               {"authUserId", u.authUserId},
               {"email", u.email},
               {"user", user},
               {"tenant", {{"id", u.tenantId}, {"slug", u.tenantSlug}, {"name", tenantName}}},
               {"aal", aal == "aal2" ? "aal2" : "aal1"},
               {"checkedAt", now}};
    std::string text = id.dump();
    // When the dumped text exceeds 2048 bytes, the avatar URL is set to null and the record is
    // dumped again. If it is still too long, nothing is written.
    if (text.size() > 2048) {
        id["user"]["avatarUrl"] = nullptr;
        text = id.dump();
        if (text.size() > 2048) return std::nullopt;
    }
    return text;
}

std::optional<Json> parseOfflineIdentity(const std::string& text) {
    auto j = Json::parse(text, nullptr, false);
    auto str = [](const Json& o, const char* k) {
        return o.is_object() && o.contains(k) && o[k].is_string();
    };
    // value("v", 0) treats a missing version as 0, so only version-1 records pass. Each field that
    // offlineSessionAllowed later reads is type-checked here.
    if (!j.is_object() || j.value("v", 0) != 1 || !str(j, "authUserId") || !str(j, "email") ||
        !j.contains("user") || !j["user"].is_object() || !str(j["user"], "id") ||
        !str(j["user"], "role") || !j.contains("tenant") || !j["tenant"].is_object() ||
        !str(j["tenant"], "id") || !str(j["tenant"], "slug") || !str(j, "aal") ||
        !j.contains("checkedAt") || !j["checkedAt"].is_number())
        return std::nullopt;
    return j;
}

bool offlineSessionAllowed(const std::optional<StoredSession>& s, const std::optional<Json>& id,
                           const std::string& slug, const std::string& tokenAal, long long now) {
    // All must hold: a complete stored session, a matching workspace slug and auth user id, an
    // Admin, Staff or admin role, and an aal2 token when the identity was recorded at aal2. The
    // last check must also be at most 14 days (1 209 600 000 ms) old.
    if (!s || !s->complete() || !id) return false;
    if ((*id)["tenant"]["slug"] != slug) return false;
    if ((*id)["authUserId"] != s->userId) return false;
    std::string role = (*id)["user"]["role"];
    if (role != "Admin" && role != "Staff" && role != "admin") return false;
    if ((*id)["aal"] == "aal2" && tokenAal != "aal2") return false;
    return now - (*id)["checkedAt"].get<long long>() <= 14LL * 24 * 60 * 60 * 1000;
}

bool shouldRecheck(std::string_view event, long long sinceLastCheckMs, long long hiddenMs) {
    if (event == "visible") return hiddenMs >= 15000;
    if (event == "focus") return sinceLastCheckMs >= 60000;
    // Any other event name answers false.
    return event == "online";
}

Result<std::string> checkPassword(AuthApi& api, const std::string& email,
                                  const std::string& password) {
    // An empty email or password is answered as wrong without a request.
    if (email.empty() || password.empty()) return std::string("wrong");
    auto s = api.signInWithPassword(email, password);
    if (!s) {
        // Status 400 counts as wrong whatever the code, and this is checked before rate limiting.
        if (s.error().code == "invalid_credentials" || s.error().status == 400)
            return std::string("wrong");
        if (rateLimited(s.error())) return std::string("too-many");
        return s.error();
    }
    (void)api.signOut(s->accessToken, "local");
    return std::string("ok");
}

}  // namespace corvanta::web::auth
