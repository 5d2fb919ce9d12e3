// The runtime in-process: what App::handle answers for pages, files and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/app.h"
#include "app/pages.h"
#include "app/security.h"
#include "app/session.h"
#include "app/storage.h"
#include "app/templates.h"
#include "app/texts.h"

namespace corvanta::web {
namespace {

namespace fs = std::filesystem;

// Makes a fresh directory under the system temp path, named from the process id and a per-process
// counter so that two instances in one run get different directories. The directory and everything
// in it are removed on destruction.
class TempDir {
  public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("corvanta-web-test-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(counter_++));
        // Removing first clears anything left behind by an earlier run that had the same process
        // id and counter.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
    static inline int counter_ = 0;
};

// Answers every session with one fixed sign-in state and counts sign-out calls, so a test picks
// the state instead of asking the backend.
class FixedSignIn : public SignInStateProvider {
  public:
    explicit FixedSignIn(SignInState s) : state_(std::move(s)) {}
    SignInState state(Session&) override { return state_; }
    Status signOut(Session&) override {
        ++signOuts;
        return {};
    }
    int signOuts = 0;

  private:
    SignInState state_;
};

http::Request get(std::string path, std::string query = "") {
    http::Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    r.headers.set("Host", "127.0.0.1:1");
    return r;
}

// Creates an App on a fresh data directory, pointed at a backend address where nothing listens, so
// every backend call fails. workspace picks the stored workspace (nullopt for none), and extra is
// handed over as extraPages so a test can register sign-in providers, pages and actions.
struct Fixture {
    TempDir dir;
    std::unique_ptr<App> app;
    explicit Fixture(std::optional<std::string> workspace = "acme",
                     std::function<void(Pages&)> extra = {}) {
        AppSettings s;
        s.backendUrl = "http://127.0.0.1:9";  // nothing listens there
        s.apikey = "test-key";
        s.dataDir = dir.str();
        s.workspace = workspace;
        s.extraPages = std::move(extra);
        auto created = App::create(s);
        EXPECT_TRUE(created.ok());
        app = std::move(*created);
    }
    // The session id defaults to "s1", so calls on one Fixture share session state unless a test
    // passes another id.
    http::Response handle(const http::Request& r, const std::string& session = "s1") {
        return app->handle(r, session);
    }
};

// The returned callback registers a FixedSignIn built from a copy of state, so the state outlives
// the caller's variable.
std::function<void(Pages&)> signedInAs(SignInState state) {
    return [state](Pages& pages) { pages.signIn(std::make_shared<FixedSignIn>(state)); };
}

SignInState as(Role role, std::string email = "c@example.com") {
    SignedInUser u;
    u.role = role;
    u.email = std::move(email);
    return SignInState::signedIn(u);
}

// For each path the page must hold one inline script, and the Content-Security-Policy must list
// that script's hash source. The nonce found on the page must also appear in the policy, and every
// script with a src must carry that same nonce.
TEST(Runtime, EveryHtmlAnswerCarriesNoStoreAndAPolicyThatAllowsItsOwnInlineScript) {
    Fixture f;
    for (const char* path : {"/", "/stock", "/public/nowhere", "/nowhere"}) {
        auto r = f.handle(get(path));
        EXPECT_EQ(r.headers.getOr("Cache-Control"), "no-store") << path;
        EXPECT_EQ(r.headers.getOr("Content-Type"), "text/html; charset=utf-8") << path;
        auto csp = r.headers.getOr("Content-Security-Policy");
        std::smatch m;
        std::regex inlineScript("<script>([\\s\\S]*?)</script>");
        ASSERT_TRUE(std::regex_search(r.body, m, inlineScript)) << path;
        EXPECT_NE(csp.find(scriptHashSource(m[1].str())), std::string::npos) << path;
        std::smatch n;
        ASSERT_TRUE(std::regex_search(r.body, n, std::regex("nonce=\"([A-Za-z0-9_-]+)\"")));
        EXPECT_NE(csp.find("'nonce-" + n[1].str() + "'"), std::string::npos);
        EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
        // The leading space makes the search miss "wasm-unsafe-eval", where the dash comes right
        // before "unsafe-eval".
        EXPECT_EQ(csp.find(" 'unsafe-eval'"), std::string::npos);  // only wasm-unsafe-eval
        // No other inline script: every other script loads a file and carries the nonce.
        std::regex scriptTag("<script([^>]*)>");
        int inlineScripts = 0;
        for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), scriptTag);
             it != std::sregex_iterator(); ++it) {
            std::string attributes = (*it)[1].str();
            // A script tag without " src=" is inline. It is counted and skipped, because only file
            // scripts must carry the nonce.
            if (attributes.find(" src=") == std::string::npos) {
                ++inlineScripts;
                continue;
            }
            EXPECT_NE(attributes.find("nonce=\"" + n[1].str() + "\""), std::string::npos)
                << path << attributes;
        }
        EXPECT_EQ(inlineScripts, 1) << path;  // the pre-paint script
    }
}

