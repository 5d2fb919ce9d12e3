// The vault client against the real backend: the life cycle of set-up, the pending recovery
// key, join and approval, unlock, change of passphrase, rotation (also removing a member) and
// recovery; and a backend that lies, each lie caught with its code and nothing opened.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/storage.h"
#include "auth/session_store.h"
#include "corvanta/base64.h"
#include "corvanta/http_client.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "soft_authenticator.h"
#include "vault/client.h"
#include "vault/member_keys.h"
#include "vault/record_plan.h"
#include "workspace_backend.h"

using namespace corvanta;
using namespace corvanta::web::vault;

namespace {

// Rewrites the JSON answers of the backend whose address contains `needle`.
struct Lie {
    std::string needle;
    std::function<void(Json&)> change;
};

class VaultClientTest : public ::testing::Test {
  protected:
    static constexpr unsigned kIterations = 200000;  // the least a record may carry

    void SetUp() override {
        ASSERT_TRUE(backend.start());
        ASSERT_TRUE(backend.process().createUser("shop", "staff@shop.example", "Staff"));
        auto t = backend.process().token("staff@shop.example");
        ASSERT_TRUE(t);
        staffToken = *t;
        adminId = subject(backend.token);
        staffId = subject(staffToken);
    }
    void TearDown() override { backend.stop(); }

    static std::string subject(const std::string& jwt) {
        auto first = jwt.find('.'), second = jwt.find('.', first + 1);
        auto payload = base64UrlDecode(jwt.substr(first + 1, second - first - 1));
        return Json::parse(payload.value_or("{}")).value("sub", "");
    }

    std::shared_ptr<data::BackendClient> backendFor(const std::string& token,
                                                    std::vector<Lie> lies = {}) {
        data::BackendOptions o;
        o.baseUrl = backend.url;
        o.apikey = backend.apikey;
        o.token = [token] { return token; };
        if (!lies.empty()) {
            auto http = std::make_shared<http::Client>();
            o.transport = [http,
                           lies](const http::ClientRequest& req) -> Result<http::ClientResponse> {
                auto res = http->send(req);
                if (!res || res->status >= 300) return res;
                for (const auto& lie : lies) {
                    if (req.url.find(lie.needle) == std::string::npos) continue;
                    Json body = Json::parse(res->body, nullptr, false);
                    lie.change(body);
                    res->body = body.dump();
                }
                return res;
            };
        }
        return data::BackendClient::create(std::move(o));
    }
    std::unique_ptr<VaultClient> client(const std::string& who,
                                        std::shared_ptr<TrustBook> trust = nullptr,
                                        std::vector<Lie> lies = {}) {
        return client(who, VaultClient::Options{kIterations}, std::move(trust), std::move(lies));
    }
    std::unique_ptr<VaultClient> client(const std::string& who, VaultClient::Options options,
                                        std::shared_ptr<TrustBook> trust = nullptr,
                                        std::vector<Lie> lies = {}) {
        bool admin = who == "admin";
        return std::make_unique<VaultClient>(
            backendFor(admin ? backend.token : staffToken, std::move(lies)), backend.tenantId,
            admin ? adminId : staffId, trust ? trust : std::make_shared<TrustBook>(),
            std::move(options));
    }
    // A client on a device whose passkeys come from `device`.
    std::unique_ptr<VaultClient> withPasskeys(const std::string& who,
                                              std::shared_ptr<SoftAuthenticator> device,
                                              std::shared_ptr<TrustBook> trust = nullptr) {
        VaultClient::Options o{kIterations};
        o.passkeys = std::make_shared<PasskeyBridge>(device, kDomain);
        o.passkeyUserName = who + "@shop.example (shop)";
        return client(who, std::move(o), std::move(trust));
    }
    static constexpr const char* kDomain = "corvanta.app";
    // The staff member joins and the admin approves it with the code the staff member reads.
    void joinAndApprove(VaultClient& admin, VaultClient& staff) {
        auto joined = staff.join("staff passphrase");
        ASSERT_TRUE(joined) << joined.error().message;
        ASSERT_EQ(joined->status, VaultStatus::Pending);
        auto approved = admin.approve(staffId, joined->securityCode);
        ASSERT_TRUE(approved) << approved.error().code;
    }

