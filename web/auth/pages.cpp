// The sign-in page (five modes) and its form actions. Thin: the rules live in
// sign_in_logic and session_check; tokens never reach the page.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/pages.h"
#include "app/texts.h"
#include "app/workspace.h"
#include "auth/pages.h"
#include "auth/provider.h"
#include "auth/sign_in_logic.h"
#include "corvanta/log.h"
#include "data/backend_errors.h"

namespace corvanta::web::auth {
namespace {

// kLinkError is kept in the window's session storage, while kLinkEmail and kLoginDevice are kept
// in device storage.
constexpr const char* kLinkError = "corvo.linkError";
constexpr const char* kLinkEmail = "corvo.linkEmail";
constexpr const char* kLoginDevice = "corvo.loginDevice";

// Longest text a field of the sign-in forms carries.
constexpr std::size_t kFieldMax = 1024;

// Reads a form field limited to kFieldMax characters and keeps only its value.
std::string formField(const PageContext& c, std::string_view name) {
    return c.form(name, kFieldMax).value;
}

// Trims spaces, tabs and line breaks (but not form feed or vertical tab, unlike trim in
// workspace.cpp) and lower-cases ASCII. Used on e-mail addresses so the password, code and link
// calls all see the same form.
std::string lowerTrim(std::string s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    s = s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

struct Form {
    Mode mode = Mode::Password;
    std::string email;
    std::string error;    // text shown under the form
    std::string purpose;  // of a sent code: login, setup
};

struct PageState {
    std::mutex m;
    bool busy = false;
};

// Builds the template data for the sign-in card: the form fields, a mode_<name> flag for the
// current mode, the localised hints, and the banners and notes that apply.
Json viewFor(const PageContext& c, AuthProvider& p, const Form& f) {
    bool desktop = c.settings.desktop;
    auto w = p.window(c.session);
    AuthState st = w->checker->state();
    Json v = {{"desktop", desktop},
              {"slug", c.slug},
              {"email", f.email},
              {"error", f.error},
              {"purpose", f.purpose.empty() ? "login" : f.purpose},
              {"mode", modeName(f.mode)}};
    // Hyphens become underscores, so a hyphenated mode name still gives a key usable as a template
    // flag.
    std::string modeKey = std::string("mode_") + modeName(f.mode);
    for (auto& ch : modeKey)
        if (ch == '-') ch = '_';
    v[modeKey] = true;
    std::string first = t("login_first_time");
    // {label} is the set-up link's text without its trailing arrow.
    std::string label = first;
    // The spaced arrow is tried first so its leading space goes too. At most one suffix is
    // removed.
    for (const std::string arrow : {" \u2192", "\u2192"})
        if (label.size() >= arrow.size() &&
            label.compare(label.size() - arrow.size(), arrow.size(), arrow) == 0) {
            label.resize(label.size() - arrow.size());
            break;
        }
    v["shellHint"] = fill(t("login_shell_hint"), {{"label", label}});
    v["switchText"] = fill(t("login_desktop_switch_workspace"), {{"slug", c.slug}});
    v["codeLinkKey"] = desktop ? t("login_shell_code_link") : t("login_magic_link");
    // Banners and notes appear only on the entry modes, not while a code or set-up link is pending
    // or a new password is being set.
    bool banners =
        f.mode != Mode::CodeSent && f.mode != Mode::SetupSent && f.mode != Mode::NewPassword;
    // Changes made on this device that wait for their user's sign-in.
    if (const int waiting = banners ? changesWaitingForSignIn(c) : 0; waiting > 0)
        v["waitingNote"] = tp("sync_login_waiting", waiting);
    // The lookup has three outcomes: an error, success with no workspace, or success with a
    // record. Only the last provides a name.
    auto tenant = c.backend.tenantPublic(c.slug);
    if (tenant && *tenant) v["tenantName"] = (*tenant)->name;
    // With the offline copy on, the program works without a connection, but signing in
    // does not.
    v["offlineLogin"] =
        banners && !tenant && data::isNetworkError(tenant.error()) && offlineCopyOn(c);
    // After an idle sign-out the note is shown once; else a session that ended on its own.
    auto idle = c.session.window().get("corvo-idle-signout");
    // The idle key is removed the first time the note is shown, so the note appears once. The
    // expired-session banner is used only when there is no idle note.
    if (banners && idle) {
        (void)c.session.window().remove("corvo-idle-signout");
        v["idleNote"] = fill(t("idle_signed_out_note"), {{"n", *idle}});
    } else if (banners && st.authError && st.authError->reason == "expired") {
        v["banner"] = t("login_session_ended");
    }
    return v;
}

Result<PageResult> render(PageContext& c, AuthProvider& p, const Form& f) {
    Json v = viewFor(c, p, f);
    // An htmx POST swaps in only the card. Otherwise the full page is rendered, with the not-found
    // title when the workspace is unknown.
    if (c.htmx && c.request.method == "POST") return c.fragment("auth/sign_in_card", v);
    return c.render("auth/sign_in", v,
                    f.mode == Mode::NotFound ? t("login_not_found_title") : t("login_title"));
}

// For htmx, HX-Redirect on a fragment answer lets the client navigate itself. A plain form post
// gets a 303, which makes the browser follow with a GET. Neither answer has a page body.
PageResult redirect(const PageContext& c, const std::string& to) {
    PageResult r;
    if (c.htmx) {
        r.fragment = true;
        r.headers.set("HX-Redirect", to);
    } else {
        r.status = 303;
        r.fragment = true;
        r.headers.set("Location", to);
    }
    return r;
}

// After a sign-in: the stored post-login page when it is an outsider page, else home.
std::string afterSignIn(PageContext& c) {
    (void)c.session.window().remove(kLinkError);
    // Only a stored target under /public/ is followed and consumed. Any other stored target stays
    // in place, and home is used instead.
    auto next = c.session.window().get(key::postLoginRedirect);
    if (next && next->rfind("/public/", 0) == 0) {
        (void)c.session.window().remove(key::postLoginRedirect);
        return *next;
    }
    return "/";
}

Mode requestedMode(const PageContext& c, AuthProvider& p) {
    auto w = p.window(c.session);
    AuthState st = w->checker->state();
    // Recovery, from the checker's state or from a ?type=recovery query, overrides any signin
    // choice.
    bool recovery = st.recoveryMode || c.request.queryParam("type").value_or("") == "recovery";
    if (recovery) return Mode::NewPassword;
    if (auto m = c.request.queryParam("signin")) {
        if (*m == "code") return Mode::EmailCode;
        if (*m == "setup") return Mode::Setup;
        if (*m == "password") return Mode::Password;
    }
    // With no explicit choice, startingMode decides from the desktop flag and from whether a
    // stored link error is still valid at now().
    return startingMode(false, c.settings.desktop,
                        linkErrorValid(c.session.window().get(kLinkError), p.now()));
}

Status sendLink(PageContext& c, AuthProvider& p, const std::string& email,
                const std::string& purpose) {
    Json body = {{"email", email}, {"slug", c.slug}, {"purpose", purpose}};
    // A missing or empty stored target is sent as "/".
    std::string next = c.session.window().get(key::postLoginRedirect).value_or("/");
    body["next"] = next.empty() ? "/" : next;
    // Only login links carry a device nonce. The updated nonce list is written to the device
    // before the request is sent, whatever the request's result.
    if (purpose == "login") {
        auto nonces = addDeviceNonce(c.device.get(kLoginDevice), p.now());
        (void)c.device.set(kLoginDevice, nonces.json);
        body["device"] = nonces.nonce;
    }
    // The request is sent without an access token. The e-mail is remembered on the device only
    // after a successful request, so later visits can prefill it.
    auto s = p.api().requestLoginLink("", body);
    if (s) (void)c.device.set(kLinkEmail, linkEmailJson(email, p.now()));
    return s;
}

}  // namespace

void installPages(Pages& pages, const AppSettings& settings) {
    // The provider is built once and shared by the route table, through signIn, and by every
    // handler below.
    auto provider = std::make_shared<AuthProvider>(
        settings, std::shared_ptr<AuthApi>(makeHttpAuthApi(settings.backendUrl, settings.apikey)));
    pages.signIn(provider);
    // Handlers share ownership: a test build may install another sign-in provider later.
    std::shared_ptr<AuthProvider> p = provider;

    pages.add(page::signIn, [p](PageContext& c) -> Result<PageResult> {
        Form f;
        f.mode = requestedMode(c, *p);
        // An e-mail given in the query wins over the remembered one, and it is cut to 254
        // characters.
        if (auto e = c.request.queryParam("email"))
            f.email = lowerTrim(*e).substr(0, 254);
        else if (auto remembered = validLinkEmail(c.device.get(kLinkEmail), p->now()))
            f.email = *remembered;
        // Code mode with an e-mail in the query means the code has already been sent, so the code
        // entry form is shown.
        if (f.mode == Mode::EmailCode && c.request.queryParam("email")) f.mode = Mode::CodeSent;
        if (auto purpose = c.request.queryParam("purpose");
            purpose && (*purpose == "setup" || *purpose == "invite"))
            f.purpose = *purpose;
        // Only a site-relative target is stored. It must start with "/" but not with "//", which a
        // browser would read as another host.
        if (auto next = c.request.queryParam("next");
            next && next->rfind("/", 0) == 0 && next->rfind("//", 0) != 0)
            (void)c.session.window().set(key::postLoginRedirect, *next);
        auto tenant = c.backend.tenantPublic(c.slug);
        // An unknown workspace (lookup succeeded, no record) overrides every mode. A failed lookup
        // leaves the mode as it was.
        if (tenant && !*tenant) f.mode = Mode::NotFound;
        return render(c, *p, f);
    });

    pages.action("POST", "/_app/auth/password", [p](PageContext& c) -> Result<PageResult> {
        Form f;
        f.email = lowerTrim(formField(c, "email"));
        std::string password = formField(c, "password");
        auto s = p->api().signInWithPassword(f.email, password);
        if (!s) {
            // The error text key depends on the failure and on desktop or browser. The e-mail
            // stays in the form so the user can try again.
            f.error = t(passwordErrorKey(s.error(), c.settings.desktop));
            return render(c, *p, f);
        }
        // adopt stores the session and submits it for checking before the redirect. A failure
        // there is logged and shown as a generic error.
        if (auto st = p->adopt(c.session, *s); !st) {
            logFailure("sign-in", st.error());
            f.error = t("login_error_generic");
            return render(c, *p, f);
        }
        return redirect(c, afterSignIn(c));
    });

    pages.action("POST", "/_app/auth/send-code", [p](PageContext& c) -> Result<PageResult> {
        Form f;
        f.email = lowerTrim(formField(c, "email"));
        // Any purpose other than "setup" is treated as login.
        std::string purpose = formField(c, "purpose") == "setup" ? "setup" : "login";
        // The mode is set before sending, so a failure re-renders the entry form for the same
        // purpose.
        f.mode = purpose == "setup" ? Mode::Setup : Mode::EmailCode;
        auto s = sendLink(c, *p, f.email, purpose);
        if (!s) {
            f.error = t(sendErrorKey(s.error(), purpose, c.settings.desktop));
            return render(c, *p, f);
        }
        f.mode = purpose == "setup" ? Mode::SetupSent : Mode::CodeSent;
        f.purpose = purpose;
        return render(c, *p, f);
    });

    pages.action("POST", "/_app/auth/verify-code", [p](PageContext& c) -> Result<PageResult> {
        Form f;
        f.email = lowerTrim(formField(c, "email"));
        // Only "setup" is kept as a purpose; anything else becomes "login", which decides which
        // sent-mode the form returns to.
        f.purpose = formField(c, "purpose") == "setup" ? "setup" : "login";
        f.mode = f.purpose == "setup" ? Mode::SetupSent : Mode::CodeSent;
        // The code is filtered before the completeness check, and an incomplete code is rejected
        // without calling the backend.
        std::string code = filterCode(formField(c, "code"));
        if (!codeComplete(code)) {
            f.error = t("login_code_invalid");
            return render(c, *p, f);
        }
        auto s = p->api().verifyEmailCode(f.email, code);
        if (!s) {
            f.error = t(codeErrorKey(s.error(), c.settings.desktop));
            return render(c, *p, f);
        }
        auto w = p->window(c.session);
        // The set-up flag is read from the verified session's purpose before adopt stores it.
        bool setup = s->purpose == "setup" || s->purpose == "invite";
        if (auto st = p->adopt(c.session, *s); !st) {
            logFailure("sign-in", st.error());
            f.error = t("login_error_generic");
            return render(c, *p, f);
        }
        if (setup) {
            // A set-up code leads to the new password before anything else.
            w->checker->setRecoveryMode(true);
            // The recovery query makes requestedMode choose NewPassword on the next page.
            return redirect(c, "/?type=recovery");
        }
        return redirect(c, afterSignIn(c));
    });

    pages.action("POST", "/_app/auth/new-password", [p](PageContext& c) -> Result<PageResult> {
        Form f;
        f.mode = Mode::NewPassword;
        std::string a = formField(c, "password"), b = formField(c, "confirm");
        // A mismatch is checked before length. The minimum of 8 is counted in bytes.
        if (a != b)
            f.error = t("login_passwords_mismatch");
        else if (a.size() < 8)
            f.error = t("login_password_too_short");
        if (!f.error.empty()) return render(c, *p, f);
        auto w = p->window(c.session);
        // freshSession may refresh the stored tokens. Both a failure and the absence of a stored
        // session end with the recovery-failed text.
        auto s = p->freshSession(*w);
        if (!s || !*s) {
            f.error = t("login_recovery_failed");
            return render(c, *p, f);
        }
        auto u = p->api().updateUser((*s)->accessToken, Json{{"password", a}});
        if (!u) {
            std::string text;
            // Every text key returned for the failure is shown, joined by single spaces.
            for (const auto& k : newPasswordErrorKeys(u.error()))
                text += (text.empty() ? "" : " ") + t(k);
            f.error = text;
            return render(c, *p, f);
        }
        // completeRecovery clears the recovery flag and re-checks the session before the redirect
        // home.
        p->completeRecovery(c.session);
        return redirect(c, "/");
    });

    // Re-check on focus, visibility and coming online: the frame posts the event (and for
    // "visible" how long the page was hidden); a changed sign-in state reloads the page.
    pages.action("POST", "/_app/auth/recheck", [p](PageContext& c) -> Result<PageResult> {
        PageResult r;
        r.fragment = true;
        auto w = p->window(c.session);
        AuthState before = w->checker->state();
        // Without a signed-in user the handler answers an empty fragment, since there is nothing
        // to re-check.
        if (!before.user) return r;
        std::string event = formField(c, "event");
        // atoll gives 0 for a missing or non-numeric hiddenMs.
        long long hidden = std::atoll(formField(c, "hiddenMs").c_str());
        // shouldRecheck weighs the event, the time since the last check and the hidden time.
        // lastCheckMs moves only when a check actually runs.
        if (!shouldRecheck(event, p->now() - w->lastCheckMs, hidden)) return r;
        w->lastCheckMs = p->now();
        SignInState after = p->checkUserAuth(c.session);
        // Any result other than signed in makes htmx reload the whole page so it shows the new
        // state.
        if (after.phase != SignInState::Phase::SignedIn) r.headers.set("HX-Refresh", "true");
        return r;
    });

    pages.action("POST", "/_app/auth/switch-workspace", [p](PageContext& c) -> Result<PageResult> {
        auto w = p->window(c.session);
        // Drops this workspace's stored session, then clears the workspace remembered on the
        // device.
        p->removeStoredSession(*w);
        (void)c.device.set(key::workspace, "");
        return redirect(c, "/");
    });
}

}  // namespace corvanta::web::auth