TEST(Runtime, NoWorkspaceShowsTheWorkspaceScreenEverywhere) {
    // With no stored workspace, every path, outsider paths included, answers 200 with the
    // workspace screen.
    Fixture f(std::nullopt);
    for (const char* path : {"/", "/stock", "/public/instrument/1"}) {
        auto r = f.handle(get(path));
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("Which workspace is this?"), std::string::npos) << path;
        EXPECT_NE(r.body.find("placeholder=\"your-company\""), std::string::npos);
    }
}

TEST(Runtime, WorkspaceCheckMessages) {
    Fixture f(std::nullopt);
    // post sends a form body to /_app/workspace as an htmx request, so answers come back as
    // fragments.
    auto post = [&](std::string body) {
        http::Request r = get("/_app/workspace");
        r.method = "POST";
        r.body = std::move(body);
        r.headers.set("HX-Request", "true");
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        return f.handle(r);
    };
    // Only spaces and punctuation once decoded: the answer asks for a workspace as if nothing had
    // been entered.
    auto empty = post("workspace=+%21%21+");
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("Please enter your workspace."), std::string::npos);
    EXPECT_EQ(empty.body.find("<html"), std::string::npos);  // a fragment
    // A well-formed name cannot be checked because nothing listens at the backend address, which
    // gives the offline message.
    auto offline = post("workspace=acme");
    EXPECT_NE(offline.body.find("Could not be checked. Are you online?"), std::string::npos);

    http::Request preview = get("/_app/workspace/preview");
    preview.method = "POST";
    // The preview accepts a full address in mixed case and shows only its host in lower case. The
    // answer must not hold a disabled attribute.
    preview.body = "workspace=https%3A%2F%2FAcme.corvanta.app%2Fstock";
    preview.headers.set("HX-Request", "true");
    auto p = f.handle(preview);
    EXPECT_NE(p.body.find(">acme.corvanta.app<"), std::string::npos);
    EXPECT_EQ(p.body.find("disabled"), std::string::npos);
}