    test::WorkspaceBackend backend{CORVANTA_BACKEND_BIN};
    std::string staffToken, adminId, staffId;
};

Context place(const std::string& tenant) {
    return {tenant, "contacts", "row-1", "notes"};
}

TEST_F(VaultClientTest, LifeCycle) {
    auto admin = client("admin");
    auto before = admin->load();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, VaultStatus::None);

    auto made = admin->setup("admin passphrase");
    ASSERT_TRUE(made) << made.error().code;
    EXPECT_EQ(admin->state().status, VaultStatus::Unlocked);
    EXPECT_TRUE(admin->state().recoveryPending);
    auto sealed = admin->ring()->encryptField(place(backend.tenantId), "first words");
    ASSERT_TRUE(sealed);

    // A second set-up (another admin, another window) finds the vault.
    auto second = client("admin")->setup("other passphrase");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "already-set-up");

    // The recovery key stays pending and is shown again, also on another device, until
    // somebody confirms having stored it.
    auto laptop = client("admin");
    ASSERT_TRUE(laptop->unlock("admin passphrase"));
    auto shown = laptop->pendingRecoveryKey();
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ((*shown)->recoveryKey, made->recoveryKey);
    ASSERT_TRUE(laptop->confirmRecovery());
    ASSERT_TRUE(admin->load());
    auto after = admin->pendingRecoveryKey();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);

    // Join, approval by the key holder, unlock; a wrong code approves nobody.
    auto staff = client("staff");
    EXPECT_EQ(staff->load()->status, VaultStatus::NotMember);
    auto joined = staff->join("staff passphrase");
    ASSERT_TRUE(joined);
    EXPECT_EQ(admin->approve(staffId, "0000-0000-0000-0000-0000-0000-0000-0000").error().code,
              "code-mismatch");
    ASSERT_TRUE(admin->approve(staffId, joined->securityCode));
    EXPECT_EQ(staff->load()->status, VaultStatus::Locked);
    EXPECT_EQ(staff->unlock("wrong passphrase!").error().code, "wrong-passphrase");
    auto open = staff->unlock("staff passphrase");
    ASSERT_TRUE(open) << open.error().code;
    EXPECT_EQ(open->vaultCode, admin->state().vaultCode);
    EXPECT_EQ(staff->ring()->decryptField(place(backend.tenantId), *sealed)->get<std::string>(),
              "first words");

    // A new passphrase opens the same key.
    ASSERT_TRUE(staff->changePassphrase("staff passphrase", "staff passphrase two"));
    staff->lock();
    ASSERT_TRUE(staff->unlock("staff passphrase two"));

    // Rotation: the staff member's device, which knows epoch 1, follows the key history.
    auto rotated = admin->rotate();
    ASSERT_TRUE(rotated) << rotated.error().code;
    EXPECT_EQ(rotated->keyEpoch, 2);
    auto reopened = staff->unlock("staff passphrase two");
    ASSERT_TRUE(reopened) << reopened.error().code;
    EXPECT_EQ(reopened->keyEpoch, 2);
    EXPECT_EQ(staff->ring()->decryptField(place(backend.tenantId), *sealed)->get<std::string>(),
              "first words")
        << "a value of the old key opens through the ring";

    // Recovery is refused while another member holds the key; after the admin removes the
    // staff member by rotation, the admin recovers on a new device with the new recovery key.
    auto lost = client("admin");
    EXPECT_EQ(lost->recover(rotated->recoveryKey, "new admin passphrase").error().code,
              "other-members");
    auto removed = admin->rotate(staffId);
    ASSERT_TRUE(removed) << removed.error().code;
    EXPECT_EQ(staff->load()->status, VaultStatus::NotMember);
    auto recovered = lost->recover(removed->recoveryKey, "new admin passphrase");
    ASSERT_TRUE(recovered) << recovered.error().code;
    EXPECT_EQ(recovered->status, VaultStatus::Unlocked);
    EXPECT_EQ(lost->ring()->decryptField(place(backend.tenantId), *sealed)->get<std::string>(),
              "first words");
    lost->lock();
    ASSERT_TRUE(lost->unlock("new admin passphrase")) << "the recovered member unlocks again";
}

