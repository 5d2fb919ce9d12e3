// The vault's server rules on the backend program, on both engines: who may write which vault
// row (cross-workspace and cross-member), the one-call set-up, the epoch's compare-and-set, the
// growing table list, the refusal of plain values in sealed columns and the unlock rate limit.
// Keys and wraps here only have the formats' shapes: the server never opens them.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "support.h"

using namespace corvanta;
using namespace corvanta::backend::test;

namespace {

// Builds an object shaped like a P-256 EC public key whose y is derived from x, so
// publicKey("new") has x "new" and y "y-new"; the recovery test later reads x back to tell which
// public key a member holds.
Json publicKey(const std::string& x) {
    return {{"kty", "EC"}, {"crv", "P-256"}, {"x", x}, {"y", "y-" + x}};
}
// The tag is folded into every field, so wrap("a") carries ct "cta" and wrap("new") carries ct
// "ctnew"; the rotation and recovery tests tell whose wrap a row holds by comparing that ct
// string.
Json wrap(const std::string& tag) {
    return {{"v", 1}, {"epk", publicKey("e-" + tag)}, {"iv", "iv" + tag}, {"ct", "ct" + tag}};
}
// The salt is "s" followed by the tag, so privateKey("admin") has salt "sadmin"; tests find out
// whose private key a call returned by reading only the salt.
Json privateKey(const std::string& tag) {
    return {{"v", 1},          {"kdf", "pbkdf2-sha256"}, {"iter", 600000}, {"salt", "s" + tag},
            {"iv", "i" + tag}, {"ct", "c" + tag}};
}
Json recoveryRecord(const std::string& tag) {
    return {{"v", 1}, {"salt", "s" + tag}, {"iv", "i" + tag}, {"ct", "c" + tag}};
}
// Takes j by value and merges the top-level keys of more over it, so the base arguments are left
// as they were; a key present in both ends up with the value from more.
Json with(Json j, const Json& more) {
    j.update(more);
    return j;
}
const char* kFingerprint = "0A1B-2C3D-4E5F-6071-8293";

// The bool parameter selects the engine passed to world.setUp; false is the embedded engine, which
// is the only one the kill test runs on.
class Vault : public ::testing::TestWithParam<bool> {
  protected:
    // The binary must be set before setUp starts the backend; the ASSERT aborts the test when the
    // server does not come up, so no test body runs against a dead server.
    void SetUp() override {
        world.binary = CORVANTA_BACKEND_BIN;
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
    }
    void TearDown() override { world.tearDown(); }

