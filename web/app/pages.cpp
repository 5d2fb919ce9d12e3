// The page helpers every area's handlers call (pages.h).
#include "app/pages.h"

#include <nlohmann/json.hpp>

#include "app/templates.h"
#include "app/texts.h"

namespace corvanta::web {

// A template error is passed through unchanged and no PageResult is built; the title is stored as
// given.
Result<PageResult> PageContext::render(std::string_view templateName, const Json& view,
                                       std::string title, int status) const {
    auto html = templates.render(templateName, view);
    if (!html) return html.error();
    PageResult r;
    r.status = status;
    r.title = std::move(title);
    r.html = std::move(*html);
    return r;
}

Result<PageResult> PageContext::fragment(std::string_view templateName, const Json& view,
                                         int status) const {
    // Renders with an empty title and sets `fragment` only when rendering succeeded.
    auto r = render(templateName, view, "", status);
    if (r) r->fragment = true;
    return r;
}

namespace {

// `text` cut to at most `maxLength` characters (UTF-8 sequences stay whole), with the field
// error when it was longer.
FormValue capped(std::string text, std::size_t maxLength) {
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx) and cuts before the lead
    // byte of the (maxLength+1)-th character. Example, "héllo" with maxLength 2: h counts 1, the
    // two bytes of é count 2, then at l the count equals 2, so the text becomes "hé" with the
    // error. Empty text never gets the error.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation
        if (characters++ == maxLength) {
            text.resize(i);
            return {std::move(text),
                    fill(t("form_err_too_long"), {{"n", std::to_string(maxLength)}})};
        }
    }
    return {std::move(text), {}};
}

}  // namespace

FormValue PageContext::form(std::string_view name, std::size_t maxLength) const {
    // An absent field reads as "" and carries no error.
    return capped(request.formParam(name).value_or(""), maxLength);
}

FormValue PageContext::query(std::string_view name, std::size_t maxLength) const {
    return capped(request.queryParam(name).value_or(""), maxLength);
}

std::string PageContext::accountId() const {
    // No signed-in user gives an empty id.
    return signIn.user ? signIn.user->accountId() : std::string();
}

PageResult PageResult::download(std::string bytes, std::string contentType,
                                std::string_view fileName) {
    PageResult r;
    // Marked as a fragment so the bytes go out as they are, without the page frame.
    r.fragment = true;
    r.html = std::move(bytes);
    r.headers.set("Content-Type", std::move(contentType));
    r.headers.set("Content-Disposition", http::attachmentDisposition(fileName));
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
}

PageResult& PageResult::navigate(std::string_view path) {
    // htmx loads `path` into body; returns the same result so the call can be chained after
    // outcome().
    headers.set("HX-Location", Json{{"path", std::string(path)}, {"target", "body"}}.dump());
    return *this;
}

}  // namespace corvanta::web