TEST_F(VaultClientTest, ALyingBackendIsCaughtAndNothingOpens) {
    auto adminTrust = std::make_shared<TrustBook>();
    auto admin = client("admin", adminTrust);
    ASSERT_TRUE(admin->setup("admin passphrase"));
    auto firstKey = adminTrust->trustedKey();
    ASSERT_TRUE(firstKey);
    ASSERT_TRUE(admin->addEncryptedTables({"contacts", "instruments"}));
    auto staff = client("staff");
    joinAndApprove(*admin, *staff);
    // The admin's own row at epoch 2, kept by a server that wants to roll back later.
    ASSERT_TRUE(admin->rotate());
    Json epoch2 = *backendFor(backend.token)->rpc("vault_state", Json::object(), false);
    ASSERT_TRUE(admin->rotate());
    ASSERT_EQ(admin->state().keyEpoch, 3);

    // A wrap for the admin's public key of a key the server made up.
    Json adminPublic = epoch2["member"]["public_key"];
    auto madeUp = randomBytes(32);
    SecretBytes fake(ByteView{madeUp->data(), madeUp->size()});
    Json swappedWrap = *wrapTenantKey(backend.tenantId, fake.span(), adminPublic);

    auto trustNow = [&] { return std::make_shared<TrustBook>(*adminTrust); };
    auto trustFirst = [&] {
        auto t = std::make_shared<TrustBook>();
        t->pinKey(*firstKey);
        return t;
    };
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TrustBook>()> trust;
        std::vector<Lie> lies;
        const char* code;
    };
    std::vector<Case> cases = {
        {"swapped wrap",
         trustNow,
         {{"rpc/vault_state", [&](Json& s) { s["member"]["wrapped_tenant_key"] = swappedWrap; }}},
         "key-untrusted"},
        {"epoch rolled back",
         trustNow,
         {{"rpc/vault_state",
           [&](Json& s) {
               s["member"] = epoch2["member"];
               s["meta"]["key_epoch"] = 2;
           }}},
         "key-untrusted"},
        {"gap in the key history",
         trustFirst,
         {{"vault_key_history",
           [](Json& rows) {
               Json kept = Json::array();
               for (auto& r : rows)
                   if (r["epoch"] != 2) kept.push_back(r);
               rows = kept;
           }}},
         "key-untrusted"},
        {"shrunk table list",
         trustNow,
         {{"rpc/vault_state", [](Json& s) { s["meta"]["encrypted_tables"] = {"contacts"}; }}},
         "vault-tampered"},
        {"emptied tables tag",
         trustFirst,
         {{"rpc/vault_state", [](Json& s) { s["meta"]["tables_tag"] = nullptr; }}},
         "vault-tampered"},
    };
    for (auto& c : cases) {
        auto lied = client("admin", c.trust(), c.lies);
        auto r = lied->unlock("admin passphrase");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(lied->ring(), nullptr) << c.name << ": a key was opened";
    }
    // The same devices without the lies open the vault.
    for (auto trust : {trustNow(), trustFirst()}) {
        auto honest = client("admin", trust);
        auto r = honest->unlock("admin passphrase");
        EXPECT_TRUE(r) << r.error().code;
    }
}

