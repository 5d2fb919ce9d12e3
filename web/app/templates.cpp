#include "app/templates.h"

#include <algorithm>
#include <cctype>
#include <kainjow/mustache.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/texts.h"

namespace corvanta::web {

namespace mu = kainjow::mustache;

namespace {

mu::data toData(const Json& j) {
    switch (j.type()) {
        case Json::value_t::object: {
            mu::data d{mu::data::type::object};
            for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), toData(it.value()));
            return d;
        }
        case Json::value_t::array: {
            mu::data d{mu::data::type::list};
            for (const auto& v : j) d.push_back(toData(v));
            return d;
        }
        case Json::value_t::string:
            // Empty text is false, as in other Mustache implementations: {{#x}} skips it.
            if (j.get_ref<const std::string&>().empty()) return mu::data{false};
            return mu::data{j.get_ref<const std::string&>()};
        case Json::value_t::boolean:
            return mu::data{j.get<bool>()};
        case Json::value_t::null:
        case Json::value_t::discarded:
            return mu::data{false};
        default:
            return mu::data{j.dump()};
    }
}

// A catalogue text as template text: escaped, and with braces made inert, because Mustache
// reads a section lambda's result as template text again.
std::string catalogueText(const std::string& key) {
    std::string s = htmlEscape(t(key));
    for (size_t p = s.find('{'); p != std::string::npos; p = s.find('{', p + 1))
        s.replace(p, 1, "&#123;");
    return s;
}

constexpr int kMaxPartialDepth = 16;

// A template made ready for one language: its partials written in place ({{> a/b}} is
// textual inclusion, rendered in the including context either way), its fixed catalogue texts
// ({{#t}}key{{/t}}) filled in, and the result parsed once. Rendering then walks the parsed tree
// only; kainjow would otherwise parse a partial again for every list row that includes it, and
// every catalogue text as a template of its own.
struct Compiled {
    // Every file the template was made from, to notice an edit (files served from disk).
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> sources;
    std::unique_ptr<mu::mustache> parsed;
};

class Compiler {
  public:
    explicit Compiler(const Templates& templates) : templates_(templates) {}

    Result<Compiled> compile(std::string_view name) {
        Compiled out;
        std::string text;
        if (auto ok = expand(name, 0, text, out); !ok) return ok.error();
        text = fillCatalogueTexts(text);
        out.parsed = std::make_unique<mu::mustache>(text);
        if (!out.parsed->is_valid()) {
            return Error{"template", std::string(name) + ": " + out.parsed->error_message(), 500};
        }
        return out;
    }

  private:
    Result<void> expand(std::string_view name, int depth, std::string& text, Compiled& out) {
        if (depth > kMaxPartialDepth) {
            return Error{"template", "partials nested too deeply at " + std::string(name), 500};
        }
        auto file = Templates::fileFor(name);
        auto source = templates_.source(file);
        if (!source) {
            return Error{"template", (depth ? "no partial " : "no template ") + std::string(name),
                         500};
        }
        out.sources.emplace_back(file, source);
        const std::string& src = *source;
        size_t at = 0;
        for (size_t open = src.find("{{>"); open != std::string::npos; open = src.find("{{>", at)) {
            size_t close = src.find("}}", open);
            if (close == std::string::npos) break;  // the parser reports the open tag
            text.append(src, at, open - at);
            std::string_view inner(src.data() + open + 3, close - open - 3);
            while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
            while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
            if (auto ok = expand(inner, depth + 1, text, out); !ok) {
                return depth
                           ? ok
                           : Error{"template", std::string(name) + ": " + ok.error().message, 500};
            }
            at = close + 2;
        }
        text.append(src, at, std::string::npos);
        return {};
    }

    // {{#t}}key{{/t}} with a plain key becomes the text itself; anything else stays a lambda.
    static std::string fillCatalogueTexts(const std::string& text) {
        static constexpr std::string_view kOpen = "{{#t}}", kClose = "{{/t}}";
        std::string out;
        out.reserve(text.size());
        size_t at = 0;
        for (size_t open = text.find(kOpen); open != std::string::npos;
             open = text.find(kOpen, at)) {
            size_t keyAt = open + kOpen.size();
            size_t close = text.find(kClose, keyAt);
            if (close == std::string::npos) break;
            std::string key = text.substr(keyAt, close - keyAt);
            bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' ||
                       ch == '-';
            });
            out.append(text, at, open - at);
            if (plain) {
                out += catalogueText(key);
            } else {
                out.append(text, open, close + kClose.size() - open);
            }
            at = close + kClose.size();
        }
        out.append(text, at, std::string::npos);
        return out;
    }

    const Templates& templates_;
};

// Whether the files a template was made from are still the ones the loader gives.
bool stillCurrent(const Templates& templates, const Compiled& compiled) {
    for (const auto& [file, source] : compiled.sources) {
        auto now = templates.source(file);
        if (!now || (now != source && *now != *source)) return false;
    }
    return true;
}

}  // namespace

std::string htmlEscape(std::string_view text) {
    return mu::html_escape(std::string(text));
}

std::string Templates::fileFor(std::string_view name) {
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return "app/templates/" + std::string(name) + ".mustache";
    return std::string(name.substr(0, slash)) + "/templates/" +
           std::string(name.substr(slash + 1)) + ".mustache";
}

Result<std::string> Templates::render(std::string_view name, const Json& view) const {
    // Parsed templates are kept per thread (a parsed tree is not meant to be shared while it
    // renders) and per language, since the catalogue texts are part of them.
    thread_local std::map<std::string, Compiled, std::less<>> compiled;
    std::string cacheKey = currentLanguage() + '\n' + std::string(name);
    auto it = compiled.find(cacheKey);
    if (it != compiled.end() && !stillCurrent(*this, it->second)) {
        compiled.erase(it);
        it = compiled.end();
    }
    if (it == compiled.end()) {
        auto made = Compiler(*this).compile(name);
        if (!made) return made.error();
        it = compiled.emplace(std::move(cacheKey), std::move(*made)).first;
    }
    mu::mustache& tmpl = *it->second.parsed;
    mu::data data = toData(view.is_object() ? view : Json::object());
    data.set("t", mu::lambda{[](const std::string& key) { return catalogueText(key); }});
    std::string out = tmpl.render(data);
    if (!tmpl.is_valid()) {
        std::string message = tmpl.error_message();
        compiled.erase(it);  // the error sticks to the parsed template
        return Error{"template", std::string(name) + ": " + message, 500};
    }
    return out;
}

}  // namespace corvanta::web
