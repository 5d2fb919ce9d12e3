// The frame's own pages: the workspace screen, the status pages of the route table, the
// wait view and the sign-in placeholder, with the small htmx actions they use.
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/error_text.h"
#include "app/pages.h"
#include "app/texts.h"
#include "app/workspace.h"
#include "corvanta/log.h"

namespace corvanta::web {
namespace {

// A link action as the status views list them; the primary and reload flags are passed straight
// through to the template.
Json action(const std::string& label, const std::string& href, bool primary, bool reload) {
    return {{"label", label}, {"href", href}, {"primary", primary}, {"reload", reload}};
}
// An action that posts to `post` instead of following a link; it carries no reload flag.
Json postAction(const std::string& label, const std::string& post, bool primary) {
    return {{"label", label}, {"post", post}, {"primary", primary}};
}
// Offered by the access-restricted, pending, no-instruments and load-failed pages. It posts to the
// sign-out action registered below and is never primary.
Json signOutAction() {
    return postAction(t("ui_mob_sign_out"), "/_app/sign-out", false);
}

// Empty when the sign-in state has no user, so the pending pages still render, just with a blank
// address.
std::string accountEmail(const PageContext& c) {
    return c.signIn.user ? c.signIn.user->email : std::string();
}

// Every status page renders through the "app/status" template. Only not-found (404) and
// permission-denied (403) pass a status other than 200.
Result<PageResult> statusPage(const PageContext& c, Json view, const std::string& title,
                              int status = 200) {
    return c.render("app/status", view, title, status);
}

// ---- workspace screen ------------------------------------------------------------------

struct WorkspaceForm {
    // The field as typed, echoed back into the view unchanged.
    std::string input;
    std::string message;
    std::string tone;  // "error", "ok" or ""
    // Set only after the tenant exists and its slug has been stored on the device.
    bool found = false;
};

// Normalises the input again on every render, so the address preview follows what was typed even
// when no check has run. "blank" is true for empty or whitespace-only input, e.g. " \t".
Json workspaceView(const PageContext& c, const WorkspaceForm& f) {
    std::string slug = normaliseSlug(f.input, c.settings.serviceDomain);
    return {{"input", f.input},
            {"address", workspaceAddressPreview(slug, c.settings.serviceDomain)},
            {"blank", f.input.find_first_not_of(" \t\r\n") == std::string::npos},
            {"message", f.message},
            {"tone", f.tone},
            {"found", f.found}};
}

// What a workspace field may hold (a slug or an address with it).
constexpr std::size_t kWorkspaceInputMax = 512;

// Checks the typed workspace in three stages: normalise it to a slug, look up the tenant's public
// record on the backend, then store the slug on the device. Each failure sets an error message and
// skips the later stages. The resulting form state renders as the preview fragment for htmx and as
// the full page otherwise.
Result<PageResult> workspaceCheck(PageContext& c) {
    WorkspaceForm f;
    f.input = c.form("workspace", kWorkspaceInputMax).value;
    std::string slug = normaliseSlug(f.input, c.settings.serviceDomain);
    // An input that normalises to nothing never reaches the backend.
    if (slug.empty()) {
        f.message = t("desk_ws_empty");
        f.tone = "error";
    } else {
        auto found = c.backend.tenantPublic(slug);
        if (!found) {
            const Error& e = found.error();
            // Transport failures (network, timeout, cancelled) always show the generic failure
            // text. Other errors show the backend's message through userTextFor when there is one,
            // and the generic text when it is empty.
            bool network = e.code == "network" || e.code == "timeout" || e.code == "cancelled";
            logFailure("workspace check", e);
            f.message =
                !network && !e.message.empty() ? userTextFor(e.message) : t("desk_ws_failed");
            f.tone = "error";
        } else if (!*found) {
            f.message = fill(t("desk_ws_unknown"), {{"slug", slug}});
            f.tone = "error";
        } else {
            const auto& tenant = **found;
            // The slug is kept under key::workspace. If this write fails, the whole check fails
            // even though the tenant exists.
            auto stored = c.device.set(key::workspace, slug);
            if (!stored) {
                logFailure("workspace store", stored.error());
                f.message = t("desk_ws_failed");
                f.tone = "error";
            } else {
                f.message =
                    fill(t("desk_ws_found"), {{"name", tenant.name.empty() ? slug : tenant.name}});
                f.tone = "ok";
                f.found = true;
            }
        }
    }
    if (c.htmx) return c.fragment("app/workspace_preview", workspaceView(c, f));
    return c.render("app/workspace", workspaceView(c, f), t("desk_ws_title"));
}

// ---- load failed -------------------------------------------------------------------------

struct LoadFailedState {
    // The retry action takes this with try_to_lock, so a second retry that overlaps a running one
    // skips the recheck.
    std::mutex retrying;  // one retry at a time
    // Counts consecutive retries that still found the load failing; a successful retry resets it
    // to 0.
    int failedRetries = 0;
};

// Adds the "still failing" paragraph once a retry has failed, so after the first failed retry the
// view holds two paragraphs.
Json loadFailedView(int failedRetries) {
    Json paragraphs = Json::array({t("load_failed_body")});
    if (failedRetries > 0) paragraphs.push_back(t("load_failed_still"));
    return {{"title", t("load_failed_title")},
            {"paragraphs", paragraphs},
            {"live", true},
            {"actions",
             Json::array({postAction(t("ui_mob_retry"), "/_app/retry", true), signOutAction()})}};
}

}  // namespace

// Registers the frame's status pages and htmx actions. The sign-out handler captures `pages` by
// reference to reach its hooks, so `pages` must outlive the handlers.
void installFramePages(Pages& pages) {
    // Not found: "404", the title and text, the path unless it is "/", Back and Go to start.
    pages.add(page::notFound, [](PageContext& c) {
        Json view = {{"code", "404"},
                     {"title", t("notfound_title")},
                     {"paragraphs", Json::array({t("notfound_body")})},
                     {"path", c.request.path == "/" ? std::string() : c.request.path},
                     {"actions", Json::array({{{"label", t("action_back")}, {"back", true}},
                                              action(t("notfound_home"), "/", true, true)})}};
        return statusPage(c, view, t("notfound_title"), 404);
    });

    pages.add(page::accessRestricted, [](PageContext& c) {
        Json view = {{"title", t("ui_mob_access_restricted")},
                     {"paragraphs", Json::array({t("ui_mob_not_registered")})},
                     {"actions", Json::array({signOutAction()})}};
        return statusPage(c, view, t("ui_mob_access_restricted"));
    });

    pages.add(page::pending, [](PageContext& c) {
        Json view = {{"title", t("ui_mob_access_pending")},
                     {"paragraphs", Json::array({t("ui_mob_thanks_signin")})},
                     {"account",
                      {{"label", t("ui_mob_your_account")},
                       {"email", accountEmail(c)},
                       {"rest", t("ui_mob_pending_body")}}},
                     {"actions", Json::array({signOutAction()})}};
        return statusPage(c, view, t("ui_mob_access_pending"));
    });

    pages.add(page::noInstruments, [](PageContext& c) {
        Json view = {{"title", t("ui_mob_no_instr_title")},
                     {"paragraphs", Json::array({t("ui_mob_you_signed_in")})},
                     {"account",
                      {{"label", t("ui_mob_your_account")},
                       {"email", accountEmail(c)},
                       {"rest", t("ui_mob_no_instr_body")}}},
                     {"actions", Json::array({signOutAction()})}};
        return statusPage(c, view, t("ui_mob_no_instr_title"));
    });

    pages.add(page::loadFailed, [](PageContext& c) {
        // The same session slot as the retry action's, so this page shows the count that retries
        // have left.
        auto st = c.session.slot<LoadFailedState>("frame.load-failed");
        return statusPage(c, loadFailedView(st->failedRetries), t("load_failed_title"));
    });

    // The wait view asks again every second until the sign-in state has settled.
    pages.add(page::wait, [](PageContext& c) {
        // Keeps the query, so "here" is the full requested address, e.g. "/stock?page=2".
        std::string here = c.request.path;
        if (!c.request.query.empty()) here += "?" + c.request.query;
        return c.render("app/wait", Json{{"here", here}}, "");
    });

    pages.add(page::permissionDenied, [](PageContext& c) {
        Json view = {{"title", t("perm_none_title")},
                     {"paragraphs", Json::array({t("perm_contracts_denied")})},
                     {"notice", true}};
        // Answered with 403 and marked as a notice instead of offering actions.
        return statusPage(c, view, t("perm_none_title"), 403);
    });

    // Until sign-in exists: a plain page that says so (no form that would pretend).
    pages.add(page::signIn, [](PageContext& c) {
        Json view = {{"title", t("login_title")},
                     {"paragraphs", Json::array({t("signin_unavailable_body")})}};
        return statusPage(c, view, t("login_title"));
    });

    pages.add("workspace", [](PageContext& c) {
        return c.render("app/workspace", workspaceView(c, WorkspaceForm{}), t("desk_ws_title"));
    });
    pages.action("POST", "/_app/workspace", workspaceCheck);
    pages.action("POST", "/_app/workspace/preview", [](PageContext& c) {
        WorkspaceForm f;
        f.input = c.form("workspace", kWorkspaceInputMax).value;
        return c.fragment("app/workspace_preview", workspaceView(c, f));
    });
    // After "Found": reload the whole page (the new workspace decides everything).
    pages.action("GET", "/_app/reload", [](PageContext&) -> Result<PageResult> {
        PageResult r;
        r.fragment = true;
        // HX-Refresh makes htmx reload the whole page; the fragment itself is empty.
        r.headers.set("HX-Refresh", "true");
        return r;
    });

    // The light/dark toggle: the device keeps the explicit choice for the next full load;
    // the page has already applied it.
    pages.action("POST", "/_app/appearance/theme", [](PageContext& c) -> Result<PageResult> {
        // Only the three named values pass. Anything else, including an empty field, gets a 400
        // before the device is touched.
        std::string theme = c.form("theme", 16).value;
        if (theme != "light" && theme != "dark" && theme != "system")
            return Error{"bad-request", "unknown appearance", 400};
        // A failed device write becomes this request's error, so no 204 is sent.
        if (auto st = c.device.set(key::theme, theme); !st) return st.error();
        PageResult r;
        // 204 with no body, because the page has already applied the theme.
        r.status = 204;
        r.fragment = true;
        return r;
    });

    pages.action("POST", "/_app/sign-out", [&pages](PageContext& c) -> Result<PageResult> {
        // If askBeforeSignOut gives a result, that result is returned as it is, and no hook or
        // sign-out runs.
        if (auto ask = askBeforeSignOut(c)) return std::move(*ask);
        // The hooks run before the provider signs out, while the session is still signed in.
        for (const auto& hook : pages.signOutHooks()) hook(c);
        auto st = c.signInProvider.signOut(c.session);
        // A failed provider sign-out is only logged. The redirect still follows, and the stored
        // post-login redirect is still removed.
        if (!st) logFailure("sign-out", st.error());
        (void)c.session.window().remove(key::postLoginRedirect);
        PageResult r;
        r.fragment = true;
        // HX-Redirect sends the browser to the start page instead of swapping in a fragment.
        r.headers.set("HX-Redirect", "/");
        return r;
    });

    pages.action("POST", "/_app/retry", [](PageContext& c) -> Result<PageResult> {
        auto st = c.session.slot<LoadFailedState>("frame.load-failed");
        // If another retry holds the lock, this request does not recheck; it shows the current
        // count.
        std::unique_lock lock(st->retrying, std::try_to_lock);
        if (lock.owns_lock()) {
            SignInState again = c.signInProvider.recheck(c.session);
            // Only the LoadFailed problem counts as still failing. Any other phase or problem ends
            // the failure view with a full refresh.
            bool stillFailing = again.phase == SignInState::Phase::Problem &&
                                again.problem == SignInProblem::LoadFailed;
            if (!stillFailing) {
                st->failedRetries = 0;
                PageResult r;
                r.fragment = true;
                r.headers.set("HX-Refresh", "true");
                return r;
            }
            ++st->failedRetries;
        }
        // Reached when the recheck still fails or another retry held the lock. Only the status
        // body is re-rendered, with the updated count.
        return c.fragment("app/status_body", loadFailedView(st->failedRetries));
    });
}

}  // namespace corvanta::web
