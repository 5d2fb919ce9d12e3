// Navigation preferences: reading stored forms, the changes and their refusals, the pending
// changes written to the account, the active entry, Escape's top-level pages and the layouts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/language.h"
#include "app/navigation.h"
#include "app/navigation_store.h"
#include "app/storage.h"

namespace corvanta::web::nav {
namespace {

using Op = Change::Op;

// Parses a JSON text literal. Every text passed in these tests is well-formed, so each case
// reaches normalise with a parsed value.
Json j(const char* text) {
    return Json::parse(text);
}

// Walks p.order rather than p.places, so the keys come out in the user's order. at() throws for an
// ordered key with no place, so this relies on normalise giving every ordered key one.
std::vector<std::string> barKeys(const Prefs& p) {
    std::vector<std::string> out;
    for (const auto& k : p.order)
        if (p.places.at(k) == Place::Bar) out.push_back(k);
    return out;
}

// The seven main entries in their default order; with all prefs at defaults they are also the bar.
// Normalised orders hold eight keys: these plus handovers.
const std::vector<std::string> kSeven = {"showroom", "stock", "inbox", "loans",
                                         "consign",  "sales", "market"};

// Each case feeds a stored desktop form and a stored phone form to normalise and checks the bar,
// the start of the order and the phone tabs.
TEST(NavigationPrefs, NormalisesStoredForms) {
    struct Case {
        const char* name;
        const char* items;
        const char* mobile;
        std::vector<std::string> bar;
        std::vector<std::string> orderStart;
        std::vector<std::string> tabs;
    };
    // The tabs expected whenever the phone form yields no usable tab.
    const std::vector<std::string> defaultTabs = {"dashboard", "stock", "loans", "contacts"};
    // Worked case "stray and bad values": showroom's unknown place falls back to its default, zzz
    // is dropped and market is off. The order market, zzz, stock, market, 7 keeps market and stock
    // only, then appends the rest in default order, so the bar reads stock, showroom, inbox and
    // onward. In "older list form" the list's known keys become the bar in that order.
    const Case cases[] = {
        {"missing", "null", "null", kSeven, {"showroom", "stock"}, defaultTabs},
        {"not an object", "42", "\"x\"", kSeven, {"showroom"}, defaultTabs},
        {"no main entry in the bar is invalid",
         R"({"places":{"showroom":"off","stock":"workspace","inbox":"off","loans":"off",
             "consign":"off","sales":"off","market":"off","handovers":"bar"}})",
         "null",
         kSeven,
         {"showroom"},
         defaultTabs},
        {"older list form",
         R"(["sales","stock","nosuch"])",
         "null",
         {"sales", "stock"},
         {"sales", "stock", "showroom"},
         defaultTabs},
        {"stray and bad values dropped, missing keys default",
         R"({"places":{"stock":"bar","showroom":"sideways","zzz":"bar","market":"off"},
             "order":["market","zzz","stock","market",7]})",
         "null",
         {"stock", "showroom", "inbox", "loans", "consign", "sales"},
         {"market", "stock", "showroom", "inbox"},
         defaultTabs},
        {"tabs: unknown dropped, repeats dropped, at most four",
         "null",
         R"({"tabs":["sales","nosuch","sales","analytics","inbox","stock","loans"]})",
         kSeven,
         {"showroom"},
         {"sales", "analytics", "inbox", "stock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs p = normalise(j(c.items), j(c.mobile));
        EXPECT_EQ(barKeys(p), c.bar);
        // The order is always padded to all eight keys, whatever the stored form held.
        ASSERT_EQ(p.order.size(), 8u);
        // Only the stated prefix is pinned; the remaining keys follow the default order.
        for (size_t i = 0; i < c.orderStart.size(); ++i) EXPECT_EQ(p.order[i], c.orderStart[i]);
        // Handovers stays off in every case, including the one storing it as "bar": that form has
        // no main entry in the bar and is dropped whole.
        EXPECT_EQ(p.places.at("handovers"), Place::Off);
        EXPECT_EQ(effectiveTabs(p), c.tabs);
        // The phone order always starts with the dashboard.
        EXPECT_EQ(p.mobile.order.front(), "dashboard");
    }
    // The stored form reads back as itself.
    Prefs p = normalise(j(R"({"places":{"sales":"workspace"},"order":["sales"]})"),
                        j(R"({"tabs":["inbox"]})"));
    // Whatever normalise produces must survive a device JSON round trip unchanged.
    EXPECT_EQ(fromDeviceJson(toDeviceJson(p)), p);
}