TEST(Runtime, SignedOutDealerRouteShowsTheSignInPage) {
    Fixture f;
    auto r = f.handle(get("/instrument/7"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Sign in"), std::string::npos);
    // frame-status marks the status layout, not the dealer layout.
    EXPECT_NE(r.body.find("frame-status"), std::string::npos);
}

TEST(Runtime, NotFoundShowsThePathEscapedAndNoPathForRoot) {
    Fixture f("acme", signedInAs(as(Role::Admin)));
    // The script tag in the path must come back escaped, with status 404.
    auto r = f.handle(get("/nowhere/<script>alert(1)</script>"));
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("Page not found"), std::string::npos);
    EXPECT_NE(r.body.find("This address does not lead anywhere."), std::string::npos);
    EXPECT_NE(r.body.find("/nowhere/&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(r.body.find(">Back<"), std::string::npos);
    EXPECT_NE(r.body.find(">Go to start<"), std::string::npos);
    // "/" for an admin is the dashboard: shown even when its figures cannot be read (no
    // backend here), never as a missing page.
    auto root = f.handle(get("/"));
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find("data-dash-page"), std::string::npos);
    // The root answer carries no status-path element, so it is not shown as a missing page.
    EXPECT_EQ(root.body.find("status-path"), std::string::npos);
}

TEST(Runtime, DeepRouteReloadShowsTheRegisteredPageInTheDealerLayout) {
    Fixture f("acme", [](Pages& pages) {
        pages.signIn(std::make_shared<FixedSignIn>(as(Role::Staff)));
        pages.add("contact", [](PageContext& c) -> Result<PageResult> {
            PageResult r;
            r.title = "Contact";
            r.html = "<p id=\"contact\">" + htmlEscape(c.param("id")) + "</p>";
            return r;
        });
    });
    // /contacts/17 resolves to the page id "contact" that the fixture registered, and the
    // handler's c.param("id") gives "17".
    auto r = f.handle(get("/contacts/17"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<p id=\"contact\">17</p>"), std::string::npos);
    EXPECT_NE(r.body.find("frame-dealer"), std::string::npos);
    // The title is the page's own title followed by the layout's fixed suffix.
    EXPECT_NE(r.body.find("<title>Contact \xC2\xB7 Corvanta</title>"), std::string::npos);
}

TEST(Runtime, GuardReplacementKeepsTheFinalAddressWithoutANewHistoryEntry) {
    Fixture f("acme", signedInAs(as(Role::Owner)));
    // A full load for an owner on a dealer route carries the replacement address in
    // data-replace-url and no HX-Push-Url header. An htmx boosted load gets HX-Push-Url set to the
    // final address instead, and neither answer is an HTTP redirect.
    auto full = f.handle(get("/stock"));
    EXPECT_NE(full.body.find("data-replace-url=\"/my-instruments\""), std::string::npos);
    EXPECT_FALSE(full.headers.has("HX-Push-Url"));
    http::Request boosted = get("/stock");
    boosted.headers.set("HX-Request", "true");
    boosted.headers.set("HX-Boosted", "true");
    auto b = f.handle(boosted);
    EXPECT_EQ(b.headers.getOr("HX-Push-Url"), "/my-instruments");
    EXPECT_NE(b.status, 301);
    EXPECT_NE(b.status, 302);
}

TEST(Runtime, ClientWithoutInstrumentsSeesTheNoInstrumentsPage) {
    Fixture f("acme", signedInAs(as(Role::Client, "cli@example.com")));
    auto r = f.handle(get("/stock"));
    EXPECT_NE(r.body.find("No instruments yet"), std::string::npos);
    // The no-instruments page shows the signed-in email and a sign-out control, so the client can
    // switch accounts.
    EXPECT_NE(r.body.find("cli@example.com"), std::string::npos);
    EXPECT_NE(r.body.find("Sign out"), std::string::npos);
}

// ---- guarded actions ----

http::Request action(std::string method, std::string path, bool htmx, std::string body = "") {
    // Starts from get, so the Host header stays set, then sets the method and a form-encoded body,
    // and adds HX-Request only when htmx is true.
    http::Request r = get(std::move(path));
    r.method = std::move(method);
    r.body = std::move(body);
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    if (htmx) r.headers.set("HX-Request", "true");
    return r;
}

// Switches off one named permission on an otherwise default staff account.
SignInState staffWithout(std::string permission) {
    SignedInUser u;
    u.role = Role::Staff;
    u.email = "s@example.com";
    u.permissions[permission] = false;
    return SignInState::signedIn(u);
}

// A client with one invited instrument, whom the route guards send to the portal instead of the
// no-instruments page.
SignInState clientWithInstruments() {
    SignedInUser u;
    u.role = Role::Client;
    u.email = "c@example.com";
    u.invitedInstrumentIds = {"i1"};
    return SignInState::signedIn(u);
}

// A refusal: 403, and on htmx requests the "no permission" toast instead of a page.
void expectRefused(const http::Response& r, bool htmx, const std::string& page,
                   const std::string& label) {
    EXPECT_EQ(r.status, 403) << label;
    if (htmx) {
        // HX-Trigger must carry both the toast event and the no-permission text, and the body
        // stays empty.
        EXPECT_NE(r.headers.getOr("HX-Trigger").find("corvo-toast"), std::string::npos) << label;
        EXPECT_NE(r.headers.getOr("HX-Trigger").find("permission for this"), std::string::npos)
            << label;
        EXPECT_TRUE(r.body.empty()) << label;
    } else {
        EXPECT_NE(r.body.find(page), std::string::npos) << label;
    }
}

TEST(GuardedActions, RefuseWhomTheRouteGuardsRefuseBeforeTheHandlerRuns) {
    const std::string noPermission = "You don\u2019t have permission for this";
    struct Case {
        const char* label;
        SignInState state;
        const char* path;
        bool htmx;
        // Either "toast" for htmx refusals or the text the full refusal page must contain.
        std::string refusedWith;  // "" when the handler runs
    };
    const Case cases[] = {
        {"admin", as(Role::Admin), "/_app/t/dealer", true, ""},
        {"staff", as(Role::Staff), "/_app/t/dealer", false, ""},
        {"owner, htmx", as(Role::Owner), "/_app/t/dealer", true, "toast"},
        {"client, htmx", clientWithInstruments(), "/_app/t/dealer", true, "toast"},
        {"signed out, htmx", SignInState::signedOut(), "/_app/t/dealer", true, "toast"},
        // Full loads: the status page the guard names; the permission notice where the guard
        // would send a page to the portal.
        {"owner", as(Role::Owner), "/_app/t/dealer", false, noPermission},
        {"client with instruments", clientWithInstruments(), "/_app/t/dealer", false, noPermission},
        {"client without instruments", as(Role::Client), "/_app/t/dealer", false,
         "No instruments yet"},
        {"account not yet admitted", as(Role::Other), "/_app/t/dealer", false, "Access pending"},
        {"signed out", SignInState::signedOut(), "/_app/t/dealer", false, "Sign in"},
        {"still loading", SignInState::loading(), "/_app/t/dealer", true, "toast"},
        {"second factor due",
         SignInState::withProblem(SignInProblem::MfaRequired, as(Role::Admin).user),
         "/_app/t/dealer", true, "toast"},
        // A permission of the route table.
        {"admin, permission", as(Role::Admin), "/_app/t/contracts", true, ""},
        {"staff, permission left on", as(Role::Staff), "/_app/t/contracts", true, ""},
        {"staff without the permission, htmx", staffWithout("contracts_create"),
         "/_app/t/contracts", true, "toast"},
        {"staff without the permission", staffWithout("contracts_create"), "/_app/t/contracts",
         false, noPermission},
        // The other guards work the same way.
        {"owner portal, owner", as(Role::Owner), "/_app/t/owner", true, ""},
        {"owner portal, admin", as(Role::Admin), "/_app/t/owner", true, "toast"},
        {"owner portal, client", as(Role::Client), "/_app/t/owner", false, noPermission},
        {"admins, admin", as(Role::Admin), "/_app/t/admin", true, ""},
        {"admins, staff", as(Role::Staff), "/_app/t/admin", true, "toast"},
        {"admins, staff, full load", as(Role::Staff), "/_app/t/admin", false, noPermission},
        {"unguarded, signed out", SignInState::signedOut(), "/_app/t/open", true, ""},
    };
    // A new Fixture for each case, so the sign-in state and the run counter start fresh. ran is a
    // shared_ptr so that the copies of the handler held inside the app count into the test's
    // counter.
    for (const auto& k : cases) {
        auto ran = std::make_shared<int>(0);
        Fixture f("acme", [&](Pages& pages) {
            pages.signIn(std::make_shared<FixedSignIn>(k.state));
            PageHandler handler = [ran](PageContext&) -> Result<PageResult> {
                ++*ran;
                // A toast-only outcome, which the passing cases expect as status 204.
                return PageResult::outcome(Toast::success("done"));
            };
            // The guarded routes differ by guard and, on contracts, by a required permission.
            // /_app/t/open has no guard and runs even when signed out.
            pages.action("POST", "/_app/t/dealer", handler, Guard::Dealer);
            pages.action("POST", "/_app/t/contracts", handler, Guard::Dealer, "contracts_create");
            pages.action("POST", "/_app/t/owner", handler, Guard::OwnerPortal);
            pages.action("POST", "/_app/t/admin", handler, Guard::Admin);
            pages.action("POST", "/_app/t/open", handler);
        });
        auto r = f.handle(action("POST", k.path, k.htmx));
        if (k.refusedWith.empty()) {
            EXPECT_EQ(r.status, 204) << k.label;
            EXPECT_EQ(*ran, 1) << k.label;
        } else {
            expectRefused(r, k.htmx, k.refusedWith, k.label);
            // A refusal leaves the counter at zero, so the guard decided before the handler ran.
            EXPECT_EQ(*ran, 0) << k.label;
        }
    }
}

// Every action of the stock and instrument pages is for the dealer's team: an owner or a client
// (a signed-in account of the workspace, with a token the backend would accept) gets nothing.
TEST(GuardedActions, StockAndInstrumentActionsRefuseOwnersAndClients) {
    const std::pair<const char*, const char*> actions[] = {
        {"POST", "/_app/stock/favorite"},
        {"POST", "/_app/stock/views"},
        {"POST", "/_app/stock/views/delete"},
        {"POST", "/_app/stock/bulk-status"},
        {"POST", "/_app/stock/bulk-undo"},
        {"POST", "/_app/stock/showroom"},
        {"GET", "/_app/live/instruments"},
        {"GET", "/_app/live/instruments/version"},
        {"POST", "/_app/stock/ask"},
        {"POST", "/_app/stock/ask/undo"},
        {"GET", "/_app/instrument/new"},
        {"POST", "/_app/instrument/create"},
        {"GET", "/_app/instrument/biography"},
        {"POST", "/_app/instrument/save"},
        {"POST", "/_app/instrument/delete"},
        {"POST", "/_app/instrument/restore"},
        {"GET", "/_app/instrument/sections"},
        {"POST", "/_app/instrument/valuation/add"},
        {"POST", "/_app/instrument/valuation/delete"},
        {"POST", "/_app/instrument/provenance/save"},
        {"POST", "/_app/instrument/timeline/remove"},
        {"POST", "/_app/instrument/timeline/restore"},
        {"POST", "/_app/instrument/workshop"},
        {"POST", "/_app/instrument/sold"},
        {"POST", "/_app/instrument/seal"},
        {"POST", "/_app/nav/change"},
    };
    // Both an owner and a client with instruments go through every action on one Fixture each.
    for (const auto& state : {as(Role::Owner), clientWithInstruments()}) {
        Fixture f("acme", signedInAs(state));
        for (const auto& [method, path] : actions) {
            std::string label = std::string(method) + " " + path + " as " + state.user->email +
                                (state.user->role == Role::Owner ? " (owner)" : " (client)");
            // Every request carries the same form fields, so the answers differ only by method and
            // route.
            auto r = f.handle(action(method, path, true, "id=i1&name=x&status=Sold"));
            // The page text is empty because htmx refusals check only the header and the empty
            // body.
            expectRefused(r, true, "", label);
        }
    }
}

// ---- page helpers ----

TEST(PageHelpers, FormAndQueryReadersCapTheLengthAndSayWhenInputWasLonger) {
    Fixture f("acme", [](Pages& pages) {
        pages.action("POST", "/_app/t/form", [](PageContext& c) -> Result<PageResult> {
            // The test action reads cap from the form, then reads name from the query when the
            // query has it and from the form otherwise, and answers "value|error|long" or
            // "value|error|fits".
            std::size_t cap = std::stoul(c.request.formParam("cap").value_or("0"));
            FormValue v = c.request.queryParam("name") ? c.query("name", cap) : c.form("name", cap);
            PageResult r;
            r.fragment = true;
            r.html = v.value + "|" + v.error + "|" + (v.tooLong() ? "long" : "fits");
            return r;
        });
    });
    struct Case {
        const char* label;
        std::string query;
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {"shorter", "", "cap=5&name=abc", "abc||fits"},
        {"exactly the cap", "", "cap=5&name=abcde", "abcde||fits"},
        {"one over", "", "cap=5&name=abcdef", "abcde|Too long: at most 5 characters|long"},
        // The cap counts characters, and a cut never splits one.
        {"characters, not bytes", "", "cap=3&name=%C3%A9%C3%A9%C3%A9",
         "\xC3\xA9\xC3\xA9\xC3\xA9||fits"},
        {"cut between characters", "", "cap=2&name=%C3%A9%E2%82%AC%C3%A9",
         "\xC3\xA9\xE2\x82\xAC|Too long: at most 2 characters|long"},
        {"absent", "", "cap=5", "||fits"},
        {"query parameter", "name=abcdef", "cap=4", "abcd|Too long: at most 4 characters|long"},
    };
    for (const auto& k : cases) {
        http::Request r = action("POST", "/_app/t/form", true, k.body);
        // The query and target are rebuilt so queryParam sees the query in the query case.
        r.query = k.query;
        r.target = r.path + (k.query.empty() ? "" : "?" + k.query);
        EXPECT_EQ(f.handle(r).body, k.answer) << k.label;
    }
}

TEST(PageHelpers, AccountIdIsTheSignInAccountElseTheMemberRow) {
    struct Case {
        std::optional<SignedInUser> user;
        std::string expected;
    };
    SignedInUser linked;
    linked.id = "member-1";
    linked.authUserId = "auth-1";
    SignedInUser unlinked;
    unlinked.id = "member-2";
    // A member linked to a sign-in account answers its authUserId, an unlinked member its own id,
    // and a signed-out session an empty string.
    for (const auto& k : {Case{linked, "auth-1"}, Case{unlinked, "member-2"}, Case{{}, ""}}) {
        SignInState state = k.user ? SignInState::signedIn(*k.user) : SignInState::signedOut();
        Fixture f("acme", [state](Pages& pages) {
            pages.signIn(std::make_shared<FixedSignIn>(state));
            pages.action("GET", "/_app/t/who", [](PageContext& c) -> Result<PageResult> {
                PageResult r;
                r.fragment = true;
                r.html = c.accountId();
                return r;
            });
        });
        EXPECT_EQ(f.handle(get("/_app/t/who")).body, k.expected);
    }
}

TEST(PageHelpers, NavigateMovesTheWholePageAfterTheAnswer) {
    Fixture f("acme", [](Pages& pages) {
        pages.action("POST", "/_app/t/go", [](PageContext&) -> Result<PageResult> {
            return PageResult::outcome(Toast::success("Deleted")).navigate("/stock?x=1&y=\"2\"");
        });
    });
    auto r = f.handle(action("POST", "/_app/t/go", true));
    EXPECT_EQ(r.status, 204);
    // HX-Location is JSON holding the path exactly, quotes included, with target "body" so the
    // whole page moves.
    auto location = nlohmann::json::parse(r.headers.getOr("HX-Location"));
    EXPECT_EQ(location, (nlohmann::json{{"path", "/stock?x=1&y=\"2\""}, {"target", "body"}}));
    EXPECT_NE(r.headers.getOr("HX-Trigger").find("Deleted"), std::string::npos);
}

TEST(Runtime, LoadFailedRetryShowsStillAfterOneUnsuccessfulRetry) {
    // The page shown first must not yet say "Still no answer.".
    Fixture f("acme", signedInAs(SignInState::withProblem(SignInProblem::LoadFailed)));
    auto page = f.handle(get("/stock"));
    EXPECT_NE(page.body.find("Your account could not be loaded"), std::string::npos);
    EXPECT_EQ(page.body.find("Still no answer."), std::string::npos);
    http::Request retry = get("/_app/retry");
    retry.method = "POST";
    retry.headers.set("HX-Request", "true");
    // One retry against a backend that does not answer gives "Still no answer." with status 200.
    auto r = f.handle(retry);
    EXPECT_NE(r.body.find("Still no answer."), std::string::npos);
    EXPECT_EQ(r.status, 200);
}

TEST(Runtime, StaticFilesAreServedFromTheRoot) {
    Fixture f;
    auto css = f.handle(get("/assets/corvanta.css"));
    EXPECT_EQ(css.status, 200);
    EXPECT_NE(css.headers.getOr("Content-Type").find("text/css"), std::string::npos);
    EXPECT_NE(css.body.find("--ks-ground"), std::string::npos);
    auto mark = f.handle(get("/wordmark.svg"));
    EXPECT_EQ(mark.status, 200);
    auto htmx = f.handle(get("/assets/htmx.min.js"));
    EXPECT_EQ(htmx.status, 200);
    EXPECT_NE(htmx.body.find("htmx"), std::string::npos);
    // A path with ".." must not serve template source, so the body must hold no "{{".
    auto traversal = f.handle(get("/assets/../app/templates/layout.mustache"));
    EXPECT_EQ(traversal.body.find("{{"), std::string::npos);
}

TEST(Runtime, BadInputGetsAClearAnswerNeverACrash) {
    Fixture f("acme", signedInAs(as(Role::Admin)));
    // 5000 characters plus the slash exceed the path length limit and get 414.
    auto longPath = f.handle(get("/" + std::string(5000, 'a')));
    EXPECT_EQ(longPath.status, 414);
    EXPECT_NE(longPath.body.find("This request could not be read"), std::string::npos);
    // Control bytes, a NUL inside the path (the explicit length 4 keeps it) and a byte sequence
    // that is not valid UTF-8 each get 400.
    auto binary = f.handle(get(std::string("/stock\x01\x02", 8)));
    EXPECT_EQ(binary.status, 400);
    auto nul = f.handle(get(std::string("/a\0b", 4)));
    EXPECT_EQ(nul.status, 400);
    auto badUtf8 = f.handle(get("/\xC3\x28"));
    EXPECT_EQ(badUtf8.status, 400);
    // A malformed query does not stop routing: the unknown path still gets 404.
    auto malformedQuery = f.handle(get("/nowhere", "a=%zz&&=&b=%E0%A4%A"));
    EXPECT_EQ(malformedQuery.status, 404);
    auto emptyPath = f.handle(get(""));
    EXPECT_EQ(emptyPath.status, 400);
    http::Request post = get("/_app/nothing");
    post.method = "POST";
    // A POST to a path with no registered action gets 405.
    EXPECT_EQ(f.handle(post).status, 405);
}

TEST(Runtime, PendingImportIsCapturedOnlyForBackendStorageAddresses) {
    Fixture f("acme");
    // An import address on another host is not stored.
    f.handle(get("/stock", "import=https%3A%2F%2Fevil.example%2Fstorage%2Fv1%2Fobject%2Fx"));
    auto device = DeviceStorage::open(f.dir.str());
    ASSERT_TRUE(device.ok());
    EXPECT_FALSE((*device)->get(key::pendingImport).has_value());
    f.handle(
        get("/stock", "import=http%3A%2F%2F127.0.0.1%3A9%2Fstorage%2Fv1%2Fobject%2Fb%2Ff.xlsx"));
    auto stored = (*device)->get(key::pendingImport);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->find("/storage/v1/object/b/f.xlsx"), std::string::npos);
}

TEST(DeviceStorage, PersistsAcrossReopenAndKeepsKeysApart) {
    TempDir dir;
    {
        auto s = DeviceStorage::open(dir.str());
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE((*s)->set(key::workspace, "acme").ok());
        // A key with quotes and SQL-like text must round-trip like any other key.
        ASSERT_TRUE((*s)->set("k'; DROP TABLE kv; --", "v").ok());
        // Setting a key twice keeps the last value, which the reopened storage must return.
        ASSERT_TRUE((*s)->set(key::workspace, "other").ok());
    }
    auto s = DeviceStorage::open(dir.str());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->get(key::workspace), "other");
    EXPECT_EQ((*s)->get("k'; DROP TABLE kv; --"), "v");
    ASSERT_TRUE((*s)->remove(key::workspace).ok());
    EXPECT_EQ((*s)->get(key::workspace), std::nullopt);
}