    // Posts args as the JSON body to the named procedure, authenticated as the named user; the
    // default empty object means a call with no arguments still sends {} and not an empty body.
    Reply rpc(const std::string& name, const std::string& as, const Json& args = Json::object()) {
        return world.call("POST", "/rest/v1/rpc/" + name, as, args.dump());
    }
    // Returns the error's "details" string, or "" when the body is not an object or has no string
    // details; a failed comparison then reports a mismatch instead of throwing on a missing key.
    static std::string code(const Reply& r) {
        Json j = r.json();
        return j.is_object() && j.contains("details") && j["details"].is_string()
                   ? j["details"].get<std::string>()
                   : "";
    }
    // All seven set-up arguments are derived from tag, so concurrent set-ups with different tags
    // can be told apart afterwards; every member shares kFingerprint.
    Json setupArgs(const std::string& tag) {
        return {{"p_public_key", publicKey(tag)},    {"p_fingerprint", kFingerprint},
                {"p_wrapped_key", wrap(tag)},        {"p_private_key", privateKey(tag)},
                {"p_recovery", recoveryRecord(tag)}, {"p_recovery_pending", "ks1.pending-" + tag},
                {"p_attestation", "va1.att-" + tag}};
    }
    // A join sends no wrapped key: the joining member holds nothing until a key holder approves it
    // with a wrap.
    Json joinArgs(const std::string& tag) {
        return {{"p_public_key", publicKey(tag)},
                {"p_fingerprint", kFingerprint},
                {"p_private_key", privateKey(tag)}};
    }
    // adminA sets the vault up; staffA joins and is approved.
    void twoHolders() {
        ASSERT_EQ(rpc("vault_setup", "adminA", setupArgs("admin")).status, 200);
        ASSERT_EQ(rpc("vault_join", "staffA", joinArgs("staff")).status, 200);
        // Epoch 1 is the epoch a fresh set-up starts at; approving with any other epoch is
        // answered with stale-key.
        ASSERT_EQ(rpc("vault_approve", "adminA",
                      {{"p_user_id", world.userIds.at("staffA")},
                       {"p_wrapped_key", wrap("for-staff")},
                       {"p_key_epoch", 1}})
                      .status,
                  200);
    }
    // from is the epoch the caller believes is current, and the server compares it before moving
    // on. wraps is passed as {{userId, wrap}} pairs, which becomes a JSON object keyed by user id.
    // The recovery record and prev_key_enc are tagged with from.
    Json rotateArgs(long long from, Json wraps) {
        return {{"p_from_epoch", from},
                {"p_wraps", std::move(wraps)},
                {"p_recovery", recoveryRecord("r" + std::to_string(from))},
                {"p_recovery_pending", "ks1.pending-r"},
                {"p_prev_key_enc", "ks1.prev-" + std::to_string(from)}};
    }
    // The status check is non-fatal, so the parsed body is returned even after a failed read, and
    // callers that index [0] can then fail again.
    Json rows(const std::string& path, const std::string& as) {
        auto r = world.call("GET", "/rest/v1/" + path, as);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    World world;
};

// Four threads set up the same workspace at once, each with its own tag; exactly one may succeed
// and every other must be answered 409 with already-set-up.
TEST_P(Vault, TwoSetUpsAtOnceMakeOneVault) {
    std::vector<Reply> replies(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i)
        threads.emplace_back([&, i] {
            // i is captured by value because the loop variable moves on; each thread writes only
            // its own slot of replies, so the vector needs no lock.
            replies[i] = rpc("vault_setup", "adminA", setupArgs("k" + std::to_string(i)));
        });
    for (auto& t : threads) t.join();
    int made = 0;
    for (const auto& r : replies) {
        if (r.status == 200) {
            ++made;
        } else {
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_EQ(code(r), "already-set-up") << r.body;
        }
    }
    EXPECT_EQ(made, 1);
    // One vault, one key holder, one recovery record, and the workspace shows its vault.
    EXPECT_EQ(rows("vault_meta?select=key_epoch", "adminA").size(), 1u);
    // Exactly one member row, and it belongs to adminA: the losing set-ups must not leave extra
    // holders behind.
    Json members = rows("vault_members?select=auth_user_id,wrapped_tenant_key", "adminA");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0]["auth_user_id"], world.userIds.at("adminA"));
    EXPECT_EQ(rows("vault_recovery?select=record,confirmed_at", "adminA").size(), 1u);
    // The tenants row is filtered by id to alpha's workspace, whose vault flag the winning set-up
    // must have turned on.
    Json tenant = rows("tenants?select=vault_enabled&id=eq." + world.tenantA, "adminA");
    EXPECT_EQ(tenant[0]["vault_enabled"], true);
    // The other workspace has none.
    EXPECT_TRUE(rows("vault_meta?select=key_epoch", "adminB").empty());
}

