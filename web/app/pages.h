// How pages plug into the interface. A page is a handler registered under its page id
// (the id the route table names); it builds a view model and renders a template:
//
//   pages.add("inventory", [](PageContext& c) {
//       return c.render("inventory/list", view, "Stock");
//   });
//
// Add the module's registration call to installModules() in modules.cpp.
//
// Outcomes (saved, deleted, failed) are reported the same way on every page: add a toast
// to the answer, or answer with the outcome alone (toast.h):
//
//   r->toast(Toast::success(t("toast_saved")));
//   return PageResult::outcome(Toast::success(t("toast_deleted"))
//                                  .withUndo(t("undo"), "/_app/stock/restore", {{"id", id}}));
//   return PageResult::outcome(Toast::failure(result.error(), "stock save"));
//
// Never put an Error's message into a page yourself: userErrorText(error) (error_text.h)
// gives the text a user may see; a handler's returned Error is shown the same way.
//
// Actions ("/_app/…" endpoints for htmx) carry the guard (and permission) of the route table
// that the page they belong to has; a refused caller never reaches the handler:
//
//   pages.action("POST", "/_app/stock/favorite", favoriteAction, Guard::Dealer);
//   pages.action("POST", "/_app/contract/new", newContract, Guard::Dealer, "contracts_create");
//
// Inside a handler: c.form("name", 200) reads a posted field with a length cap (and the field
// error to show when it was longer), c.accountId() names the signed-in account, and
// `PageResult::outcome(toast).navigate("/stock")` moves the page elsewhere after the answer.
//
// Threads: handlers run on the transport's worker threads, several at once; a Pages table is
// filled once at start and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/backend.h"
#include "app/routes.h"
#include "app/session.h"
#include "app/sign_in_state.h"
#include "app/storage.h"
#include "app/templates.h"
#include "app/toast.h"
#include "corvanta/error.h"
#include "corvanta/http.h"
#include "corvanta/json.h"

namespace corvanta::web {

struct PageResult {
    int status = 200;
    std::string title;           // document title of the page; " · Corvanta" is added
    std::string html;            // the page's markup, placed inside its frame
    http::Headers headers;       // extra headers (HX-Trigger, HX-Refresh, …)
    bool fragment = false;       // send `html` alone (an htmx partial answer), no frame
    std::optional<Frame> frame;  // override the route's frame
    std::vector<Toast> toasts;   // outcomes shown as toasts (the runtime cleans their texts)
    // A streamed body (server-sent events) sent after the headers; used with `fragment`.
    std::function<void(std::shared_ptr<http::StreamSink>)> stream;

    // Adds a toast to this answer.
    PageResult& toast(Toast t) {
        toasts.push_back(std::move(t));
        return *this;
    }
    // An answer with nothing to show: 204, nothing swapped.
    static PageResult nothing() {
        PageResult r;
        r.status = 204;
        r.fragment = true;
        return r;
    }
    // An answer that only reports an outcome: 204, nothing swapped, the toast shown.
    static PageResult outcome(Toast t) {
        PageResult r = nothing();
        r.toasts.push_back(std::move(t));
        return r;
    }
    // A file to save (the browser's download, the desktop's Downloads folder): the bytes with
    // their type and `Content-Disposition: attachment` naming `fileName` (filename* in UTF-8,
    // and an ASCII stand-in for old clients).
    static PageResult download(std::string bytes, std::string contentType,
                               std::string_view fileName);
    // After this answer htmx shows `path` in the whole page (HX-Location; the toasts still
    // show), as a link to it would.
    PageResult& navigate(std::string_view path);
};

// A posted field as c.form reads it.
struct FormValue {
    std::string value;  // as posted, cut to the cap (never inside a character)
    std::string error;  // the field error for over-long input, "" when the field fits
    bool tooLong() const { return !error.empty(); }
};

struct PageContext {
    const http::Request& request;
    Session& session;
    const SignInState& signIn;
    SignInStateProvider& signInProvider;
    const Resolution& route;
    const AppSettings& settings;
    const Templates& templates;
    KeyValueStore& device;
    const Backend& backend;
    std::string slug;   // current workspace ("" when none is chosen yet)
    bool htmx = false;  // request sent by htmx (HX-Request)

