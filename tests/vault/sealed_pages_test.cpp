// The pages of sealed records through the interface, against the real backend, with the vault
// of the session open: the stock page, the instrument page, the contacts list and the contact
// page show the sealed values opened; locked, they show the unlock prompt and nothing opened;
// an edit writes the changed fields sealed (the backend, which refuses plain values in sealed
// columns, keeps only `_enc` values and placeholders); a field that does not open with the
// workspace's key is left out of the write instead of being emptied.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvanta/http.h"
#include "corvanta/sealed_plan.h"
#include "data/backend_client.h"
#include "vault/vault.h"
#include "web_device.h"
#include "workspace_backend.h"

using namespace corvanta;

namespace {

using test::Device;
using test::has;
using test::kPassword;
using test::status;

const std::string kLock = std::string(sealed::kLock);
constexpr const char* kPassphrase = "ada vault pass";

class SealedPages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(backend.start());
        ASSERT_TRUE(backend.process().createUser("shop", "ada@shop.example", "Admin", kPassword));
        std::string token = backend.token;
        rest = data::BackendClient::create(
            {.baseUrl = backend.url, .apikey = backend.apikey, .token = [token] { return token; }});
        // Plain records written before the vault, then sealed by "Encrypt existing data".
        auto instrument = rest->insert("instruments", Json{{"tenant_id", backend.tenantId},
                                                           {"stock_no", "V-1001"},
                                                           {"type", "Violin"},
                                                           {"maker", "Vuillaume"},
                                                           {"year", "1852"},
                                                           {"status", "Showroom"},
                                                           {"price_amount", 185000},
                                                           {"price_currency", "EUR"}});
        ASSERT_TRUE(instrument) << instrument.error().message;
        instrumentId = (*instrument)[0]["id"].get<std::string>();
        auto contact = rest->insert("contacts", Json{{"tenant_id", backend.tenantId},
                                                     {"name", "Clara Haskil"},
                                                     {"email", "clara@example.org"},
                                                     {"phone", "+41 21 555 01 02"},
                                                     {"notes", "Prefers French bows"}});
        ASSERT_TRUE(contact) << contact.error().message;
        contactId = (*contact)[0]["id"].get<std::string>();

        ada = std::make_unique<Device>(backend, "ada@shop.example");
        ASSERT_TRUE(ada->signedIn);
        ASSERT_EQ(status(ada->act("/_app/vault/setup",
                                  {{"passphrase", kPassphrase}, {"repeat", kPassphrase}})),
                  "unlocked");
        ada->act("/_app/vault/recovery/confirm", {{"ack", "1"}});
        ASSERT_TRUE(has(ada->act("/_app/vault/encrypt-existing", {}), "vault-mig-done"));
    }
    void TearDown() override {
        ada.reset();
        backend.stop();
    }

    Json raw(const std::string& table, const std::string& id) {
        auto row = rest->selectOne({.table = table, .filters = {{"id", "eq." + id}}});
        return row && *row ? **row : Json();
    }
    // A value sealed for this row and field under a key that is not the workspace's.
    std::string foreignSeal(const std::string& table, const std::string& id,
                            const std::string& field, const Json& value) {
        std::vector<unsigned char> key(32, 0x5a);
        auto other = web::vault::TenantVault::create(backend.tenantId, key);
        EXPECT_TRUE(other);
        auto text = (*other)->encryptField({backend.tenantId, table, id, field}, value);
        EXPECT_TRUE(text);
        return text->get<std::string>();
    }

    test::WorkspaceBackend backend{CORVANTA_BACKEND_BIN};
    std::shared_ptr<data::BackendClient> rest;
    std::unique_ptr<Device> ada;
    std::string instrumentId, contactId;
};

struct PageCase {
    const char* name;
    std::string path;
    std::vector<std::string> opened;  // sealed values the page shows
};

std::vector<PageCase> pageCases(const std::string& instrumentId, const std::string& contactId) {
    return {
        {"stock", "/stock", {"V-1001", "Vuillaume"}},
        {"instrument", "/instrument/" + instrumentId, {"V-1001", "Vuillaume", "1852"}},
        {"contacts", "/contacts", {"Clara Haskil"}},
        {"contact", "/contacts/" + contactId, {"Clara Haskil", "clara@example.org"}},
    };
}

TEST_F(SealedPages, OpenVaultShowsSealedValuesAndALockedOneThePrompt) {
    // Stored sealed: placeholders in the plain columns, the values only in `_enc`.
    Json instrument = raw("instruments", instrumentId);
    EXPECT_EQ(instrument["stock_no"], kLock);
    EXPECT_TRUE(instrument["maker"].is_null());
    EXPECT_TRUE(instrument["maker_enc"].get<std::string>().starts_with("ks1."));
    Json contact = raw("contacts", contactId);
    EXPECT_EQ(contact["name"], kLock);
    EXPECT_TRUE(contact["email_enc"].get<std::string>().starts_with("ks1."));

    for (const auto& c : pageCases(instrumentId, contactId)) {
        auto page = ada->get(c.path);
        EXPECT_EQ(page.status, 200) << c.name;
        EXPECT_FALSE(has(page.body, "vault-unlock-prompt")) << c.name;
        for (const auto& value : c.opened) EXPECT_TRUE(has(page.body, value)) << c.name << value;
    }

    ASSERT_EQ(status(ada->act("/_app/vault/lock", {})), "locked");
    for (const auto& c : pageCases(instrumentId, contactId)) {
        std::string body = ada->get(c.path).body;
        EXPECT_TRUE(has(body, "vault-unlock-prompt")) << c.name;
        // Nothing opened stays on a page of a closed vault, also not from the stock cache.
        for (const auto& value : c.opened) EXPECT_FALSE(has(body, value)) << c.name << value;
    }

    ASSERT_EQ(status(ada->act("/_app/vault/unlock", {{"passphrase", kPassphrase}})), "unlocked");
    EXPECT_TRUE(has(ada->get("/stock").body, "Vuillaume"));
}

