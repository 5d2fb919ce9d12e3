// Settings → Encryption through the interface, against the real backend: set-up with its
// recovery key shown until confirmed, joining and approval between two devices, the unlock
// prompt of pages that need sealed data, and unlock failures each shown with its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/app.h"
#include "corvanta/http.h"
#include "corvanta/uuid.h"
#include "soft_authenticator.h"
#include "web_device.h"
#include "workspace_backend.h"

using namespace corvanta;

namespace {

using test::between;
using test::Device;
using test::has;
using test::kPassword;
using test::status;

class VaultPages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(backend.start());
        ASSERT_TRUE(backend.process().createUser("shop", "ada@shop.example", "Admin", kPassword));
        ASSERT_TRUE(backend.process().createUser("shop", "sam@shop.example", "Staff", kPassword));
        ada = std::make_unique<Device>(backend, "ada@shop.example");
        sam = std::make_unique<Device>(backend, "sam@shop.example");
        ASSERT_TRUE(ada->signedIn);
        ASSERT_TRUE(sam->signedIn);
    }
    void TearDown() override {
        ada.reset();
        sam.reset();
        backend.stop();
    }

    // Ada switches the vault on and stores the recovery key; answers it.
    std::string setUp() {
        std::string html = ada->act(
            "/_app/vault/setup", {{"passphrase", "ada vault pass"}, {"repeat", "ada vault pass"}});
        EXPECT_EQ(status(html), "unlocked");
        std::string key = between(html, "vault-recovery-key-text");
        EXPECT_EQ(ada->act("/_app/vault/recovery/confirm", {{"ack", "1"}}).find("vault-recovery\""),
                  std::string::npos);
        return key;
    }

    // A device whose shell answers the passkey commands with `authenticator`.
    static web::vault::ShellCommand shellOf(
        std::shared_ptr<web::vault::SoftAuthenticator> authenticator) {
        return [authenticator](const std::string& command,
                               const std::string& args) -> Result<std::string> {
            auto r = authenticator->run(command, Json::parse(args));
            if (!r) return r.error();
            return r->dump();
        };
    }

    // Sam joins, Ada approves with the code Sam reads out.
    void joinAndApprove() {
        std::string joined = sam->act(
            "/_app/vault/join", {{"passphrase", "sam vault pass"}, {"repeat", "sam vault pass"}});
        ASSERT_EQ(status(joined), "pending");
        std::string code = between(joined, "vault-own-code");
        ASSERT_FALSE(code.empty());
        std::string approved =
            ada->act("/_app/vault/approve", {{"userId", samId()}, {"code", code}});
        ASSERT_FALSE(has(approved, "vault-error")) << approved;
    }

    std::string samId() {
        std::smatch m;
        std::string html = ada->page();
        EXPECT_TRUE(std::regex_search(
            html, m,
            std::regex("data-testid=\"vault-member\" data-user=\"([^\"]+)\" data-pending=\"1\"")));
        return m.size() > 1 ? std::string(m[1]) : std::string();
    }

    test::WorkspaceBackend backend{CORVANTA_BACKEND_BIN};
    std::unique_ptr<Device> ada, sam;
};

TEST_F(VaultPages, SetUpShowsTheRecoveryKeyUntilItIsConfirmed) {
    EXPECT_EQ(status(ada->page()), "none");
    EXPECT_TRUE(has(ada->page(), "vault-setup-form"));
    EXPECT_FALSE(has(sam->page(), "vault-setup-form"));  // staff see the state, not the set-up

    // Refused before anything is made.
    EXPECT_TRUE(has(ada->act("/_app/vault/setup", {{"passphrase", "short"}, {"repeat", "short"}}),
                    "Please use at least 10 characters."));
    EXPECT_TRUE(has(ada->act("/_app/vault/setup",
                             {{"passphrase", "ada vault pass"}, {"repeat", "ada vault pas"}}),
                    "The two passwords differ."));
    EXPECT_EQ(status(ada->page()), "none");

    std::string made = ada->act("/_app/vault/setup",
                                {{"passphrase", "ada vault pass"}, {"repeat", "ada vault pass"}});
    ASSERT_EQ(status(made), "unlocked");
    std::string key = between(made, "vault-recovery-key-text");
    ASSERT_TRUE(std::regex_match(key, std::regex("([A-Z2-7]{4}-){7}[A-Z2-7]{4}"))) << key;

    // Shown again on the next visit, also as a file, until the acknowledgement is given.
    EXPECT_EQ(between(ada->page(), "vault-recovery-key-text"), key);
    auto file = ada->get("/_app/vault/recovery/file");
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(has(file.body, key));
    EXPECT_TRUE(has(file.headers.getOr("Content-Disposition"), "attachment"));
    std::string unconfirmed = ada->act("/_app/vault/recovery/confirm", {});
    EXPECT_TRUE(has(unconfirmed, "Please confirm first that you have stored the recovery key."));
    EXPECT_EQ(between(unconfirmed, "vault-recovery-key-text"), key);

    std::string confirmed = ada->act("/_app/vault/recovery/confirm", {{"ack", "1"}});
    EXPECT_EQ(status(confirmed), "unlocked");
    EXPECT_FALSE(has(confirmed, "vault-recovery-key-text"));
    EXPECT_FALSE(has(ada->page(), "vault-recovery-key-text"));

    // Staff see the vault now and may join it.
    EXPECT_EQ(status(sam->page()), "not-member");
}

