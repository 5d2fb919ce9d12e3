// The entity client against the real backend on loopback: sort and paging translation, "any
// of" conditions, tenant scoping, soft deletion, the member profile and the activity log.
#include "data/entity_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "backend_process.h"
#include "corvanta/http.h"
#include "corvanta/http_client.h"
#include "data/activity.h"

namespace corvanta::data {
namespace {

// Every request that went out, as method and decoded URL plus its Range header.
struct Recorder {
    // Guards `requests`, because the transport lambda in `client()` appends to it on every send
    // while the test body clears or reads it.
    std::mutex m;
    // The first string is the method, a space and the percent-decoded URL; the second is whatever
    // `getOr("Range")` gives for the request's Range header.
    std::vector<std::pair<std::string, std::string>> requests;  // method + " " + url, range

    void clear() {
        std::lock_guard lock(m);
        requests.clear();
    }
    // Returns the GET requests to one table in the order they were sent. Requiring "?" right after
    // the table name keeps out URLs with no query and tables whose names merely start with this
    // one.
    std::vector<std::pair<std::string, std::string>> reads(const std::string& table) {
        std::lock_guard lock(m);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : requests)
            if (r.first.rfind("GET ", 0) == 0 &&
                r.first.find("/rest/v1/" + table + "?") != std::string::npos)
                out.push_back(r);
        return out;
    }
};

class EntityClientTest : public ::testing::Test {
  protected:
    // One backend serves the whole suite, with three workspaces and one member in each. Rows
    // written by one test stay visible to the tests after it, for example the instruments of
    // tenant A.
    static void SetUpTestSuite() {
        server = new test::BackendProcess(CORVANTA_BACKEND_BIN);
        auto a = server->createTenant("alpha", "Alpha Strings");
        auto b = server->createTenant("beta", "Beta Bows");
        auto g = server->createTenant("gamma", "Gamma Cellos");
        ASSERT_TRUE(a && b && g);
        ASSERT_TRUE(server->createUser("alpha", "ada@alpha.example", "Admin"));
        ASSERT_TRUE(server->createUser("beta", "ben@beta.example", "Admin"));
        ASSERT_TRUE(server->createUser("gamma", "gil@gamma.example", "Staff"));
        ASSERT_TRUE(server->start());
        tokenA = server->token("ada@alpha.example").value_or("");
        tokenB = server->token("ben@beta.example").value_or("");
        tokenG = server->token("gil@gamma.example").value_or("");
        ASSERT_FALSE(tokenA.empty());
        ASSERT_FALSE(tokenB.empty());
        // Ids as the workspaces' public records give them.
        auto backend = client(tokenA);
        auto ta = backend->rpc("get_tenant_public", {{"p_slug", "alpha"}});
        auto tb = backend->rpc("get_tenant_public", {{"p_slug", "beta"}});
        auto tg = backend->rpc("get_tenant_public", {{"p_slug", "gamma"}});
        ASSERT_TRUE(ta && tb && tg);
        tenantA = (ta->is_array() ? (*ta)[0] : *ta)["id"];
        tenantB = (tb->is_array() ? (*tb)[0] : *tb)["id"];
        tenantG = (tg->is_array() ? (*tg)[0] : *tg)["id"];
        // `selectOne` with only a table and no filter returns the `zelto_users` row the backend
        // gives to ada's token. Its `auth_user_id` becomes the `authUserId` of every entity client
        // in this suite, the beta and gamma ones included.
        auto me = backend->selectOne({.table = "zelto_users"});
        ASSERT_TRUE(me && *me);
        authUserA = (**me)["auth_user_id"];
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static std::shared_ptr<BackendClient> client(const std::string& token,
                                                 Recorder* recorder = nullptr) {
        BackendOptions o;
        o.baseUrl = server->baseUrl();
        o.apikey = server->apikey();
        // The callback hands back the same captured token on every call.
        o.token = [token] { return token; };
        auto http = std::make_shared<http::Client>();
        // The request is recorded before it is sent, so requests that fail still appear. Every
        // copy of this lambda shares one `http::Client` through the captured `shared_ptr`.
        o.transport = [http, recorder](const http::ClientRequest& r) {
            if (recorder) {
                std::lock_guard lock(recorder->m);
                recorder->requests.emplace_back(
                    r.method + " " + http::percentDecode(r.url).value_or(r.url),
                    r.headers.getOr("Range"));
            }
            return http->send(r);
        };
        return BackendClient::create(o);
    }
    // Builds an entity client bound to one workspace and to ada's auth user id. By default it has
    // no hooks, so there is no offline copy, outbox or sealer.
    static EntityClient entity(const std::string& name, const std::string& token,
                               const std::string& tenant, Recorder* recorder = nullptr,
                               EntityHooks hooks = {}) {
        auto e = EntityClient::forEntity(client(token, recorder), name,
                                         {.tenantId = tenant, .authUserId = authUserA}, hooks);
        EXPECT_TRUE(e);
        return std::move(*e);
    }

    static test::BackendProcess* server;
    static std::string tokenA, tokenB, tokenG, tenantA, tenantB, tenantG, authUserA;
};

test::BackendProcess* EntityClientTest::server = nullptr;
std::string EntityClientTest::tokenA, EntityClientTest::tokenB, EntityClientTest::tokenG,
    EntityClientTest::tenantA, EntityClientTest::tenantB, EntityClientTest::tenantG,
    EntityClientTest::authUserA;

// Adds `seconds` to a fixed base time, so `isoAt(i)` grows with `i` and consecutive rows are one
// second apart; `isoAt(5002)` is the newest gamma row.
std::string isoAt(long long seconds) {
    return formatIso8601(SystemTime(std::chrono::seconds(1'760'000'000 + seconds)));
}

TEST_F(EntityClientTest, ListReadsCreatedAtDescendingInWindowsOf1000AndStopsAt5000) {
    // 5003 entries of gamma (a workspace of its own), each a second apart, and a few of beta that
    // gamma never sees.
    auto writer = client(tokenG);
    // Gamma's rows are written through the raw backend client, not the entity client, in batches
    // 0-999, 1000-1999, and so on up to 5000-5002. They use snake_case columns and set `tenant_id`
    // explicitly.
    for (int start = 0; start < 5003; start += 1000) {
        Json rows = Json::array();
        for (int i = start; i < std::min(5003, start + 1000); ++i)
            rows.push_back({{"tenant_id", tenantG},
                            {"action", i % 2 ? "login" : "instrument_added"},
                            {"created_at", isoAt(i)},
                            {"timestamp", isoAt(i)}});
        auto w = writer->insert("activities", rows, {.returnRows = false});
        ASSERT_TRUE(w) << w.error().describe();
    }
    // Beta's entries go through the entity client without a tenant id; the client fills in tenant
    // B.
    auto other = entity("Activity", tokenB, tenantB);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(other.create({{"action", "login"}, {"timestamp", isoAt(9000 + i)}}));

    Recorder rec;
    auto activities = entity("Activity", tokenG, tenantG, &rec);
    // A leading "-" means descending. "created_date" becomes the `created_at` column, with
    // `id.asc` added as a tie-breaker, as checked below.
    auto rows = activities.list("-created_date");
    ASSERT_TRUE(rows) << rows.error().describe();
    // 5003 rows exist but the list stops at 5000. The three oldest, `isoAt(0)` to `isoAt(2)`, are
    // left out and `isoAt(5002)` comes first.
    ASSERT_EQ(rows->size(), 5000u);
    EXPECT_EQ((*rows)[0]["createdAt"], isoAt(5002));
    for (std::size_t i = 1; i < rows->size(); ++i)
        ASSERT_GT(parseIso8601((*rows)[i - 1]["createdAt"].get<std::string>()),
                  parseIso8601((*rows)[i]["createdAt"].get<std::string>()))
            << "row " << i;
    // Rows come back with camelCase keys, and all of them belong to gamma's workspace.
    for (const auto& r : *rows) ASSERT_EQ(r["tenantId"], tenantG);

    auto reads = rec.reads("activities");
    std::vector<std::string> ranges;
    for (const auto& r : reads) ranges.push_back(r.second);
    // Five windows of 1000 rows each, sent as Range headers. No sixth read goes out even though
    // more rows match.
    EXPECT_EQ(ranges, (std::vector<std::string>{"0-999", "1000-1999", "2000-2999", "3000-3999",
                                                "4000-4999"}));
    EXPECT_NE(reads[0].first.find("order=created_at.desc,id.asc"), std::string::npos);
    // Tenant scoping appears as an explicit `tenant_id` filter in the query string.
    EXPECT_NE(reads[0].first.find("tenant_id=eq." + tenantG), std::string::npos);

    // No sort text is created_at descending as well; a smaller limit ends the reads early;
    // a short window ends them too.
    rec.clear();
    // With a limit of 1500, the second window is cut to 1000-1499, so exactly the limit is
    // fetched.
    auto firstFew = activities.list({}, 1500);
    ASSERT_TRUE(firstFew);
    ASSERT_EQ(firstFew->size(), 1500u);
    EXPECT_EQ((*firstFew)[0]["createdAt"], isoAt(5002));
    ranges.clear();
    for (const auto& r : rec.reads("activities")) ranges.push_back(r.second);
    EXPECT_EQ(ranges, (std::vector<std::string>{"0-999", "1000-1499"}));

    // Ascending `created_date`, "login" only, limit 3. The login rows are the odd `i`, so the
    // first row is `isoAt(1)`.
    auto oldest = activities.filter({{"action", "login"}}, "created_date", 3);
    ASSERT_TRUE(oldest);
    ASSERT_EQ(oldest->size(), 3u);
    EXPECT_EQ((*oldest)[0]["createdAt"], isoAt(1));

    // Beta's client gets back only its own three entries, although gamma holds 5003.
    auto beta = other.list();
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->size(), 3u);
}

TEST_F(EntityClientTest, FilterListsMeanAnyOfAndNullConditionsAreIgnored) {
    Recorder rec;
    auto instruments = entity("Instrument", tokenA, tenantA, &rec);
    const std::vector<std::pair<std::string, std::string>> made = {
        {"F-1", "Showroom"}, {"F-2", "Workshop"}, {"F-3", "Sold"}, {"F-4", "Showroom"}};
    for (const auto& [stockNo, status] : made) {
        auto r = instruments.create(
            {{"stockNo", stockNo}, {"status", status}, {"maker", "Fendt"}, {"_pending", true}});
        ASSERT_TRUE(r) << r.error().describe();
        EXPECT_EQ((*r)["tenantId"], tenantA);
        EXPECT_FALSE(r->contains("_pending"));
    }
    // A demonstration record is left out unless asked for.
    ASSERT_TRUE(
        instruments.create({{"stockNo", "F-DEMO"}, {"status", "Showroom"}, {"isDemo", true}}));

    rec.clear();
    // A list value means "any of" and a null value drops its condition entirely. Results are
    // sorted by `stockNo` ascending.
    auto rows = instruments.filter(
        {{"status", {"Showroom", "Workshop"}}, {"maker", nullptr}, {"owner", nullptr}}, "stockNo");
    ASSERT_TRUE(rows) << rows.error().describe();
    std::vector<std::string> stockNos;
    for (const auto& r : *rows) stockNos.push_back(r["stockNo"]);
    // F-3 is Sold and so not in the list; F-DEMO is excluded as a demonstration record.
    EXPECT_EQ(stockNos, (std::vector<std::string>{"F-1", "F-2", "F-4"}));
    auto reads = rec.reads("instruments");
    ASSERT_EQ(reads.size(), 1u);
    // The list becomes an `in.(...)` filter with each value quoted.
    EXPECT_NE(reads[0].first.find("status=in.(\"Showroom\",\"Workshop\")"), std::string::npos);
    EXPECT_EQ(reads[0].first.find("maker="), std::string::npos);
    // Soft-deleted kinds get `deleted_at=is.null` added to every read.
    EXPECT_NE(reads[0].first.find("deleted_at=is.null"), std::string::npos);

    // `count` applies the same rules, giving F-1, F-2 and F-4, that is 3. The -1 shows up only if
    // the count fails.
    EXPECT_EQ(instruments.count({{"status", {"Showroom", "Workshop"}}}).valueOr(-1), 3);
    // Asking for `isDemo` true brings in F-DEMO and only it.
    EXPECT_EQ(instruments.count({{"status", "Showroom"}, {"isDemo", true}}).valueOr(-1), 1);

    auto withDemo = instruments.filter({{"status", {"Showroom"}}, {"isDemo", true}});
    ASSERT_TRUE(withDemo);
    ASSERT_EQ(withDemo->size(), 1u);
    EXPECT_EQ((*withDemo)[0]["stockNo"], "F-DEMO");

    // Another workspace's client sees none of them.
    auto beta = entity("Instrument", tokenB, tenantB).filter({{"maker", "Fendt"}});
    ASSERT_TRUE(beta);
    EXPECT_TRUE(beta->empty());
}

TEST_F(EntityClientTest, SoftDeletionRoundTripAndRestoreOfAHardDeletedKindFails) {
    auto instruments = entity("Instrument", tokenA, tenantA);
    auto made = instruments.create({{"stockNo", "S-1"}, {"status", "Showroom"}});
    ASSERT_TRUE(made) << made.error().describe();
    std::string id = (*made)["id"];
    // Returns true only when the read succeeded and contains the row with this `id`.
    auto listed = [&](const Result<Json>& rows) {
        EXPECT_TRUE(rows);
        if (!rows) return false;
        for (const auto& r : *rows)
            if (r["id"] == id) return true;
        return false;
    };

    // For a soft-deleted kind, `remove` sets `deletedAt` and keeps the row, which `get` still
    // finds below.
    ASSERT_TRUE(instruments.remove(id));
    EXPECT_FALSE(listed(instruments.list()));
    auto deleted = instruments.listDeleted("-deleted_at");
    EXPECT_TRUE(listed(deleted));
    auto found = instruments.get(id);
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((**found)["deletedAt"].is_string());

    ASSERT_TRUE(instruments.restore(id));
    EXPECT_TRUE(listed(instruments.list()));
    EXPECT_FALSE(listed(instruments.listDeleted()));

    // Updates answer the stored row; an unknown id is an error, not silence.
    auto changed = instruments.update(id, {{"maker", "Gagliano"}, {"tenantId", tenantB}});
    ASSERT_TRUE(changed) << changed.error().describe();
    EXPECT_EQ((*changed)["maker"], "Gagliano");
    EXPECT_EQ((*changed)["tenantId"], tenantA);
    EXPECT_EQ(instruments.remove("00000000-0000-4000-8000-000000000000").error().code, "PGRST116");

    // Activities are deleted for good: there is nothing to restore or list as deleted.
    auto activities = entity("Activity", tokenA, tenantA);
    // Activities are a kind with hard deletion, unlike instruments.
    auto entry = activities.create({{"action", "login"}});
    ASSERT_TRUE(entry);
    auto restored = activities.restore((*entry)["id"].get<std::string>());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code, "not-soft-deleted");
    // `listDeleted` on a kind with hard deletion is an error, not an empty list.
    EXPECT_FALSE(activities.listDeleted());
}

TEST_F(EntityClientTest, MeReadsTheSignedInMember) {
    auto users = entity("ZeltoUser", tokenA, tenantA);
    // `me()` reads the member row for the client's auth user in its workspace; ada's role comes
    // from the suite setup.
    auto me = users.me();
    ASSERT_TRUE(me) << me.error().describe();
    ASSERT_TRUE(*me);
    EXPECT_EQ((**me)["email"], "ada@alpha.example");
    EXPECT_EQ((**me)["role"], "Admin");
    EXPECT_TRUE((**me)["ownedInstrumentIds"].is_array());

    // Same user, but the context is workspace B, where ada has no member row. `me()` then succeeds
    // with an empty value instead of failing.
    auto elsewhere = EntityClient::forEntity(client(tokenA), "ZeltoUser",
                                             {.tenantId = tenantB, .authUserId = authUserA});
    ASSERT_TRUE(elsewhere);
    auto none = elsewhere->me();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(EntityClientTest, UpsertMergesOnItsConflictFields) {
    auto instruments = entity("Instrument", tokenA, tenantA);
    // The conflict field is `id` and this first row has none, so a new row is inserted and gets an
    // id and tenant.
    auto made = instruments.upsert({{"stockNo", "U-1"}, {"maker", "Amati"}}, {"id"});
    ASSERT_TRUE(made) << made.error().describe();
    std::string id = (*made)["id"];
    EXPECT_EQ((*made)["tenantId"], tenantA);
    auto merged =
        instruments.upsert({{"id", id}, {"stockNo", "U-1"}, {"maker", "Guarneri"}}, {"id"});
    ASSERT_TRUE(merged) << merged.error().describe();
    EXPECT_EQ((*merged)["id"], id);
    auto rows = instruments.filter({{"stockNo", "U-1"}});
    ASSERT_TRUE(rows);
    // Only one U-1 row exists, which shows the second upsert merged rather than inserted.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["maker"], "Guarneri");
}

// An outbox holding the create of one instrument, and a connection that can be cut.
struct WaitingOutbox : Outbox {
    // The id treated as a create that is still queued and not yet sent.
    std::string waitingInstrument;
    bool active() const override { return true; }
    bool isWaitingCreate(RefKind kind, std::string_view id) const override {
        return kind == RefKind::Instrument && id == waitingInstrument;
    }
    // No other record counts as waiting.
    bool isWaiting(std::string_view, std::string_view) const override { return false; }
    // Every queue or guarded write returns a 500 error. Any path that queued instead of refusing
    // would therefore surface as an unexpected error.
    Result<Json> queueCreate(const EntityInfo&, const Json&, bool) override {
        return Error{"unexpected", "not queued in this test", 500};
    }
    Result<Json> queueUpdate(const EntityInfo&, std::string_view, const Json&, const Json*,
                             bool) override {
        return Error{"unexpected", "not queued in this test", 500};
    }
    Result<Json> writeGuarded(const EntityInfo&, std::string_view, const Json&,
                              const Json&) override {
        return Error{"unexpected", "not guarded in this test", 500};
    }
};

struct CutCopy : OfflineCopy {
    bool offline = false;
    bool active() const override { return true; }
    bool holds(std::string_view) const override { return false; }
    // The test flips this flag to simulate a cut connection.
    bool isOffline() const override { return offline; }
    bool isStale(std::string_view) const override { return false; }
    void requestRefresh() override {}
    // `read` and `refresh` go straight to the live read, and `holds` is always false, so this copy
    // contributes only its offline state.
    Result<Json> read(const CopyQuery&, const std::function<Result<Json>()>& live) override {
        return live();
    }
    Result<Json> refresh(const CopyQuery&, const std::function<Result<Json>()>& live) override {
        return live();
    }
    void remember(std::string_view, const Json&) override {}
    void forget(std::string_view, std::string_view) override {}
};

TEST_F(EntityClientTest, WritesPointingAtUnsentRecordsOrMadeOfflineAreRefused) {
    auto outbox = std::make_shared<WaitingOutbox>();
    outbox->waitingInstrument = "11111111-1111-4111-8111-111111111111";
    auto copy = std::make_shared<CutCopy>();
    Recorder rec;
    // The approval's `instrumentId` points at the unsent instrument, so `create` is refused with
    // "not-sent" and the waiting id in `details`.
    auto loans = entity("Approval", tokenA, tenantA, &rec, {.copy = copy, .outbox = outbox});
    auto loan = loans.create({{"kind", "loan"}, {"instrumentId", outbox->waitingInstrument}});
    ASSERT_FALSE(loan);
    EXPECT_EQ(loan.error().code, "not-sent");
    EXPECT_EQ(loan.error().details, outbox->waitingInstrument);
    EXPECT_TRUE(rec.requests.empty());  // refused before anything was written

    auto instruments =
        entity("Instrument", tokenA, tenantA, &rec, {.copy = copy, .outbox = outbox});
    // Removing the waiting instrument itself is refused the same way.
    EXPECT_EQ(instruments.remove(outbox->waitingInstrument).error().code, "not-sent");
    copy->offline = true;
    // Offline, with no copy of the table, both `create` and `list` fail with "offline" and nothing
    // reaches the transport.
    EXPECT_EQ(instruments.create({{"stockNo", "O-1"}}).error().code, "offline");
    EXPECT_EQ(instruments.list().error().code, "offline");
    EXPECT_TRUE(rec.requests.empty());
}

// A vault that cannot seal while locked: the activity log still records the step.
struct LockedVault : Sealer {
    // Only the activities table goes through this sealer.
    bool wraps(const EntityInfo& e) const override { return e.table == "activities"; }
    Result<Json> seal(const EntityInfo&, const Json& row) override {
        // A row with an empty or missing description passes unchanged. Any text makes sealing fail
        // with 423 "vault-locked".
        if (row.value("description", std::string()).empty()) return row;
        return Error{"vault-locked", "The vault is locked", 423};
    }
    Result<Json> open(const EntityInfo&, Json row) override { return row; }
    void written(const EntityInfo&, const Json&) override {}
};

TEST_F(EntityClientTest, ActivityEntriesAreWrittenAndALockedVaultDropsOnlyTheText) {
    auto log = entity("Activity", tokenA, tenantA);
    ASSERT_TRUE(logActivity(log, {.action = "instrument_status_changed",
                                  .entityType = "Instrument",
                                  .entityId = "i-1",
                                  .description = "V-12 → Sold",
                                  .userName = "Ada",
                                  .timestamp = SystemTime(std::chrono::seconds(1'900'000'000))}));
    // This entry goes through the locked vault, yet `logActivity` still succeeds; the stored entry
    // ends up with an empty description.
    auto locked =
        entity("Activity", tokenA, tenantA, nullptr, {.sealer = std::make_shared<LockedVault>()});
    ASSERT_TRUE(
        logActivity(locked, {.action = "instrument_status_changed",
                             .entityId = "i-2",
                             .description = "V-13 → Sold",
                             .timestamp = SystemTime(std::chrono::seconds(1'900'000'001))}));

    // "-timestamp" lists newest first. The server sets the timestamp at write time, so the later
    // i-2 entry comes before i-1.
    auto newest = log.list("-timestamp", 2);
    ASSERT_TRUE(newest) << newest.error().describe();
    ASSERT_EQ(newest->size(), 2u);
    EXPECT_EQ((*newest)[0]["entityId"], "i-2");
    EXPECT_EQ((*newest)[0]["description"], "");
    EXPECT_EQ((*newest)[1]["entityId"], "i-1");
    EXPECT_EQ((*newest)[1]["description"], "V-12 → Sold");
    // Author and time are the server's: the member's name there (its e-mail in this fixture)
    // and the time of the write, not what the interface sent.
    EXPECT_EQ((*newest)[1]["userName"], "ada@alpha.example");
    EXPECT_NE((*newest)[1]["timestamp"],
              formatIso8601(SystemTime(std::chrono::seconds(1'900'000'000))));
    // The entity type sent by the interface is kept, unlike the author and time.
    EXPECT_EQ((*newest)[1]["entityType"], "Instrument");
}

}  // namespace
}  // namespace corvanta::data
