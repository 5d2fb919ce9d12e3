// Mustache templates (HTML-escaped by default) rendered from view models built in C++.
//
// A template is named "<area>/<name>" and lives in web/<area>/templates/<name>.mustache;
// the same name includes it as a partial: {{> app/wordmark}}. Catalogue texts are available
// in every template as {{#t}}key{{/t}} (escaped).
//
// A template is made ready once per thread and language: its partials are written in place,
// its catalogue texts filled in, and the result parsed; a render then only walks the parsed
// tree. A file that changes (templates read from disk in development) is made ready again.
// Partials are included where they stand, so a missing one fails the render even inside a
// section that is not shown, and a partial that includes itself is refused.
//
// Threads: render from any thread; each keeps its own ready templates.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web {

class Templates {
  public:
    // Reads a file by its path relative to web/ ("app/templates/x.mustache"); nullptr if none.
    using Loader = std::function<std::shared_ptr<const std::string>(std::string_view)>;

    explicit Templates(Loader loader) : loader_(std::move(loader)) {}

    Result<std::string> render(std::string_view name, const Json& view) const;

    // The raw text of a template file (for inline scripts and the like).
    std::shared_ptr<const std::string> source(std::string_view relativePath) const {
        return loader_(relativePath);
    }

    static std::string fileFor(std::string_view name);  // "app/x" → "app/templates/x.mustache"

  private:
    Loader loader_;
};

std::string htmlEscape(std::string_view text);

}  // namespace corvanta::web
