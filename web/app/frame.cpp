/*
 * Runs the app's outer frame: it picks each window's language, follows the signed-in account's
 * language and navigation preferences, and builds the view data for the side bar, the phone's tabs
 * and the customise dialog. Per-window state lives in a WindowLanguage kept in the session under
 * "frame.language", guarded by its own mutex. enter() sets the language for a request, and
 * follow() refreshes from the account when the account changes. install() registers three POST
 * handlers for choosing a language, changing the navigation and catching a page up. Those handlers
 * reuse the same Impl through a shared_ptr.
 */
#include "app/frame.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/app.h"
#include "app/language.h"
#include "app/navigation.h"
#include "app/navigation_store.h"
#include "app/pages.h"
#include "app/session.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "i18n/catalogue.h"
#include "i18n/formats.h"

namespace corvanta::web {

// Providers without sign-in have no account and no workspace record.
Result<Json> SignInStateProvider::account(Session&) {
    // Returned as errors, not thrown, so callers such as ProviderProfile::read pass the 401
    // straight through.
    return Error{"auth-required", "not signed in", 401};
}
Status SignInStateProvider::updateAccountData(Session&, const Json&) {
    return Error{"auth-required", "not signed in", 401};
}
Result<Json> SignInStateProvider::tenantRecord(Session&) {
    // With this 404, workspaceName falls back to the slug and checkRegional leaves the cached
    // style untouched.
    return Error{"tenant-not-found", "No workspace is chosen", 404};
}
Result<Json> SignInStateProvider::updateTenantRecord(Session&, const Json&) {
    return Error{"tenant-not-found", "No workspace is chosen", 404};
}

namespace {

// A "visible" refresh event reaches the account only when more than 30000 ms have passed since
// lastRefreshMs. At 30000 ms exactly nothing happens.
constexpr long long kVisibleRefreshMs = 30000;

// Per window: the language it speaks and whose account it last followed.
struct WindowLanguage {
    // Guards every field below. Each reader and writer in this file takes it before touching them.
    std::mutex m;
    // Holds the default until enter() or the language action sets a code.
    std::string lang = "en";
    // While false, enter() picks the language even on htmx or POST requests.
    bool chosen = false;
    // Cleared on sign-out, so the next sign-in counts as a new account and triggers
    // refreshAccount.
    std::string followed;  // account id
    // Milliseconds from toMillis(nowUtc()), compared against kVisibleRefreshMs.
    long long lastRefreshMs = 0;
    // Set by the language action when the account write fails. refreshAccount writes it again
    // before reading the account.
    std::optional<std::string> unsaved;  // a choice the account has not taken yet
    // Flipped to true with std::exchange in follow(), so only the first follow of a signed-in
    // window reads the workspace record.
    bool regionalChecked = false;        // the workspace record was read for this window
};

// The account's profile data through the sign-in provider; the first successful read is kept
// so that one request reads the account once.
class ProviderProfile final : public nav::AccountProfile {
  public:
    // Holds references, so it must not outlive the provider or the session. Each caller builds one
    // on the stack for a single request.
    ProviderProfile(SignInStateProvider& p, Session& s, std::string accountId)
        : provider_(p), session_(s), accountId_(std::move(accountId)) {}
    // Returns the cached data first. Otherwise it reads the account and rejects it with 409 when
    // its "id" is not accountId_. For example, an account switched to "b" while following "a"
    // yields account-changed.
    Result<Json> read() override {
        if (cached_) return *cached_;
        auto account = provider_.account(session_);
        if (!account) return account.error();
        const Json& a = *account;
        if (!a.is_object() || a.value("id", std::string()) != accountId_)
            return Error{"account-changed", "the account read is not the current one", 409};
        // A missing or non-object user_metadata reads as an empty object, and that empty object is
        // cached too.
        Json data = a.contains("user_metadata") && a["user_metadata"].is_object()
                        ? a["user_metadata"]
                        : Json::object();
        cached_ = data;
        return data;
    }
    // Merges the written fields into the cache only after a successful write, and only if a read
    // already filled it. Otherwise the next read fetches fresh data.
    Status write(const Json& fields) override {
        auto st = provider_.updateAccountData(session_, fields);
        if (st && cached_ && cached_->is_object())
            for (auto it = fields.begin(); it != fields.end(); ++it) (*cached_)[it.key()] = *it;
        return st;
    }