// Each case names alpha's workspace in p_tenant_id from another workspace's admin, or calls with a
// role that may not act; every one must be 403, so the workspace is taken from the token and never
// from the arguments.
TEST_P(Vault, TheWorkspaceComesFromTheToken) {
    ASSERT_EQ(rpc("vault_setup", "adminA", setupArgs("a")).status, 200);
    struct Case {
        const char* name;
        const char* as;
        Json args;
        int status;
    };
    // The rotation case even lists a wrap for alpha's real key holder, and it is refused all the
    // same.
    std::vector<Case> cases = {
        {"vault_setup", "adminB", with(setupArgs("b"), {{"p_tenant_id", world.tenantA}}), 403},
        {"vault_join", "adminB", with(joinArgs("b"), {{"p_tenant_id", world.tenantA}}), 403},
        {"vault_state", "adminB", {{"p_tenant_id", world.tenantA}}, 403},
        {"vault_state", "clientA", Json::object(), 403},
        {"vault_setup", "staffA", setupArgs("s"), 403},
        {"vault_rotate_key", "adminB",
         with(rotateArgs(1, {{world.userIds.at("adminA"), wrap("x")}}),
              {{"p_tenant_id", world.tenantA}}),
         403},
    };
    for (const auto& c : cases) {
        auto r = rpc(c.name, c.as, c.args);
        EXPECT_EQ(r.status, c.status) << c.name << " as " << c.as << ": " << r.body;
    }
    // adminB's own set-up makes beta's vault, whatever alpha has.
    ASSERT_EQ(rpc("vault_setup", "adminB", setupArgs("b")).status, 200);
    // Beta's set-up made one member in beta and left alpha's single member untouched.
    EXPECT_EQ(rows("vault_members?select=auth_user_id", "adminB").size(), 1u);
    EXPECT_EQ(rows("vault_members?select=auth_user_id", "adminA").size(), 1u);
}

TEST_P(Vault, MembersWriteOnlyTheirOwnRowsAndOnlyThroughTheProcedures) {
    ASSERT_EQ(rpc("vault_setup", "adminA", setupArgs("admin")).status, 200);
    ASSERT_EQ(rpc("vault_join", "staffA", joinArgs("staff")).status, 200);
    Json mine = rows("vault_members?select=auth_user_id,wrapped_tenant_key&auth_user_id=eq." +
                         world.userIds.at("staffA"),
                     "staffA");
    ASSERT_EQ(mine.size(), 1u);
    // A member who has only joined has a row whose wrapped key is null.
    EXPECT_TRUE(mine[0]["wrapped_tenant_key"].is_null()) << "a join carries no wrap";

    // REST writes to the vault tables are refused whoever asks; private keys are not served.
    std::string adminRow = "vault_members?auth_user_id=eq." + world.userIds.at("adminA");
    // A null body means the request is sent with an empty body, as the DELETE case needs.
    struct Write {
        const char* method;
        std::string path;
        const char* as;
        Json body;
    };
    std::vector<Write> writes = {
        {"POST",
         "vault_members",
         "staffA",
         {{"tenant_id", world.tenantA},
          {"auth_user_id", world.userIds.at("staffA")},
          {"public_key", publicKey("x")},
          {"fingerprint", kFingerprint},
          {"wrapped_tenant_key", wrap("self")}}},
        {"PATCH", adminRow, "adminA", {{"wrapped_tenant_key", wrap("swap")}}},
        {"PATCH",
         "vault_meta?tenant_id=eq." + world.tenantA,
         "adminA",
         {{"encrypted_tables", Json::array()}}},
        {"DELETE", adminRow, "adminA", nullptr},
        {"PATCH",
         "vault_recovery?tenant_id=eq." + world.tenantA,
         "adminA",
         {{"record", recoveryRecord("swap")}}},
    };
    // Any status of 400 or more counts as a refusal; the exact code is not pinned, since different
    // tables may refuse in different ways.
    for (const auto& w : writes) {
        auto r =
            world.call(w.method, "/rest/v1/" + w.path, w.as, w.body.is_null() ? "" : w.body.dump());
        EXPECT_GE(r.status, 400) << w.method << " " << w.path << ": " << r.body;
    }
    // 404 means the private-key table is not exposed over REST at all; private keys come only from
    // the vault_private_key procedure.
    EXPECT_EQ(world.call("GET", "/rest/v1/vault_private_keys", "adminA").status, 404);

    // Each reads its own private key, and only its own.
    EXPECT_EQ(rpc("vault_private_key", "adminA").json()["salt"], "sadmin");
    EXPECT_EQ(rpc("vault_private_key", "staffA").json()["salt"], "sstaff");
    Json staffState = rpc("vault_state", "staffA").json();
    EXPECT_EQ(staffState["member"]["auth_user_id"], world.userIds.at("staffA"));
    // vault_state describes the member but never includes the private key.
    EXPECT_FALSE(staffState.contains("private_key"));

    // Approval: only an admin holding the key, at the current epoch, only while pending.
    Json approval = {{"p_user_id", world.userIds.at("staffA")},
                     {"p_wrapped_key", wrap("for-staff")},
                     {"p_key_epoch", 1}};
    // The order matters: the stale attempt at epoch 2 comes before the real approval, and the
    // repeated approval afterwards finds the row no longer pending.
    EXPECT_EQ(rpc("vault_approve", "staffA", approval).status, 403) << "staff approves itself";
    auto stale = rpc("vault_approve", "adminA", with(approval, {{"p_key_epoch", 2}}));
    EXPECT_EQ(code(stale), "stale-key") << stale.body;
    ASSERT_EQ(rpc("vault_approve", "adminA", approval).status, 200);
    auto again = rpc("vault_approve", "adminA", approval);
    EXPECT_EQ(code(again), "not-pending") << "a wrap is never overwritten: " << again.body;

    // Attestations likewise, only where still empty (the admin's own was set at set-up).
    Json attest = {{"p_user_id", world.userIds.at("staffA")}, {"p_attestation", "va1.staff"}};
    // The first attestation fills staffA's empty slot; the identical second one is refused because
    // the slot is now filled.
    EXPECT_EQ(rpc("vault_attest", "adminA", attest).status, 200);
    EXPECT_EQ(code(rpc("vault_attest", "adminA", attest)), "not-empty");
    // adminA's own attestation was filled by p_attestation at set-up, so it cannot be written
    // again either.
    EXPECT_EQ(code(rpc("vault_attest", "adminA",
                       {{"p_user_id", world.userIds.at("adminA")}, {"p_attestation", "va1.x"}})),
              "not-empty");

    // A key holder cannot join again (that would drop its key), nor withdraw.
    EXPECT_EQ(code(rpc("vault_join", "staffA", joinArgs("again"))), "not-joinable");
    EXPECT_EQ(code(rpc("vault_withdraw", "staffA")), "not-pending");
}

