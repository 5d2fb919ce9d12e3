#include "app/templates.h"

#include <kainjow/mustache.hpp>
#include <map>
#include <nlohmann/json.hpp>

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

// A context that finds partials by template name through the loader.
class PartialContext : public mu::context<std::string> {
  public:
    PartialContext(const mu::data* data, const Templates& templates, std::string* failure)
        : mu::context<std::string>(data), templates_(templates), failure_(failure) {}

    const mu::data* get_partial(const std::string& name) const override {
        auto it = partials_.find(name);
        if (it != partials_.end()) return &it->second;
        auto text = templates_.source(Templates::fileFor(name));
        if (!text) {
            if (failure_->empty()) *failure_ = "no partial " + name;
            return nullptr;
        }
        return &partials_.emplace(name, mu::data{*text}).first->second;
    }

  private:
    const Templates& templates_;
    std::string* failure_;
    mutable std::map<std::string, mu::data> partials_;
};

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
    auto text = loader_(fileFor(name));
    if (!text) return Error{"template", "no template " + std::string(name), 500};
    mu::mustache tmpl{*text};
    if (!tmpl.is_valid()) {
        return Error{"template", std::string(name) + ": " + tmpl.error_message(), 500};
    }
    mu::data data = toData(view.is_object() ? view : Json::object());
    data.set("t", mu::lambda{[](const std::string& key) {
                 // The lambda's result is read as template text again: keep braces inert.
                 std::string s = htmlEscape(web::t(key));
                 for (size_t p = s.find('{'); p != std::string::npos; p = s.find('{', p + 1))
                     s.replace(p, 1, "&#123;");
                 return s;
             }});
    std::string failure;
    PartialContext ctx(&data, *this, &failure);
    std::string out = tmpl.render(ctx);
    if (!tmpl.is_valid()) {
        return Error{"template", std::string(name) + ": " + tmpl.error_message(), 500};
    }
    if (!failure.empty()) return Error{"template", std::string(name) + ": " + failure, 500};
    return out;
}

}  // namespace corvanta::web
