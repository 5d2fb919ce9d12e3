// Sealed instruments and contacts against the real backend: one plan for the backend's
// columns and the interface's sealer; queries on sealed fields answered after opening; the
// stock list read through the vault; encrypting existing rows (batches halving on statement
// time-outs, a killed process resumed without loss); the end of a rotation re-sealing rows of
// the older key and marking it swept.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "corvanta/backend/schema.h"
#include "corvanta/base64.h"
#include "corvanta/http_client.h"
#include "corvanta/sealed_plan.h"
#include "corvanta/uuid.h"
#include "data/backend_client.h"
#include "data/entities.h"
#include "data/entity_client.h"
#include "inventory/stock_cache.h"
#include "vault/client.h"
#include "vault/record_plan.h"
#include "vault/sealed_rows.h"
#include "workspace_backend.h"

using namespace corvanta;
using namespace corvanta::web::vault;

namespace {

const std::string kLock = std::string(sealed::kLock);
constexpr const char* kPassphrase = "admin passphrase";

// The backend declares every column of the plan, and no sealed companion outside it: the
// guard refusing plain values and the sealer read the same plan, so they agree by construction.
TEST(SealedPlan, BackendDeclaresExactlyThePlan) {
    const auto& registry = backend::Registry::standard();
    for (const auto& plan : sealed::tablePlans()) {
        const backend::Table* table = registry.find(std::string(plan.table));
        ASSERT_TRUE(table) << plan.table;
        for (const auto& f : plan.fields) {
            EXPECT_TRUE(table->hasColumn(std::string(f.column))) << plan.table << "." << f.column;
            EXPECT_TRUE(table->hasColumn(f.encColumn())) << plan.table << "." << f.encColumn();
        }
        for (const auto& index : plan.indexes)
            EXPECT_TRUE(table->hasColumn(std::string(index.indexColumn))) << index.indexColumn;
        for (const auto& column : table->columns) {
            if (!column.name.ends_with("_enc")) continue;
            std::string plain = column.name.substr(0, column.name.size() - 4);
            EXPECT_TRUE(plan.field(plain)) << plan.table << "." << column.name << " is not planned";
        }
    }
}

class SealedDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(backend.start());
        adminId = subject(backend.token);
    }
    void TearDown() override { backend.stop(); }

    static std::string subject(const std::string& jwt) {
        auto first = jwt.find('.'), second = jwt.find('.', first + 1);
        auto payload = base64UrlDecode(jwt.substr(first + 1, second - first - 1));
        return Json::parse(payload.value_or("{}")).value("sub", "");
    }

    std::shared_ptr<data::BackendClient> backendClient(data::Transport transport = {}) {
        data::BackendOptions o;
        o.baseUrl = backend.url;
        o.apikey = backend.apikey;
        std::string token = backend.token;
        o.token = [token] { return token; };
        o.transport = std::move(transport);
        return data::BackendClient::create(std::move(o));
    }
    // The admin's vault, set up and open.
    void setUpVault() {
        vault = std::make_unique<VaultClient>(rest, backend.tenantId, adminId,
                                              std::make_shared<TrustBook>(),
                                              VaultClient::Options{200000});
        auto made = vault->setup(kPassphrase);
        ASSERT_TRUE(made) << made.error().code;
    }
    std::shared_ptr<RecordSealer> sealer() {
        auto s = vault->state();
        return std::make_shared<RecordSealer>(
            vault->ring(),
            std::set<std::string>(s.encryptedTables.begin(), s.encryptedTables.end()));
    }
    data::EntityClient entities(std::string_view entity, std::shared_ptr<data::Sealer> with) {
        data::EntityHooks hooks;
        hooks.sealer = std::move(with);
        return *data::EntityClient::forEntity(rest, entity, {backend.tenantId, adminId}, hooks);
    }
    Json rawRow(const std::string& table, const std::string& id) {
        data::TableQuery q{.table = table, .filters = {{"id", "eq." + id}}};
        auto row = rest->selectOne(q);
        return row && *row ? **row : Json();
    }
    // Plain rows written before the vault: contacts (name, e-mail) and instruments.
    void seedPlain(int contacts, int instruments) {
        Json c = Json::array(), i = Json::array();
        for (int n = 0; n < contacts; ++n) {
            std::string name = "Contact " + std::to_string(n);
            c.push_back({{"tenant_id", backend.tenantId},
                         {"name", name},
                         {"email", "c" + std::to_string(n) + "@example.org"},
                         {"notes", "note " + std::to_string(n)}});
        }
        for (int n = 0; n < instruments; ++n)
            i.push_back({{"tenant_id", backend.tenantId},
                         {"stock_no", "S-" + std::to_string(1000 + n)},
                         {"maker", "Maker " + std::to_string(n % 7)},
                         {"type", "violin"},
                         {"status", "Showroom"},
                         {"price_amount", 1000 + n}});
        for (auto& [table, rows] : {std::pair{"contacts", c}, std::pair{"instruments", i}}) {
            if (rows.empty()) continue;
            auto written = rest->insertBatched(table, rows);
            ASSERT_TRUE(written) << written.error().message;
            for (const auto& r : *written) seeded[r["id"].get<std::string>()] = r;
        }
    }
    // Every seeded row reads back through the sealer as it was written, and is stored sealed.
    void expectSeededIntact() {
        auto s = sealer();
        for (const auto& [id, original] : seeded) {
            bool contact = original.contains("email");
            std::string table = contact ? "contacts" : "instruments";
            Json raw = rawRow(table, id);
            ASSERT_TRUE(raw.is_object()) << id << " lost";
            auto opened = s->open(*data::findEntityByTable(table), raw);
            ASSERT_TRUE(opened);
            for (const char* column :
                 contact ? std::vector<const char*>{"name", "email", "notes"}
                         : std::vector<const char*>{"stock_no", "maker", "price_amount"}) {
                EXPECT_EQ((*opened)[column], original[column]) << table << "." << column;
                EXPECT_TRUE(sealed::holdsPlaceholder(column, raw[column]))
                    << table << "." << column << " still plain";
            }
        }
    }

    test::WorkspaceBackend backend{CORVANTA_BACKEND_BIN};
    std::string adminId;
    std::shared_ptr<data::BackendClient> rest;
    std::unique_ptr<VaultClient> vault;
    std::map<std::string, Json> seeded;
};