// Both stored tabs name entries that are off, so no stored tab is usable and the fallback applies.
TEST(NavigationPrefs, TabsIgnoreEntriesThatAreOff) {
    Prefs p = normalise(j(R"({"places":{"loans":"off","stock":"off"}})"),
                        j(R"({"tabs":["loans","stock"]})"));
    // No valid tab: the default tabs minus the ones turned off.
    EXPECT_EQ(effectiveTabs(p), (std::vector<std::string>{"dashboard", "contacts"}));
}

// Builds a phone-side placement; revive defaults to false, which leaves a desktop entry that is
// off untouched.
Change mobilePlace(std::string key, std::string place, bool revive = false) {
    Change c;
    c.op = Op::MobilePlace;
    c.key = std::move(key);
    c.place = std::move(place);
    c.revive = revive;
    return c;
}

// Builds a desktop placement change.
Change place(std::string key, std::string where) {
    Change c;
    c.op = Op::Place;
    c.key = std::move(key);
    c.place = std::move(where);
    return c;
}

TEST(NavigationChanges, DesktopKeepsOneMainEntryInTheBar) {
    Prefs p = defaults();
    // i + 1 < size turns off all but the last entry, leaving market as the only main entry in the
    // bar.
    for (size_t i = 0; i + 1 < kSeven.size(); ++i) ASSERT_TRUE(apply(p, place(kSeven[i], "off")));
    Prefs before = p;
    EXPECT_FALSE(apply(p, place("market", "off")));
    EXPECT_FALSE(apply(p, place("market", "workspace")));
    // A refused change must leave the prefs exactly as they were.
    EXPECT_EQ(p, before);
    EXPECT_FALSE(apply(p, place("nosuch", "bar")));
    EXPECT_FALSE(apply(p, place("stock", "sideways")));
    // The handovers entry is not a main entry: it does not keep the bar alive.
    ASSERT_TRUE(apply(p, place("handovers", "bar")));
    // Market is still the last main entry in the bar even though handovers now sits there too.
    EXPECT_FALSE(apply(p, place("market", "off")));
}

