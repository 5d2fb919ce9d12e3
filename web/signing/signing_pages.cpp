// The signing pages: the short link's entry (/s/:kind/:token), the public consignment signing
// page (/public/sign-consignment/:id, no session needed: the link's token, kept in the
// visitor's session by the entry page, is the permission) and the dealer's "Send for signing".
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/pages.h"
#include "app/texts.h"
#include "consignments/contract_document.h"
#include "corvanta/base64.h"
#include "corvanta/http.h"
#include "corvanta/log.h"
#include "data/rest_names.h"
#include "reports/contract_model.h"
#include "reports/contract_pdf.h"
#include "signing/pages.h"
#include "signing/signing_rules.h"

namespace corvanta::web::signing {
namespace {

// The tokens of the links this visitor opened, by "<kind>/<id>".
struct OpenedLinks {
    // Guards both maps. Handlers run on worker threads and one session can serve several requests
    // at once, so each read or write of the maps in this file takes this lock first.
    std::mutex mutex;
    // Keyed "<kind>/<id>", for example "consign/<id>", mapping to the 64-hex token. Opening a
    // second link for the same document overwrites the earlier token.
    std::map<std::string, std::string> tokens;
    std::map<std::string, std::string> languages;  // the language picked on a page
};

// All helpers use the same slot name, so the entry page and the consignment page share one
// OpenedLinks per session.
std::shared_ptr<OpenedLinks> opened(PageContext& c) {
    return c.session.slot<OpenedLinks>("signing-links");
}

// Returns nullopt when this session never passed through entryPage for the document. The
// consignment page then answers with the failure page, so the token itself is never taken from the
// URL of that page.
std::optional<std::string> tokenFor(PageContext& c, const std::string& kind,
                                    const std::string& id) {
    auto links = opened(c);
    std::lock_guard lock(links->mutex);
    auto it = links->tokens.find(kind + "/" + id);
    if (it == links->tokens.end()) return std::nullopt;
    return it->second;
}

// Returns an empty string both when the key is missing and when its value is not a string, so
// callers treat the two cases alike.
std::string textOf(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The link's failure page: the same for every reason (no hint whether the document exists).
Result<PageResult> linkFailed(PageContext& c) {
    // Returns status 404 whatever the cause: a malformed link, an unknown token and a backend
    // error all look the same to the visitor.
    Json view = {{"title", t("sign_entry_failed")}, {"home", t("sign_entry_to_contract")}};
    return c.render("signing/entry_failed", view, t("sign_entry_failed"), 404);
}

// /s/:kind/:token — exchanges the token for the signing page of its document.
Result<PageResult> entryPage(PageContext& c) {
    // Checked before any backend call. An unknown kind, or a token that is not exactly 64
    // lowercase hex characters, is redirected to "/" without asking the backend.
    std::string kind = c.param("kind"), token = c.param("token");
    if (!publicPagePrefix(kind) || !wellFormedToken(token)) {
        PageResult r;
        r.status = 303;
        r.headers.set("Location", "/");
        r.fragment = true;
        return r;
    }
    auto answer = backendClient(c)->function("sign-entry", {{"k", kind}, {"t", token}}, false);
    // The backend's url must be the public page path of this same kind, followed by a hex-and-dash
    // id. This keeps the Location below from ever pointing anywhere else.
    if (!answer || !ownSigningPath(textOf(*answer, "url"), kind)) {
        // A backend 404 is an ordinary bad or expired link and is not logged. Other errors are
        // logged, but the visitor sees the same page either way.
        if (!answer && answer.error().status != 404) logFailure("sign-entry", answer.error());
        return linkFailed(c);
    }
    // The token is stored under the same "<kind>/<id>" form that tokenFor builds, so the page
    // reached by the redirect can look it up by its :id.
    std::string id = textOf(*answer, "id");
    {
        auto links = opened(c);
        std::lock_guard lock(links->mutex);
        links->tokens[kind + "/" + id] = token;
    }
    // The address without the token from here on.
    PageResult r;
    // The 303 makes the browser follow with a GET to the clean path, so the token leaves the
    // address bar and history.
    r.status = 303;
    r.headers.set("Location", textOf(*answer, "url"));
    r.fragment = true;
    return r;
}

// The contract as the dealer's documents draw it, from the document the link reads
// (agreement columns, its items and the dealer's record) and the owner's signature.
reports::ConsignmentInput contractInput(const Json& doc, const std::string& ownerPng,
                                        const std::string& lang) {
    // A missing or non-array "items" field yields an empty item list instead of failing.
    std::vector<Json> items;
    if (doc.contains("items") && doc["items"].is_array())
        for (const auto& it : doc["items"]) items.push_back(data::rowToFields(it));
    Json dealer = doc.contains("dealer") ? data::rowToFields(doc["dealer"]) : Json::object();
    // The owner's PNG goes first in the signature pair and the second slot is left empty.
    return consignments::contractInput(data::rowToFields(doc), items, dealer, {ownerPng, ""}, lang);
}

std::string origin(const http::Request& request) {
    // The scheme is https only when X-Forwarded-Proto is exactly "https"; any other value gives
    // http. The Host header is used verbatim, and signingLink validates the result later.
    std::string proto = request.headers.getOr("X-Forwarded-Proto") == "https" ? "https" : "http";
    return proto + "://" + request.headers.getOr("Host");
}

// The view of the public consignment page.
Json pageView(const Json& answer, const std::string& id, const std::string& lang) {
    const Json& doc = answer["document"];
    // The on-page contract is drawn with an empty signature image. Only the signed copy built
    // after a submit carries the drawn signature.
    auto model = reports::buildConsignmentModel(contractInput(doc, "", lang));
    Json languages = Json::array();
    // There is one switcher entry per offered language. Each links back to this page with ?lang=,
    // and "current" marks the one being shown.
    for (const auto& l : pageLanguages(currentLanguage()))
        languages.push_back({{"code", l},
                             {"href", "/public/sign-consignment/" + id + "?lang=" + l},
                             {"current", l == lang}});
    bool isSigned = answer.value("signed", false);
    std::string signer = textOf(answer, "signer_name");
    // Takes the first word for the thanks line: "Ada Lee" gives "Ada". With no space, find returns
    // npos and substr keeps the whole name; an empty name stays empty.
    std::string first = signer.substr(0, signer.find(' '));
    Json view = consignments::contractView(model);
    // Any key set here replaces the key of the same name from contractView.
    view.update(Json{{"id", id},
                     {"action", "/public/sign-consignment/" + id},
                     {"languages", languages},
                     {"signed", isSigned},
                     {"thanks", fill(t("psign_thanks"), {{"s", first}})},
                     {"recorded", t("psign_recorded")},
                     {"copy", t("psign_download_copy")},
                     {"copyHref", "/public/sign-consignment/" + id + "?copy=pdf&lang=" + lang},
                     {"reviewTitle", t("psign_review_title")},
                     {"reviewBody", t("psign_review_body")},
                     {"draw", t("psign_draw")},
                     {"clear", t("psign_clear")},
                     {"confirm", t("psign_confirm")},
                     {"nameLabel", t("ui_set_full_name")},
                     {"signerName", textOf(doc, "owner_name")},
                     {"acceptLabel", t("contract_confirm_accept")}});
    return view;
}

// The signing form posts back to its page, so its origin must go with the post; the referrer
// still never leaves our origin.
Result<PageResult> sameOriginReferrer(Result<PageResult> r) {
    // Only successful results get the header; errors pass through unchanged.
    if (r) r->headers.set("Referrer-Policy", "same-origin");
    return r;
}

// Declared ahead so the wrapper that install registers can sit above the definition.
Result<PageResult> consignmentPage(PageContext& c);

Result<PageResult> consignmentPageAnswer(PageContext& c) {
    return sameOriginReferrer(consignmentPage(c));
}

Result<PageResult> consignmentPage(PageContext& c) {
    std::string id = c.param("id");
    auto token = tokenFor(c, "consign", id);
    if (!token) return linkFailed(c);
    auto client = backendClient(c);
    // The document is read again on every request, so the signed state and the signer name are
    // always current.
    auto answer = client->function("sign-view", {{"k", "consign"}, {"t", *token}}, false);
    if (!answer) {
        if (answer.error().status != 404) logFailure("sign-view", answer.error());
        return linkFailed(c);
    }
    const Json& doc = (*answer)["document"];
    std::string contractLang = reports::contractLanguage(textOf(doc, "contract_language"));
    std::string asked = c.query("lang", 8).value;
    std::string lang;
    {
        auto links = opened(c);
        std::lock_guard lock(links->mutex);
        // operator[] creates an empty entry on the first visit. With no ?lang and nothing kept,
        // pageLanguage falls through to the visitor's language and then the contract's.
        std::string& kept = links->languages["consign/" + id];
        lang = pageLanguage(asked.empty() ? kept : asked, currentLanguage(), contractLang);
        // Remembered because the form's action carries no ?lang. Without it, a POST would switch
        // the page back to the default language.
        kept = lang;
    }
    setRequestLanguage(lang);
    // The signed copy and its mail are in the contract's language, whatever the page shows.
    const std::string& pdfLang = contractLang;

    if (c.request.method == "POST") {
        auto name = c.form("signer_name", 200);
        // The signature arrives as a PNG data URL and may be up to 2 MiB; the other fields are
        // capped much smaller.
        std::string signature = c.form("signature", 2 * 1024 * 1024).value;
        // Only the exact value "yes" counts as accepted. Anything else is sent as false, and the
        // backend decides what to do with it.
        bool accepted = c.form("accepted", 8).value == "yes";
        auto signedNow = client->function("sign-submit",
                                          {{"k", "consign"},
                                           {"t", *token},
                                           {"signer_name", name.value},
                                           {"accepted", accepted},
                                           {"signature", signature}},
                                          false);
        // On a failed submit the same page is shown again with an error. A backend 404 stays 404,
        // and every other failure becomes 400.
        if (!signedNow) {
            Json view = pageView(*answer, id, lang);
            view["error"] = t("toast_signing_failed");
            auto r = c.render("signing/consignment", view, textOf(doc, "agreement_no"),
                              signedNow.error().status == 404 ? 404 : 400);
            if (r) r->toast(Toast::error(t("toast_signing_failed")));
            return r;
        }
        // The signed copy: drawn from the document and the signature just given, kept by the
        // backend and mailed to the owner.
        std::string png = signature;
        // rfind at position 0 is a prefix test. The 22 characters removed are exactly that
        // "data:image/png;base64," prefix.
        if (png.rfind("data:image/png;base64,", 0) == 0) png.erase(0, 22);
        // If decoding fails, value_or("") draws the copy without a signature image rather than
        // giving up.
        auto bytes = base64Decode(png);
        // This uses the document as read before the submit, together with the signature just
        // posted.
        auto in = contractInput(doc, bytes.value_or(""), pdfLang);
        auto pdf = reports::renderConsignmentPdf(reports::buildConsignmentModel(in));
        // A PDF failure is only logged. The signature is already recorded, so the visitor still
        // gets the success page.
        if (!pdf) {
            logFailure("signed copy", pdf.error());
        } else {
            Mail mail = signedCopyMail({.language = pdfLang,
                                        .dealer = in.company.name,
                                        .number = in.number,
                                        .name = textOf(*signedNow, "signer_name"),
                                        .link = ""});
            // The PDF and the mail wording go to the backend together; this handler does not send
            // the mail itself.
            auto kept = client->function("sign-attach-pdf",
                                         {{"k", "consign"},
                                          {"t", *token},
                                          {"pdf", base64Encode(pdf->bytes)},
                                          {"subject", mail.subject},
                                          {"text", mail.text}},
                                         false);
            if (!kept) logFailure("signed copy", kept.error());
        }
        // Read again so the page shows the signed state. If that read fails, the visitor gets the
        // failure page even though the signature was recorded.
        answer = client->function("sign-view", {{"k", "consign"}, {"t", *token}}, false);
        if (!answer) return linkFailed(c);
        auto r = c.render("signing/consignment", pageView(*answer, id, lang),
                          textOf(doc, "agreement_no"));
        if (r) r->toast(Toast::success(t("toast_signature_recorded")));
        return r;
    }

    if (c.query("copy", 8).value == "pdf") {
        auto copy =
            client->function("sign-view", {{"k", "consign"}, {"t", *token}, {"copy", true}}, false);
        // A failed call, an absent or empty "pdf" field, or bytes that do not decode all give the
        // same not-found page.
        if (!copy || textOf(*copy, "pdf").empty()) return notFoundError("notfound_title");
        auto bytes = base64Decode(textOf(*copy, "pdf"));
        if (!bytes) return notFoundError("notfound_title");
        // The file name comes from the agreement number, for example "A-17" gives
        // "Consignment_A-17.pdf".
        return PageResult::download(std::move(*bytes), "application/pdf",
                                    "Consignment_" + textOf(doc, "agreement_no") + ".pdf");
    }
    return c.render("signing/consignment", pageView(*answer, id, lang),
                    textOf(doc, "agreement_no"));
}

// POST /_app/signing/send (kind, id): a fresh link for the document, mailed to the other
// party through send-email.
Result<PageResult> sendForSigning(PageContext& c) {
    std::string kind = c.form("kind", 16).value, id = c.form("id", 64).value;
    // Only consignments are sent from here, although the rules also know a "loan" kind.
    if (kind != "consign") return notFoundError("notfound_title");
    auto client = backendClient(c);
    // Each send issues a new token. Its result is read as a string below.
    auto token = client->rpc("issue_sign_token", {{"p_kind", kind}, {"p_id", id}}, false);
    if (!token) return PageResult::outcome(Toast::failure(token.error(), "signing send"));
    auto found = client->selectOne(
        {.table = "consignment_agreements", .filters = {{"id", "eq." + http::percentEncode(id)}}});
    // A failed query and a missing row lead to the same failure toast.
    if (!found || !*found) return PageResult::outcome(Toast::error(t("toast_signing_failed")));
    const Json row = data::rowToFields(**found);
    // signingLink returns nothing for a malformed token or an origin with a path, query or
    // whitespace; the send then stops with a failure toast.
    auto link = signingLink(origin(c.request), kind, token->get<std::string>());
    std::string email = textOf(row, "ownerEmail");
    if (!link || email.empty()) return PageResult::outcome(Toast::error(t("toast_signing_failed")));
    auto tenant = c.backend.tenantPublic(c.slug);
    // The tenant's public name is used when it can be found; otherwise the slug stands in as the
    // sender name.
    std::string dealer = tenant && *tenant ? (*tenant)->name : c.slug;
    // The mail is written in the agreement's contract language, normalised to one of the five, not
    // in the dealer's page language.
    Mail mail = requestMail({.language = reports::contractLanguage(textOf(row, "contractLanguage")),
                             .dealer = dealer,
                             .number = textOf(row, "agreementNo"),
                             .name = textOf(row, "ownerName"),
                             .link = *link});
    auto sent = client->function("send-email",
                                 {{"to", email},
                                  {"subject", mail.subject},
                                  {"text", mail.text},
                                  {"from_name", dealer},
                                  {"tenant_id", textOf(row, "tenantId")}},
                                 false);
    if (!sent) return PageResult::outcome(Toast::failure(sent.error(), "signing send"));
    return PageResult::outcome(Toast::success(fill(t("toast_signing_sent_to"), {{"s", email}})));
}

}  // namespace

// The settings are accepted but not used.
void installPages(Pages& pages, const AppSettings&) {
    pages.add("short-link", entryPage);
    pages.add("public-sign-consignment", consignmentPageAnswer);
    // Registered behind the dealer guard with "contracts_create"; the two public pages above have
    // no guard.
    pages.action("POST", "/_app/signing/send", sendForSigning, Guard::Dealer, "contracts_create");
}

}  // namespace corvanta::web::signing