    std::string param(const std::string& name) const {
        auto it = route.params.find(name);
        return it == route.params.end() ? std::string() : it->second;
    }
    // The posted field `name` (form body) with at most `maxLength` characters; longer input is
    // cut and carries the field error "Too long: at most N characters". Absent reads as "".
    FormValue form(std::string_view name, std::size_t maxLength) const;
    // The query parameter `name` with the same cap.
    FormValue query(std::string_view name, std::size_t maxLength) const;
    // The signed-in account's id ("" when nobody is signed in).
    std::string accountId() const;
    // Renders `templateName` with `view` as a framed page.
    Result<PageResult> render(std::string_view templateName, const Json& view, std::string title,
                              int status = 200) const;
    // Renders `templateName` as an htmx partial answer.
    Result<PageResult> fragment(std::string_view templateName, const Json& view,
                                int status = 200) const;
};

using PageHandler = std::function<Result<PageResult>(PageContext&)>;
// A check run before every dealer page of a signed-in user: an answer stands in for the page
// (the vault's "unlock first" prompt), nullopt lets the page run.
using PageCheck = std::function<std::optional<Result<PageResult>>(PageContext&)>;
// Runs when a session signs out, before its backend session ends.
using SignOutHook = std::function<void(PageContext&)>;

// An endpoint outside the route table and who may call it.
struct Action {
    PageHandler handler;
    Guard guard = Guard::None;
    std::string permission;  // "" for none
};

class Pages {
  public:
    // Registers (or replaces) the handler of a page id of the route table.
    void add(std::string pageId, PageHandler handler) { pages_[std::move(pageId)] = handler; }
    // An endpoint outside the route table ("/_app/…" actions for htmx). `guard` and
    // `permission` work as in the route table (guardRefusal, routes.h): a caller they refuse
    // gets a "no permission" toast on an htmx request and the status page that stands in
    // otherwise, both with status 403. Guard::None runs for every sign-in state. `route.params`
    // is empty.
    void action(std::string method, std::string path, PageHandler handler,
                Guard guard = Guard::None, std::string permission = {}) {
        actions_[method + " " + path] = Action{std::move(handler), guard, std::move(permission)};
    }
    // Adds a check run before every dealer page (in the order added; the first answer wins).
    void beforePage(PageCheck check) { checks_.push_back(std::move(check)); }
    // Adds what a sign-out runs (the vault forgets this device's remembered keys).
    void onSignOut(SignOutHook hook) { signOutHooks_.push_back(std::move(hook)); }
    const std::vector<PageCheck>& pageChecks() const { return checks_; }
    const std::vector<SignOutHook>& signOutHooks() const { return signOutHooks_; }
    // Installs the sign-in state the guards read.
    void signIn(std::shared_ptr<SignInStateProvider> provider) { signIn_ = std::move(provider); }

    const PageHandler* find(std::string_view pageId) const {
        auto it = pages_.find(std::string(pageId));
        return it == pages_.end() ? nullptr : &it->second;
    }
    const Action* findAction(std::string_view method, std::string_view path) const {
        auto it = actions_.find(std::string(method) + " " + std::string(path));
        return it == actions_.end() ? nullptr : &it->second;
    }
    std::shared_ptr<SignInStateProvider> signInProvider() const { return signIn_; }

  private:
    std::map<std::string, PageHandler> pages_;
    std::map<std::string, Action> actions_;
    std::vector<PageCheck> checks_;
    std::vector<SignOutHook> signOutHooks_;
    std::shared_ptr<SignInStateProvider> signIn_;
};

// The frame's own pages (status pages, workspace screen, sign-in placeholder).
void installFramePages(Pages& pages);
// Settings (/settings): the index of the settings sections (settings_index.cpp).
void installSettingsIndex(Pages& pages);
// The sync review page (/sync), the header's offline and outbox state (sync_page.cpp).
void installSyncPages(Pages& pages);
// Sign-out with changes still waiting in the outbox: the question to answer instead (the
// `choice` keep or discard answers it); nullopt when sign-out may go ahead.
std::optional<Result<PageResult>> askBeforeSignOut(PageContext& c);
// Every other module's pages; each area adds one line in modules.cpp.
void installModules(Pages& pages, const AppSettings& settings);

}  // namespace corvanta::web
