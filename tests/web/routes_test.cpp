/*
 * Checks RouteTable::resolve, which turns a path, a sign-in state and optional home inputs into a
 * Resolution that either names a page to show or an address that replaces the current one, along
 * with its frame, path parameters and flags. The helpers build signed-in states for a role, with
 * optional invited instrument ids, and shown() flattens a Resolution into one string that a case
 * can compare. The large table test walks outsider, loading, problem, dealer, portal and home
 * cases. Further tests cover every dealer entry for a client without instruments, the one-time
 * post-login redirect, pattern matching and role permissions.
 */
#include <gtest/gtest.h>

#include "app/routes.h"

namespace corvanta::web {
namespace {

// Fills the role, a fixed email and the invited instrument ids. Tests that need permissions edit
// the returned copy.
SignedInUser user(Role role, std::vector<std::string> invited = {}) {
    SignedInUser u;
    u.role = role;
    u.email = "someone@example.com";
    u.invitedInstrumentIds = std::move(invited);
    return u;
}
SignInState as(Role role, std::vector<std::string> invited = {}) {
    return SignInState::signedIn(user(role, std::move(invited)));
}

// What a resolution shows: "page:<id>" or "replace:<address>".
std::string shown(const Resolution& r) {
    // Example: a page resolution with pageId "inventory" shows as "page:inventory"; a replacement
    // to "/inbox" shows as "replace:/inbox".
    return r.kind == Resolution::Kind::Page ? "page:" + r.pageId : "replace:" + r.location;
}

TEST(RouteTable, PathTimesStateTimesRole) {
    const auto& table = RouteTable::standard();
    // A staff account with contracts_create switched off, used for the /new-approval case.
    auto staffNoContracts = user(Role::Staff);
    staffNoContracts.permissions["contracts_create"] = false;
    struct Case {
        const char* path;
        SignInState state;
        const char* expected;
    };
    // Outsider paths resolve the same in every state, with one exception: while a second factor is
    // due, /public/sign and /m/ paths go to the MFA pages but /public/chat does not.
    const Case cases[] = {
        // A. outsider paths, whatever the state
        {"/public/instrument/abc", SignInState::signedOut(), "page:public-instrument"},
        {"/public/instrument/abc", SignInState::loading(), "page:public-instrument"},
        {"/public/instrument/abc", as(Role::Admin), "page:public-instrument"},
        {"/public/sign/abc", as(Role::Admin), "page:public-sign"},
        {"/public/sign/abc", SignInState::withProblem(SignInProblem::MfaRequired),
         "page:mfa-challenge"},
        {"/public/sign/abc", SignInState::withProblem(SignInProblem::MfaEnrollRequired),
         "page:mfa-enroll"},
        {"/public/chat/tok", SignInState::withProblem(SignInProblem::MfaRequired),
         "page:public-chat"},
        {"/m/instrument/x", SignInState::withProblem(SignInProblem::MfaRequired),
         "page:mfa-challenge"},
        {"/s/loan/tok", SignInState::signedOut(), "page:short-link"},
        {"/public/unknown", as(Role::Admin), "page:not-found"},
        {"/public/", SignInState::signedOut(), "page:not-found"},
        {"/s/loan", SignInState::signedOut(), "page:not-found"},
        // B. loading
        {"/stock", SignInState::loading(), "page:wait"},
        // C. signed out or a problem
        {"/stock", SignInState::signedOut(), "page:sign-in"},
        {"/", SignInState::signedOut(), "page:sign-in"},
        {"/nowhere", SignInState::signedOut(), "page:sign-in"},
        {"/view/doc", SignInState::signedOut(), "page:sign-in"},
        {"/stock", SignInState::withProblem(SignInProblem::UserNotRegistered),
         "page:access-restricted"},
        {"/stock", SignInState::withProblem(SignInProblem::AccessPending), "page:pending"},
        {"/stock", SignInState::withProblem(SignInProblem::LoadFailed), "page:load-failed"},
        {"/stock", SignInState::withProblem(SignInProblem::MfaRequired), "page:mfa-challenge"},
        {"/stock", SignInState::withProblem(SignInProblem::MfaEnrollRequired), "page:mfa-enroll"},
        {"/stock", SignInState::withProblem(SignInProblem::Other), "page:sign-in"},
        // D. dealer routes by role
        {"/stock", as(Role::Admin), "page:inventory"},
        {"/stock/", as(Role::Staff), "page:inventory"},
        {"/instrument/42", as(Role::Staff), "page:instrument"},
        {"/instrument/42/travel", as(Role::Staff), "page:instrument-travel"},
        {"/loan/7/contract", as(Role::Admin), "page:loan-contract"},
        {"/stock", as(Role::Owner), "replace:/my-instruments"},
        {"/stock", as(Role::Client, {"i1"}), "replace:/my-collection"},
        {"/stock", as(Role::Client), "page:no-instruments"},
        {"/stock", as(Role::Other), "page:pending"},
        {"/new-consignment", as(Role::Admin), "page:new-consignment"},
        {"/new-consignment", as(Role::Staff), "page:new-consignment"},
        {"/new-approval", SignInState::signedIn(staffNoContracts), "page:permission-denied"},
        // an admins' page: staff get the permission notice, others what the dealer guard says
        {"/settings/contracts", as(Role::Admin), "page:settings-contracts"},
        {"/settings/contracts", as(Role::Staff), "page:permission-denied"},
        {"/settings/contracts", as(Role::Owner), "replace:/my-instruments"},
        {"/settings/contracts", SignInState::signedOut(), "page:sign-in"},
        {"/settings/invoices", as(Role::Admin), "page:settings-invoices"},
        {"/settings/invoices", as(Role::Staff), "page:permission-denied"},
        {"/requests", as(Role::Admin), "replace:/inbox"},
        {"/nowhere", as(Role::Admin), "page:not-found"},
        {"/instrument", as(Role::Admin), "page:not-found"},
        // D. outsider paths inside the application stay outsider pages
        {"/public/approval/1", as(Role::Staff), "page:public-approval"},
        // D. portal guards
        {"/my-collection", as(Role::Admin), "replace:/dashboard"},
        {"/my-collection", as(Role::Owner), "replace:/my-instruments"},
        {"/my-collection", as(Role::Client), "page:client-collection"},
        {"/my-collection/5", as(Role::Other), "page:client-instrument"},
        {"/my-contracts", as(Role::Staff), "replace:/dashboard"},
        {"/my-contracts", as(Role::Owner), "page:client-contracts"},
        {"/my-contracts", as(Role::Client), "page:client-contracts"},
        {"/my-instruments", as(Role::Admin), "replace:/dashboard"},
        {"/my-instruments", as(Role::Owner), "page:owner-instruments"},
        {"/owner/instrument/3", as(Role::Client), "replace:/my-collection"},
        {"/owner/instrument/3", as(Role::Other), "page:owner-instrument"},
        {"/profile", as(Role::Client), "page:profile"},
        {"/view/doc", as(Role::Owner), "page:document-viewer"},
        // Home by role
        {"/", as(Role::Admin), "page:dashboard"},
        {"/dashboard", as(Role::Staff), "page:dashboard"},
        {"/", as(Role::Owner), "replace:/my-instruments"},
        {"/", as(Role::Client, {"i1"}), "replace:/my-collection"},
        {"/dashboard", as(Role::Client), "page:no-instruments"},
        {"/", as(Role::Other), "page:pending"},
    };
    // On failure the message prints the path, the phase as a number and the role, or -1 when the
    // state has no user.
    for (const auto& c : cases) {
        EXPECT_EQ(shown(table.resolve(c.path, c.state)), c.expected)
            << "path " << c.path << " phase " << static_cast<int>(c.state.phase) << " role "
            << (c.state.user ? static_cast<int>(c.state.user->role) : -1);
    }
}

TEST(RouteTable, ClientWithoutInstrumentsSeesNoInstrumentsOnEveryDealerRoute) {
    const auto& table = RouteTable::standard();
    for (const auto& e : table.entries()) {
        if (e.set != RouteSet::Dealer) continue;
        std::string path = e.pattern;
        // Each ":name" segment is replaced with "x1" so the pattern becomes a path it matches:
        // "/loan/:id/contract" becomes "/loan/x1/contract". The search restarts from the beginning
        // after each replacement, which terminates because "x1" holds no colon.
        for (auto p = path.find(':'); p != std::string::npos; p = path.find(':')) {
            auto end = path.find('/', p);
            path.replace(p, (end == std::string::npos ? path.size() : end) - p, "x1");
        }
        auto r = table.resolve(path, as(Role::Client));
        EXPECT_EQ(shown(r), "page:no-instruments") << path;
        // The no-instruments answer uses the status frame, not the dealer layout.
        EXPECT_EQ(r.frame, Frame::Status) << path;
    }
}

TEST(RouteTable, OutsiderPathWhileSignedInAsDealerIsNotInTheDealerLayout) {
    auto r = RouteTable::standard().resolve("/public/owner/tok", as(Role::Admin));
    EXPECT_EQ(shown(r), "page:owner-report");
    EXPECT_EQ(r.frame, Frame::Outsider);
    // The ":token" segment of the pattern arrives as params["token"].
    EXPECT_EQ(r.params.at("token"), "tok");
    auto sign = RouteTable::standard().resolve("/public/sign-consignment/9", as(Role::Staff));
    // This outsider page is flagged for a tenant refresh.
    EXPECT_TRUE(sign.tenantRefresher);
    auto dealer = RouteTable::standard().resolve("/contacts/17", as(Role::Staff));
    EXPECT_EQ(dealer.frame, Frame::Dealer);
    EXPECT_EQ(dealer.params.at("id"), "17");
}

TEST(RouteTable, HomeReadsPostLoginRedirectOnceThenPendingImport) {
    const auto& table = RouteTable::standard();
    HomeInputs home;
    // A relative post-login redirect wins over the pending import and is marked consumed, while
    // the import stays for a later visit.
    home.postLoginRedirect = "/instrument/9";
    home.pendingImportUrl = "http://b/storage/v1/object/x y.xlsx";
    auto r = table.resolve("/", as(Role::Staff), home);
    EXPECT_EQ(shown(r), "replace:/instrument/9");
    EXPECT_TRUE(r.consumedPostLoginRedirect);
    EXPECT_FALSE(r.consumedPendingImport);

    // An address on another host is not followed but still counts as consumed, so home falls
    // through to the pending import.
    home.postLoginRedirect = "https://evil.example/";  // removed, not followed
    r = table.resolve("/", as(Role::Admin), home);
    // The import address is percent-encoded into the stock page's import parameter: ":" becomes
    // %3A, "/" becomes %2F and the space becomes %20.
    EXPECT_EQ(shown(r),
              "replace:/stock?import=http%3A%2F%2Fb%2Fstorage%2Fv1%2Fobject%2Fx%20y.xlsx");
    EXPECT_TRUE(r.consumedPostLoginRedirect);
    EXPECT_TRUE(r.consumedPendingImport);

    home.postLoginRedirect.reset();
    r = table.resolve("/", as(Role::Owner), home);  // the import is only for dealers
    EXPECT_EQ(shown(r), "replace:/my-instruments");
    EXPECT_FALSE(r.consumedPendingImport);

    // Clients follow a relative redirect too.
    home.postLoginRedirect = "/m/instrument/4";
    r = table.resolve("/", as(Role::Client), home);
    EXPECT_EQ(shown(r), "replace:/m/instrument/4");
}

TEST(RouteTable, PatternMatching) {
    std::map<std::string, std::string> p;
    // matchPattern fills p with one entry per ":name" segment. It fails on a missing segment, an
    // empty segment, and a literal that matches only a prefix ("/stock" against "/stockx").
    EXPECT_TRUE(matchPattern("/inbox/:kind/:id", "/inbox/mail/12", &p));
    EXPECT_EQ(p["kind"], "mail");
    EXPECT_EQ(p["id"], "12");
    EXPECT_FALSE(matchPattern("/inbox/:kind/:id", "/inbox/mail", &p));
    EXPECT_FALSE(matchPattern("/inbox/:kind/:id", "/inbox//12", &p));
    EXPECT_FALSE(matchPattern("/stock", "/stockx", &p));
    EXPECT_TRUE(matchPattern("/", "/", &p));
}

TEST(SignedInUser, Permissions) {
    auto admin = user(Role::Admin);
    // An admin keeps the permission even when it is switched off. Staff have it by default until
    // it is switched off, and owners lack it.
    admin.permissions["contracts_create"] = false;
    EXPECT_TRUE(admin.can("contracts_create"));
    auto staff = user(Role::Staff);
    EXPECT_TRUE(staff.can("contracts_create"));
    staff.permissions["contracts_create"] = false;
    EXPECT_FALSE(staff.can("contracts_create"));
    EXPECT_FALSE(user(Role::Owner).can("contracts_create"));
    EXPECT_EQ(roleFromText("admin"), Role::Admin);
    // Text that roleFromText does not know, here "Viewer", maps to Role::Other.
    EXPECT_EQ(roleFromText("Viewer"), Role::Other);
}

}  // namespace
}  // namespace corvanta::web