// Conditions and sorts on sealed contact fields are applied to the opened rows: an e-mail
// differing only in case and spaces matches, a list means "any of", names sort by the
// collator (not by bytes), and the count agrees with the list.
TEST_F(SealedDataTest, QueriesOnSealedFieldsAfterOpening) {
    rest = backendClient();
    setUpVault();
    auto contacts = entities("Contact", sealer());
    for (auto [name, email] :
         {std::pair{"émile", "Emile@Example.org"}, std::pair{"Bob", "bob@example.org"},
          std::pair{"ada", "ADA@example.org"}})
        ASSERT_TRUE(contacts.create({{"name", name}, {"email", email}}));
    Json raw =
        rest->selectOne({.table = "contacts", .filters = {{"tenant_id", "eq." + backend.tenantId}}})
            .value()
            .value();
    EXPECT_EQ(raw["name"], kLock);
    EXPECT_TRUE(raw["name_enc"].get<std::string>().starts_with("ks1."));

    struct Case {
        Json where;
        std::string sort;
        std::vector<std::string> names;
    };
    for (const auto& c : std::vector<Case>{
             {{{"email", " ada@EXAMPLE.org "}}, "", {"ada"}},
             {{{"name", {"Bob", "ada", "nobody"}}}, "name", {"ada", "Bob"}},
             {Json(nullptr), "name", {"ada", "Bob", "émile"}},
             {Json(nullptr), "-name", {"émile", "Bob", "ada"}},
         }) {
        auto rows = contacts.filter(c.where, c.sort);
        ASSERT_TRUE(rows) << rows.error().message;
        std::vector<std::string> names;
        for (const auto& r : *rows) names.push_back(r.value("name", ""));
        EXPECT_EQ(names, c.names) << c.where.dump() << " " << c.sort;
        auto n = contacts.count(c.where);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, static_cast<long long>(c.names.size())) << c.where.dump();
    }
}

