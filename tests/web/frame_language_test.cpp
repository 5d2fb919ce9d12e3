// The frame in-process: a window's language (device choice, Accept-Language, the account's
// stored choice), switching it, the regional style kept per workspace, and a navigation change
// that waits while the account cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/frame.h"
#include "app/pages.h"
#include "app/storage.h"
#include "i18n/formats.h"

namespace corvanta::web {
namespace {

namespace fs = std::filesystem;

// A signed-in staff member whose account lives in memory.
class AccountSignIn : public SignInStateProvider {
  public:
    // The provider's account, write and tenant calls take this lock; the tests set the fields
    // directly between requests.
    std::mutex m;
    // The account's user_metadata; updateAccountData merges the given keys into it.
    Json metadata = Json::object();
    Json tenant = Json::object();
    // When false, account reads and writes fail with a "network" error and status 0.
    bool reachable = true;
    // Counts only successful account writes, so a test can check that nothing reached the account
    // while it was unreachable.
    int writes = 0;

    // Whatever the session, the same signed-in staff member is reported.
    SignInState state(Session&) override {
        SignedInUser u;
        u.id = "member-1";
        u.authUserId = "account-1";
        u.email = "clara@example.com";
        u.fullName = "Clara Stein";
        u.role = Role::Staff;
        return SignInState::signedIn(u);
    }
    Status signOut(Session&) override { return {}; }
    Result<Json> account(Session&) override {
        std::lock_guard lock(m);
        if (!reachable) return Error{"network", "offline", 0};
        return Json{{"id", "account-1"}, {"user_metadata", metadata}};
    }
    Status updateAccountData(Session&, const Json& fields) override {
        std::lock_guard lock(m);
        if (!reachable) return Error{"network", "offline", 0};
        ++writes;
        // The merge is shallow: each top-level key replaces the stored value as a whole.
        for (auto it = fields.begin(); it != fields.end(); ++it) metadata[it.key()] = *it;
        return {};
    }
    // tenantRecord ignores reachable, so the workspace record can still be read while the account
    // cannot.
    Result<Json> tenantRecord(Session&) override {
        std::lock_guard lock(m);
        return tenant;
    }
};

struct Fixture {
    // Each fixture gets its own data folder, named by process id and a counter, so fixtures in one
    // binary never share device storage.
    fs::path dir =
        fs::temp_directory_path() /
        ("corvanta-frame-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::shared_ptr<AccountSignIn> signIn = std::make_shared<AccountSignIn>();
    std::unique_ptr<App> app;
    static inline int counter = 0;

    Fixture() {
        // Clears anything left in a folder of the same name before creating it.
        fs::remove_all(dir);
        fs::create_directories(dir);
        AppSettings s;
        s.backendUrl = "http://127.0.0.1:9";
        s.apikey = "test-key";
        s.dataDir = dir.string();
        s.workspace = "acme";
        auto provider = signIn;
        // Sign-in state comes from the in-memory provider registered through extraPages; the
        // lambda holds its own copy of the shared pointer, so the provider stays alive with the
        // App.
        s.extraPages = [provider](Pages& pages) { pages.signIn(provider); };
        auto created = App::create(s);
        EXPECT_TRUE(created.ok());
        app = std::move(*created);
    }
    ~Fixture() {
        app.reset();
        fs::remove_all(dir);
    }
    // The session string names the window, so different values act as separate windows on the same
    // device.
    http::Response get(const std::string& path, const std::string& session,
                       const std::string& acceptLanguage = "") {
        http::Request r;
        r.method = "GET";
        r.path = path;
        r.target = path;
        r.headers.set("Host", "127.0.0.1:1");
        if (!acceptLanguage.empty()) r.headers.set("Accept-Language", acceptLanguage);
        return app->handle(r, session);
    }
    http::Response post(const std::string& path, const std::string& body,
                        const std::string& session) {
        http::Request r;
        r.method = "POST";
        r.path = path;
        r.target = path;
        r.body = body;
        r.headers.set("Host", "127.0.0.1:1");
        // POSTs are sent as htmx form requests.
        r.headers.set("HX-Request", "true");
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        return app->handle(r, session);
    }
    // Opens the device storage in the fixture's folder to read what the App stored under a key,
    // assuming the open succeeds.
    std::optional<std::string> device(const std::string& key) {
        auto store = DeviceStorage::open(dir.string());
        return (*store)->get(key);
    }
};

// Checks only the lang attribute of the html element.
bool speaks(const http::Response& r, const std::string& lang) {
    return r.body.find("<html lang=\"" + lang + "\"") != std::string::npos;
}

// The account's stored choice wins over Accept-Language: with no choice, "de-AT, en;q=0.5" gives
// German, and after switching to ja, a request asking for de still gets ja; a value set on the
// account elsewhere (ru) is followed by a new window and copied to the device.
TEST(FrameLanguage, FollowsTheAccountAndSwitchesEverywhere) {
    Fixture f;
    // A browser asking for German, an account without a choice: German.
    auto first = f.get("/consign", "w1", "de-AT, en;q=0.5");
    EXPECT_TRUE(speaks(first, "de"));
    EXPECT_NE(first.body.find("Bestand"), std::string::npos);  // the navigation in German
    // Switching to Japanese: this window, the device and the account.
    auto set = f.post("/_app/lang", "lang=ja", "w1");
    EXPECT_EQ(set.headers.getOr("HX-Refresh"), "true");
    EXPECT_EQ(f.signIn->metadata.value("language", ""), "ja");
    EXPECT_EQ(f.device("corvo.lang").value_or(""), "ja");
    EXPECT_TRUE(speaks(f.get("/consign", "w1", "de"), "ja"));
    // An unsupported code changes nothing.
    f.post("/_app/lang", "lang=tlh", "w1");
    EXPECT_EQ(f.signIn->metadata.value("language", ""), "ja");

    // Another window whose account says Russian (chosen on another device) follows it.
    f.signIn->metadata["language"] = "ru";
    EXPECT_TRUE(speaks(f.get("/consign", "w2", "en"), "ru"));
    EXPECT_EQ(f.device("corvo.lang").value_or(""), "ru");
}

// While the account is unreachable the choice is kept and shown locally; the "online" refresh then
// writes the waiting choice instead of going back to the account's older "en".
TEST(FrameLanguage, AChoiceTheAccountCouldNotTakeIsWrittenLater) {
    Fixture f;
    f.signIn->metadata["language"] = "en";
    EXPECT_TRUE(speaks(f.get("/consign", "w1"), "en"));
    f.signIn->reachable = false;
    f.post("/_app/lang", "lang=fr", "w1");
    EXPECT_TRUE(speaks(f.get("/consign", "w1"), "fr"));
    // Back online: the next refresh writes the choice instead of switching back.
    f.signIn->reachable = true;
    f.post("/_app/frame/refresh", "event=online", "w1");
    EXPECT_EQ(f.signIn->metadata.value("language", ""), "fr");
    EXPECT_TRUE(speaks(f.get("/consign", "w1"), "fr"));
}

// The workspace's regional style is stored on the device under a key ending in the workspace name;
// a "tenant-updated" refresh stores the new style and asks the page for a rerender.
TEST(FrameRegional, TheWorkspacesStyleIsKeptAndAChangeAsksForARerender) {
    Fixture f;
    f.signIn->tenant = {
        {"name", "Acme Strings"},
        {"regional", {{"currency", "EUR"}, {"dates", "dotted"}, {"numbers", "de"}}}};
    auto page = f.get("/consign", "w1", "en");
    EXPECT_NE(page.body.find("Acme Strings"), std::string::npos);
    auto stored = f.device("corvo.regional.acme");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Json::parse(*stored).value("dates", ""), "dotted");
    // Formats inside a request follow the style.
    {
        // Within this scope formats use the request's locale and regional style; with "en" and the
        // default style, 1234 in USD reads "$1,234".
        RequestLocale locale("en");
        setRequestRegional(i18n::Regional{});
        EXPECT_EQ(formatAmount(1234, "USD"), "$1,234");
    }
    f.signIn->tenant["regional"]["dates"] = "iso";
    auto r = f.post("/_app/frame/refresh", "event=tenant-updated", "w1");
    EXPECT_EQ(r.headers.getOr("X-Corvo-Rerender"), "true");
    EXPECT_EQ(Json::parse(*f.device("corvo.regional.acme")).value("dates", ""), "iso");
}

// Offline, the change is accepted and the page already hides sales while no write has happened;
// the "online" refresh then makes exactly one write.
TEST(FrameNavigation, AChangeShowsAtOnceAndReachesTheAccountWhenItIsBack) {
    Fixture f;
    f.signIn->reachable = false;
    auto r = f.post("/_app/nav/change", "op=place&key=sales&place=off", "w1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.signIn->writes, 0);
    auto page = f.get("/consign", "w1", "en");
    EXPECT_EQ(page.body.find("data-nav-key=\"sales\""), std::string::npos);
    f.signIn->reachable = true;
    f.post("/_app/frame/refresh", "event=online", "w1");
    EXPECT_EQ(f.signIn->writes, 1);
    EXPECT_EQ(f.signIn->metadata["nav_items"]["places"]["sales"], "off");
    // Refused: the last main entry in the bar stays.
    for (const char* key : {"showroom", "stock", "inbox", "loans", "consign"})
        f.post("/_app/nav/change", std::string("op=place&key=") + key + "&place=off", "w1");
    auto refused = f.post("/_app/nav/change", "op=place&key=market&place=off", "w1");
    EXPECT_NE(refused.body.find("role=\"alert\""), std::string::npos);
    EXPECT_EQ(f.signIn->metadata["nav_items"]["places"]["market"], "bar");
}

// The phone menu's light/dark toggle: the device keeps the explicit choice and the next full
// page is painted with it; a value outside the list is refused and changes nothing.
TEST(FrameAppearance, TheToggleIsKeptByTheDevice) {
    Fixture f;
    // With no choice stored, the page is painted with the "system" theme.
    EXPECT_NE(f.get("/consign", "w1").body.find("data-corvo-theme=\"system\""), std::string::npos);
    EXPECT_EQ(f.post("/_app/appearance/theme", "theme=dark", "w1").status, 204);
    EXPECT_EQ(f.device("corvo-theme").value_or(""), "dark");
    EXPECT_NE(f.get("/consign", "w2").body.find("data-corvo-theme=\"dark\""), std::string::npos);
    // A value outside the list, an empty value and an empty body are each answered with a toast
    // trigger, and the stored "dark" stays.
    for (const char* bad : {"theme=purple", "theme=", ""}) {
        auto refused = f.post("/_app/appearance/theme", bad, "w1");
        EXPECT_NE(refused.headers.getOr("HX-Trigger").find("corvo-toast"), std::string::npos)
            << bad;
    }
    EXPECT_EQ(f.device("corvo-theme").value_or(""), "dark");
}

}  // namespace
}  // namespace corvanta::web