// Contacts and instruments through the entity client with the record plan's sealer: sealed
// columns and placeholders on the backend, the records opened on reading, unique keys on the
// blind indexes, plain writes refused, and a value that does not open left out.
TEST_F(VaultClientTest, SealedContactsAndInstruments) {
    auto admin = client("admin");
    ASSERT_TRUE(admin->setup("admin passphrase"));
    ASSERT_TRUE(admin->addEncryptedTables({"instruments"}));
    data::EntityHooks hooks;
    hooks.sealer =
        std::make_shared<RecordSealer>(admin->ring(), std::set<std::string>{"instruments"});
    auto raw = backendFor(backend.token);
    data::EntityScope scope{backend.tenantId, adminId};
    auto contacts = data::EntityClient::forEntity(raw, "Contact", scope, hooks);
    auto instruments = data::EntityClient::forEntity(raw, "Instrument", scope, hooks);
    ASSERT_TRUE(contacts && instruments);
    auto stored = [&](const char* table, const std::string& id) {
        data::TableQuery q;
        q.table = table;
        q.filters = {{"id", "eq." + id}};
        return raw->selectPaged(q, 1)->front();
    };

    auto ada = contacts->create(
        {{"name", "Ada Lovelace"}, {"email", " Ada@Example.org "}, {"notes", "likes Amati"}});
    ASSERT_TRUE(ada) << ada.error().message;
    EXPECT_EQ((*ada)["name"], "Ada Lovelace");
    std::string adaId = (*ada)["id"].get<std::string>();
    Json row = stored("contacts", adaId);
    EXPECT_EQ(row["name"], "\xF0\x9F\x94\x92");
    EXPECT_TRUE(row["email"].is_null());
    EXPECT_TRUE(hasPrefixedValue(row["name_enc"], kFieldPrefix));
    EXPECT_TRUE(row["email_idx"].is_string());
    EXPECT_EQ(row["tags"], Json::array()) << "tags wait until contacts are listed";

    // The unique e-mail compares the blind index: the same address in another case collides.
    auto twin = contacts->create({{"name", "Ada Twin"}, {"email", "ada@example.org"}});
    ASSERT_FALSE(twin);
    EXPECT_EQ(twin.error().code, "23505");

    // An update seals only what it names; the record reads back opened.
    ASSERT_TRUE(contacts->update(adaId, {{"notes", "prefers Strad"}}));
    auto read = contacts->get(adaId);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((**read)["notes"], "prefers Strad");
    EXPECT_EQ((**read)["name"], "Ada Lovelace");
    EXPECT_FALSE((**read).contains("nameEnc"));

    // A writer without the vault is refused by the backend.
    auto plain = data::EntityClient::forEntity(raw, "Contact", scope);
    auto refused = plain->create({{"name", "Plain Person"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("vault_plain_refused"), std::string::npos);

    // Instruments, listed: the stock number behind the lock sign, its index unique.
    auto viola =
        instruments->create({{"stockNo", "V-7"}, {"status", "Showroom"}, {"priceAmount", 1200}});
    ASSERT_TRUE(viola) << viola.error().message;
    Json inst = stored("instruments", (*viola)["id"].get<std::string>());
    EXPECT_EQ(inst["stock_no"], "\xF0\x9F\x94\x92");
    EXPECT_TRUE(inst["status"].is_null());
    EXPECT_TRUE(inst["price_amount"].is_null());
    auto again = instruments->create({{"stockNo", "V-7"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "23505");
    auto opened = instruments->get((*viola)["id"].get<std::string>());
    EXPECT_EQ((**opened)["priceAmount"], 1200);
    EXPECT_EQ((**opened)["status"], "Showroom");

    // A sealed value moved to another row does not open there: left out, the record marked.
    ASSERT_TRUE(
        raw->update("contacts", {{"id", "eq." + adaId}}, {{"notes_enc", inst["stock_no_enc"]}}));
    auto moved = contacts->get(adaId);
    ASSERT_TRUE(moved && *moved);
    EXPECT_TRUE((**moved)["notes"].is_null());
    EXPECT_EQ((**moved)["_vaultUnreadable"], true);
}

}  // namespace

namespace {

// A window of the same device: its trust book and its remembered keys, and a clock.
struct Window {
    std::shared_ptr<TrustBook> trust = std::make_shared<TrustBook>();
    web::WindowStorage device;
    std::shared_ptr<DeviceKeys> keys =
        std::make_shared<DeviceKeys>(device, web::auth::makeMemorySecretStore());
    long long now = 1'800'000'000'000;
};

}  // namespace

TEST_F(VaultClientTest, TheRememberedKeyAndTheThirtySecondRecheck) {
    Window laptop, phone;
    auto on = [&](Window& w, const std::string& who) {
        VaultClient::Options o{kIterations, w.keys, [&w] { return w.now; }};
        return std::make_unique<VaultClient>(
            backendFor(who == "admin" ? backend.token : staffToken), backend.tenantId,
            who == "admin" ? adminId : staffId, w.trust, o);
    };
    auto admin = on(laptop, "admin");
    ASSERT_TRUE(admin->setup("admin passphrase"));

    // Another window of the same device opens with the remembered key; locking keeps it closed.
    auto window = on(laptop, "admin");
    EXPECT_EQ(window->load()->status, VaultStatus::Unlocked);
    window->lock();
    EXPECT_EQ(window->load()->status, VaultStatus::Locked);
    window->forgetDevice();
    EXPECT_EQ(on(laptop, "admin")->load()->status, VaultStatus::Locked);
    ASSERT_TRUE(admin->load());  // the first window still holds its key
    EXPECT_EQ(admin->state().status, VaultStatus::Unlocked);

    auto staff = on(phone, "staff");
    joinAndApprove(*admin, *staff);
    ASSERT_TRUE(staff->unlock("staff passphrase"));
    auto writer = on(phone, "staff");  // a window about to write
    ASSERT_TRUE(writer->unlock("staff passphrase"));
    ASSERT_TRUE(staff->ensureReady());
    ASSERT_TRUE(admin->rotate());

    // Before a write the epoch is checked at once.
    EXPECT_EQ(writer->ensureCurrent().error().code, "stale-key");
    EXPECT_FALSE(writer->ring());
    // Read again only when the last read is 30 s old; then the key of the old epoch is gone.
    phone.now += 29'999;
    EXPECT_EQ(staff->ensureReady()->status, VaultStatus::Unlocked);
    phone.now += 1;
    EXPECT_EQ(staff->ensureReady()->status, VaultStatus::Locked);
    // The phone remembered epoch 1: not offered for epoch 2.
    EXPECT_EQ(on(phone, "staff")->load()->status, VaultStatus::Locked);
    auto again = staff->unlock("staff passphrase");
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_EQ(again->keyEpoch, 2);
    EXPECT_EQ(on(phone, "staff")->load()->status, VaultStatus::Unlocked);
}

namespace {

// Set-up, join, approval, unlock, recovery and the move from passphrase to passkey, each with
// the PRF secret of a software authenticator; a passkey of another device opens nothing.
TEST_F(VaultClientTest, PasskeysThroughTheWholeLifeCycle) {
    auto adminDevice = std::make_shared<SoftAuthenticator>(kDomain);
    adminDevice->secretOnCreate = false;  // the secret needs a second prompt
    auto admin = withPasskeys("admin", adminDevice);
    ASSERT_TRUE(admin->canUsePasskey());
    auto made = admin->setupWithPasskey();
    ASSERT_TRUE(made) << made.error().code;
    EXPECT_EQ(adminDevice->commands,
              (std::vector<std::string>{"passkey_available", "passkey_create", "passkey_get"}));
    EXPECT_EQ(admin->state().status, VaultStatus::Unlocked);
    EXPECT_EQ(admin->state().method, "passkey");
    const std::string vaultCode = admin->state().vaultCode;

    // Another window of the same device: it learns the method and unlocks with the passkey;
    // a passphrase cannot open a passkey-protected key.
    auto window = withPasskeys("admin", adminDevice);
    auto locked = window->load();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, VaultStatus::Locked);
    EXPECT_EQ(locked->method, "passkey");
    EXPECT_EQ(window->unlock("admin passphrase").error().code, "bad-kdf");
    adminDevice->failNext = "cancelled";
    EXPECT_EQ(window->unlockWithPasskey().error().code, "passkey-cancelled");
    auto opened = window->unlockWithPasskey();
    ASSERT_TRUE(opened) << opened.error().code;
    EXPECT_EQ(opened->vaultCode, vaultCode);

    // A device without this passkey: the authenticator does not know the credential.
    auto stranger = withPasskeys("admin", std::make_shared<SoftAuthenticator>(kDomain));
    EXPECT_EQ(stranger->unlockWithPasskey().error().code, "passkey-failed");
    EXPECT_EQ(stranger->state().status, VaultStatus::Locked);

    // The staff member joins with a passkey of its own and is approved.
    auto staffDevice = std::make_shared<SoftAuthenticator>(kDomain);
    auto staff = withPasskeys("staff", staffDevice);
    auto joined = staff->joinWithPasskey();
    ASSERT_TRUE(joined) << joined.error().code;
    EXPECT_EQ(joined->status, VaultStatus::Pending);
    EXPECT_EQ(joined->method, "passkey");
    ASSERT_TRUE(admin->approve(staffId, joined->securityCode));
    auto staffOpen = withPasskeys("staff", staffDevice)->unlockWithPasskey();
    ASSERT_TRUE(staffOpen) << staffOpen.error().code;
    EXPECT_EQ(staffOpen->vaultCode, vaultCode);
    // The passkey of the staff member opens nothing of the admin's.
    auto swapped = withPasskeys("admin", staffDevice)->unlockWithPasskey();
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().code, "passkey-failed");
}

TEST_F(VaultClientTest, PasskeyInsteadOfPassphraseAndRecoveryWithAPasskey) {
    auto device = std::make_shared<SoftAuthenticator>(kDomain);
    auto admin = withPasskeys("admin", device);
    auto made = admin->setup("admin passphrase");
    ASSERT_TRUE(made);
    EXPECT_EQ(admin->state().method, "passphrase");
    EXPECT_EQ(admin->switchToPasskey("wrong passphrase!").error().code, "wrong-passphrase");
    auto switched = admin->switchToPasskey("admin passphrase");
    ASSERT_TRUE(switched) << switched.error().code;
    EXPECT_EQ(switched->method, "passkey");
    auto later = withPasskeys("admin", device);
    EXPECT_EQ(later->unlock("admin passphrase").error().code, "bad-kdf");
    ASSERT_TRUE(later->unlockWithPasskey());

    // A new device that lost the passkey: the recovery key and a new passkey.
    auto newDevice = std::make_shared<SoftAuthenticator>(kDomain);
    auto recovering = withPasskeys("admin", newDevice, std::make_shared<TrustBook>());
    ASSERT_TRUE(recovering->load());
    auto recovered = recovering->recoverWithPasskey(made->recoveryKey);
    ASSERT_TRUE(recovered) << recovered.error().code;
    EXPECT_EQ(recovered->status, VaultStatus::Unlocked);
    EXPECT_EQ(recovered->method, "passkey");
    EXPECT_EQ(withPasskeys("admin", device)->unlockWithPasskey().error().code, "passkey-failed");
    ASSERT_TRUE(withPasskeys("admin", newDevice)->unlockWithPasskey());
}

TEST_F(VaultClientTest, WithoutPasskeysOrPermissionNothingIsMade) {
    auto plain = client("admin");
    EXPECT_FALSE(plain->canUsePasskey());
    EXPECT_EQ(plain->setupWithPasskey().error().code, "prf-unsupported");

    auto noPrf = std::make_shared<SoftAuthenticator>(kDomain);
    noPrf->prfSupported = false;
    EXPECT_EQ(withPasskeys("admin", noPrf)->setupWithPasskey().error().code, "prf-unsupported");

    VaultClient::Options refused{kIterations};
    refused.mayEnable = [] { return false; };
    EXPECT_EQ(client("admin", refused)->setup("admin passphrase").error().code, "not-allowed");
    // Nothing of a vault was made by the refusals.
    EXPECT_EQ(client("admin")->load()->status, VaultStatus::None);
}

// Confirming a member compares its security code like an approval and pins it as verified on
// this device, without releasing the key; a changed key needs the person's confirmation.
TEST_F(VaultClientTest, ConfirmingMembers) {
    auto admin = client("admin");
    ASSERT_TRUE(admin->setup("admin passphrase"));
    auto staff = client("staff");
    auto joined = staff->join("staff passphrase");
    ASSERT_TRUE(joined);
    auto pinOf = [&](VaultClient& v, const std::string& user) {
        auto list = v.members();
        EXPECT_TRUE(list);
        for (const auto& m : *list)
            if (m.userId == user) return m.pin + (m.holdsKey ? "+key" : "");
        return std::string("(absent)");
    };

    EXPECT_EQ(admin->confirmMember(staffId, "1111-2222").error().code, "code-mismatch");
    EXPECT_EQ(admin->confirmMember("00000000-0000-0000-0000-000000000000", joined->securityCode)
                  .error()
                  .code,
              "no-member");
    ASSERT_TRUE(admin->confirmMember(staffId, joined->securityCode));
    EXPECT_EQ(pinOf(*admin, staffId), "verified");  // confirmed, the key still not released

    // The member joins again with another key: the pin no longer matches.
    ASSERT_TRUE(staff->withdraw(staffId));
    auto again = staff->join("staff passphrase 2");
    ASSERT_TRUE(again);
    EXPECT_EQ(pinOf(*admin, staffId), "changed");
    EXPECT_EQ(admin->confirmMember(staffId, again->securityCode).error().code, "key-changed");
    EXPECT_EQ(admin->approve(staffId, again->securityCode).error().code, "key-changed");
    ASSERT_TRUE(admin->confirmMember(staffId, again->securityCode, true));
    ASSERT_TRUE(admin->approve(staffId, again->securityCode));

    // Another device of the admin knows nobody yet; the key holder is confirmed there.
    auto laptop = client("admin");
    ASSERT_TRUE(laptop->unlock("admin passphrase"));
    EXPECT_EQ(pinOf(*laptop, staffId), "+key");
    ASSERT_TRUE(laptop->confirmMember(staffId, again->securityCode));
    EXPECT_EQ(pinOf(*laptop, staffId), "verified+key");
    // Only with the vault open here.
    laptop->lock();
    EXPECT_EQ(laptop->confirmMember(staffId, again->securityCode).error().code, "vault-locked");
}

}  // namespace