TEST(PendingImport, ValidForThirtyMinutesOnTheBackendStoragePath) {
    const std::string backend = "https://api.example.com";
    // t0 is in milliseconds. 29 minutes later (t0 + 1,740,000) the import is valid, and at 30
    // minutes (t0 + 1,800,000) it no longer is, so the limit excludes the 30-minute mark.
    const long long t0 = 1'700'000'000'000;
    auto json = pendingImportJson("https://api.example.com/storage/v1/object/i/a.xlsx", t0);
    EXPECT_TRUE(validPendingImport(json, backend, t0 + 29 * 60 * 1000).has_value());
    EXPECT_FALSE(validPendingImport(json, backend, t0 + 30 * 60 * 1000).has_value());
    EXPECT_FALSE(validPendingImport("not json", backend, t0).has_value());
    // The host must match exactly: a longer host that begins with the backend host fails, as does
    // a path outside /storage/v1/object. Scheme and host compare without regard to case.
    EXPECT_FALSE(
        isBackendStorageAddress("https://api.example.com.evil/storage/v1/object/x", backend));
    EXPECT_FALSE(isBackendStorageAddress("https://api.example.com/rest/v1/x", backend));
    EXPECT_TRUE(isBackendStorageAddress("HTTPS://API.example.com/storage/v1/object/x", backend));
}

