// The enquiry's contact while the vault seals contacts' addresses, against the real backend:
// the sealed address cannot be matched by a pattern, so the contact is found by the blind
// index of the address; a trashed contact found that way does not count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contacts/enquiry_contact.h"
#include "corvanta/base64.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "vault/client.h"
#include "vault/record_plan.h"
#include "workspace_backend.h"

namespace corvanta::web::contacts {
namespace {

class SealedEnquiry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(backend.start());
        data::BackendOptions o;
        o.baseUrl = backend.url;
        o.apikey = backend.apikey;
        std::string token = backend.token;
        o.token = [token] { return token; };
        rest = data::BackendClient::create(std::move(o));
        auto first = token.find('.'), second = token.find('.', first + 1);
        auto claims = base64UrlDecode(token.substr(first + 1, second - first - 1));
        std::string adminId = Json::parse(claims.value_or("{}")).value("sub", "");
        vault = std::make_unique<vault::VaultClient>(rest, backend.tenantId, adminId,
                                                     std::make_shared<vault::TrustBook>(),
                                                     vault::VaultClient::Options{200000});
        auto made = vault->setup("admin passphrase");
        ASSERT_TRUE(made) << made.error().code;
        auto state = vault->state();
        data::EntityHooks hooks;
        hooks.sealer = std::make_shared<vault::RecordSealer>(
            vault->ring(),
            std::set<std::string>(state.encryptedTables.begin(), state.encryptedTables.end()));
        contacts = std::make_unique<data::EntityClient>(
            *data::EntityClient::forEntity(rest, "Contact", {backend.tenantId, adminId}, hooks));
    }
    void TearDown() override { backend.stop(); }

    Result<EnquiryOutcome> enquire(const std::string& email) {
        auto index = enquiryEmailIndex(*vault, email);
        EXPECT_TRUE(index.ok());
        EXPECT_EQ(index->size(), 22u) << "a blind index while the vault is open";
        return ensureEnquiryContact(*contacts, {.email = email,
                                                .name = "Sender",
                                                .houseEmails = {"owner@shop.example"},
                                                .emailIndex = *index});
    }

    test::WorkspaceBackend backend{CORVANTA_BACKEND_BIN};
    std::shared_ptr<data::BackendClient> rest;
    std::unique_ptr<vault::VaultClient> vault;
    std::unique_ptr<data::EntityClient> contacts;
};

TEST_F(SealedEnquiry, SealedAddressesAreFoundByTheirBlindIndex) {
    auto ada = contacts->create({{"name", "Ada"}, {"email", "Ada@Example.org"}});
    ASSERT_TRUE(ada) << ada.error().describe();
    auto raw =
        rest->selectOne({.table = "contacts", .filters = {{"id", "eq." + ada->value("id", "")}}});
    ASSERT_TRUE(raw && *raw);
    EXPECT_NE((**raw)["email"], Json("Ada@Example.org")) << "the address is sealed";
    EXPECT_TRUE((**raw)["email_idx"].is_string());

    // The pattern alone cannot see the sealed address: the contact would be made again.
    auto found = enquire(" ada@EXAMPLE.org ");
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(found->plan, EnquiryPlan::Contact);
    EXPECT_EQ(found->contact.value("id", ""), ada->value("id", ""));
    EXPECT_EQ(found->contact.value("name", ""), "Ada");

    // A trashed contact with the owner's address does not count: the owner's own address.
    auto trashed = contacts->create({{"name", "Old me"}, {"email", "owner@shop.example"}});
    ASSERT_TRUE(trashed);
    ASSERT_TRUE(contacts->remove(trashed->value("id", "")));
    auto house = enquire("Owner@shop.example");
    ASSERT_TRUE(house) << house.error().describe();
    EXPECT_EQ(house->plan, EnquiryPlan::House);

    // Without the index the sealed contact is not found (its address given as the house's,
    // so that nothing is written).
    auto unseen = ensureEnquiryContact(*contacts, {.email = "ada@example.org",
                                                   .name = "",
                                                   .houseEmails = {"ada@example.org"},
                                                   .emailIndex = ""});
    ASSERT_TRUE(unseen);
    EXPECT_EQ(unseen->plan, EnquiryPlan::House) << "found only through the blind index";

    // A new sender is made once, sealed, and found again by its index.
    auto made = enquire("new@sender.example");
    ASSERT_TRUE(made) << made.error().describe();
    EXPECT_EQ(made->plan, EnquiryPlan::Create);
    auto again = enquire("NEW@sender.example");
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(again->plan, EnquiryPlan::Contact);
    EXPECT_EQ(again->contact.value("id", ""), made->contact.value("id", ""));
}

}  // namespace
}  // namespace corvanta::web::contacts