TEST_P(Vault, APendingMemberWithdrawsItselfOrIsWithdrawnByAKeyHolder) {
    ASSERT_EQ(rpc("vault_setup", "adminA", setupArgs("admin")).status, 200);
    ASSERT_EQ(rpc("vault_join", "staffA", joinArgs("staff")).status, 200);
    // Joining again replaces the pending row and its private key together.
    ASSERT_EQ(rpc("vault_join", "staffA", joinArgs("staff2")).status, 200);
    // The salt "sstaff2" shows that the second join replaced the private key together with the
    // pending row.
    EXPECT_EQ(rpc("vault_private_key", "staffA").json()["salt"], "sstaff2");
    // Two rows, adminA's and a single one for staffA: joining again replaced the row and did not
    // add one.
    EXPECT_EQ(rows("vault_members?select=id", "adminA").size(), 2u);
    EXPECT_EQ(rpc("vault_withdraw", "staffA").status, 200);
    // Once the member has withdrawn, the private-key call returns JSON null rather than an error.
    EXPECT_TRUE(rpc("vault_private_key", "staffA").json().is_null());
    ASSERT_EQ(rpc("vault_join", "staffA", joinArgs("staff3")).status, 200);
    // A key holder may withdraw another member who is still pending by naming it in p_user_id.
    EXPECT_EQ(rpc("vault_withdraw", "adminA", {{"p_user_id", world.userIds.at("staffA")}}).status,
              200);
    EXPECT_EQ(rows("vault_members?select=id", "adminA").size(), 1u);
}