TEST(Templates, EscapesByDefaultAndFindsPartials) {
    std::map<std::string, std::string> files = {
        {"app/templates/page.mustache", "<p>{{name}}</p>{{> app/part}}{{{raw}}}"},
        {"app/templates/part.mustache", "<i>{{#t}}notfound_title{{/t}}</i>"},
        {"app/templates/broken.mustache", "{{#open}}"},
    };
    // The loader maps a template name "app/x" to "app/templates/x.mustache" and returns nullptr
    // for unknown files, which render reports as an error.
    Templates templates([&](std::string_view p) -> std::shared_ptr<const std::string> {
        auto it = files.find(std::string(p));
        if (it == files.end()) return nullptr;
        return std::make_shared<const std::string>(it->second);
    });
    auto out = templates.render("app/page", {{"name", "<b>&"}, {"raw", "<hr>"}});
    ASSERT_TRUE(out.ok());
    // {{name}} is escaped and {{{raw}}} is not, the partial resolves through the loader, and
    // {{#t}}key{{/t}} gives the text for that key in the default language.
    EXPECT_EQ(*out, "<p>&lt;b&gt;&amp;</p><i>Page not found</i><hr>");
    // An unclosed section fails, and so does a template the loader cannot find.
    EXPECT_FALSE(templates.render("app/broken", Json::object()).ok());
    EXPECT_FALSE(templates.render("app/missing", Json::object()).ok());
}