  private:
    SignInStateProvider& provider_;
    Session& session_;
    std::string accountId_;
    std::optional<Json> cached_;
};

// The frame's posted fields are short tokens (language codes, entry keys, event names).
constexpr std::size_t kTokenMax = 64;

// Caps each posted field at kTokenMax (64) characters through PageContext::form.
std::string formField(const PageContext& c, std::string_view name) {
    return c.form(name, kTokenMax).value;
}

std::string initials(const SignedInUser& u) {
    std::string source = u.fullName.empty() ? u.email : u.fullName;
    std::string out;
    bool take = true;
    for (unsigned char c : source) {
        if (c == '@') break;
        if (c == ' ' || c == '.' || c == '-' || c == '_') {
            take = true;
            continue;
        }
        // Digits, other characters and non-ASCII bytes start no initial, and they also end the
        // word. So "3d" or a name that starts with an accented letter adds nothing.
        if (take && c < 0x80 && std::isalpha(c)) {
            out.push_back(static_cast<char>(std::toupper(c)));
            take = false;
            if (out.size() == 2) break;
        } else {
            take = false;
        }
    }
    // Falls back to a middle dot when no letter qualified, so the avatar is never blank.
    return out.empty() ? std::string("·") : out;
}

// Line icons of the side layouts and the phone's bottom bar (24 × 24, stroked).
std::string iconFor(std::string_view key) {
    static const std::map<std::string_view, std::string_view> icons = {
        {"dashboard", "M4 4h7v7H4zM13 4h7v4h-7zM13 10h7v10h-7zM4 13h7v7H4z"},
        {"showroom", "M4 5h16v11H4zM8.5 20l3.5-4 3.5 4M8 12l3-3 2 2 3-3"},
        {"stock", "M4 7.5l8-4 8 4v9l-8 4-8-4zM4 7.5l8 4 8-4M12 11.5v9"},
        {"inbox", "M4 13l2.5-8h11L20 13v6H4zM4 13h5l1 2h4l1-2h5"},
        {"loans", "M4 8.5h14l-3.5-3.5M20 15.5H6l3.5 3.5"},
        {"consign", "M6 3h9l4 4v14H6zM14 3v5h5M9 13h7M9 17h5"},
        {"sales", "M3.5 12V4h8l9 9-8 8zM8 8.5h.01"},
        {"market",
         "M12 3a9 9 0 100 18 9 9 0 000-18zM3.5 12h17M12 3c2.6 2.8 2.6 15.2 0 18M12 3c-2.6 2.8-2.6 "
         "15.2 0 18"},
        {"handovers", "M8.5 3.5h7v3h-7zM6.5 5H5v16h14V5h-1.5M9 14l2 2 4-4"},
        {"contacts", "M12 12a4 4 0 100-8 4 4 0 000 8zM4.5 20.5c.5-3.5 3.6-5.5 7.5-5.5s7 2 7.5 5.5"},
        {"analytics", "M5 20V11M10.5 20V5M16 20v-6M21 20H3"},
        {"workshop",
         "M14.5 4.5a4 4 0 004.9 4.9l-8.9 8.9a2.1 2.1 0 01-3-3l8.9-8.9a4 4 0 01-1.9-1.9z"},
        {"archive", "M3.5 4h17v4h-17zM5 8v12h14V8M10 12h4"},
        {"news", "M5 4h12v16H5zM17 8h2.5v10a2 2 0 01-2 2H17M8 8h6M8 12h6M8 16h4"},
        {"settings",
         "M12 15a3 3 0 100-6 3 3 0 000 6zM12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 "
         "2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"},
    };
    auto it = icons.find(key);
    // An unknown key gets a single-point path, so the view never lacks an icon.
    return it == icons.end() ? std::string("M12 12h.01") : std::string(it->second);
}

}  // namespace

// Shared between FrameRuntime and every installed handler. Its nav::Store sits over the same
// device store that keeps the language and regional style.
struct FrameRuntime::Impl {
    bool desktop = false;
    std::string serviceDomain;
    KeyValueStore& device;
    nav::Store store;