TEST_P(Vault, RotationComparesAndSetsTheEpoch) {
    twoHolders();
    std::string admin = world.userIds.at("adminA"), staff = world.userIds.at("staffA");
    // Every key holder gets exactly one new wrap; the caller cannot remove itself.
    EXPECT_EQ(code(rpc("vault_rotate_key", "adminA", rotateArgs(1, {{admin, wrap("n")}}))),
              "wraps-mismatch");
    // The wraps cover staffA, but p_remove names the caller itself, which is refused before
    // anything else.
    EXPECT_EQ(code(rpc("vault_rotate_key", "adminA",
                       with(rotateArgs(1, {{staff, wrap("n")}}), {{"p_remove", admin}}))),
              "cannot-remove-self");
    EXPECT_EQ(
        rpc("vault_rotate_key", "staffA", rotateArgs(1, {{admin, wrap("n")}, {staff, wrap("n")}}))
            .status,
        403)
        << "staff do not rotate";

    // Two rotations from the same epoch at once: one moves it on, the other is stale.
    std::vector<Reply> replies(2);
    // Both rotations start from epoch 1 with different wraps ("a" and "b"), so their results can
    // be told apart afterwards.
    std::thread a([&] {
        replies[0] = rpc("vault_rotate_key", "adminA",
                         rotateArgs(1, {{admin, wrap("a")}, {staff, wrap("a")}}));
    });
    std::thread b([&] {
        replies[1] = rpc("vault_rotate_key", "adminA",
                         rotateArgs(1, {{admin, wrap("b")}, {staff, wrap("b")}}));
    });
    a.join();
    b.join();
    // Each comparison yields 0 or 1; a sum of exactly 1 means the compare-and-set let a single
    // rotation through.
    int moved = (replies[0].status == 200) + (replies[1].status == 200);
    EXPECT_EQ(moved, 1) << replies[0].body << " / " << replies[1].body;
    for (const auto& r : replies)
        if (r.status != 200) {
            EXPECT_EQ(code(r), "stale-key") << r.body;
        }
    Json meta = rows("vault_meta?select=key_epoch", "adminA");
    // Epoch 2 means exactly one rotation moved the epoch; the losing one left it unchanged.
    EXPECT_EQ(meta[0]["key_epoch"], 2);
    // The one history entry records the epoch that was left behind, 1, with its prev_key_enc.
    Json history = rows("vault_key_history?select=epoch,prev_key_enc", "adminA");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["epoch"], 1);
    // Every holder's wrap is of the winning rotation and of epoch 2.
    std::string winner = replies[0].status == 200 ? "cta" : "ctb";
    for (const auto& m : rows("vault_members?select=wrapped_tenant_key,key_epoch", "adminA")) {
        EXPECT_EQ(m["wrapped_tenant_key"]["ct"], winner);
        EXPECT_EQ(m["key_epoch"], 2);
    }
    // The recovery record is the rotation's, pending until confirmed.
    Json recovery = rows("vault_recovery?select=key_epoch,confirmed_at,pending_key_enc", "adminA");
    EXPECT_EQ(recovery[0]["key_epoch"], 2);
    EXPECT_TRUE(recovery[0]["confirmed_at"].is_null());
    // Confirming against the epoch before the rotation is stale; only the current epoch, 2,
    // confirms.
    EXPECT_EQ(code(rpc("vault_confirm_recovery", "adminA", {{"p_key_epoch", 1}})), "stale-key");
    EXPECT_EQ(rpc("vault_confirm_recovery", "adminA", {{"p_key_epoch", 2}}).status, 200);
    recovery = rows("vault_recovery?select=confirmed_at,pending_key_enc", "adminA");
    EXPECT_FALSE(recovery[0]["confirmed_at"].is_null());
    // Confirmation stamps confirmed_at and clears the pending encryption the rotation left.
    EXPECT_TRUE(recovery[0]["pending_key_enc"].is_null());

    // Removing a member: its rows go with the rotation.
    ASSERT_EQ(rpc("vault_rotate_key", "adminA",
                  with(rotateArgs(2, {{admin, wrap("c")}}), {{"p_remove", staff}}))
                  .status,
              200);
    // Only adminA remains; staffA's member row and its private key were removed in the same
    // rotation.
    EXPECT_EQ(rows("vault_members?select=id", "adminA").size(), 1u);
    EXPECT_TRUE(rpc("vault_private_key", "staffA").json().is_null());
    // The removal is recorded in the history entry of the epoch it ended, keyed by removed_user.
    EXPECT_EQ(rows("vault_key_history?select=epoch&removed_user=eq." + staff, "adminA").size(), 1u);
}

