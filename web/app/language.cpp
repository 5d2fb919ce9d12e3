/*
 * Turns language preferences from three sources into language tags: an Accept-Language header
 * ranked by its q weights, the POSIX locale variables read through an injected getenv, and the
 * language stored in an account profile, checked against the i18n catalogue. The first two share
 * trim and tagLike. tagLike admits only 1 to 35 letters, digits, '-' or '_', so malformed entries
 * are dropped instead of causing a failure.
 */
#include "app/language.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"

namespace corvanta::web {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool tagLike(std::string_view s) {
    if (s.empty() || s.size() > 35) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

}  // namespace

// Splits on commas and reads an optional weight after the first ';' of each part. It drops '*',
// weights of zero or less, and tags that fail tagLike, then stable-sorts by weight so equal
// weights keep their header order. For example, "de-CH, en;q=0.8, fr;q=0.8" gives de-CH, en, fr.
std::vector<std::string> parseAcceptLanguage(std::string_view header) {
    struct Item {
        std::string tag;
        double q;
        size_t pos;
    };
    std::vector<Item> items;
    size_t pos = 0;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view part = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        auto semi = part.find(';');
        std::string_view tag = trim(part.substr(0, semi));
        double q = 1.0;
        if (semi != std::string_view::npos) {
            std::string_view param = trim(part.substr(semi + 1));
            // Only a parameter starting with "q=" sets the weight; any other parameter leaves it
            // at 1.0. A value strtod cannot read at all becomes 0, which drops the entry.
            if (param.rfind("q=", 0) == 0) {
                std::string value(param.substr(2));
                char* end = nullptr;
                q = std::strtod(value.c_str(), &end);
                if (end == value.c_str()) q = 0;
            }
        }
        if (q > 0 && tag != "*" && tagLike(tag)) items.push_back({std::string(tag), q, pos++});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.q > b.q; });
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(std::move(i.tag));
    return out;
}

// LANGUAGE contributes its whole colon-separated list in order. After it, only the first non-empty
// of LC_ALL, LC_MESSAGES and LANG is added. Repeats are kept, so LANGUAGE="de:en" with
// LANG="de_AT.UTF-8" gives de, en, de-AT.
std::vector<std::string> systemLanguages(const std::function<const char*(const char*)>& getenv) {
    std::vector<std::string> out;
    auto add = [&](std::string_view v) {
        // Cuts off the codeset and the modifier before '_' becomes '-': "sr_RS@latin" gives
        // "sr_RS", then "sr-RS".
        v = v.substr(0, v.find_first_of(".@"));
        if (v.empty() || v == "C" || v == "POSIX") return;
        std::string tag(v);
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (tagLike(tag)) out.push_back(tag);
    };
    if (const char* list = getenv("LANGUAGE"); list && *list) {
        std::string_view rest = list;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = getenv(name); v && *v) {
            add(v);
            break;
        }
    }
    return out;
}

// Gives nothing for a non-object, for a missing or non-string "language", or for a code the
// catalogue does not support.
std::optional<std::string> accountLanguage(const Json& profile) {
    if (!profile.is_object()) return std::nullopt;
    auto it = profile.find("language");
    if (it == profile.end() || !it->is_string()) return std::nullopt;
    std::string code = it->get<std::string>();
    if (!i18n::isSupported(code)) return std::nullopt;
    return code;
}

}  // namespace corvanta::web
