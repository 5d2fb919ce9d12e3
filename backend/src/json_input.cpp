/*
 * Turns request bodies and raw text into JSON values, rejecting bad input before the parser sees
 * it. parseJsonBody treats an empty body as JSON null, checks any Content-Type with
 * isJsonMediaType, and then hands the text to parseJsonText. parseJsonText checks size, UTF-8 and
 * nesting depth in that order, then parses without exceptions. Each failure becomes an Error with
 * its own code and HTTP status.
 */
#include "corvanta/backend/json_input.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "corvanta/backend/query.h"

namespace corvanta::backend {
namespace {

// All malformed-input failures share this code and status 400; only the details text differs.
Error invalidJson(std::string details = {}) {
    return Error{"PGRST102", "Empty or invalid json", 400, std::move(details)};
}

// The deepest nesting of arrays and objects, stopping as soon as it passes `limit`. Brackets
// inside strings do not count; the text need not be valid JSON (the parser judges that).
int nestingBeyond(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote such as \" does not end
            // the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Stops at the first bracket past the limit; with limit 2, "[[[" returns 3 without
            // scanning further.
            if (++depth > limit) return depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // Zero means the text stayed within the limit, so callers treat any nonzero result as too
    // deep.
    return 0;
}

}  // namespace

Result<Json> parseJsonText(std::string_view text, std::size_t maxBytes) {
    if (text.size() > maxBytes)
        return Error{"PGRST413", "Payload too large", 413,
                     "The limit is " + std::to_string(maxBytes) + " bytes"};
    // The cheap checks run before the parser, so the error names the actual cause rather than a
    // generic parse failure.
    if (!validUtf8(text)) return invalidJson("The text is not valid UTF-8");
    if (nestingBeyond(text, kMaxJsonDepth))
        return invalidJson("Arrays and objects nest deeper than " + std::to_string(kMaxJsonDepth) +
                           " levels");
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return invalidJson();
    return parsed;
}

bool isJsonMediaType(std::string_view type) {
    auto semicolon = type.find(';');
    // Parameters are dropped, whitespace removed and case folded, so " Application/JSON ;
    // charset=utf-8" matches.
    if (semicolon != std::string_view::npos) type = type.substr(0, semicolon);
    std::string t;
    for (char c : type)
        if (!std::isspace(static_cast<unsigned char>(c)))
            t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "application/json") return true;
    // Any application/ subtype ending in +json also counts, such as "application/vnd.x+json".
    return t.rfind("application/", 0) == 0 && t.size() > 5 &&
           t.compare(t.size() - 5, 5, "+json") == 0;
}

Result<Json> parseJsonBody(const http::Request& request, std::size_t maxBytes) {
    // An empty body is JSON null, not an error, whatever its Content-Type.
    if (request.body.empty()) return Json(nullptr);
    // A missing Content-Type is accepted; only a present non-JSON type gets 415, echoing at most
    // 100 characters of it.
    if (auto type = request.headers.get("Content-Type"); type && !isJsonMediaType(*type))
        return Error{"PGRST107", "The Content-Type of the body is not JSON", 415,
                     "Content-Type: " + type->substr(0, 100), "Send application/json"};
    return parseJsonText(request.body, maxBytes);
}

}  // namespace corvanta::backend