// The stock list's rows come opened through a session's open vault, and as placeholders
// without it; each view is its own snapshot in the cache.
TEST_F(SealedDataTest, StockReadsThroughTheVault) {
    rest = backendClient();
    setUpVault();
    ASSERT_TRUE(vault->addEncryptedTables({"instruments"}));
    auto s = sealer();
    auto instruments = entities("Instrument", s);
    ASSERT_TRUE(
        instruments.create({{"stockNo", "V-7"}, {"maker", "Vuillaume"}, {"status", "Showroom"}}));

    auto open = web::inventory::readStockRows(*rest, backend.tenantId, 100, s.get());
    ASSERT_TRUE(open) << open.error().message;
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0]["stockNo"], "V-7");
    EXPECT_EQ((*open)[0]["maker"], "Vuillaume");
    EXPECT_FALSE((*open)[0].contains("stockNoEnc"));

    auto plain = web::inventory::readStockRows(*rest, backend.tenantId, 100);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0]["stockNo"], kLock);
    EXPECT_TRUE((*plain)[0]["maker"].is_null());
    EXPECT_EQ(web::inventory::stockView(s.get()), "open");
    EXPECT_EQ(web::inventory::stockView(nullptr), "");
}

// Many windows of sealed rows are opened on the threads that read them: the opened stock has
// every row once, in the order of the plain read, each with its own values.
TEST_F(SealedDataTest, StockOpensEveryWindowInOrder) {
    rest = backendClient();
    setUpVault();
    ASSERT_TRUE(vault->addEncryptedTables({"instruments"}));
    auto s = sealer();
    const data::EntityInfo& entity = *data::findEntity("Instrument");
    constexpr int kRows = 2300;  // three windows, the last one short
    Json rows = Json::array();
    std::map<std::string, std::string> stockNoOf;
    for (int n = 0; n < kRows; ++n) {
        std::string id = newUuid(), stockNo = "W-" + std::to_string(10000 + n);
        stockNoOf[id] = stockNo;
        auto sealed =
            s->seal(entity, {{"id", id},
                             {"tenant_id", backend.tenantId},
                             {"stock_no", stockNo},
                             {"maker", n % 3 ? Json("Maker " + std::to_string(n)) : Json()},
                             {"price_amount", n}});
        ASSERT_TRUE(sealed) << sealed.error().message;
        rows.push_back(std::move(*sealed));
    }
    ASSERT_TRUE(rest->insertBatched("instruments", rows, {.returnRows = false}, 1000));

    auto open = web::inventory::readStockRows(*rest, backend.tenantId, 100000, s.get());
    ASSERT_TRUE(open) << open.error().message;
    auto plain = web::inventory::readStockRows(*rest, backend.tenantId, 100000);
    ASSERT_TRUE(plain);
    ASSERT_EQ(open->size(), static_cast<std::size_t>(kRows));
    ASSERT_EQ(plain->size(), open->size());
    for (std::size_t i = 0; i < open->size(); ++i) {
        const Json& row = (*open)[i];
        std::string id = row.value("id", "");
        ASSERT_EQ(id, (*plain)[i].value("id", "")) << i;
        EXPECT_EQ(row["stockNo"], stockNoOf[id]) << i;
        int n = row["priceAmount"].get<int>();
        EXPECT_EQ(row["maker"], n % 3 ? Json("Maker " + std::to_string(n)) : Json()) << i;
        EXPECT_FALSE(row.contains("makerEnc")) << i;
    }
}