// Each case starts from defaults. The default phone tabs are dashboard, stock, loans and contacts,
// four in all, so another tab is refused until one moves to the list.
TEST(NavigationChanges, PhoneRules) {
    struct Case {
        const char* name;
        std::vector<Change> setup;
        Change change;
        bool accepted;
    };
    // The same setup as the desktop test: every main entry except market turned off.
    std::vector<Change> lastInBar;
    for (size_t i = 0; i + 1 < kSeven.size(); ++i) lastInBar.push_back(place(kSeven[i], "off"));
    const Case cases[] = {
        {"a fixed entry cannot be turned off", {}, mobilePlace("contacts", "off"), false},
        {"the dashboard neither", {}, mobilePlace("dashboard", "off"), false},
        {"the last main entry in the desktop bar", lastInBar, mobilePlace("market", "off"), false},
        {"a fifth tab", {}, mobilePlace("inbox", "tab"), false},
        {"the last tab",
         {mobilePlace("dashboard", "list"), mobilePlace("stock", "list"),
          mobilePlace("loans", "list")},
         mobilePlace("contacts", "list"),
         false},
        {"the last tab turned off",
         {mobilePlace("dashboard", "list"), mobilePlace("loans", "list"),
          mobilePlace("contacts", "list")},
         mobilePlace("stock", "off"),
         false},
        {"a tab moved to the list", {}, mobilePlace("stock", "list"), true},
        {"a fourth tab", {mobilePlace("stock", "list")}, mobilePlace("inbox", "tab"), true},
        {"an unknown entry", {}, mobilePlace("nosuch", "tab"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs p = defaults();
        // Setup changes must all be accepted, or the case's premise does not hold.
        for (const auto& s : c.setup) ASSERT_TRUE(apply(p, s));
        Prefs before = p;
        EXPECT_EQ(apply(p, c.change), c.accepted);
        // Only refusals are checked for leaving the prefs unchanged; accepted changes may alter
        // them.
        if (!c.accepted) {
            EXPECT_EQ(p, before);
        }
    }
}

TEST(NavigationChanges, PhoneOffAndReviveReachTheDesktop) {
    Prefs p = defaults();
    bool touched = false;
    // touched reports whether the change reached the desktop places; turning an entry off on the
    // phone does.
    ASSERT_TRUE(apply(p, mobilePlace("stock", "off"), &touched));
    EXPECT_TRUE(touched);
    EXPECT_EQ(p.places.at("stock"), Place::Off);
    // Stock drops out of the tabs because it is now off, leaving three.
    EXPECT_EQ(effectiveTabs(p), (std::vector<std::string>{"dashboard", "loans", "contacts"}));
    // Chosen again without revive: only the tabs change; the entry stays off.
    ASSERT_TRUE(apply(p, mobilePlace("stock", "tab"), &touched));
    // Without revive only the phone tabs change, so touched is false.
    EXPECT_FALSE(touched);
    EXPECT_EQ(p.places.at("stock"), Place::Off);
    // With revive it is back in the desktop bar.
    ASSERT_TRUE(apply(p, mobilePlace("stock", "tab", true), &touched));
    EXPECT_TRUE(touched);
    EXPECT_EQ(p.places.at("stock"), Place::Bar);
}

TEST(NavigationChanges, OrdersAndResetsAndTheirJson) {
    Prefs p = defaults();
    Change order;
    order.op = Op::Order;
    // The unknown key and the repeated sales are dropped, so the order starts sales, stock and is
    // then padded to eight.
    order.list = {"sales", "bogus", "sales", "stock"};
    ASSERT_TRUE(apply(p, order));
    EXPECT_EQ(p.order[0], "sales");
    EXPECT_EQ(p.order[1], "stock");
    EXPECT_EQ(p.order.size(), 8u);
    Change reset;
    reset.op = Op::ResetDesktop;
    ASSERT_TRUE(apply(p, reset));
    // A desktop reset returns to the full defaults here because no phone change was made.
    EXPECT_EQ(p, defaults());

    order.accountId = "acc";
    // The id is built only from the time and the number passed in, so the expected string is
    // fixed.
    order.id = changeId(1700000000000, 35);
    EXPECT_EQ(order.id, "loyw3v28-z");
    auto back = changeFromJson(toJson(order));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->list, order.list);
    // A change without an account and an id is not accepted from JSON.
    EXPECT_FALSE(changeFromJson(j(R"({"op":"place"})")));  // no account, no id
}

TEST(Navigation, ActiveEntryTopLevelAndLayout) {
    struct Active {
        const char* path;
        const char* key;
    };
    // Paths below a section map to its entry, and some routes map to another section's entry, for
    // example instruments to stock and approvals to loans. A path that matches no entry gives an
    // empty key.
    for (auto [path, key] : std::initializer_list<Active>{{"/", "dashboard"},
                                                          {"/dashboard", "dashboard"},
                                                          {"/stock", "stock"},
                                                          {"/stock/count", "stock"},
                                                          {"/instrument/7", "stock"},
                                                          {"/showroom/instrument/1", "showroom"},
                                                          {"/approvals", "loans"},
                                                          {"/consignment/1", "consign"},
                                                          {"/contacts/9", "contacts"},
                                                          {"/profile", ""}}) {
        EXPECT_EQ(activeEntry(path), key) << path;
    }
    // Only the root and single-segment section paths count as top level; detail and nested pages
    // do not.
    EXPECT_TRUE(isTopLevel("/stock"));
    EXPECT_TRUE(isTopLevel("/"));
    EXPECT_FALSE(isTopLevel("/instrument/7"));
    EXPECT_FALSE(isTopLevel("/stock/count"));
    EXPECT_TRUE(isDocumentPage("/loan/12/contract"));
    EXPECT_TRUE(isDocumentPage("/approval-preview"));
    EXPECT_FALSE(isDocumentPage("/loan/12"));
    // An empty id segment is not accepted as a document page.
    EXPECT_FALSE(isDocumentPage("/loan//contract"));

    // The width is the first argument. With 1100 and neither flag the layout is the bar; the
    // second flag gives the rail instead.
    EXPECT_EQ(layoutFor(1100, false, false), Layout::Bar);
    EXPECT_EQ(layoutFor(1100, true, false), Layout::Rail);
    EXPECT_EQ(layoutFor(1300, false, true), Layout::Side);
    EXPECT_EQ(layoutFor(800, false, false), Layout::Menu);
    // 639 is pinned as a phone width, and 800 as the menu layout.
    EXPECT_EQ(layoutFor(639, false, false), Layout::Phone);
    // A zero or NaN width falls back to the bar whatever the flags say.
    EXPECT_EQ(layoutFor(0, true, false), Layout::Bar);
    EXPECT_EQ(layoutFor(std::nan(""), true, false), Layout::Bar);
}

// ---- the pending changes and the account ----------------------------------------------

class FakeAccount : public AccountProfile {
  public:
    // The account's stored profile fields; write merges into it.
    Json data = Json::object();
    // Turning readable or writable off makes that call fail with an offline network error.
    bool readable = true;
    bool writable = true;
    // reads counts every read attempt, including failed ones; writes counts only successful
    // writes.
    int reads = 0;
    int writes = 0;
    Json lastWrite;
    Result<Json> read() override {
        ++reads;
        if (!readable) return Error{"network", "offline", 0};
        return data;
    }
    Status write(const Json& fields) override {
        if (!writable) return Error{"network", "offline", 0};
        ++writes;
        lastWrite = fields;
        // Merges by top-level key, so fields not written, such as language, are kept.
        for (auto it = fields.begin(); it != fields.end(); ++it) data[it.key()] = *it;
        return {};
    }
};

struct StoreFixture {
    WindowStorage device;
    long long now = 1000000;
    // The store's clock reads now through this, so a test can advance time by changing now. device
    // and now are declared first, so both exist before store is constructed with them.
    Store store{device, [this] { return now; }};
};

TEST(NavigationStore, PendingChangeIsWrittenOnceAndKeptWhileTheAccountCannotBeRead) {
    StoreFixture f;
    FakeAccount account;
    account.readable = false;
    // change returns the prefs to show at once, even though the account is unreachable.
    auto shown = f.store.change("anna", place("sales", "workspace"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->places.at("sales"), Place::Workspace);
    // Offline: the change stays pending, the device shows it already.
    EXPECT_FALSE(f.store.flush("anna", account));
    EXPECT_EQ(f.store.pending("anna").size(), 1u);
    // While unreadable, refresh shows the device copy with the pending change applied.
    EXPECT_EQ(f.store.refresh("anna", account).places.at("sales"), Place::Workspace);
    EXPECT_EQ(account.writes, 0);

    // Back online: written once, only the part it concerns, then nothing is left to write.
    account.readable = true;
    // Account data that nav_items does not cover; the flush must not overwrite it.
    account.data = {{"language", "de"}, {"nav_mobile", {{"tabs", {"inbox"}}}}};
    ASSERT_TRUE(f.store.flush("anna", account));
    EXPECT_EQ(account.writes, 1);
    EXPECT_TRUE(account.lastWrite.contains("nav_items"));
    // The change concerns only desktop placement, so only nav_items is written.
    EXPECT_FALSE(account.lastWrite.contains("nav_mobile"));
    EXPECT_TRUE(f.store.pending("anna").empty());
    // With nothing left pending, a second flush succeeds without writing.
    ASSERT_TRUE(f.store.flush("anna", account));
    EXPECT_EQ(account.writes, 1);
    Prefs read = f.store.read("anna");
    EXPECT_EQ(read.places.at("sales"), Place::Workspace);
    // The phone tabs come from the account's nav_mobile, not from the device.
    EXPECT_EQ(effectiveTabs(read), std::vector<std::string>{"inbox"});  // the account's phone
    EXPECT_FALSE(f.device.get(storeKey::obsoletePending));
}

TEST(NavigationStore, ChangesBelongToTheAccountThatMadeThem) {
    StoreFixture f;
    FakeAccount anna, ben;
    anna.readable = false;
    ASSERT_TRUE(f.store.change("anna", place("stock", "workspace")));
    ben.data = {{"nav_items", {{"places", {{"market", "off"}}}}}};
    // Ben signs in on the same device: his own preferences, not Anna's pending ones.
    EXPECT_EQ(f.store.read("ben"), defaults());
    Prefs benPrefs = f.store.refresh("ben", ben);
    EXPECT_EQ(benPrefs.places.at("stock"), Place::Bar);
    EXPECT_EQ(benPrefs.places.at("market"), Place::Off);
    EXPECT_EQ(ben.writes, 0);
    EXPECT_EQ(f.store.pending("anna").size(), 1u);
    // Succeeds with no write because Ben has nothing pending.
    EXPECT_TRUE(f.store.flush("ben", ben));  // nothing of Ben's to write
    EXPECT_EQ(f.store.pending("anna").size(), 1u);
    // Anna again, online: her change reaches her account.
    anna.readable = true;
    // Anna's refresh writes her pending change before reading, so one write happens and her
    // account holds it.
    Prefs annaPrefs = f.store.refresh("anna", anna);
    EXPECT_EQ(anna.writes, 1);
    EXPECT_EQ(annaPrefs.places.at("stock"), Place::Workspace);
    EXPECT_EQ(anna.data["nav_items"]["places"]["stock"], "workspace");
}

TEST(NavigationStore, RefreshReadsTheAccountAndRefusalsAreNotQueued) {
    StoreFixture f;
    FakeAccount account;
    // The account stores the older list form, which becomes a bar of just these two keys.
    account.data = {{"nav_items", Json::array({"stock", "sales"})}};
    EXPECT_EQ(barKeys(f.store.refresh("anna", account)),
              (std::vector<std::string>{"stock", "sales"}));
    // A read younger than five seconds is reused.
    account.data = Json::object();
    // Still within five seconds, so the cached read is reused despite the emptied account and no
    // second read is made.
    EXPECT_EQ(barKeys(f.store.refresh("anna", account)).size(), 2u);
    EXPECT_EQ(account.reads, 1);
    // Six seconds on, the cache has expired; the empty account reads as defaults.
    f.now += 6000;
    EXPECT_EQ(barKeys(f.store.refresh("anna", account)), kSeven);
    EXPECT_EQ(account.reads, 2);
    // Refused: nothing stored, nothing queued.
    EXPECT_FALSE(f.store.change("anna", mobilePlace("contacts", "off")));
    EXPECT_TRUE(f.store.pending("anna").empty());
    // Unreadable account and a device copy of defaults: the defaults become this account's.
    account.readable = false;
    f.now += 6000;
    // With the account unreadable, carl gets defaults and the device copy is marked as his.
    EXPECT_EQ(f.store.refresh("carl", account), defaults());
    EXPECT_EQ(f.device.get(storeKey::owner).value_or(""), "carl");
}

}  // namespace
}  // namespace corvanta::web::nav