TEST_P(Vault, RecoveryReplacesTheOwnKeysOnlyWhenNobodyElseHoldsTheKey) {
    twoHolders();
    Json args = {{"p_public_key", publicKey("new")},
                 {"p_fingerprint", kFingerprint},
                 {"p_wrapped_key", wrap("new")},
                 {"p_private_key", privateKey("new")},
                 {"p_key_epoch", 1}};
    // While staffA also holds the key, recovery is refused with other-members.
    EXPECT_EQ(code(rpc("vault_recover", "adminA", args)), "other-members");
    // Once staffA is removed, adminA recovers: public key, wrap and private key move together.
    ASSERT_EQ(rpc("vault_rotate_key", "adminA",
                  with(rotateArgs(1, {{world.userIds.at("adminA"), wrap("r")}}),
                       {{"p_remove", world.userIds.at("staffA")}}))
                  .status,
              200);
    // The rotation moved the epoch to 2, so arguments still carrying epoch 1 are stale until
    // p_key_epoch is updated.
    EXPECT_EQ(code(rpc("vault_recover", "adminA", args)), "stale-key");
    args["p_key_epoch"] = 2;
    ASSERT_EQ(rpc("vault_recover", "adminA", args).status, 200);
    Json state = rpc("vault_state", "adminA").json();
    // Public key, wrap and private key all show the "new" tag, so recovery replaced all three
    // together.
    EXPECT_EQ(state["member"]["public_key"]["x"], "new");
    EXPECT_EQ(state["member"]["wrapped_tenant_key"]["ct"], "ctnew");
    EXPECT_EQ(rpc("vault_private_key", "adminA").json()["salt"], "snew");
}

TEST_P(Vault, TheTableListOnlyGrows) {
    twoHolders();
    // Every call here sends the same tag "vt1.t"; only the table list varies between the calls.
    auto add = [&](const char* as, Json tables) {
        return rpc("vault_add_tables", as, {{"p_tables", tables}, {"p_tables_tag", "vt1.t"}});
    };
    EXPECT_EQ(add("adminA", {"instruments"}).status, 200);
    // A list that leaves a listed table out is refused, whoever sends it.
    EXPECT_EQ(code(add("adminA", {"contacts"})), "tables-changed");
    // The full list is refused for staff with 403, so only an admin may add tables.
    EXPECT_EQ(add("staffA", {"contacts", "instruments"}).status, 403);
    EXPECT_EQ(add("adminA", {"contacts", "instruments"}).status, 200);
    // Staff may set the tag, but only when sending the stored list exactly; a shorter list gives
    // the same tables-changed code an admin gets.
    EXPECT_EQ(code(rpc("vault_set_tables_tag", "staffA",
                       {{"p_tables", {"instruments"}}, {"p_tables_tag", "vt1.x"}})),
              "tables-changed");
    EXPECT_EQ(rpc("vault_set_tables_tag", "staffA",
                  {{"p_tables", {"contacts", "instruments"}}, {"p_tables_tag", "vt1.x"}})
                  .status,
              200);
    Json meta = rows("vault_meta?select=encrypted_tables,tables_tag", "adminA");
    // The stored list holds both tables in the order they were sent.
    EXPECT_EQ(meta[0]["encrypted_tables"], Json({"contacts", "instruments"}));
    EXPECT_EQ(meta[0]["tables_tag"], "vt1.x");
}

