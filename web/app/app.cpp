// The interface's request handling: static files, the frame's actions, and pages chosen by
// the route table, each answer framed and sent with its security headers.
#include "app/app.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/appearance.h"
#include "app/backend.h"
#include "app/data_access.h"
#include "app/error_text.h"
#include "app/frame.h"
#include "app/pages.h"
#include "app/problem_report.h"
#include "app/security.h"
#include "app/texts.h"
#include "app/workspace.h"
#include "corvanta/config.h"
#include "corvanta/embedded.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"

// Embedded bundles for the public, generated and template files; the stores in AppImpl read from
// them.
const corvanta::embedded::Bundle& corvantaWebPublic();
const corvanta::embedded::Bundle& corvantaWebGenerated();
const corvanta::embedded::Bundle& corvantaWebTemplates();

namespace corvanta::web {

namespace {

// Longer paths or queries are refused with 414 before any other work is done.
constexpr size_t kMaxPath = 2048;
constexpr size_t kMaxQuery = 8192;
// resolve allows at most this many replacements, so a route may be rewritten four times and the
// fifth lookup must land on a page.
constexpr int kMaxReplacements = 4;
// Its text is inlined into the layout, and finish allows its hash in the Content-Security-Policy.
const char* kPrepaintFile = "app/templates/prepaint.js";

// Gives the frame's name for the layout view; the return after the switch covers values outside
// the enum.
const char* frameName(Frame f) {
    switch (f) {
        case Frame::Outsider:
            return "outsider";
        case Frame::Status:
            return "status";
        case Frame::Portal:
            return "portal";
        case Frame::Dealer:
            return "dealer";
        case Frame::Plain:
            return "plain";
    }
    return "plain";
}

// Well-formed UTF-8 without control characters (tab excepted).
bool cleanText(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
            ++i;
            continue;
        }
        // A lead byte of 110xxxxx needs one continuation byte, 1110xxxx needs two and 11110xxx
        // needs three. Anything else, such as a stray continuation byte, gets -1. Example: é as C3
        // A9 gives n = 1, A9 passes the 10xxxxxx check, and i advances by 2.
        int n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        // C0 and C1 could only start overlong two-byte forms, and lead bytes above F4 would encode
        // past U+10FFFF.
        if (n < 0 || c == 0xC0 || c == 0xC1 || c > 0xF4) return false;
        for (int k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the string is rejected.
            if (i + k >= s.size()) return false;
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

class AppImpl final : public App {
  public:
    // Members are initialised in declaration order. So settings_ is filled before the stores, the
    // backend and the CSP origins read it, and templates_ captures this to read templatesStore_,
    // which is already built. With an assets directory, public files come from its public
    // subfolder; generated files always come from the bundle.
    AppImpl(AppSettings s, std::unique_ptr<DeviceStorage> device)
        : settings_(std::move(s)),
          device_(std::move(device)),
          templatesStore_(corvantaWebTemplates(), settings_.assetsDir),
          publicStore_(corvantaWebPublic(),
                       settings_.assetsDir
                           ? std::optional<std::string>(
                                 (std::filesystem::path(*settings_.assetsDir) / "public").string())
                           : std::nullopt),
          generatedStore_(corvantaWebGenerated()),
          templates_([this](std::string_view p) { return templatesStore_.read(p); }),
          backend_(settings_.backendUrl, settings_.apikey),
          origins_(cspOriginsFor(settings_.backendUrl, settings_.serviceDomain)) {
        // Built-in pages come first, then the frame runtime (which needs device_), then the
        // product modules, and extraPages last. That lets tests and tools add pages or register a
        // sign-in provider.
        installFramePages(pages_);
        installProblemReportPages(pages_);
        installSyncPages(pages_);
        installSettingsIndex(pages_);
        frame_ = std::make_unique<FrameRuntime>(settings_, *device_);
        frame_->install(pages_);
        installModules(pages_, settings_);
        if (settings_.extraPages) settings_.extraPages(pages_);
        // Read only after every registration above, extraPages included, so a provider added there
        // is picked up.
        signIn_ = pages_.signInProvider() ? pages_.signInProvider() : signedOutProvider();
    }

    // Any exception during handling becomes the error response through failed, with no session, so
    // offline-copy wording is not used.
    http::Response handle(const http::Request& request, const std::string& sessionKey) override {
        try {
            return handleChecked(request, sessionKey);
        } catch (const std::exception& e) {
            return failed(request, Error("exception", e.what()), nullptr);
        } catch (...) {
            return failed(request, Error("exception", "unknown exception"), nullptr);
        }
    }

  private:
    http::Response handleChecked(const http::Request& request, const std::string& sessionKey) {
        // These checks run before any lookup. A path must start with a slash, stay within the
        // limits and be clean text; otherwise a problem page answers with 400 or 414.
        if (request.path.empty() || request.path.front() != '/') {
            return problemPage(request, 400, "bad_request_title", "bad_request_body");
        }
        if (request.path.size() > kMaxPath || request.query.size() > kMaxQuery) {
            return problemPage(request, 414, "bad_request_title", "bad_request_body");
        }
        if (!cleanText(request.path)) {
            return problemPage(request, 400, "bad_request_title", "bad_request_body");
        }
        bool readOnly = request.method == "GET" || request.method == "HEAD";
        // Only GET and HEAD may reach static files. They are tried before the session is looked
        // up, so a served asset never touches session state.
        if (readOnly) {
            if (auto file = staticFile(request.path)) return *file;
        }
        auto session = sessions_.get(sessionKey);
        RequestLocale locale(frame_->enter(request, *session));
        // Under /_app/, a registered action runs. An unknown address gets 405 unless the method is
        // GET or HEAD, in which case it falls through to page routing.
        if (request.path.rfind("/_app/", 0) == 0) {
            const Action* action = pages_.findAction(request.method, request.path);
            if (!action) {
                if (!readOnly) {
                    return problemPage(request, 405, "bad_request_title", "bad_request_body");
                }
            } else {
                return runAction(*action, request, *session);
            }
        }
        // Forms post to the page's own address; the page decides what a POST does.
        return page(request, *session);
    }

    // The path /, any path containing .. and any path ending in a slash are never served as files.
    // The leading slash is dropped, so /css/app.css is looked up as css/app.css. A generated file
    // wins over a public file of the same name. path is non-empty here because handleChecked
    // checked it.
    std::optional<http::Response> staticFile(const std::string& path) {
        if (path == "/" || path.find("..") != std::string::npos || path.back() == '/') {
            return std::nullopt;
        }
        std::string rel = path.substr(1);
        auto bytes = generatedStore_.read(rel);
        if (!bytes) bytes = publicStore_.read(rel);
        if (!bytes) return std::nullopt;
        http::Response r;
        r.status = 200;
        r.body = *bytes;
        r.headers.set("Content-Type", embedded::contentTypeFor(rel));
        r.headers.set("Cache-Control", "no-cache");
        r.headers.set("X-Content-Type-Options", "nosniff");
        return r;
    }

    // The order is: the fixed workspace flag, then the Host header, then the slug stored on the
    // device. The stored value goes through currentSlug with no host and an empty fallback, so a
    // blank stored value yields no slug rather than the development one.
    std::optional<std::string> workspaceSlug(const http::Request& request) {
        if (settings_.workspace && !settings_.workspace->empty()) return *settings_.workspace;
        if (auto fromHost = slugFromHost(request.headers.getOr("Host"))) return *fromHost;
        if (auto stored = device_->get(key::workspace)) {
            std::string s = currentSlug("", stored, "");
            if (!s.empty()) return s;
        }
        return std::nullopt;
    }

    SignInState signInState(Session& session) { return signIn_->state(session); }

    // The last field records whether the request carries HX-Request.
    PageContext context(const http::Request& request, Session& session, const SignInState& state,
                        const Resolution& route, const std::string& slug) {
        PageContext c{request,
                      session,
                      state,
                      *signIn_,
                      route,
                      settings_,
                      templates_,
                      *device_,
                      backend_,
                      slug,
                      request.headers.has("HX-Request")};
        return c;
    }

    // Actions have no route of their own, so they get a placeholder status resolution. The guard
    // is checked before the handler runs. A failing handler goes to failed; a successful one is
    // finished with no replacement and no dealer frame view.
    http::Response runAction(const Action& action, const http::Request& request, Session& session) {
        SignInState state = signInState(session);
        Resolution route = Resolution::show("", Frame::Status);
        std::string slug = workspaceSlug(request).value_or("");
        if (auto refusal = guardRefusal(action.guard, state, action.permission)) {
            return refused(request, session, state, *refusal, slug);
        }
        PageContext c = context(request, session, state, route, slug);
        auto result = action.handler(c);
        if (!result) return failed(request, result.error(), &session);
        return finish(request, route, *result, "", Json(), &session);
    }

    // A guard refused an action. An htmx request gets the "no permission" toast; anything
    // else the status page the guard names, or the permission notice on its own where the
    // guard would move a page elsewhere (an action has no page of its own to move). Always 403.
    http::Response refused(const http::Request& request, Session& session, const SignInState& state,
                           Resolution standIn, const std::string& slug) {
        bool htmxAction = request.headers.has("HX-Request") && !request.headers.has("HX-Boosted");
        if (htmxAction) {
            PageResult pr = PageResult::outcome(Toast::error(t("perm_none_title")));
            pr.status = 403;
            return finish(request, Resolution::show("", Frame::Status), pr, "");
        }
        // Only a page resolution can stand in. Any other kind, or a page id with no handler, falls
        // back to the permission-denied page.
        const PageHandler* handler =
            standIn.kind == Resolution::Kind::Page ? pages_.find(standIn.pageId) : nullptr;
        if (!handler) {
            standIn = Resolution::show(page::permissionDenied, Frame::Status);
            handler = pages_.find(standIn.pageId);
        }
        // Reached only if even the permission-denied page is not registered.
        if (!handler) return problemPage(request, 403, "bad_request_title", "bad_request_body");
        PageContext c = context(request, session, state, standIn, slug);
        auto result = (*handler)(c);
        if (!result) return failed(request, result.error(), &session);
        result->status = 403;
        Json frameView;
        // The page's own frame choice overrides the standIn's. The dealer view is built only for
        // full dealer documents, never for fragments.
        if (result->frame.value_or(standIn.frame) == Frame::Dealer && !result->fragment)
            frameView = frame_->dealerView(request, session, state, *signIn_, slug);
        return finish(request, standIn, *result, "", frameView, &session);
    }

    http::Response page(const http::Request& request, Session& session) {
        // Captured before resolving, so this same request's routing can already consume the stored
        // import.
        capturePendingImport(request);
        auto slug = workspaceSlug(request);
        SignInState state = SignInState::signedOut();
        Resolution route;
        std::string replacedBy;
        if (!slug) {
            // No workspace chosen yet: the workspace screen stands in for everything else.
            route = Resolution::show("workspace", Frame::Status);
        } else {
            // The sign-in state is read and followed only when there is a slug; without one it
            // stays signed out.
            state = signInState(session);
            frame_->follow(session, state, *signIn_, *slug);
            route = resolve(request.path, state, session, &replacedBy);
        }
        const PageHandler* handler = pages_.find(route.pageId);
        // An unknown page id falls back to not found with its params cleared. It keeps an outsider
        // or dealer frame and otherwise uses the plain frame.
        if (!handler) {
            route.params.clear();
            // A dealer page that is not built yet: not found, inside the dealer layout.
            if (route.frame != Frame::Outsider && route.frame != Frame::Dealer)
                route.frame = Frame::Plain;
            route.pageId = page::notFound;
            handler = pages_.find(page::notFound);
        }
        PageContext c = context(request, session, state, route, slug.value_or(""));
        std::optional<Result<PageResult>> checked;
        // Page checks run only for dealer pages with a signed-in user. The first check that
        // returns a result replaces the answer, and the handler is then not called.
        if (route.frame == Frame::Dealer && state.user && route.pageId != page::notFound)
            for (const auto& check : pages_.pageChecks())
                if ((checked = check(c))) break;
        auto result = checked ? std::move(*checked) : (*handler)(c);
        if (!result) return failed(request, result.error(), &session);
        // A not-found handler that answers 200 is turned into 404; any other status it chose is
        // kept.
        if (route.pageId == page::notFound && result->status == 200) result->status = 404;
        Json frameView;
        if (result->frame.value_or(route.frame) == Frame::Dealer && !result->fragment)
            frameView = frame_->dealerView(request, session, state, *signIn_, slug.value_or(""));
        return finish(request, route, *result, replacedBy, frameView, &session);
    }

    // Resolves repeatedly, following each replacement location. Home inputs are reread on every
    // pass because the previous pass may have consumed the redirect or the import. The query is
    // cut before routing. Example: / replaced by /stock, which resolves to a page, returns that
    // page with replacedBy set to /stock.
    Resolution resolve(const std::string& path, const SignInState& state, Session& session,
                       std::string* replacedBy) {
        std::string current = path;
        for (int i = 0; i <= kMaxReplacements; ++i) {
            HomeInputs home;
            home.postLoginRedirect = session.window().get(key::postLoginRedirect);
            if (auto stored = device_->get(key::pendingImport)) {
                home.pendingImportUrl =
                    validPendingImport(*stored, settings_.backendUrl, toMillis(nowUtc()));
            }
            std::string pathOnly = current.substr(0, current.find('?'));
            Resolution r = RouteTable::standard().resolve(pathOnly, state, home);
            // A consumed value is removed so that it steers only one resolution; removal failures
            // are ignored.
            if (r.consumedPostLoginRedirect) (void)session.window().remove(key::postLoginRedirect);
            if (r.consumedPendingImport) (void)device_->remove(key::pendingImport);
            if (r.kind == Resolution::Kind::Page) return r;
            current = r.location;
            *replacedBy = r.location;
        }
        logFailure("route", "too many replacements for " + path);
        return Resolution::show(page::notFound, Frame::Plain);
    }

    // /stock?import=<backend storage address> keeps the import for after sign-in.
    void capturePendingImport(const http::Request& request) {
        // Only the exact /stock path is captured, and an address that isBackendStorageAddress
        // rejects is ignored. A failed write is logged and the request carries on.
        if (request.path != "/stock") return;
        auto url = request.queryParam("import");
        if (!url || !isBackendStorageAddress(*url, settings_.backendUrl)) return;
        auto st = device_->set(key::pendingImport, pendingImportJson(*url, toMillis(nowUtc())));
        if (!st) logFailure("pending import", st.error());
    }

    std::string prepaintScript() {
        auto text = templates_.source(kPrepaintFile);
        // A missing template gives an empty script, whose hash still goes into the CSP.
        return text ? *text : std::string();
    }

    // Wraps a page in its frame and the document, with the headers every answer carries.
    // `session` (none before one is known) words network failures for its offline copy.
    http::Response finish(const http::Request& request, const Resolution& route, PageResult& result,
                          const std::string& replacedBy, const Json& frameView = Json(),
                          Session* session = nullptr) {
        // Status and headers start as the page set them; the steps below add to them or override
        // them.
        http::Response r;
        r.status = result.status;
        r.headers = result.headers;
        // A fresh nonce for each response goes both into the layout view and into the
        // Content-Security-Policy.
        std::string nonce = randomToken(18);
        bool boosted = request.headers.has("HX-Boosted");
        // Outcomes: an htmx request gets them as the corvo-toast event, a full page carries
        // them for toasts.js to show once loaded.
        std::string toasts;
        if (!result.toasts.empty()) {
            // For htmx requests the toasts are merged into any HX-Trigger the page already set and
            // then cleared, so the layout does not show them again. Otherwise they travel in the
            // view.
            toasts = toastEventDetail(result.toasts, session && offlineCopyActive(*session));
            if (request.headers.has("HX-Request")) {
                r.headers.set("HX-Trigger",
                              mergeToastTrigger(r.headers.getOr("HX-Trigger"), toasts));
                toasts.clear();
            }
        }
        // Applied to every HX-Trigger on an htmx request, whether it came from toasts or from the
        // page.
        if (request.headers.has("HX-Request") && r.headers.has("HX-Trigger"))
            r.headers.set("HX-Trigger", triggerOnBody(r.headers.getOr("HX-Trigger")));
        // Fragments go out bare, along with any stream: no layout, CSP, robots header or pushed
        // URL.
        if (result.fragment) {
            r.body = std::move(result.html);
            r.stream = std::move(result.stream);
        } else {
            Frame frame = result.frame.value_or(route.frame);
            std::string prepaint = prepaintScript();
            StoredAppearance look = readAppearance(*device_);
            // Title example: a page titled Stock gives Stock · Corvanta, and an empty title gives
            // just Corvanta.
            Json view = {
                {"lang", currentLanguage()},
                {"title", result.title.empty() ? std::string("Corvanta")
                                               : result.title + " \u00b7 Corvanta"},
                {"nonce", nonce},
                {"prepaint", prepaint},
                {"theme", look.theme},
                {"design", look.design},
                {"text", look.text},
                {"density", look.density},
                {"accent", look.accent},
                {"desktop", settings_.desktop},
                {"frame", frameName(frame)},
                {"dealer", frame == Frame::Dealer},
                {"outsider", frame == Frame::Outsider},
                {"noindex", frame == Frame::Outsider},
                // A page that names its own referrer policy (a form posting back to itself
                // needs its origin sent) keeps it; other outsider pages send none.
                {"noreferrer", frame == Frame::Outsider && !result.headers.has("Referrer-Policy")},
                {"replaceUrl", replacedBy},
                {"content", result.html},
                {"toasts", toasts.empty() ? Json(false) : Json(toasts)},
                {"toastTexts", toastClientTexts()},
            };
            // Keys from the dealer frame view overwrite layout keys of the same name.
            if (frameView.is_object()) view.update(frameView);
            auto html = templates_.render("app/layout", view);
            // If the layout itself fails to render, a 500 with a minimal document and the escaped
            // error title is sent instead.
            if (!html) {
                logFailure("layout", html.error());
                r.status = 500;
                r.body = "<!doctype html><title>Corvanta</title><p>" +
                         htmlEscape(t("error_boundary_title")) + "</p>";
            } else {
                r.body = std::move(*html);
            }
            r.headers.set("Content-Security-Policy",
                          contentSecurityPolicy(origins_, {scriptHashSource(prepaint)}, nonce));
            if (frame == Frame::Outsider) r.headers.set("X-Robots-Tag", "noindex, nofollow");
            // The pushed URL is set only for boosted requests that were replaced, so the address
            // bar shows the final route.
            if (!replacedBy.empty() && boosted) r.headers.set("HX-Push-Url", replacedBy);
        }
        // A page may answer another type (event streams, plain text).
        if (!r.headers.has("Content-Type")) r.headers.set("Content-Type", "text/html; charset=utf-8");
        // These headers go on every answer produced here, fragments included.
        r.headers.set("Cache-Control", "no-store");
        r.headers.set("X-Content-Type-Options", "nosniff");
        // The default referrer policy follows the route's frame, not a frame the page chose for
        // itself.
        if (!r.headers.has("Referrer-Policy"))
            r.headers.set("Referrer-Policy",
                          route.frame == Frame::Outsider ? "no-referrer" : "same-origin");
        // Caches must keep htmx and full-page answers apart, because the body differs by these
        // headers.
        r.headers.set("Vary", "HX-Request, HX-Boosted");
        return r;
    }

    http::Response simplePage(const http::Request& request, int status, Json view,
                              const std::string& title) {
        // If the status template fails to render, the escaped title alone becomes the body.
        auto html = templates_.render("app/status", view);
        PageResult pr;
        pr.status = status;
        pr.title = title;
        pr.html = html ? *html : htmlEscape(title);
        return finish(request, Resolution::show("", Frame::Status), pr, "");
    }

    http::Response problemPage(const http::Request& request, int status, const char* titleKey,
                               const char* bodyKey) {
        // One paragraph and a single primary action back to / with a reload.
        Json view = {{"code", std::to_string(status)},
                     {"title", t(titleKey)},
                     {"paragraphs", Json::array({t(bodyKey)})},
                     {"actions", Json::array({{{"label", t("notfound_home")},
                                               {"href", "/"},
                                               {"primary", true},
                                               {"reload", true}}})}};
        return simplePage(request, status, std::move(view), t(titleKey));
    }

    // A page or action failed. An htmx action shows the user's text of the error as an error
    // toast (the raw error goes to stderr only); anything else gets the error view.
    http::Response failed(const http::Request& request, const Error& error, Session* session) {
        // A boosted htmx request navigates like a full page, so it gets the error view rather than
        // a toast.
        bool htmxAction = request.headers.has("HX-Request") && !request.headers.has("HX-Boosted");
        if (htmxAction) {
            PageResult pr = PageResult::outcome(Toast::failure(error, "page"));
            return finish(request, Resolution::show("", Frame::Status), pr, "", Json(), session);
        }
        logFailure("page", error);
        return errorView(request, error.describe());
    }

    // The error view: word mark, "Something went wrong", the message and "Reload page".
    http::Response errorView(const http::Request& request, const std::string& message) {
        // A path that is empty, too long or not clean text, and any /_app/ action address, is
        // replaced by /, so Reload always leads to a page address.
        std::string here =
            request.path.empty() || request.path.size() > kMaxPath || !cleanText(request.path)
                ? std::string("/")
                : request.path;
        if (request.path.rfind("/_app/", 0) == 0) here = "/";
        Json view = {{"message", message}, {"reloadHref", here}};
        auto html = templates_.render("app/error", view);
        PageResult pr;
        pr.status = 500;
        pr.title = t("error_boundary_title");
        pr.html = html ? *html : htmlEscape(message);
        return finish(request, Resolution::show("", Frame::Status), pr, "");
    }

    // Declaration order is initialisation order, and the constructor relies on settings_ coming
    // first.
    AppSettings settings_;
    std::unique_ptr<DeviceStorage> device_;
    embedded::Store templatesStore_;
    embedded::Store publicStore_;
    embedded::Store generatedStore_;
    Templates templates_;
    Backend backend_;
    CspOrigins origins_;
    Pages pages_;
    std::shared_ptr<SignInStateProvider> signIn_;
    std::unique_ptr<FrameRuntime> frame_;
    SessionRegistry sessions_;
};

}  // namespace

Result<std::unique_ptr<App>> App::create(AppSettings settings) {
    if (settings.dataDir.empty()) settings.dataDir = userDataDir();
    auto device = DeviceStorage::open(settings.dataDir);
    if (!device) return device.error();
    if (settings.workspace) {
        std::string slug = normaliseSlug(*settings.workspace, settings.serviceDomain);
        if (slug.empty()) return Error{"bad-workspace", "the workspace flag names no slug", 400};
        settings.workspace = slug;
    }
    return std::unique_ptr<App>(new AppImpl(std::move(settings), std::move(*device)));
}

}  // namespace corvanta::web
