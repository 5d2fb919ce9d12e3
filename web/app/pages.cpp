// The page helpers every area's handlers call (pages.h).
#include "app/pages.h"

#include <nlohmann/json.hpp>

#include "app/templates.h"

namespace corvanta::web {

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
    auto r = render(templateName, view, "", status);
    if (r) r->fragment = true;
    return r;
}

}  // namespace corvanta::web