TEST_P(Vault, PlainValuesInSealedColumnsAreRefused) {
    // The Prefer header asks for the inserted row in the reply, and a successful insert answers
    // 201.
    auto post = [&](const char* table, const char* as, Json row) {
        return world.call("POST", std::string("/rest/v1/") + table, as, row.dump(),
                          {"Prefer: return=representation"});
    };
    // Rows in which a sealed column holds this value and the matching _enc column is filled pass
    // the check, while a row with a readable value in that column is refused.
    const std::string lock = "\xF0\x9F\x94\x92";
    // Before the vault, plain is what there is.
    EXPECT_EQ(post("contacts", "staffA", {{"tenant_id", world.tenantA}, {"name", "Before"}}).status,
              201);
    ASSERT_EQ(rpc("vault_setup", "adminA", setupArgs("admin")).status, 200);
    struct Case {
        const char* table;
        Json row;
        bool refused;
    };
    // The second case is refused because email is still plain next to a sealed name; the third
    // passes because it sends only email_idx.
    std::vector<Case> cases = {
        {"contacts", {{"name", "Plain Name"}}, true},
        {"contacts", {{"name", lock}, {"name_enc", "ks1.n"}, {"email", "a@b.c"}}, true},
        {"contacts", {{"name", lock}, {"name_enc", "ks1.n"}, {"email_idx", "idx"}}, false},
        // tags and category wait until contacts are listed
        {"contacts", {{"name", lock}, {"name_enc", "ks1.n"}, {"tags", {"vip"}}}, false},
        // instruments wait for the list
        {"instruments", {{"stock_no", "V-1"}}, false},
    };
    for (const auto& c : cases) {
        Json row = c.row;
        // Every row is written into alpha's workspace, the one that now has a vault.
        row["tenant_id"] = world.tenantA;
        auto r = post(c.table, "staffA", row);
        if (c.refused) {
            EXPECT_EQ(r.status, 403) << row.dump() << ": " << r.body;
            // The refusal body must name vault_plain_refused, so the 403 comes from the vault
            // check and not from row security.
            EXPECT_NE(r.body.find("vault_plain_refused"), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.status, 201) << row.dump() << ": " << r.body;
        }
    }
    // The other workspace has no vault: its plain writes pass.
    EXPECT_EQ(post("contacts", "adminB", {{"tenant_id", world.tenantB}, {"name", "B"}}).status,
              201);
    // Listing instruments turns on the check for that table, so the plain stock number sent next
    // is refused.
    ASSERT_EQ(rpc("vault_add_tables", "adminA", {{"p_tables", {"contacts", "instruments"}}}).status,
              200);
    EXPECT_EQ(
        post("instruments", "staffA", {{"tenant_id", world.tenantA}, {"stock_no", "V-2"}}).status,
        403);
    // The stock number is sealed, with its _enc and _idx columns filled, and an empty
    // image_captions object passes as well.
    auto sealed = post("instruments", "staffA",
                       {{"tenant_id", world.tenantA},
                        {"stock_no", lock},
                        {"stock_no_enc", "ks1.s"},
                        {"stock_no_idx", "idx-2"},
                        {"image_captions", Json::object()}});
    EXPECT_EQ(sealed.status, 201) << sealed.body;
    // An update that writes a plain value is refused; one that touches other columns of a row
    // still holding plain values (not yet cleared) passes.
    Json before = rows("contacts?select=id&name=eq.Before", "staffA");
    ASSERT_EQ(before.size(), 1u);
    std::string path = "/rest/v1/contacts?id=eq." + before[0]["id"].get<std::string>();
    // Writing a plain notes value into that row is refused, while writing only notes_enc passes
    // even though the row still has its plain name.
    EXPECT_EQ(world.call("PATCH", path, "staffA", Json{{"notes", "plain"}}.dump()).status, 403);
    EXPECT_EQ(world.call("PATCH", path, "staffA", Json{{"notes_enc", "ks1.x"}}.dump()).status, 204);
}

