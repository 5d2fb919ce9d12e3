// The vault's side of passkeys without a backend: what it accepts from the shell's commands and
// how their failures become the vault's codes; and whether a workspace is offered the vault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/storage.h"
#include "soft_authenticator.h"
#include "vault/offer.h"
#include "vault/passkey.h"

using namespace corvanta;
using namespace corvanta::web;
using namespace corvanta::web::vault;

namespace {

constexpr const char* kDomain = "corvanta.app";

// Answers every command with the next scripted reply, and records what was asked.
class ScriptedCommands final : public PasskeyCommands {
  public:
    // Replies are consumed front first, so a case lists them in the order the bridge will ask.
    std::vector<Result<Json>> replies;
    std::vector<std::string> asked;
    // Holds the "req" member of each command's arguments, or a JSON null when it is absent, so
    // later checks can inspect what was sent.
    std::vector<Json> requests;
    Result<Json> run(std::string_view command, const Json& args) override {
        asked.emplace_back(command);
        requests.push_back(args.value("req", Json()));
        // An unscripted extra command gets a plain failure instead of reading past the list, so a
        // surplus call shows up as a wrong code or a wrong asked list.
        if (replies.empty()) return Error{"failed", "no reply scripted"};
        auto r = std::move(replies.front());
        replies.erase(replies.begin());
        return r;
    }
};

Json bytes(std::size_t n, int value = 9) {
    return Json(std::vector<int>(n, value));
}
// The reply shape the bridge reads from a shell command; passing nullptr as secret stores a JSON
// null, which is how the cases script a reply with no secret.
Json outcome(Json id, Json secret, Json prf) {
    return {{"credentialId", std::move(id)}, {"secret", std::move(secret)}, {"prfSupported", prf}};
}
// Wraps a shell failure text under the generic code "failed"; the cases show that the bridge maps
// the text, not this code, to the vault's own code.
Error text(const char* t) {
    return Error{"failed", t};
}

// The user handle and salt are derived from tenant "t1" and user "u1"; the relying party can be
// overridden to test refusals.
PasskeyCreateRequest createRequest(std::string rpId = kDomain) {
    return {std::move(rpId), passkeyUserHandle("t1", "u1"), "anna@shop.example (shop)",
            passkeySalt("t1")};
}
PasskeyGetRequest getRequest(std::string rpId = kDomain) {
    return {std::move(rpId), "AQID", passkeySalt("t1")};
}

TEST(PasskeyBridge, AnswersOfCreationAndAssertion) {
    struct Case {
        const char* name;
        bool create;
        std::vector<Result<Json>> replies;
        const char* code;  // "" = a secret of 32 bytes comes back
        std::vector<std::string> asked;
    };
    // A secret counts only when it has exactly 32 entries and each one fits in a byte; 31, 33, a
    // string, null or the value 256 all give prf-unsupported. A creation reply with prfSupported
    // true but no secret triggers a follow-up passkey_get. A missing or empty credential id is
    // passkey-failed. The texts cancelled and timeout become passkey-cancelled, unsupported
    // becomes prf-unsupported, and any other text becomes passkey-failed.
    const std::vector<Case> cases = {
        {"get: 32 bytes", false, {outcome(bytes(3), bytes(32), true)}, "", {"passkey_get"}},
        {"get: 31 bytes",
         false,
         {outcome(bytes(3), bytes(31), true)},
         "prf-unsupported",
         {"passkey_get"}},
        {"get: 33 bytes",
         false,
         {outcome(bytes(3), bytes(33), true)},
         "prf-unsupported",
         {"passkey_get"}},
        {"get: no secret",
         false,
         {outcome(bytes(3), nullptr, false)},
         "prf-unsupported",
         {"passkey_get"}},
        {"get: not a byte",
         false,
         {outcome(bytes(3), bytes(32, 256), true)},
         "prf-unsupported",
         {"passkey_get"}},
        {"get: text secret",
         false,
         {outcome(bytes(3), "secret", true)},
         "prf-unsupported",
         {"passkey_get"}},
        {"create: with secret", true, {outcome(bytes(3), bytes(32), true)}, "", {"passkey_create"}},
        {"create: empty id",
         true,
         {outcome(bytes(0), bytes(32), true)},
         "passkey-failed",
         {"passkey_create"}},
        {"create: no id",
         true,
         {Json{{"secret", bytes(32)}, {"prfSupported", true}}},
         "passkey-failed",
         {"passkey_create"}},
        {"create: no PRF",
         true,
         {outcome(bytes(3), nullptr, false)},
         "prf-unsupported",
         {"passkey_create"}},
        {"create: short secret",
         true,
         {outcome(bytes(3), bytes(16), true)},
         "prf-unsupported",
         {"passkey_create"}},
        {"create: secret later",
         true,
         {outcome(bytes(3), nullptr, true), outcome(bytes(3), bytes(32), true)},
         "",
         {"passkey_create", "passkey_get"}},
        {"create: later prompt cancelled",
         true,
         {outcome(bytes(3), nullptr, true), text("cancelled")},
         "passkey-cancelled",
         {"passkey_create", "passkey_get"}},
        {"cancelled", false, {text("cancelled")}, "passkey-cancelled", {"passkey_get"}},
        {"timeout", true, {text("timeout")}, "passkey-cancelled", {"passkey_create"}},
        {"unsupported", false, {text("unsupported")}, "prf-unsupported", {"passkey_get"}},
        {"system error", true, {text("failed:1004")}, "passkey-failed", {"passkey_create"}},
        {"bad request", false, {text("bad-request: salt")}, "passkey-failed", {"passkey_get"}},
    };
    for (const auto& c : cases) {
        // A fresh script for each case, so unused replies cannot leak into the next case.
        auto commands = std::make_shared<ScriptedCommands>();
        for (const auto& r : c.replies) commands->replies.push_back(r);
        PasskeyBridge bridge(commands, kDomain);
        // Holds either the secret's length or the error; the "none" error is only a starting value
        // that every branch overwrites.
        Result<std::size_t> size = Error{"none", ""};
        if (c.create) {
            auto made = bridge.create(createRequest());
            if (made) {
                EXPECT_EQ(made->credentialId, "CQkJ") << c.name;  // the reply's id, base64url
                size = made->secret.size();
            } else {
                size = made.error();
            }
        } else {
            auto got = bridge.getSecret(getRequest());
            size = got ? Result<std::size_t>(got->size()) : Result<std::size_t>(got.error());
        }
        // An empty code means the case expects success with a 32-byte secret.
        if (*c.code == '\0') {
            ASSERT_TRUE(size) << c.name << ": " << size.error().code;
            EXPECT_EQ(*size, 32u) << c.name;
        } else {
            ASSERT_FALSE(size) << c.name;
            EXPECT_EQ(size.error().code, c.code) << c.name;
        }
        // Checks the commands and their order too, for example create followed by get when the
        // secret arrives later.
        EXPECT_EQ(commands->asked, c.asked) << c.name;
    }
}

// passkeyError keeps the original failure text as the message while the code becomes
// passkey-failed.
TEST(PasskeyBridge, FailureTextTravelsWithPasskeyFailed) {
    EXPECT_EQ(passkeyError(text("failed:1004")).message, "failed:1004");
    EXPECT_EQ(passkeyError(text("failed:controller")).code, "passkey-failed");
}

TEST(PasskeyBridge, RequestsCarryTheirBytesAndAFreshChallenge) {
    auto commands = std::make_shared<ScriptedCommands>();
    // Scripts the "secret later" path so that both a create request and a get request are
    // recorded.
    commands->replies = {outcome(bytes(3), nullptr, true), outcome(bytes(3), bytes(32), true)};
    PasskeyBridge bridge(commands, kDomain);
    ASSERT_TRUE(bridge.create(createRequest()));
    ASSERT_EQ(commands->requests.size(), 2u);
    const Json& create = commands->requests[0];
    const Json& get = commands->requests[1];
    EXPECT_EQ(create["challenge"].size(), 32u);
    // Each command draws its own challenge, so the create and get challenges differ.
    EXPECT_NE(create["challenge"], get["challenge"]);
    EXPECT_EQ(create["userId"].get<Bytes>(), passkeyUserHandle("t1", "u1"));
    EXPECT_EQ(create["salt"].get<Bytes>(), passkeySalt("t1"));
    EXPECT_EQ(get["credentialId"], bytes(3));  // the new credential, decoded to bytes
    EXPECT_EQ(get["salt"], create["salt"]);
}

// The relying party must match kDomain exactly: a change of case, a subdomain, another domain or
// an empty string is refused as prf-unsupported before any command runs.
TEST(PasskeyBridge, AnotherRelyingPartyIsRefusedBeforeAnyCommand) {
    for (const char* rp : {"Corvanta.app", "shop.corvanta.app", "evil.example", ""}) {
        auto commands = std::make_shared<ScriptedCommands>();
        PasskeyBridge bridge(commands, kDomain);
        EXPECT_EQ(bridge.create(createRequest(rp)).error().code, "prf-unsupported") << rp;
        EXPECT_EQ(bridge.getSecret(getRequest(rp)).error().code, "prf-unsupported") << rp;
        EXPECT_TRUE(commands->asked.empty()) << rp;
    }
}

TEST(PasskeyBridge, AvailableOnlyWhenTheShellSaysTrue) {
    struct Case {
        Result<Json> reply;
        bool available;
    };
    // Only a JSON boolean true counts; the string "true" and a failed command both mean
    // unavailable.
    const std::vector<Case> cases = {
        {Json(true), true}, {Json(false), false}, {Json("true"), false}, {text("refused"), false}};
    for (const auto& c : cases) {
        auto commands = std::make_shared<ScriptedCommands>();
        commands->replies.push_back(c.reply);
        EXPECT_EQ(PasskeyBridge(commands, kDomain).available(), c.available);
    }
    // A bridge without commands reports unavailable, and there are no shell commands to build from
    // a null shell.
    EXPECT_FALSE(PasskeyBridge(nullptr, kDomain).available());
    EXPECT_EQ(shellPasskeyCommands(nullptr), nullptr);
}

// The software authenticator stands in for the shell. The same credential and salt repeat a
// secret, while a second credential or another salt gives a different one.
TEST(PasskeyBridge, SoftAuthenticatorGivesEachPasskeyItsOwnSecret) {
    auto device = std::make_shared<SoftAuthenticator>(kDomain);
    PasskeyBridge bridge(device, kDomain);
    auto one = bridge.create(createRequest());
    auto two = bridge.create(createRequest());
    ASSERT_TRUE(one && two);
    auto again = bridge.getSecret({kDomain, one->credentialId, passkeySalt("t1")});
    ASSERT_TRUE(again);
    EXPECT_TRUE(equalBytes(again->span(), one->secret.span()));
    EXPECT_FALSE(equalBytes(two->secret.span(), one->secret.span()));
    auto otherSalt = bridge.getSecret({kDomain, one->credentialId, passkeySalt("t2")});
    ASSERT_TRUE(otherSalt);
    EXPECT_FALSE(equalBytes(otherSalt->span(), one->secret.span()));
}

// ---- whether the vault is offered ----

struct Facts final : OfferFacts {
    // The defaults describe a signed-in, online workspace whose row is readable and shows the
    // vault as not enabled.
    bool signedInValue = true, rowRead = true, offlineCopy = false, networkIsDown = false;
    Result<Json> row = Json{{"vault_enabled", false}};
    Result<bool> bySlug = false;
    // These counters let the cases check how often the row and the slug lookup were actually
    // queried.
    int rowReads = 0, slugReads = 0;
    bool signedIn() override { return signedInValue; }
    bool tenantRowRead() override { return rowRead; }
    bool offlineCopyOn() override { return offlineCopy; }
    bool networkDown() override { return networkIsDown; }
    Result<Json> tenantRow() override {
        ++rowReads;
        return row;
    }
    Result<bool> vaultEnabledBySlug() override {
        ++slugReads;
        return bySlug;
    }
};

TEST(VaultOffer, IsAllowed) {
    struct Case {
        const char* name;
        std::string slug = "shop";
        std::function<void(Facts&)> facts = [](Facts&) {};
        bool seenOnDevice = false;
        bool fresh = false;
        const char* answer;  // "yes", "no" or an error code
        // Most cases expect exactly one read of the tenant row.
        int rowReads = 1;
    };
    const Error network{"network", "no connection"};
    const std::vector<Case> cases = {
        {"pilot workspace", "demo", [](Facts& f) { f.signedInValue = false; }, false, false, "yes",
         0},
        {"signed out", "shop", [](Facts& f) { f.signedInValue = false; }, false, false, "no", 0},
        {"enabled", "shop",
         [](Facts& f) {
             f.row = Json{{"vault_enabled", true}};
         },
         false, false, "yes"},
        {"not enabled", "shop", [](Facts&) {}, false, false, "no"},
        {"not enabled, seen here", "shop", [](Facts&) {}, true, false, "yes"},
        {"offline, seen here", "shop",
         [](Facts& f) {
             f.rowRead = false;
             f.networkIsDown = true;
         },
         true, false, "offline", 0},
        {"offline, never seen", "shop",
         [](Facts& f) {
             f.rowRead = false;
             f.networkIsDown = true;
         },
         false, false, "no", 0},
        {"offline with the offline copy", "shop",
         [](Facts& f) {
             f.rowRead = false;
             f.networkIsDown = true;
             f.offlineCopy = true;
         },
         false, false, "no", 1},
        {"row fails, seen here", "shop", [network](Facts& f) { f.row = network; }, true, false,
         "network"},
        {"row fails, never seen", "shop", [network](Facts& f) { f.row = network; }, false, false,
         "no"},
        {"fresh, enabled by slug", "shop", [](Facts& f) { f.bySlug = true; }, false, true, "yes"},
        {"fresh, no column", "shop",
         [](Facts& f) {
             f.row = Json{{"name", "Shop"}};
             f.bySlug = true;
         },
         false, true, "no"},
        {"not fresh, enabled by slug only", "shop", [](Facts& f) { f.bySlug = true; }, false, false,
         "no"},
    };
    for (const auto& c : cases) {
        Facts facts;
        c.facts(facts);
        WindowStorage device;
        if (c.seenOnDevice) {
            // Simulates an earlier yes on this device under the key the offer itself writes.
            ASSERT_TRUE(device.set("corvo.vault.seen." + c.slug, "1"));
        }
        VaultOffer offer({"demo"});
        auto r = offer.isAllowed(c.slug, facts, device, c.fresh);
        // Flattens the result into "yes", "no" or the error code so each case can compare a single
        // string.
        std::string got = r ? (*r ? "yes" : "no") : r.error().code;
        EXPECT_EQ(got, c.answer) << c.name;
        EXPECT_EQ(facts.rowReads, c.rowReads) << c.name;
        // Every yes for a non-pilot slug must leave the device mark behind.
        if (got == "yes" && c.slug != "demo") {
            EXPECT_EQ(device.get("corvo.vault.seen." + c.slug).value_or(""), "1") << c.name;
        }
    }
}

TEST(VaultOffer, RemembersItsAnswersForTheRun) {
    Facts facts;
    WindowStorage device;
    VaultOffer offer({"demo"});
    // The answers are remembered per VaultOffer object, so one offer is reused for every question
    // in this test.
    EXPECT_FALSE(*offer.isAllowed("shop", facts, device, false));
    facts.row = Json{{"vault_enabled", true}};
    // A no is kept until a fresh question...
    EXPECT_FALSE(*offer.isAllowed("shop", facts, device, false));
    // The second no came from memory, so the row was read only once.
    EXPECT_EQ(facts.rowReads, 1);
    // A fresh question skips the remembered no and reads the row again.
    EXPECT_TRUE(*offer.isAllowed("shop", facts, device, true));
    // ...and a yes for the rest of the run, without asking again.
    facts.row = Json{{"vault_enabled", false}};
    EXPECT_TRUE(*offer.isAllowed("shop", facts, device, false));
    // The remembered yes did not read the row, so the count stays at two.
    EXPECT_EQ(facts.rowReads, 2);
}

// A listed pilot slug may enable with any row, even a null one. Any other slug needs the
// vault_enabled column to be present, and its value does not matter.
TEST(VaultOffer, MayEnable) {
    VaultOffer offer({"demo", "atelier"});
    const Json withColumn = {{"vault_enabled", false}}, without = {{"name", "x"}};
    EXPECT_TRUE(offer.mayEnable("demo", without));
    EXPECT_TRUE(offer.mayEnable("atelier", Json()));
    EXPECT_TRUE(offer.mayEnable("shop", withColumn));
    EXPECT_FALSE(offer.mayEnable("shop", without));
    EXPECT_FALSE(offer.mayEnable("shop", Json()));
    // The built-in list keeps the demo workspace.
    EXPECT_NE(std::find(pilotWorkspaces().begin(), pilotWorkspaces().end(), "demo"),
              pilotWorkspaces().end());
}

}  // namespace
