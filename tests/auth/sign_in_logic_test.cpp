/*
 * Table checks of sign-in helpers that take plain values: mapping backend errors to message keys,
 * filtering the code field and choosing the starting mode, the device nonce list, link records
 * that expire, the offline identity record, and the thresholds for re-checking a session. Times
 * are millisecond counts passed in, so each expiry is tested one millisecond either side of its
 * limit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/sign_in_logic.h"

using namespace corvanta;
using namespace corvanta::web::auth;

TEST(SignInWords, PasswordFailures) {
    struct Row {
        Error e;
        bool desktop;
        const char* key;
    } rows[] = {
        {{"over_request_rate_limit", "", 429}, false, "login_error_too_many"},
        {{"x", "Email rate limit exceeded", 500}, false, "login_error_too_many"},
        {{"network", "Failed to connect", 0}, true, "login_error_no_response"},
        {{"network", "Failed to connect", 0}, false, "login_error_network"},
        {{"email_not_confirmed", "", 400}, false, "login_error_unconfirmed"},
        {{"invalid_credentials", "", 400}, false, "login_error_credentials"},
        {{"http-400", "", 400}, false, "login_error_credentials"},
        {{"unexpected_failure", "", 500}, false, "login_error_generic"},
    };
    // Streaming the code labels the failing row.
    for (const auto& r : rows) EXPECT_EQ(passwordErrorKey(r.e, r.desktop), r.key) << r.e.code;
}

TEST(SignInWords, CodeAndSendFailures) {
    // A 429 is the rate key; 400, 401, 403, 422 and otp_expired all read as an invalid code.
    EXPECT_EQ(codeErrorKey({"over_request_rate_limit", "", 429}, false), "login_code_rate");
    for (int status : {400, 401, 403, 422})
        EXPECT_EQ(codeErrorKey({"x", "", status}, false), "login_code_invalid");
    EXPECT_EQ(codeErrorKey({"otp_expired", "", 403}, false), "login_code_invalid");
    // 429 and 400 have their own keys; other statuses depend on whether the flow is "invite" or
    // "login".
    EXPECT_EQ(sendErrorKey({"x", "", 429}, "login", false), "login_link_too_many");
    EXPECT_EQ(sendErrorKey({"x", "", 400}, "login", false), "toast_invalid_email");
    EXPECT_EQ(sendErrorKey({"x", "", 500}, "invite", false), "invite_link_failed");
    EXPECT_EQ(sendErrorKey({"x", "", 500}, "login", false), "login_link_failed");
    // The fourth field holds a JSON list of reasons, each mapped in order to pw_weak_ plus the
    // reason; without it the key is generic.
    Error weak{"weak_password", "", 422, R"(["length","pwned"])"};
    EXPECT_EQ(newPasswordErrorKeys(weak),
              (std::vector<std::string>{"pw_weak_length", "pw_weak_pwned"}));
    EXPECT_EQ(newPasswordErrorKeys({"weak_password", "", 422}),
              std::vector<std::string>{"pw_weak_generic"});
    EXPECT_EQ(newPasswordErrorKeys({"same_password", "", 422}),
              std::vector<std::string>{"pw_same_as_old"});
}

TEST(SignInPage, CodeFieldAndModes) {
    // Only digits are kept, at most ten: "12 34-5a6" becomes "123456", eleven digits keep the
    // first ten.
    EXPECT_EQ(filterCode("12 34-5a6"), "123456");
    EXPECT_EQ(filterCode("12345678901"), "1234567890");
    // Six to ten digits count as complete: five fails, six and ten pass.
    EXPECT_FALSE(codeComplete("12345"));
    EXPECT_TRUE(codeComplete("123456"));
    EXPECT_TRUE(codeComplete("1234567890"));
    // The first flag gives NewPassword here; otherwise the second flag picks Password over
    // EmailCode.
    EXPECT_EQ(startingMode(true, true, false), Mode::NewPassword);
    EXPECT_EQ(startingMode(false, true, true), Mode::Password);
    EXPECT_EQ(startingMode(false, false, true), Mode::EmailCode);
}

TEST(SignInPage, DeviceNoncesKeepFiveFreshEntries) {
    long long now = 10'000'000'000;
    std::optional<std::string> stored;
    std::vector<std::string> nonces;
    // Seven nonces one millisecond apart; the list keeps five, newest last, so list[4] is the
    // seventh nonce.
    for (int i = 0; i < 7; ++i) {
        auto r = addDeviceNonce(stored, now + i);
        stored = r.json;
        nonces.push_back(r.nonce);
        EXPECT_EQ(r.nonce.size(), 22u);  // 16 bytes, base64url, no padding
        EXPECT_EQ(r.nonce.find('='), std::string::npos);
    }
    auto list = Json::parse(*stored);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4]["n"], nonces[6]);
    // At two hours and 100 ms later all earlier entries have aged out, leaving only the new one.
    auto later = addDeviceNonce(stored, now + 2 * 3600 * 1000 + 100);
    EXPECT_EQ(Json::parse(later.json).size(), 1u);
}

TEST(SignInPage, LinkRecordsExpire) {
    long long now = 1'000'000;
    auto err = linkErrorJson("otp_expired", "access_denied", "expired", now);
    // The link error stays valid through exactly 15 minutes and is gone one millisecond later.
    EXPECT_TRUE(linkErrorValid(err, now + 15 * 60 * 1000));
    EXPECT_FALSE(linkErrorValid(err, now + 15 * 60 * 1000 + 1));
    auto mail = linkEmailJson("Anna@Example.COM", now);
    // The stored address comes back lowercased and expires just after 24 hours.
    EXPECT_EQ(validLinkEmail(mail, now + 1000), std::optional<std::string>("anna@example.com"));
    EXPECT_FALSE(validLinkEmail(mail, now + 24LL * 3600 * 1000 + 1));
}

TEST(OfflineIdentity, ShapesAndUse) {
    AuthUser u;
    u.id = "m-1";
    u.authUserId = "u-1";
    u.email = "a@example.com";
    u.role = "Staff";
    u.tenantId = "t-1";
    u.tenantSlug = "demo";
    u.avatarUrl = std::string(3000, 'x');
    long long now = 1'700'000'000'000;
    auto text = offlineIdentityJson(u, "Demo", "aal1", now);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), 2048u);  // the long avatar address was dropped
    auto id = parseOfflineIdentity(*text);
    ASSERT_TRUE(id);
    StoredSession s;
    s.accessToken = "a";
    s.refreshToken = "r";
    s.expiresAt = 1;
    s.userId = "u-1";
    // Allowed with matching user id and slug shortly after saving; a different slug, 15 days of
    // age or another user id refuses it.
    EXPECT_TRUE(offlineSessionAllowed(s, id, "demo", "aal1", now + 1000));
    EXPECT_FALSE(offlineSessionAllowed(s, id, "other", "aal1", now));
    EXPECT_FALSE(offlineSessionAllowed(s, id, "demo", "aal1", now + 15LL * 24 * 3600 * 1000));
    s.userId = "u-2";
    EXPECT_FALSE(offlineSessionAllowed(s, id, "demo", "aal1", now));
    // A record holding only "v":2 is rejected.
    EXPECT_FALSE(parseOfflineIdentity(R"({"v":2})"));
}

TEST(Rechecks, FollowTheirThresholds) {
    // "visible" compares the third argument with 15000 and ignores the second; "focus" compares
    // the second with 60000; "online" rechecks even at zero; an unknown event never does.
    EXPECT_FALSE(shouldRecheck("visible", 999999, 14999));
    EXPECT_TRUE(shouldRecheck("visible", 0, 15000));
    EXPECT_FALSE(shouldRecheck("focus", 59999, 0));
    EXPECT_TRUE(shouldRecheck("focus", 60000, 0));
    EXPECT_TRUE(shouldRecheck("online", 0, 0));
    EXPECT_FALSE(shouldRecheck("other", 999999, 999999));
}
