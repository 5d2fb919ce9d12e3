/*
 * Looks up a frame key in a fixed table of English texts and returns the text, or nullopt for any
 * other key; the table is built once on the first call.
 */
#include "minimal_en.h"

#include <map>
#include <string>

namespace corvanta::i18n {

std::optional<std::string_view> minimalEnglish(std::string_view key) {
    // Keys are compared by content. Keys and values are views of string literals, so a returned
    // view stays valid for the whole program.
    static const std::map<std::string_view, std::string_view> texts = {
        // The frame's own texts, not (yet) in the catalogue.
        {"error_boundary_title", "Something went wrong"},
        {"error_boundary_reload", "Reload page"},
        {"signin_unavailable_body",
         "Signing in is not available in this version yet. Pages shared with you through a "
         "link open directly."},
        {"bad_request_title", "This request could not be read"},
        {"bad_request_body",
         "The address or the data sent with it is not valid. Check the link and try again."},
        {"forbidden_origin_title", "Request refused"},
        {"forbidden_origin_body",
         "This page was asked for from another site or another address. For your safety it "
         "was not carried out."},
    };
    auto it = texts.find(key);
    if (it == texts.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvanta::i18n