// A template is made ready once per thread and language: a cached copy must still follow the
// request's language, an edited file (templates served from disk) and list rows.
TEST(Templates, KeptReadyPerLanguageAndFollowEdits) {
    std::map<std::string, std::string> files = {
        {"app/templates/list.mustache",
         "{{#rows}}<li>{{> app/row}}</li>{{/rows}}{{^rows}}{{#t}}notfound_title{{/t}}{{/rows}}"},
        {"app/templates/row.mustache", "{{name}} {{#t}}{{/t}}"},
        {"app/templates/loop.mustache", "{{> app/loop}}"},
    };
    Templates templates([&](std::string_view p) -> std::shared_ptr<const std::string> {
        auto it = files.find(std::string(p));
        if (it == files.end()) return nullptr;
        return std::make_shared<const std::string>(it->second);
    });
    Json rows{{"rows", Json::array({{{"name", "a{{b}}"}}, {{"name", "c"}}})}};
    // A name holding "{{b}}" is data, not template text, and comes out unchanged. The empty text
    // section in the row gives nothing, which leaves the trailing space.
    EXPECT_EQ(templates.render("app/list", rows).value(), "<li>a{{b}} </li><li>c </li>");
    EXPECT_EQ(templates.render("app/list", Json::object()).value(), "Page not found");
    {
        // RequestLocale switches the language for its scope: the cached template must give a
        // different text inside it and the default text again after it.
        RequestLocale german("de");
        auto de = templates.render("app/list", Json::object());
        ASSERT_TRUE(de.ok());
        EXPECT_NE(*de, "Page not found");
    }
    EXPECT_EQ(templates.render("app/list", Json::object()).value(), "Page not found");

    // After the row partial is edited, the next render uses the new text, and after the partial is
    // removed, render fails.
    files["app/templates/row.mustache"] = "[{{name}}]";
    EXPECT_EQ(templates.render("app/list", rows).value(), "<li>[a{{b}}]</li><li>[c]</li>");
    files.erase("app/templates/row.mustache");
    EXPECT_FALSE(templates.render("app/list", rows).ok());
    EXPECT_FALSE(templates.render("app/loop", Json::object()).ok());  // no endless inclusion
}

