// The "Report a problem" dialog: GET /_app/report-problem renders it (kind, message and route
// from the opener), POST /_app/report-problem sends it (multipart: kind, message, route and
// the screenshot file's bytes) to the backend as the signed-in user.
#include <nlohmann/json.hpp>

#include "app/pages.h"
#include "app/problem_report.h"
#include "app/texts.h"
#include "corvanta/http_client.h"
#include "corvanta/log.h"
#include "corvanta/uuid.h"

namespace corvanta::web {
namespace {

// One client, built on first use, is shared by every request the ports send.
const http::Client& client() {
    static const http::Client c;
    return c;
}

std::string dumpJson(const Json& j) {
    // Compact output; invalid UTF-8 in user text is replaced instead of making dump throw, so odd
    // bytes in a message cannot abort the insert or mail call.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A route as the dialog shows it: a plain path of at most 500 characters.
std::string cleanRoute(std::string route) {
    if (route.empty() || route.front() != '/' || route.size() > 500) return "/";
    // Besides the shape checks, control bytes (below 0x20 or DEL) also turn the route into "/";
    // the result is shown in the dialog and posted back with the form.
    for (unsigned char ch : route)
        if (ch < 0x20 || ch == 0x7f) return "/";
    return route;
}

Error answerError(const http::ClientResponse& r) {
    // Parses without exceptions, so a non-JSON body falls through to "HTTP <status>"; the first
    // string among message, error and msg wins, and the code stays "" when absent.
    auto body = Json::parse(r.body, nullptr, false);
    std::string code, message;
    if (body.is_object()) {
        if (body["code"].is_string()) code = body["code"].get<std::string>();
        for (const char* k : {"message", "error", "msg"}) {
            if (message.empty() && body[k].is_string()) message = body[k].get<std::string>();
        }
    }
    if (message.empty()) message = "HTTP " + std::to_string(r.status);
    return Error(code, message, r.status);
}

// The backend calls of a report, as the session's user (publishable key alone when nobody
// is signed in).
ReportPorts backendPorts(PageContext& c) {
    std::string base = c.settings.backendUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string apikey = c.settings.apikey;
    // The token is read once and captured by value, so every call through these ports uses it as
    // it was when the ports were built; with no token only the apikey header goes out.
    std::string token = c.signInProvider.accessToken(c.session);
    auto request = [base, apikey, token](std::string method, std::string path) {
        http::ClientRequest r;
        r.method = std::move(method);
        r.url = base + path;
        r.headers.set("apikey", apikey);
        if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
        return r;
    };
    ReportPorts p;
    p.newUuid = [] { return newUuid(); };
    p.upload = [request](const std::string& path, const std::string& bytes,
                         const std::string& type) -> Status {
        std::string encoded;
        // Percent-encodes each path segment on its own and rejoins them with '/', so "u1/ab c.jpg"
        // keeps its user folder while the file name is encoded.
        for (size_t start = 0; start <= path.size();) {
            size_t slash = path.find('/', start);
            if (!encoded.empty()) encoded += "/";
            encoded += http::percentEncode(
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        auto r =
            request("POST", "/storage/v1/object/" + std::string(kReportBucket) + "/" + encoded);
        r.headers.set("Content-Type", type);
        r.headers.set("x-upsert", "false");
        r.body = bytes;
        auto res = client().send(r);
        if (!res) return res.error();
        if (res->status < 200 || res->status >= 300) return answerError(*res);
        return {};
    };
    p.insert = [request](const Json& row) -> Result<std::string> {
        auto r = request("POST", "/rest/v1/problem_reports");
        r.headers.set("Content-Type", "application/json");
        // Asks for the inserted row in the answer; reading the id below depends on it.
        r.headers.set("Prefer", "return=representation");
        r.body = dumpJson(row);
        auto res = client().send(r);
        if (!res) return res.error();
        if (res->status < 200 || res->status >= 300) return answerError(*res);
        auto rows = Json::parse(res->body, nullptr, false);
        // The answer is normally an array of inserted rows and the first is used; a bare object is
        // accepted too. A row without a string id fails with 502 even after a 2xx status.
        if (rows.is_array() && !rows.empty()) rows = rows[0];
        if (!rows.is_object() || !rows["id"].is_string())
            return Error("bad-answer", "the stored report came back without its id", 502);
        return rows["id"].get<std::string>();
    };
    p.notify = [request](const Json& body) -> Status {
        auto r = request("POST", "/functions/v1/report-problem");
        r.headers.set("Content-Type", "application/json");
        r.body = dumpJson(body);
        auto res = client().send(r);
        if (!res) return res.error();
        if (res->status < 200 || res->status >= 300) return answerError(*res);
        auto answer = Json::parse(res->body, nullptr, false);
        // Only an object whose "ok" is present and not true counts as a refusal; after a 2xx
        // status a non-JSON body or one without "ok" is success.
        if (answer.is_object() && answer.contains("ok") && answer["ok"] != true)
            return Error("not-ok", "report-problem answered without ok", res->status);
        return {};
    };
    return p;
}

Reporter reporterOf(PageContext& c) {
    Reporter r;
    r.appVersion = CORVANTA_VERSION;
    // Details are filled only when fully signed in; otherwise all but appVersion stay "", which
    // sendReport treats as nobody signed in.
    if (c.signIn.phase == SignInState::Phase::SignedIn && c.signIn.user) {
        const SignedInUser& u = *c.signIn.user;
        r.userId = u.authUserId;
        r.email = u.email;
        r.name = u.fullName;
        r.tenantId = u.tenantId;
        // A user without a tenant slug falls back to the slug of the current page context.
        r.tenantSlug = u.tenantSlug.empty() ? c.slug : u.tenantSlug;
    }
    return r;
}

Result<PageResult> openDialog(PageContext& c) {
    std::string kind = reportKind(c.request.queryParam("kind").value_or("problem"));
    std::string message = c.request.queryParam("message").value_or("");
    // More than 4 × 5000 bytes cannot be 5000 UTF-8 characters (at most four bytes each), so such
    // a prefill is dropped rather than cut.
    if (message.size() > kReportMaxMessage * 4) message.clear();
    std::string route = cleanRoute(c.request.queryParam("route").value_or("/"));
    Json kinds = Json::array();
    for (const char* k : {"problem", "idea", "question"}) {
        kinds.push_back({{"value", k},
                         {"label", t(std::string("ui_report_kind_") + k)},
                         {"checked", kind == k}});
    }
    Json view = {
        {"title", t("ui_report_title")},
        {"intro", t("ui_report_intro")},
        {"kinds", kinds},
        {"message", message},
        {"placeholder", t("ui_report_placeholder")},
        {"addImage", t("ui_report_add_image")},
        {"removeImage", t("ui_report_remove_image")},
        {"context", fill(t("ui_report_context"), {{"s", route}})},
        {"route", route},
        {"cancel", t("dlg_cancel")},
        {"send", t("ui_report_send")},
        {"sending", t("ui_report_sending")},
        {"canSend", !message.empty()},
        {"maxLength", kReportMaxMessage},
    };
    return c.fragment("app/problem_report", view);
}

Result<PageResult> sendDialog(PageContext& c) {
    auto parts = parseMultipart(c.request.headers.getOr("Content-Type"), c.request.body);
    // A missing Content-Type header reads as "" and fails the media-type check, so it ends here
    // with the failure toast.
    if (!parts) return PageResult::outcome(Toast::failure(parts.error(), "problem report form"));
    auto reading = readDraft(*parts);
    // Draft errors (empty or too long message) are logged and shown as a generic error toast with
    // the placeholder text, not the error's own message.
    if (!reading) {
        logFailure("problem report form", reading.error());
        return PageResult::outcome(Toast::error(t("toast_error"), t("ui_report_placeholder")));
    }
    ReportDraft draft = std::move(reading->draft);
    draft.userAgent = c.request.headers.getOr("User-Agent");
    Reporter reporter = reporterOf(c);
    ReportPorts ports = backendPorts(c);
    ReportOutcome out = sendReport(draft, reporter, ports);
    // Only a failed insert keeps the dialog; upload and mail failures still close it below.
    if (out.insertError) {
        // The dialog stays open with the user's text.
        return PageResult::outcome(Toast::failure(*out.insertError, "problem report"));
    }
    if (out.mailFailed) logFailure("problem report", "report-problem did not tell the operators");
    PageResult r;
    r.fragment = true;  // replaces the dialog with nothing: it closes
    // One info toast covers both an image dropped by readDraft and a failed upload; only the
    // upload failure is logged.
    if (out.imageFailed || reading->imageDropped) {
        if (out.imageFailed) logFailure("problem report", "screenshot upload failed");
        r.toast(Toast::info(t("ui_report_image_failed")));
    }
    // The thanks toast always follows; its detail mentions the mail failure, which every
    // signed-out report also gets.
    r.toast(Toast::success(t("ui_report_thanks"),
                           out.mailFailed ? t("ui_report_mail_failed") : std::string()));
    return r;
}

}  // namespace

void installProblemReportPages(Pages& pages) {
    pages.action("GET", "/_app/report-problem", openDialog);
    pages.action("POST", "/_app/report-problem", sendDialog);
}

}  // namespace corvanta::web