    Impl(const AppSettings& s, KeyValueStore& d)
        : desktop(s.desktop), serviceDomain(s.serviceDomain), device(d), store(d) {}

    // Returns the same object for every request of one session, so the lock inside it orders
    // concurrent requests of one window.
    std::shared_ptr<WindowLanguage> window(Session& session) {
        return session.slot<WindowLanguage>("frame.language");
    }

    // The Accept-Language list wins on the web. The system's languages are used when that list is
    // empty, and on desktop they come first, with the header list only when the system reports
    // none.
    std::vector<std::string> preferred(const http::Request& request) const {
        std::vector<std::string> list;
        if (auto header = request.headers.get("Accept-Language"))
            list = parseAcceptLanguage(*header);
        if (list.empty() || desktop) {
            auto sys = systemLanguages([](const char* n) { return std::getenv(n); });
            if (desktop) return sys.empty() ? list : sys;
            return sys;
        }
        return list;
    }

    std::optional<i18n::Regional> cachedRegional(const std::string& slug) const {
        if (slug.empty()) return std::nullopt;
        auto text = device.get(std::string(key::regionalPrefix) + slug);
        if (!text) return std::nullopt;
        // Parses without exceptions, so a corrupt stored value reads as "no cached style" instead
        // of failing the request.
        Json j = Json::parse(*text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return std::nullopt;
        return i18n::parseRegional(j);
    }

    // Reads the workspace record's regional style and stores it when it changed.
    void checkRegional(Session& session, SignInStateProvider& signIn, const std::string& slug) {
        if (slug.empty()) return;
        auto record = signIn.tenantRecord(session);
        if (!record || !record->is_object()) return;
        auto it = record->find("regional");
        if (it == record->end()) return;
        i18n::Regional regional = i18n::parseRegional(*it);
        // Writes the device only when the record's style differs from the cached one, so unchanged
        // records cost no store write.
        auto cached = cachedRegional(slug);
        if (cached && *cached == regional) return;
        auto st =
            device.set(std::string(key::regionalPrefix) + slug, i18n::toJson(regional).dump());
        if (!st) logFailure("regional style store", st.error());
    }

    // Brings the window up to date with its account: a language choice not yet taken by the
    // account is written first; then the account's language and navigation preferences.
    void refreshAccount(Session& session, SignInStateProvider& signIn, const std::string& accountId,
                        WindowLanguage& wl) {
        // One profile serves the whole refresh, so store.refresh and the read below share one
        // account read.
        ProviderProfile profile(signIn, session, accountId);
        if (wl.unsaved) {
            auto st = profile.write(Json{{"language", *wl.unsaved}});
            if (st)
                wl.unsaved.reset();
            else
                logFailure("language store", st.error());
        }
        store.refresh(accountId, profile);
        // While the window's choice is still unsaved, the account holds an older language. Reading
        // it now would undo the user's choice.
        if (wl.unsaved) return;
        auto data = profile.read();
        if (!data) return;
        // A changed account language becomes the window's language and is stored on the device as
        // key::lang, so later full loads choose it.
        if (auto lang = accountLanguage(*data); lang && *lang != wl.lang) {
            wl.lang = *lang;
            auto st = device.set(key::lang, *lang);
            if (!st) logFailure("language store", st.error());
        }
    }

    // Marks the entry active when its key equals the entry that nav::activeEntry picked for the
    // current path.
    Json entryView(const nav::Entry& e, const std::string& active) const {
        return {{"key", std::string(e.key)},
                {"label", t(e.labelKey)},
                {"href", std::string(e.path)},
                {"icon", iconFor(e.key)},
                {"active", active == e.key}};
    }

    // Splits the languages into the main and more groups. currentShown stays empty when the
    // current code is not in i18n::languages().
    Json languagesView(const std::string& current) const {
        Json main = Json::array(), more = Json::array();
        std::string shown;
        for (const auto& l : i18n::languages()) {
            Json v = {{"code", std::string(l.code)},
                      {"shown", std::string(l.shown)},
                      {"english", std::string(l.english)},
                      {"current", l.code == current}};
            if (l.code == current) shown = std::string(l.shown);
            (l.mainGroup ? main : more).push_back(std::move(v));
        }
        return {{"main", main}, {"more", more}, {"current", current}, {"currentShown", shown}};
    }

    Json customiseView(const nav::Prefs& prefs, bool handoversAvailable, bool refused) const {
        Json desktop = Json::array();
        std::vector<std::string> order;
        // Drops handovers while the feature is unavailable, and computes first and last on this
        // filtered list so the move buttons match what the user sees.
        for (const auto& k : prefs.order)
            if (k != "handovers" || handoversAvailable) order.push_back(k);
        for (size_t i = 0; i < order.size(); ++i) {
            const nav::Entry* e = nav::findEntry(order[i]);
            nav::Place place = prefs.places.at(order[i]);
            Json choices = Json::array();
            for (auto [p, label] : {std::pair{nav::Place::Bar, "nav_place_bar"},
                                    std::pair{nav::Place::Workspace, "nav_place_workspace"},
                                    std::pair{nav::Place::Off, "nav_place_off"}}) {
                choices.push_back({{"value", std::string(nav::placeName(p))},
                                   {"label", t(label)},
                                   {"checked", p == place}});
            }
            desktop.push_back({{"key", order[i]},
                               {"label", t(e->labelKey)},
                               {"choices", choices},
                               {"first", i == 0},
                               {"last", i + 1 == order.size()}});
        }
        Json mobile = Json::array();
        auto tabs = nav::effectiveTabs(prefs);
        std::vector<std::string> morder;
        for (const auto& k : prefs.mobile.order)
            if (k != "handovers" || handoversAvailable) morder.push_back(k);
        for (size_t i = 0; i < morder.size(); ++i) {
            const std::string& k = morder[i];
            const nav::Entry* e = nav::findPhoneEntry(k);
            // An entry is a tab when effectiveTabs lists it, and a list entry when it is neither a
            // tab nor off. Entries that are off also set "revive".
            bool off = nav::isOff(prefs, k);
            bool tab = std::find(tabs.begin(), tabs.end(), k) != tabs.end();
            Json choices = Json::array();
            choices.push_back({{"value", "tab"}, {"label", t("nav_mobile_tab")}, {"checked", tab}});
            choices.push_back(
                {{"value", "list"}, {"label", t("nav_mobile_list")}, {"checked", !tab && !off}});
            // Fixed phone entries get no "off" choice.
            if (!nav::isPhoneFixed(k))
                choices.push_back(
                    {{"value", "off"}, {"label", t("nav_place_off")}, {"checked", off}});
            mobile.push_back({{"key", k},
                              {"label", t(e->labelKey)},
                              {"choices", choices},
                              {"revive", off},
                              {"first", i == 0},
                              {"last", i + 1 == morder.size()}});
        }
        return {{"desktop", desktop}, {"mobile", mobile}, {"refused", refused}};
    }

    // Bar and Workspace places go to separate lists, and Off entries appear in neither. The
    // phone's "more" list keeps the mobile order minus off entries, unavailable handovers and
    // anything already shown as a tab.
    Json navView(const std::string& path, const nav::Prefs& prefs, bool handoversAvailable) const {
        std::string active = nav::activeEntry(path);
        Json bar = Json::array(), placed = Json::array();
        for (const auto& k : prefs.order) {
            if (k == "handovers" && !handoversAvailable) continue;
            const nav::Entry* e = nav::findEntry(k);
            nav::Place place = prefs.places.at(k);
            if (place == nav::Place::Bar) bar.push_back(entryView(*e, active));
            if (place == nav::Place::Workspace) placed.push_back(entryView(*e, active));
        }
        Json fixed = Json::array();
        for (const auto& e : nav::workspaceFixed()) fixed.push_back(entryView(e, active));
        Json tabs = Json::array(), phoneMore = Json::array();
        auto tabKeys = nav::effectiveTabs(prefs);
        for (const auto& k : tabKeys) tabs.push_back(entryView(*nav::findPhoneEntry(k), active));
        for (const auto& k : prefs.mobile.order) {
            if ((k == "handovers" && !handoversAvailable) || nav::isOff(prefs, k)) continue;
            if (std::find(tabKeys.begin(), tabKeys.end(), k) != tabKeys.end()) continue;
            phoneMore.push_back(entryView(*nav::findPhoneEntry(k), active));
        }
        // The dashboard is the first of nav::phoneFixed() and is always shown.
        Json dashboard = entryView(nav::phoneFixed().front(), active);
        // "version" carries the store's counter as a string. The refresh action compares it with
        // what the page posts to decide whether to re-render.
        return {{"bar", bar},
                {"placed", placed},
                {"fixed", fixed},
                {"hasPlaced", !placed.empty()},
                {"tabs", tabs},
                {"phoneMore", phoneMore},
                {"dashboard", dashboard},
                {"stockOn", !nav::isOff(prefs, "stock")},
                {"topLevel", nav::isTopLevel(path)},
                {"docPage", nav::isDocumentPage(path)},
                {"version", std::to_string(store.version())}};
    }

    Json frameView(const std::string& path, const SignedInUser& user, const nav::Prefs& prefs,
                   const std::string& workspaceName, bool refused) const {
        bool handovers = false;  // the handover feature reports its availability when it lands
        Json v = navView(path, prefs, handovers);
        v["user"] = {{"email", user.email},
                     {"name", user.fullName.empty() ? user.email : user.fullName},
                     {"initials", initials(user)}};
        v["workspaceName"] = workspaceName;
        // Uses the request's language set earlier by enter or follow, not the window's stored
        // field.
        v["languages"] = languagesView(currentLanguage());
        v["customise"] = customiseView(prefs, handovers, refused);
        v["tutorialsUrl"] = "https://" + serviceDomain + "/tutorials";
        return v;
    }

    // The workspace record's non-empty string "name" is used when present, else the slug.
    std::string workspaceName(Session& session, SignInStateProvider& signIn,
                              const std::string& slug) const {
        auto record = signIn.tenantRecord(session);
        if (record && record->is_object()) {
            auto it = record->find("name");
            if (it != record->end() && it->is_string() && !it->get<std::string>().empty())
                return it->get<std::string>();
        }
        return slug;
    }
};

FrameRuntime::FrameRuntime(const AppSettings& settings, KeyValueStore& device)
    : impl_(std::make_shared<Impl>(settings, device)) {}
FrameRuntime::~FrameRuntime() = default;

std::string FrameRuntime::enter(const http::Request& request, Session& session) {
    auto wl = impl_->window(session);
    std::lock_guard lock(wl->m);
    // Requests without the HX-Request header are full page loads.
    bool fullLoad = !request.headers.has("HX-Request");
    // The language is chosen again on every full GET load, so a device or browser change shows up
    // on reload. htmx requests and other methods keep the window's language.
    if (!wl->chosen || (fullLoad && request.method == "GET")) {
        auto stored = impl_->device.get(key::lang);
        std::optional<std::string_view> storedView;
        if (stored) storedView = *stored;
        wl->lang = i18n::chooseLanguage(storedView, impl_->preferred(request));
        wl->chosen = true;
    }
    return wl->lang;
}

void FrameRuntime::follow(Session& session, const SignInState& state, SignInStateProvider& signIn,
                          const std::string& slug) {
    auto wl = impl_->window(session);
    // Signed in means the SignedIn phase with a user present. Any other phase clears the followed
    // account.
    bool signedIn = state.phase == SignInState::Phase::SignedIn && state.user;
    {
        std::lock_guard lock(wl->m);
        if (!signedIn) {
            wl->followed.clear();
        } else if (wl->followed != state.user->accountId()) {
            // Refreshes only when the account differs from the one followed. Repeat requests of
            // the same account skip the provider entirely.
            std::string account = state.user->accountId();
            wl->followed = account;
            wl->lastRefreshMs = toMillis(nowUtc());
            impl_->refreshAccount(session, signIn, account, *wl);
            // The request's language is reset here because refreshAccount may have changed wl.lang
            // after enter() ran.
            setRequestLanguage(wl->lang);
        }
    }
    // The workspace record once per window; later changes arrive as corvo-tenant-updated.
    bool check = false;
    if (signedIn) {
        std::lock_guard lock(wl->m);
        // The first lock is already released. The exchange marks the check done under the lock,
        // while checkRegional itself runs outside it.
        check = !std::exchange(wl->regionalChecked, true);
    }
    if (check) impl_->checkRegional(session, signIn, slug);
    // Runs on every call, signed in or not, so the request always uses the style cached on the
    // device, or none.
    setRequestRegional(impl_->cachedRegional(slug));
}

Json FrameRuntime::dealerView(const http::Request& request, Session& session,
                              const SignInState& state, SignInStateProvider& signIn,
                              const std::string& slug) {
    // Without a user there is no navigation to show, so the template gets an empty object.
    if (!state.user) return Json::object();
    nav::Prefs prefs = impl_->store.read(state.user->accountId());
    return {{"nav", impl_->frameView(request.path, *state.user, prefs,
                                     impl_->workspaceName(session, signIn, slug), false)}};
}

void FrameRuntime::install(Pages& pages) {
    // Each lambda captures the shared_ptr by value, so Impl stays alive as long as the registered
    // handlers do.
    std::shared_ptr<Impl> impl = impl_;

    // setLang: the window, the device and the account's profile data.
    pages.action("POST", "/_app/lang", [impl](PageContext& c) -> Result<PageResult> {
        std::string code = formField(c, "lang");
        // Rejects unsupported codes with 400 before any state changes.
        if (!i18n::isSupported(code)) return Error{"bad-request", "unsupported language", 400};
        auto wl = impl->window(c.session);
        {
            std::lock_guard lock(wl->m);
            wl->lang = code;
            wl->chosen = true;
            // A failed device write is only logged. The window and the account still take the
            // choice.
            if (auto st = impl->device.set(key::lang, code); !st)
                logFailure("language store", st.error());
            if (c.signIn.phase == SignInState::Phase::SignedIn && c.signIn.user) {
                auto st = c.signInProvider.updateAccountData(c.session, Json{{"language", code}});
                if (st) {
                    wl->unsaved.reset();
                } else {
                    // Keeps the code so that the next refreshAccount retries the write and does
                    // not overwrite the choice with the account's older language.
                    wl->unsaved = code;
                    logFailure("language store", st.error());
                }
            }
        }
        PageResult r;
        r.status = 204;
        r.fragment = true;
        // HX-Refresh makes the client reload fully. That reload is a full GET, so enter() chooses
        // the language again and can read the key::lang just stored.
        r.headers.set("HX-Refresh", "true");
        return r;
    });

    // A change of the navigation preferences from the customise dialog.
    auto navChange = [impl](PageContext& c) -> Result<PageResult> {
        std::string account = c.accountId();
        std::string op = formField(c, "op");
        nav::Change change;
        nav::Prefs prefs = impl->store.read(account);
        if (op == "moveUp" || op == "moveDown" || op == "mobileMoveUp" || op == "mobileMoveDown") {
            // Ops with the "mobile" prefix move within the phone order, and the rest within the
            // desktop order.
            bool mobile = op.rfind("mobile", 0) == 0;
            // Works on a copy. The store sees the reordered list only through change.list.
            std::vector<std::string> list = mobile ? prefs.mobile.order : prefs.order;
            std::string k = formField(c, "key");
            auto it = std::find(list.begin(), list.end(), k);
            if (it == list.end()) return Error{"bad-request", "no such entry", 400};
            bool up = op == "moveUp" || op == "mobileMoveUp";
            // Skip entries that are not shown (handovers while unavailable).
            auto step = [&](auto from) {
                // Steps past "handovers" entries and returns the start when the edge comes first.
                // For example, moving b up in [a, handovers, b] reaches a and gives [b, handovers,
                // a], while moving b up in [handovers, b] stays put.
                auto to = from;
                do {
                    if (up) {
                        if (to == list.begin()) return from;
                        --to;
                    } else {
                        if (to + 1 == list.end()) return from;
                        ++to;
                    }
                } while (*to == "handovers");
                return to;
            };
            auto to = step(it);
            // When step returned the start, the swap exchanges the entry with itself and changes
            // nothing.
            std::iter_swap(it, to);
            change.op = mobile ? nav::Change::Op::MobileOrder : nav::Change::Op::Order;
            change.list = list;
        } else {
            auto parsed = nav::parseOp(op);
            if (!parsed) return Error{"bad-request", "unknown change", 400};
            change.op = *parsed;
            change.key = formField(c, "key");
            change.place = formField(c, "place");
            change.revive = formField(c, "revive") == "1";
        }
        // The account is written only when the store reports a change. A failed flush is logged
        // and the response still renders.
        auto changed = impl->store.change(account, change);
        if (changed) {
            ProviderProfile profile(c.signInProvider, c.session, account);
            auto st = impl->store.flush(account, profile);
            if (!st) logFailure("navigation preferences write", st.error());
        }
        nav::Prefs now = impl->store.read(account);
        std::string referer = c.request.headers.getOr("HX-Current-URL");
        std::string path = "/";
        if (auto p = referer.find("://"); p != std::string::npos) {
            auto slash = referer.find('/', p + 3);
            if (slash != std::string::npos)
                path = referer.substr(slash, referer.find('?', slash) - slash);
        }
        // An unchanged result is passed as refused, so the customise dialog can show that the
        // change was not applied.
        Json view = {
            {"nav",
             impl->frameView(path, *c.signIn.user, now,
                             impl->workspaceName(c.session, c.signInProvider, c.slug), !changed)},
            {"oob", true}};
        auto r = c.fragment("app/frame_nav_update", view);
        // The corvo-nav-prefs event is raised only when the fragment rendered.
        if (r) r->headers.set("HX-Trigger", "corvo-nav-prefs");
        return r;
    };
    pages.action("POST", "/_app/nav/change", navChange, Guard::Dealer);

    // Refreshing on mount, on becoming visible (after 30 s), when coming online, and when the
    // workspace's record changed: answers what the page must do to catch up.
    pages.action("POST", "/_app/frame/refresh", [impl](PageContext& c) -> Result<PageResult> {
        std::string event = formField(c, "event");
        std::string shownVersion = formField(c, "version");
        std::string shownLang = formField(c, "lang");
        auto wl = impl->window(c.session);
        if (c.signIn.phase == SignInState::Phase::SignedIn && c.signIn.user) {
            std::string account = c.accountId();
            std::lock_guard lock(wl->m);
            long long now = toMillis(nowUtc());
            // A refresh is due on "mount", on "online" or when the account changed. A "visible"
            // event counts only after more than 30 s, and other events never reach the account.
            bool due = event == "mount" || event == "online" || wl->followed != account ||
                       (event == "visible" && now - wl->lastRefreshMs > kVisibleRefreshMs);
            if (due) {
                wl->followed = account;
                wl->lastRefreshMs = now;
                impl->refreshAccount(c.session, c.signInProvider, account, *wl);
            }
        }
        // The style is serialised before and after the check, so a stored change can be detected
        // by comparing the two strings.
        std::string regionalBefore;
        if (auto r = impl->cachedRegional(c.slug)) regionalBefore = i18n::toJson(*r).dump();
        // Only "tenant-updated" and "mount" events read the workspace record here.
        if ((event == "tenant-updated" || event == "mount") && c.signIn.user)
            impl->checkRegional(c.session, c.signInProvider, c.slug);
        std::string regionalAfter;
        if (auto r = impl->cachedRegional(c.slug)) regionalAfter = i18n::toJson(*r).dump();
        PageResult r;
        r.status = 204;
        r.fragment = true;
        std::string lang;
        {
            std::lock_guard lock(wl->m);
            lang = wl->lang;
        }
        // A different shown language needs a full reload. Otherwise a stale navigation version or
        // a changed regional style asks only for a re-render. Empty posted fields never trigger
        // either.
        if (!shownLang.empty() && shownLang != lang) {
            r.headers.set("HX-Refresh", "true");
        } else if ((!shownVersion.empty() &&
                    shownVersion != std::to_string(impl->store.version())) ||
                   regionalBefore != regionalAfter) {
            r.headers.set("X-Corvo-Rerender", "true");
        }
        return r;
    });
}

}  // namespace corvanta::web