namespace corvanta::web {
namespace {

TEST(LanguageChoice, PreferredLanguagesAndTheAccountsChoice) {
    // Entries are ranked by q, with no q meaning 1: de-CH at 1, fr at 0.9, en at 0.8. The wildcard
    // and q=0 entries are dropped.
    EXPECT_EQ(parseAcceptLanguage("de-CH, en;q=0.8, fr;q=0.9, *;q=0.1, xx;q=0"),
              (std::vector<std::string>{"de-CH", "fr", "en"}));
    EXPECT_TRUE(parseAcceptLanguage("").empty());
    auto env = [](const char* n) -> const char* {
        std::string_view name = n;
        if (name == "LANGUAGE") return "sv_FI:fi";
        if (name == "LANG") return "C.UTF-8";
        return nullptr;
    };
    // LANGUAGE's colon list is used ahead of LANG, with underscores turned into hyphens; the C
    // locale in LANG adds nothing.
    EXPECT_EQ(systemLanguages(env), (std::vector<std::string>{"sv-FI", "fi"}));
    EXPECT_EQ(accountLanguage(Json{{"language", "ja"}}).value_or(""), "ja");
    // A code that is not accepted gives no language, and so does a profile that is not an object.
    EXPECT_FALSE(accountLanguage(Json{{"language", "tlh"}}));
    EXPECT_FALSE(accountLanguage(Json::array()));
}

}  // namespace
}  // namespace corvanta::web