TEST_F(SealedPages, EditsAreWrittenSealed) {
    auto saved = ada->post("/_app/instrument/save",
                           "id=" + instrumentId + "&base=%7B%7D&stockNo=V-1001&type=Violin" +
                               "&maker=" + http::percentEncode("Jean-Baptiste Vuillaume") +
                               "&year=1853&status=Showroom");
    EXPECT_EQ(saved.status, 200);
    EXPECT_TRUE(has(saved.body, "Jean-Baptiste Vuillaume")) << saved.body.substr(0, 400);
    Json instrument = raw("instruments", instrumentId);
    EXPECT_EQ(instrument["stock_no"], kLock);
    for (const char* column : {"maker", "year"}) {
        EXPECT_TRUE(instrument[column].is_null()) << column;
        EXPECT_TRUE(instrument[std::string(column) + "_enc"].get<std::string>().starts_with("ks1."))
            << column;
    }
    std::string page = ada->get("/instrument/" + instrumentId).body;
    EXPECT_TRUE(has(page, "Jean-Baptiste Vuillaume"));
    EXPECT_TRUE(has(page, "1853"));

    auto edited = ada->post(
        "/_app/contacts/save",
        "id=" + contactId + "&base=%7B%7D&name=" + http::percentEncode("Clara Haskil-Rubin") +
            "&email=clara%40example.org&phone=" + http::percentEncode("+41 21 555 01 03"));
    EXPECT_LT(edited.status, 400);
    Json contact = raw("contacts", contactId);
    EXPECT_EQ(contact["name"], kLock);
    EXPECT_TRUE(contact["phone"].is_null());
    EXPECT_TRUE(contact["phone_enc"].get<std::string>().starts_with("ks1."));
    EXPECT_TRUE(contact["email_idx"].is_string());
    EXPECT_TRUE(has(ada->get("/contacts/" + contactId).body, "Clara Haskil-Rubin"));

    // The backend itself refuses a plain value in a sealed column: the edits above were sealed.
    auto plain = rest->update("contacts", {{"id", "eq." + contactId}}, Json{{"phone", "123"}});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(has(plain.error().message, "vault_plain_refused")) << plain.error().message;
}

TEST_F(SealedPages, FieldThatDoesNotOpenIsLeftOutOfWrites) {
    std::string maker = foreignSeal("instruments", instrumentId, "maker", "Mystery maker");
    ASSERT_TRUE(
        rest->update("instruments", {{"id", "eq." + instrumentId}}, Json{{"maker_enc", maker}}));
    std::string phone = foreignSeal("contacts", contactId, "phone", "+1 000");
    ASSERT_TRUE(rest->update("contacts", {{"id", "eq." + contactId}}, Json{{"phone_enc", phone}}));

    // The form shows the field empty and posts it so; the other changes are written.
    std::string page = ada->get("/instrument/" + instrumentId).body;
    EXPECT_FALSE(has(page, "Mystery maker"));
    ada->post("/_app/instrument/save", "id=" + instrumentId +
                                           "&base=%7B%7D&stockNo=V-1001&type=Violin&maker=&year="
                                           "1860&status=Showroom");
    Json instrument = raw("instruments", instrumentId);
    EXPECT_EQ(instrument["maker_enc"], maker);
    EXPECT_NE(instrument["year_enc"], Json());
    EXPECT_TRUE(has(ada->get("/instrument/" + instrumentId).body, "1860"));

    ada->post("/_app/contacts/save", "id=" + contactId +
                                         "&base=%7B%7D&name=Clara+Haskil&phone=&notes=" +
                                         http::percentEncode("Prefers German bows"));
    Json contact = raw("contacts", contactId);
    EXPECT_EQ(contact["phone_enc"], phone);
    EXPECT_TRUE(has(ada->get("/contacts/" + contactId).body, "Prefers German bows"));

    // A value typed into the field replaces the one nobody could read.
    ada->post("/_app/contacts/save", "id=" + contactId + "&base=%7B%7D&name=Clara+Haskil&phone=" +
                                         http::percentEncode("+41 21 555 09 09"));
    EXPECT_NE(raw("contacts", contactId)["phone_enc"], phone);
    EXPECT_TRUE(has(ada->get("/contacts/" + contactId).body, "+41 21 555 09 09"));
}

}  // namespace