TEST(SessionRegistry, KeepsAtMostItsCapacity) {
    SessionRegistry sessions(3);
    auto first = sessions.get("a");
    ASSERT_TRUE(first->window().set("corvo.postLoginRedirect", "/x").ok());
    EXPECT_EQ(sessions.get("a")->window().get("corvo.postLoginRedirect"), "/x");
    // Ten more session ids past a capacity of 3 leave at most 3 sessions kept.
    for (int i = 0; i < 10; ++i) sessions.get("k" + std::to_string(i));
    EXPECT_LE(sessions.size(), 3u);
}

TEST(BrowserModeChecks, HostAndOrigin) {
    std::vector<std::string> hosts = {"127.0.0.1:4000", "localhost:4000"};
    std::vector<std::string> origins = {"http://127.0.0.1:4000", "http://localhost:4000"};
    // Host matching ignores case but needs the exact port, and an empty host fails.
    EXPECT_TRUE(hostAllowed("127.0.0.1:4000", hosts));
    EXPECT_TRUE(hostAllowed("LOCALHOST:4000", hosts));
    EXPECT_FALSE(hostAllowed("evil.example:4000", hosts));
    EXPECT_FALSE(hostAllowed("127.0.0.1:4001", hosts));
    EXPECT_FALSE(hostAllowed("", hosts));
    std::string good = "http://127.0.0.1:4000", evil = "http://evil.example", same = "same-origin",
                cross = "cross-site";
    // GET passes whatever the origin. For other methods a listed origin passes, and an unlisted
    // one fails even when the third argument says same-origin. Without an origin the third
    // argument decides: same-origin passes, cross-site fails. With neither given, DELETE fails.
    EXPECT_TRUE(originAllowed("GET", &evil, nullptr, origins));
    EXPECT_TRUE(originAllowed("POST", &good, nullptr, origins));
    EXPECT_FALSE(originAllowed("POST", &evil, &same, origins));
    EXPECT_TRUE(originAllowed("POST", nullptr, &same, origins));
    EXPECT_FALSE(originAllowed("POST", nullptr, &cross, origins));
    EXPECT_FALSE(originAllowed("DELETE", nullptr, nullptr, origins));
}

}  // namespace
}  // namespace corvanta::web
