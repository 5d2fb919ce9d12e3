// The key remembered on the device: given back only for its epoch and for 30 days, forgotten
// at sign-out, never kept without a secret store; and what the device trusts, kept as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/storage.h"
#include "auth/session_store.h"
#include "vault/client.h"
#include "vault/device_keys.h"

using namespace corvanta;
using namespace corvanta::web::vault;

namespace {

class DeviceKeysTest : public ::testing::Test {
  protected:
    long long now = 1'800'000'000'000;
    web::WindowStorage device;  // device storage, in memory
    std::shared_ptr<web::auth::SecretStore> secrets = web::auth::makeMemorySecretStore();
    // DeviceKeys reads time through this lambda, so the tests move its clock just by changing now;
    // it is declared after device and secrets because members are built in declaration order.
    DeviceKeys keys{device, secrets, [this] { return now; }};
    SecretBytes master = SecretBytes(Bytes(32, 7));

    // True only when recall for tenant t1 returns a key equal byte for byte to master; a missing
    // result or any other key counts as not recalled.
    bool recalled(long long epoch, const std::string& user = "u1") {
        auto back = keys.recall("t1", user, epoch);
        return back && equalBytes(back->span(), master.span());
    }
};

TEST_F(DeviceKeysTest, GivesBackOnlyTheSameEpochWithinThirtyDays) {
    keys.remember("t1", "u1", 3, master.span());
    EXPECT_TRUE(recalled(3));
    EXPECT_FALSE(recalled(3, "u2"));  // another account of the same device

    // The entry stays valid up to and including savedAt plus kRememberMs; one millisecond later it
    // is refused.
    now += kRememberMs;  // exactly 30 days: still given
    EXPECT_TRUE(recalled(3));
    now += 1;
    EXPECT_FALSE(recalled(3));
    // Back inside the window, recall still fails, because the expired read removed the entry.
    now -= kRememberMs;
    EXPECT_FALSE(recalled(3));  // expired entries are deleted, not kept for later
}

TEST_F(DeviceKeysTest, AnotherEpochOrATamperedEntryDeletesIt) {
    keys.remember("t1", "u1", 3, master.span());
    // A wrong epoch both refuses and removes the entry, so the right epoch 3 fails right after.
    EXPECT_FALSE(recalled(4));
    EXPECT_FALSE(recalled(3));

    keys.remember("t1", "u1", 3, master.span());
    // Entries sit in device storage under the tenant and user joined by a bar, as plain JSON that
    // the test can edit.
    auto entry = Json::parse(*device.get("corvo.vault.device.t1|u1"));
    entry["keyEpoch"] = 5;  // the sealed key is bound to its epoch
    (void)device.set("corvo.vault.device.t1|u1", entry.dump());
    EXPECT_FALSE(recalled(5));

    keys.remember("t1", "u1", 3, master.span());
    entry = Json::parse(*device.get("corvo.vault.device.t1|u1"));
    // One millisecond beyond the allowed clock slack for a savedAt that lies ahead of now.
    entry["savedAt"] = now + kFutureSlackMs + 1;  // from the future
    (void)device.set("corvo.vault.device.t1|u1", entry.dump());
    EXPECT_FALSE(recalled(3));
}

TEST_F(DeviceKeysTest, SignOutForgetsEveryKeyAndTheDeviceHoldsNoPlainKey) {
    keys.remember("t1", "u1", 1, master.span());
    keys.remember("t2", "u1", 2, master.span());
    // The base64url form of the master key must not appear in any stored entry.
    for (const char* k : {"corvo.vault.device.t1|u1", "corvo.vault.device.t2|u1"})
        EXPECT_EQ(device.get(k).value_or("").find(base64url(master.span())), std::string::npos)
            << k;
    keys.forgetAll();
    EXPECT_FALSE(recalled(1));
    EXPECT_FALSE(keys.recall("t2", "u1", 2));
    // forgetAll also clears the matching secret store entry, not only device storage.
    EXPECT_FALSE(secrets->get("corvo-vault-device|t2|u1"));
}

TEST_F(DeviceKeysTest, WithoutASecretStoreNothingIsRemembered) {
    // With no secret store, remember stores nothing at all.
    DeviceKeys none(device, nullptr, [this] { return now; });
    none.remember("t1", "u1", 1, master.span());
    EXPECT_FALSE(none.recall("t1", "u1", 1));
    EXPECT_FALSE(device.get("corvo.vault.device.t1|u1"));
}

TEST(TrustBookJson, KeepsKeyMembersAndTablesAcrossARestart) {
    TrustBook book;
    std::string saved;
    // saved keeps only the latest JSON handed to the callback, so it reflects the book after all
    // three changes.
    book.onChange([&](const std::string& json) { saved = json; });
    book.pinKey({4, "key-4"});
    book.pinMember("u2", {"pk-2", "verified", 4});
    book.rememberTables({"contacts", "instruments"});

    TrustBook again;
    again.restore(saved);
    ASSERT_TRUE(again.trustedKey());
    EXPECT_EQ(again.trustedKey()->epoch, 4);
    EXPECT_EQ(again.trustedKey()->keyId, "key-4");
    ASSERT_TRUE(again.member("u2"));
    EXPECT_EQ(again.member("u2")->how, "verified");
    EXPECT_EQ(*again.tables(), (std::set<std::string>{"contacts", "instruments"}));

    // An empty string, an array, an object with v 2 and broken JSON must each leave the book
    // without a key or tables.
    for (const char* bad : {"", "[]", "{\"v\":2,\"tmk\":{\"epoch\":1,\"id\":\"x\"}}", "{oops"}) {
        TrustBook empty;
        empty.restore(bad);
        EXPECT_FALSE(empty.trustedKey()) << bad;
        EXPECT_FALSE(empty.tables()) << bad;
    }
}

}  // namespace
