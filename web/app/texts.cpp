#include "texts.h"

#include "i18n/catalogue.h"
#include "i18n/minimal_en.h"

namespace corvanta::web {

std::string t(std::string_view key) {
    std::string text = i18n::t("en", key);
    if (text == key) {
        if (auto extra = i18n::minimalEnglish(key)) return std::string(*extra);
    }
    return text;
}

std::string fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    for (const auto& [name, value] : values) {
        std::string placeholder = "{" + std::string(name) + "}";
        for (size_t pos = text.find(placeholder); pos != std::string::npos;
             pos = text.find(placeholder, pos + value.size())) {
            text.replace(pos, placeholder.size(), value);
        }
    }
    return text;
}

}  // namespace corvanta::web
