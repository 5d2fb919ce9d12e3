/*
 * Drives SessionChecker against FakeApi and checks the AuthState it settles in, then maps that
 * state through the standard route table to the page a user would land on. The cases cover a table
 * of backend answers, linking a member found by e-mail, keeping a user across a transient error,
 * coalescing sessions submitted during a running check, the timeout gate, ending a session, role
 * permissions and TenantAccess caching. Tests that submit from a second thread set FakeApi::hold
 * and call waitForChecks, so the main thread acts only once the backend call is known to be
 * blocked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/routes.h"
#include "auth/provider.h"
#include "auth/session_check.h"
#include "fake_api.h"

using namespace corvanta;
using namespace corvanta::web;
using namespace corvanta::web::auth;
using namespace corvanta::web::auth::testing;

namespace {

// Order matters here: loading shows only while no check has finished, any error outranks a user,
// and an error type not listed (such as "auth_required") reads as signed out.
SignInState toRouteState(const AuthState& st) {
    if (st.isLoadingAuth && !st.authChecked) return SignInState::loading();
    if (st.authError) {
        if (st.authError->type == "access_pending") {
            SignedInUser u;
            u.email = st.pendingEmail;
            return SignInState::withProblem(SignInProblem::AccessPending, u);
        }
        if (st.authError->type == "load_failed")
            return SignInState::withProblem(SignInProblem::LoadFailed);
        if (st.authError->type == "mfa_required")
            return SignInState::withProblem(SignInProblem::MfaRequired);
        if (st.authError->type == "mfa_enroll_required")
            return SignInState::withProblem(SignInProblem::MfaEnrollRequired);
        return SignInState::signedOut();
    }
    if (st.user) return SignInState::signedIn(st.user->toSignedInUser());
    return SignInState::signedOut();
}

// Follows redirects from path, at most five resolutions; a page id is returned as soon as one
// resolves to a page, otherwise "loop".
std::string pageOf(const AuthState& st, const std::string& path = "/") {
    std::string current = path;
    for (int i = 0; i < 5; ++i) {
        auto r = RouteTable::standard().resolve(current, toRouteState(st), HomeInputs{});
        if (r.kind == Resolution::Kind::Page) return r.pageId;
        current = r.location;
    }
    return "loop";
}

struct Case {
    const char* name;
    std::function<void(FakeApi&)> setup;
    // The expected authError type, compared with an empty string when the state has no error.
    const char* problem;  // "" for signed in
    const char* page;
};

}  // namespace

TEST(SessionCheck, TableOfBackendAnswers) {
    const Error network{"network", "Failed to connect", 0};
    // Each row only changes the fields it names; the defaults (tenant "demo" found, MFA ok) hold
    // for the rest.
    const Case cases[] = {
        {"member found by id", [](FakeApi& a) { a.byId = memberRow("Admin"); }, "", "dashboard"},
        {"found by e-mail and linked", [](FakeApi& a) { a.byEmail = memberRow("Staff"); }, "",
         "dashboard"},
        {"no member", [](FakeApi&) {}, "access_pending", "pending"},
        {"member deactivated", [](FakeApi& a) { a.byId = memberRow("Admin", false); },
         "access_pending", "pending"},
        {"server error 500",
         [](FakeApi& a) {
             // A 500 from the id lookup becomes load_failed, whereas the 403 below is treated as
             // if no row came back and gives access_pending.
             a.byIdError = Error{"XX000", "boom", 500};
         },
         "load_failed", "load-failed"},
        {"connection failure", [network](FakeApi& a) { a.tenantError = network; }, "load_failed",
         "load-failed"},
        {"refusal counts as no row",
         [](FakeApi& a) {
             a.byIdError = Error{"42501", "denied", 403};
         },
         "access_pending", "pending"},
        {"workspace unknown",
         [](FakeApi& a) {
             // An empty tenant list gives access_pending even though a matching member row is
             // present.
             a.tenant = Json::array();
             a.byId = memberRow("Admin");
         },
         "access_pending", "pending"},
        {"client without instruments", [](FakeApi& a) { a.byId = memberRow("Client"); }, "",
         "no-instruments"},
        {"owner", [](FakeApi& a) { a.byId = memberRow("Owner"); }, "", "owner-instruments"},
        {"factor enrolled, not verified",
         [](FakeApi& a) {
             a.byId = memberRow("Admin");
             // Enrolled but not ok gives mfa_required; the next case, required but not enrolled,
             // gives mfa_enroll_required.
             a.mfa = {{"enrolled", true}, {"ok", false}, {"required", false}, {"aal", "aal1"}};
         },
         "mfa_required", "mfa-challenge"},
        {"factor required, none enrolled",
         [](FakeApi& a) {
             a.byId = memberRow("Admin");
             a.mfa = {{"enrolled", false}, {"ok", false}, {"required", true}, {"aal", "aal1"}};
         },
         "mfa_enroll_required", "mfa-enroll"},
    };
    // Each case gets a fresh FakeApi and checker; with hold false, submit has finished the check
    // by the time it returns, so the state read next is final.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi api;
        c.setup(api);
        SessionChecker checker(api, "demo");
        checker.submit(session());
        AuthState st = checker.state();
        EXPECT_FALSE(st.isLoadingAuth);
        EXPECT_TRUE(st.authChecked);
        EXPECT_EQ(st.authError ? st.authError->type : std::string(), c.problem);
        EXPECT_EQ(pageOf(st), c.page);
    }
}

// The member found by e-mail has a null auth_user_id, so the checker must write "id=eq.m-1" with
// the session's user id and then read mfa_status a second time.
TEST(SessionCheck, LinksMemberFoundByEmailAndReadsTheStatusAgain) {
    FakeApi api;
    api.byEmail = memberRow("Staff");
    (*api.byEmail)["auth_user_id"] = nullptr;
    SessionChecker checker(api, "demo");
    checker.submit(session());
    ASSERT_EQ(api.updates.size(), 1u);
    EXPECT_EQ(api.updates[0]["query"], "id=eq.m-1");
    EXPECT_EQ(api.updates[0]["fields"], (Json{{"auth_user_id", "u-1"}}));
    EXPECT_EQ(api.mfaCalls, 2);
    AuthState st = checker.state();
    ASSERT_TRUE(st.user);
    EXPECT_EQ(st.user->authUserId, "u-1");
}

TEST(SessionCheck, RefusedLinkLeavesTheAccountPending) {
    FakeApi api;
    api.byEmail = memberRow("Staff");
    api.linkError = Error{"42501", "self-link refused", 403};
    SessionChecker checker(api, "demo");
    checker.submit(session());
    AuthState st = checker.state();
    EXPECT_FALSE(st.user);
    ASSERT_TRUE(st.authError);
    EXPECT_EQ(st.authError->type, "access_pending");
    // The pending e-mail is the session's text unchanged, spaces and capitals included, not the
    // member row's lowercase address.
    EXPECT_EQ(st.pendingEmail, " Anna@Example.com ");
}

TEST(SessionCheck, TransientErrorKeepsASignedInUser) {
    FakeApi api;
    api.byId = memberRow("Admin");
    SessionChecker checker(api, "demo");
    checker.submit(session("a"));
    ASSERT_TRUE(checker.state().user);
    // After a successful check with token "a", a 503 during the check for "b" must leave the user
    // and set no error.
    api.byIdError = Error{"XX000", "boom", 503};
    checker.submit(session("b"));
    AuthState st = checker.state();
    EXPECT_TRUE(st.user);
    EXPECT_FALSE(st.authError);
}

// The first check blocks inside rpc; "two" is queued, "three" replaces it, and "one" matches the
// running token and is dropped, so after release only "three" runs: recorded tokens are one,
// three.
TEST(SessionCheck, SessionsArrivingDuringARunOnlyTheNewestRunsAfterwards) {
    FakeApi api;
    api.byId = memberRow("Admin");
    api.hold = true;
    SessionChecker checker(api, "demo");
    std::thread first([&] { checker.submit(session("one")); });
    // Waiting until the first check is inside rpc makes the later submits see a running check
    // rather than race with it.
    ASSERT_TRUE(api.waitForChecks(1));
    checker.submit(session("two"));    // queued
    checker.submit(session("three"));  // replaces "two"
    checker.submit(session("one"));    // the token of the running check: skipped
    api.release();
    first.join();
    std::vector<std::string> expected{"one", "three"};
    EXPECT_EQ(api.tokensChecked, expected);
}

TEST(SessionCheck, GateOpensAfterTwelveSecondsWhenTheBackendNeverAnswers) {
    FakeApi api;
    api.hold = true;
    SessionChecker checker(api, "demo");
    long long clock = 1000;
    // The gate starts at 1000 and is due from 13000 on, exactly 12000 later; it does not act by
    // itself, so the test calls openGate once due.
    Gate gate{clock};
    std::thread run([&] { checker.submit(session()); });
    ASSERT_TRUE(api.waitForChecks(1));
    EXPECT_TRUE(checker.state().isLoadingAuth);
    clock += 11999;
    EXPECT_FALSE(gate.due(clock));
    clock += 1;
    ASSERT_TRUE(gate.due(clock));
    checker.openGate();
    AuthState st = checker.state();
    EXPECT_FALSE(st.isLoadingAuth);
    EXPECT_TRUE(st.authChecked);
    ASSERT_TRUE(st.authError);
    EXPECT_EQ(st.authError->type, "auth_required");
    EXPECT_EQ(st.authError->message, "Timed out");
    EXPECT_EQ(pageOf(st, "/stock"), "sign-in");
    // The late answer of the abandoned run changes nothing.
    api.byId = memberRow("Admin");
    api.release();
    run.join();
    EXPECT_EQ(checker.state().authError->message, "Timed out");
    EXPECT_FALSE(checker.state().user);
}

TEST(SessionCheck, EndingTheSessionSaysExpiredOnlyWithoutSignOut) {
    FakeApi api;
    api.byId = memberRow("Admin");
    SessionChecker checker(api, "demo");
    checker.submit(session());
    // Without sign-out the error reason is "expired"; after a new session and endSession(true) it
    // is empty.
    checker.endSession(false);
    EXPECT_EQ(checker.state().authError->reason, "expired");
    checker.submit(session("again"));
    checker.endSession(true);
    EXPECT_EQ(checker.state().authError->reason, "");
}

TEST(Permissions, CanFollowsTheRole) {
    // "admin" in lowercase is granted; Staff is refused only keys set false in permissions; Owner
    // is refused contracts_create.
    AuthUser admin, staff, owner;
    admin.role = "admin";
    staff.role = "Staff";
    staff.permissions["contracts_create"] = false;
    owner.role = "Owner";
    EXPECT_TRUE(admin.can("contracts_create"));
    EXPECT_FALSE(staff.can("contracts_create"));
    EXPECT_TRUE(staff.can("anything_else"));
    EXPECT_FALSE(owner.can("contracts_create"));
    // While the first check runs nobody is known and the role reads as Staff.
    EXPECT_TRUE(can(std::nullopt, true, "contracts_create"));
    // With no user, the flag true gives the Staff answer and false refuses.
    EXPECT_FALSE(can(std::nullopt, false, "contracts_create"));
}

#include "auth/tenant_access.h"

// tokensChecked counts every tenant rpc, so its size shows which tenantId calls reached the
// backend.
TEST(TenantAccess, SharedReadsForgetFailuresAndAnnounceUpdates) {
    FakeApi api;
    // The callback supplies the token "tok" for each backend call.
    TenantAccess tenant(api, "demo", [] { return std::string("tok"); });
    api.tenantError = Error{"network", "down", 0};
    // The network failure is reported as "Tenant not found: demo", not with the backend's message.
    auto failed = tenant.tenantId();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Tenant not found: demo");
    api.tenantError.reset();
    auto id = tenant.tenantId();  // a failure is not kept
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "t-1");
    EXPECT_TRUE(tenant.tenantId());
    // Two calls reached the backend: the failure and the first success.
    EXPECT_EQ(api.tokensChecked.size(), 2u);  // the second success came from memory
    // The fake's selectOne answers "no row" for tenants, so the reduced record is asked for;
    // it answers the tenant list.
    auto record = tenant.readTenantRecord();
    ASSERT_TRUE(record);
    Json seen;
    tenant.onTenantUpdated([&](const Json& row) { seen = row; });
    // FakeApi::update answers an empty array, which counts as no row written, so the listener
    // registered before must not be called.
    auto updated = tenant.updateTenantRecord({{"name", "New"}});
    EXPECT_FALSE(updated);  // the fake writes no row: an error for the caller, nothing announced
    EXPECT_TRUE(seen.is_null());
    // The trigger is the row wrapped in an object under the key "corvo-tenant-updated", serialized
    // compactly.
    EXPECT_EQ(tenantUpdatedTrigger({{"id", "t-1"}}), R"({"corvo-tenant-updated":{"id":"t-1"}})");
}