// Encrypting existing rows lists the tables and seals every plain row; statement time-outs
// halve the batch, and a second run finds nothing left to do.
TEST_F(SealedDataTest, EncryptExistingHalvesOnStatementTimeouts) {
    rest = backendClient();
    seedPlain(120, 130);
    setUpVault();

    // The backend gives up on upserts of more than 20 rows.
    std::vector<std::size_t> tried;
    auto http = std::make_shared<http::Client>();
    auto flaky =
        backendClient([http, &tried](const http::ClientRequest& r) -> Result<http::ClientResponse> {
            if (r.method == "POST" && r.url.find("on_conflict=id") != std::string::npos) {
                std::size_t rows = Json::parse(r.body).size();
                tried.push_back(rows);
                if (rows > 20)
                    return http::ClientResponse{
                        500, {}, R"({"code":"57014","message":"statement timeout"})"};
            }
            return http->send(r);
        });
    SealedRows rows(flaky, *vault, backend.tenantId);
    auto done = rows.encryptExisting();
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    EXPECT_TRUE(done->clean());
    EXPECT_EQ(done->rows, 250);
    ASSERT_GE(tried.size(), 3u);
    EXPECT_EQ(tried[0], 50u);
    EXPECT_EQ(tried[1], 25u);
    EXPECT_EQ(tried[2], 12u);
    EXPECT_LE(tried.back(), 12u) << "the halved size holds for the rest of the run";
    expectSeededIntact();

    tried.clear();
    auto again = rows.encryptExisting();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->clean());
    EXPECT_TRUE(tried.empty()) << "rows already sealed are skipped";
    auto status = rows.status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->allListed);
}

// A process encrypting existing rows is killed between batches; running again finishes the
// move and every row holds what it held before.
TEST_F(SealedDataTest, KilledMoveResumesWithoutLoss) {
    rest = backendClient();
    seedPlain(300, 300);
    setUpVault();
    {
        test::ChildProcess tool({VAULT_SEAL_TOOL_BIN, backend.url, backend.apikey, backend.token,
                                 backend.tenantId, adminId, kPassphrase, "--stop-after", "100"});
        ASSERT_TRUE(tool.waitFor("stopped"));
        tool.kill9();
    }
    SealedRows rows(rest, *vault, backend.tenantId);
    auto midway = rows.check();
    ASSERT_TRUE(midway);
    EXPECT_EQ(midway->rows, 600);
    EXPECT_GT(midway->plainLeft, 0) << "the kill came before the end";
    EXPECT_LT(midway->plainLeft, 600);

    test::ChildProcess resume({VAULT_SEAL_TOOL_BIN, backend.url, backend.apikey, backend.token,
                               backend.tenantId, adminId, kPassphrase});
    ASSERT_TRUE(resume.waitFor("done rows=600 plain=0 unreadable=0"));
    EXPECT_EQ(resume.wait(), 0);
    expectSeededIntact();
}

// After a rotation the rows of the older key are sealed again under the new one, and the
// older epoch is marked swept once nothing of it is left.
TEST_F(SealedDataTest, RotationFinishReSealsAndMarksSwept) {
    rest = backendClient();
    seedPlain(40, 40);
    setUpVault();
    SealedRows rows(rest, *vault, backend.tenantId);
    ASSERT_TRUE(rows.encryptExisting());
    auto rotated = vault->rotate();
    ASSERT_TRUE(rotated) << rotated.error().code;

    auto before = rows.check();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->olderKey, 80);
    auto swept = rows.finishRotation();
    ASSERT_TRUE(swept) << swept.error().code;
    EXPECT_TRUE(swept->clean());
    expectSeededIntact();

    auto history = rest->selectPaged(
        {.table = "vault_key_history", .filters = {{"tenant_id", "eq." + backend.tenantId}}}, 10);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0]["epoch"], 1);
    EXPECT_FALSE((*history)[0]["swept_at"].is_null());
}

}  // namespace