TEST_P(Vault, UnlockCallsAreRateLimited) {
    ASSERT_EQ(rpc("vault_setup", "adminA", setupArgs("admin")).status, 200);
    int limited = 0;
    // The loop stops at the first 429 or after 80 calls. staffA has not joined, so these calls
    // return no key, yet they still count toward the limit.
    for (int i = 0; i < 80 && !limited; ++i)
        limited += rpc("vault_private_key", "staffA").status == 429;
    EXPECT_GT(limited, 0);
}

// A backend killed while set-ups and rotations are under way: after the restart the vault is
// whole at one epoch (every key holder wrapped for it, its recovery record of it, one history
// entry for each earlier epoch), or there is no vault at all.
TEST_P(Vault, AKillInTheMiddleLeavesAWholeVault) {
    // The kill test runs only on the embedded engine, which is false.
    if (GetParam()) GTEST_SKIP() << "kill -9 is about the embedded engine";
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    // Both threads try the set-up, and only one of them can make the vault; each then rotates from
    // whatever epoch it reads, and a rotation that loses the race is simply retried on the next
    // loop.
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            (void)rpc("vault_setup", "adminA", setupArgs("k" + std::to_string(i)));
            while (!stop) {
                Json meta =
                    world.call("GET", "/rest/v1/vault_meta?select=key_epoch", "adminA").json();
                // A body that is not an array is taken to mean the server has been killed, and the
                // thread exits.
                if (!meta.is_array()) break;  // the server is gone
                // With no vault yet there is nothing to rotate, so the thread reads again.
                if (meta.empty()) continue;
                long long from = meta[0]["key_epoch"].get<long long>();
                auto r = rpc("vault_rotate_key", "adminA",
                             rotateArgs(from, {{world.userIds.at("adminA"), wrap("w")}}));
                // A negative status is a failed transport rather than an HTTP answer.
                if (r.status < 0) break;
            }
        });
    // Kill once the first rotations have been acknowledged.
    for (int tries = 0; tries < 2000; ++tries) {
        // Polls up to 2000 times for epoch 3 or more; if that is never seen, the kill still
        // happens and the epoch check afterwards reports it.
        auto meta = world.call("GET", "/rest/v1/vault_meta?select=key_epoch", "staffA");
        Json rows = meta.json();
        if (rows.is_array() && !rows.empty() && rows[0]["key_epoch"].get<long long>() >= 3) break;
    }
    // Killing before setting stop leaves rotations in flight at the moment of the kill; the
    // threads then leave through the transport failures.
    world.server.kill9();
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(world.restart());

    Json meta = rows("vault_meta?select=key_epoch", "adminA");
    ASSERT_EQ(meta.size(), 1u) << "the first set-up was acknowledged before the kill";
    long long epoch = meta[0]["key_epoch"].get<long long>();
    // An epoch of 3 was read from the server before the kill, so the restart may not lose it.
    EXPECT_GE(epoch, 3);
    Json members = rows("vault_members?select=key_epoch,wrapped_tenant_key", "adminA");
    // adminA is the only user who ever joined, so one member row, wrapped at the kept epoch.
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0]["key_epoch"], epoch);
    Json recovery = rows("vault_recovery?select=key_epoch", "adminA");
    ASSERT_EQ(recovery.size(), 1u);
    EXPECT_EQ(recovery[0]["key_epoch"], epoch);
    Json history = rows("vault_key_history?select=epoch&order=epoch.asc", "adminA");
    // One history row per earlier epoch in ascending order, e.g. at epoch 5 the rows are 1, 2, 3
    // and 4.
    ASSERT_EQ(history.size(), static_cast<std::size_t>(epoch - 1));
    for (long long e = 1; e < epoch; ++e) EXPECT_EQ(history[e - 1]["epoch"], e);
    // And it goes on: the next rotation starts from the epoch that was kept.
    EXPECT_EQ(rpc("vault_rotate_key", "adminA",
                  rotateArgs(epoch, {{world.userIds.at("adminA"), wrap("after")}}))
                  .status,
              200);
}

// Runs every test on both engines, with the parameter named by engineName.
INSTANTIATE_TEST_SUITE_P(Engines, Vault, ::testing::Values(false, true), engineName);

}  // namespace