TEST_F(VaultPages, JoinApproveAndUnlockOnTheSecondDevice) {
    setUp();
    EXPECT_EQ(status(sam->page()), "not-member");
    std::string joined = sam->act("/_app/vault/join",
                                  {{"passphrase", "sam vault pass"}, {"repeat", "sam vault pass"}});
    ASSERT_EQ(status(joined), "pending");
    EXPECT_TRUE(has(joined, "Your account is waiting for an admin to release the key."));
    // Contacts are sealed as soon as there is a vault: their page asks to wait or unlock.
    std::string contacts = sam->get("/contacts").body;
    EXPECT_TRUE(has(contacts, "vault-unlock-prompt"));
    EXPECT_TRUE(has(contacts, "Your account is waiting for an admin to release the key."));

    std::string id = samId();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(has(ada->act("/_app/vault/approve", {{"userId", id}, {"code", "0000-0000"}}),
                    "The security code does not match."));
    std::string code = between(joined, "vault-own-code");
    std::string approved = ada->act("/_app/vault/approve", {{"userId", id}, {"code", code}});
    EXPECT_FALSE(has(approved, "vault-error")) << approved;
    EXPECT_TRUE(has(ada->act("/_app/vault/approve", {{"userId", id}, {"code", code}}),
                    "This member is not waiting for approval any more."));

    EXPECT_EQ(status(sam->page()), "locked");
    EXPECT_TRUE(has(sam->get("/contacts").body, "vault-unlock-link"));
    std::string unlocked = sam->act("/_app/vault/unlock", {{"passphrase", "sam vault pass"}});
    EXPECT_EQ(status(unlocked), "unlocked");
    EXPECT_EQ(between(unlocked, "vault-key-code-shown"),
              between(ada->page(), "vault-key-code-shown"));  // the same workspace key
    EXPECT_FALSE(has(sam->get("/contacts").body, "vault-unlock-prompt"));

    // Locked again here: the prompt is back, and staff cannot reach the admins' actions.
    EXPECT_EQ(status(sam->act("/_app/vault/lock", {})), "locked");
    EXPECT_TRUE(has(sam->get("/contacts").body, "vault-unlock-prompt"));
    EXPECT_EQ(sam->post("/_app/vault/rotate", "").status, 403);
}

TEST_F(VaultPages, UnlockFailuresShowTheirTexts) {
    std::string recoveryKey = setUp();
    joinAndApprove();
    ASSERT_EQ(status(sam->page()), "locked");
    struct Case {
        const char* name;
        const char* path;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* text;
        bool asksForVaultCode;
    };
    const std::vector<Case> cases = {
        {"wrong passphrase",
         "/_app/vault/unlock",
         {{"passphrase", "not the pass at all"}},
         "That password does not match.",
         false},
        {"vault code of another key",
         "/_app/vault/unlock",
         {{"passphrase", "sam vault pass"}, {"vaultCode", "AAAA-AAAA-AAAA-AAAA"}},
         "The code does not match the key the server delivered.",
         true},
        {"wrong recovery key",
         "/_app/vault/recover",
         {{"recoveryKey", "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH"},
          {"passphrase", "new sam pass 1"},
          {"repeat", "new sam pass 1"}},
         "The recovery key does not match.",
         false},
        {"recovery while others hold the key",
         "/_app/vault/recover",
         {{"recoveryKey", recoveryKey},
          {"passphrase", "new sam pass 1"},
          {"repeat", "new sam pass 1"}},
         "Other team members already hold the key.",
         false},
    };
    for (const auto& c : cases) {
        std::string html = sam->act(c.path, c.fields);
        EXPECT_TRUE(has(html, c.text)) << c.name << "\n" << html;
        EXPECT_EQ(status(html), "locked") << c.name;
        EXPECT_EQ(has(html, "vault-key-code\""), c.asksForVaultCode) << c.name;
    }
    // Still opens with the right passphrase afterwards.
    EXPECT_EQ(status(sam->act("/_app/vault/unlock", {{"passphrase", "sam vault pass"}})),
              "unlocked");
}

}  // namespace

namespace {

// The passkey choices appear only where the device's shell offers passkeys; a vault opened by a
// passkey is opened by it again, and a device without passkeys says so instead of asking for a
// password that cannot open the key.
TEST_F(VaultPages, PasskeyChoicesOnlyWhereTheDeviceOffersPasskeys) {
    EXPECT_FALSE(has(ada->page(), "vault-setup-passkey"));
    Device noPasskeys(backend, "ada@shop.example",
                      [](const std::string& command, const std::string&) -> Result<std::string> {
                          if (command == "passkey_available") return std::string("false");
                          return Error{"unsupported", "unsupported"};
                      });
    EXPECT_FALSE(has(noPasskeys.page(), "vault-setup-passkey"));

    auto authenticator = std::make_shared<web::vault::SoftAuthenticator>("corvanta.app");
    Device laptop(backend, "ada@shop.example", shellOf(authenticator));
    ASSERT_TRUE(laptop.signedIn);
    ASSERT_TRUE(has(laptop.page(), "vault-setup-passkey"));
    std::string made = laptop.act("/_app/vault/setup-passkey", {});
    ASSERT_EQ(status(made), "unlocked") << made;
    EXPECT_FALSE(has(made, "vault-switch-passkey-form"));  // already a passkey

    std::string locked = laptop.act("/_app/vault/lock", {});
    EXPECT_EQ(status(locked), "locked");
    EXPECT_TRUE(has(locked, "vault-unlock-passkey-form"));
    EXPECT_FALSE(has(locked, "vault-unlock-form\""));
    authenticator->failNext = "cancelled";
    std::string cancelled = laptop.act("/_app/vault/unlock-passkey", {});
    EXPECT_TRUE(has(cancelled, "Cancelled.")) << cancelled;
    EXPECT_EQ(status(laptop.act("/_app/vault/unlock-passkey", {})), "unlocked");

    // Ada's browser has no passkeys: no password form, the reason, and the recovery key.
    std::string elsewhere = ada->page();
    EXPECT_EQ(status(elsewhere), "locked");
    EXPECT_TRUE(has(elsewhere, "vault-passkey-elsewhere"));
    EXPECT_FALSE(has(elsewhere, "vault-unlock-form\""));
    EXPECT_TRUE(has(elsewhere, "vault-recover-form"));
    EXPECT_FALSE(has(elsewhere, "vault-recover-passkey"));

    // Sam joins with a passkey of his own device.
    Device phone(backend, "sam@shop.example",
                 shellOf(std::make_shared<web::vault::SoftAuthenticator>("corvanta.app")));
    std::string joined = phone.act("/_app/vault/join-passkey", {});
    EXPECT_EQ(status(joined), "pending") << joined;
}

// A key holder that another device of the admin does not know yet is confirmed there by its
// security code, on the members list.
TEST_F(VaultPages, ConfirmAKeyHolderOnAnotherDevice) {
    setUp();
    std::string joined = sam->act("/_app/vault/join",
                                  {{"passphrase", "sam vault pass"}, {"repeat", "sam vault pass"}});
    std::string samCode = between(joined, "vault-own-code");
    std::string id = samId();
    ASSERT_FALSE(samCode.empty() || id.empty());
    ASSERT_FALSE(
        has(ada->act("/_app/vault/approve", {{"userId", id}, {"code", samCode}}), "vault-error"));
    Device laptop(backend, "ada@shop.example");
    ASSERT_EQ(status(laptop.act("/_app/vault/unlock", {{"passphrase", "ada vault pass"}})),
              "unlocked");
    ASSERT_TRUE(has(laptop.page(), "vault-confirm-form"));
    EXPECT_TRUE(has(laptop.act("/_app/vault/confirm-member", {{"userId", id}, {"code", "0000"}}),
                    "The security code does not match."));
    std::string confirmed =
        laptop.act("/_app/vault/confirm-member", {{"userId", id}, {"code", samCode}});
    EXPECT_TRUE(has(confirmed, "Confirmed on this device")) << confirmed;
    EXPECT_FALSE(has(confirmed, "vault-confirm-form"));
    EXPECT_FALSE(has(ada->page(), "vault-confirm-form"));  // the device that approved knows Sam
    EXPECT_EQ(sam->post("/_app/vault/confirm-member", "userId=" + id).status, 403);
}

// The user menu's "Settings" leads to an index of the sections that exist.
TEST_F(VaultPages, SettingsIndexLinksTheBuiltSections) {
    auto links = [](const std::string& html) {
        std::vector<std::string> out;
        std::regex link("class=\"ks-settings-link\" href=\"([^\"]+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    auto admin = ada->get("/settings");
    ASSERT_EQ(admin.status, 200);
    EXPECT_EQ(links(admin.body),
              (std::vector<std::string>{"/settings/encryption", "/settings/offline",
                                        "/settings/invoices", "/settings/contracts"}));
    EXPECT_EQ(links(sam->get("/settings").body),
              (std::vector<std::string>{"/settings/encryption", "/settings/offline"}));
}

}  // namespace
