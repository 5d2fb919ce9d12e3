/*
 * Turns raw error texts and Error values into what the user is shown. A free text is classified in
 * this order: a connection failure (a fixed set of fetch and browser messages, or "offline"), then
 * a known refusal token mapped to a catalogue key, then a technical fragment (database, HTTP or
 * script errors) mapped to the generic key. Anything else passes through as written.
 * userErrorMessage decides by error code first, and cleanToastTexts applies the classification to
 * a toast's title and description, keeping the raw texts and deciding whether a report may be
 * offered.
 */
#include "app/error_text.h"

#include <array>
#include <regex>
#include <utility>

#include "app/texts.h"
#include "data/backend_errors.h"

namespace corvanta::web {
namespace {

// Every pattern below matches regardless of case.
constexpr auto kIcase = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;

std::string_view trim(std::string_view s) {
    // Only space, tab, newline and carriage return count as blanks.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Known refusals of the backend's row rules and triggers, as whole words.
struct Refusal {
    const char* token;
    const char* key;
};
// refusalKey checks these in this order and the first whole-word hit wins; the match is
// case-sensitive.
constexpr std::array<Refusal, 6> kRefusals{{
    {"admin_only_external", "err_db_admin_only_external"},
    {"admin_only_delete", "err_db_admin_only"},
    {"mass_delete_blocked", "err_db_mass_delete"},
    {"invoice_issued_locked", "inv_locked_hint"},
    {"signature_locked", "err_db_signature_locked"},
    {"photo_type_not_allowed", "err_photo_type"},
}};

// regex_match needs the whole trimmed text, so a phrase inside a longer sentence does not count,
// while prefixes are allowed, e.g. "Upload failed: TypeError: Failed to fetch".
const std::regex& networkPattern() {
    // Sentences (capitalised) may end in a full stop; the short lower-case texts may not.
    static const std::regex re(
        R"(^(upload failed:\s*)?((typeerror|fetcherror|aborterror|timeouterror|error):\s*)?)"
        R"((failed to fetch|load failed|fetch failed|failed to send a request to the edge function)"
        R"(|network request failed)"
        R"(|(networkerror when attempting to fetch resource|the network connection was lost)"
        R"(|the internet connection appears to be offline|could not connect to the server)"
        R"(|a server with the specified hostname could not be found|the request timed out)\.?)$)",
        kIcase);
    return re;
}

// A single hit anywhere in the text (regex_search) marks it technical; the list is compiled once,
// on the first call.
const std::vector<std::regex>& technicalPatterns() {
    static const std::vector<std::regex> list = [] {
        const char* sources[] = {
            R"(Edge Function)",
            R"(non-2xx status code)",
            R"(\bFunctions(Http|Relay|Fetch)Error\b)",
            R"(violates (unique|foreign key|check|not-null|exclusion) constraint)",
            R"(duplicate key value)",
            R"(null value in column)",
            R"(permission denied for)",
            R"(row-level security)",
            R"(relation "[^"]*" does not exist)",
            R"(column "[^"]*" (of relation|does not exist))",
            R"(function [\w.]+\(.*\) does not exist)",
            R"(schema cache)",
            R"(\bPGRST\d+)",
            R"(invalid input syntax)",
            R"(syntax error at or near)",
            R"(value too long for type)",
            R"(out of range for type)",
            R"(\bJWT\b)",
            R"(\b(TypeError|ReferenceError|SyntaxError|RangeError)\b)",
            R"(Unexpected token)",
            R"(Unexpected end of JSON)",
            R"(is not valid JSON)",
            R"(JSON\.parse)",
            R"(is not a function)",
            R"(Cannot read propert(y|ies) of)",
            R"((undefined|null) is not an object)",
            R"(Request failed with status code)",
            R"(\bstatus code \d{3}\b)",
            R"(^HTTP \d{3}\b)",
            R"(Internal Server Error)",
            R"(Bad Gateway)",
            R"(Service Unavailable)",
            R"(Gateway Time-?out)",
        };
        std::vector<std::regex> out;
        for (const char* s : sources) out.emplace_back(s, kIcase);
        return out;
    }();
    return list;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only ASCII letters are folded; all other bytes must be equal as they are.
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool containsWord(std::string_view text, std::string_view word) {
    // Each occurrence is tried in turn, so "admin_only_delete_x" is rejected because '_' is a word
    // character, while a later standalone occurrence still matches.
    for (size_t pos = text.find(word); pos != std::string_view::npos;
         pos = text.find(word, pos + 1)) {
        bool startOk = pos == 0 || !isWordChar(text[pos - 1]);
        size_t end = pos + word.size();
        bool endOk = end == text.size() || !isWordChar(text[end]);
        if (startOk && endOk) return true;
    }
    return false;
}

std::optional<std::string> refusalKey(std::string_view text) {
    for (const auto& r : kRefusals) {
        if (containsWord(text, r.token)) return std::string(r.key);
    }
    // Unlike the table's tokens, this one matches as a plain substring, even inside a longer word.
    if (text.find("vault_plain_refused") != std::string_view::npos)
        return std::string("ui_vault_shell_refused");
    return std::nullopt;
}

bool isTechnical(std::string_view text) {
    for (const auto& re : technicalPatterns()) {
        if (std::regex_search(text.begin(), text.end(), re)) return true;
    }
    return false;
}

// Collapses runs of blanks to one.
std::string collapseSpaces(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Only spaces collapse; tabs and newlines are kept, and a single leading space stays.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

Error readableError(std::string text, int status) {
    return Error(std::string(kReadableCode), std::move(text), status);
}

Error catalogueError(std::string key, int status) {
    return Error(std::string(kCatalogueCode), std::move(key), status);
}

Error notFoundError(std::string key) {
    return Error(std::string(kNotFoundCode), std::move(key), 404);
}

Error offlineError() {
    return Error(std::string(kOfflineCode), t(kNeedsConnectionKey), 0, "OfflineError");
}

Error notSentError(std::string_view table, std::string_view name) {
    // Any table other than contacts gets the instrument wording; the table name goes into the
    // error's last field.
    std::string key = table == "contacts" ? "sync_not_sent_contact" : "sync_not_sent_instrument";
    std::string text = collapseSpaces(fill(t(key), {{"what", name}}));
    return Error(std::string(kNotSentCode), std::move(text), 409, std::string(table));
}

bool isRawNetworkText(std::string_view text) {
    std::string_view s = trim(text);
    if (s.empty()) return false;
    return std::regex_match(s.begin(), s.end(), networkPattern());
}

std::optional<std::string> classifyErrorText(std::string_view text) {
    std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    // The order decides ties: a network text wins over a refusal token, and a refusal wins over
    // the technical patterns. So "permission denied for … admin_only_delete" gives
    // err_db_admin_only, not the generic key.
    if (equalsNoCase(s, "offline") || isRawNetworkText(s)) return std::string(kNetworkErrorKey);
    if (auto key = refusalKey(text)) return key;
    if (isTechnical(text)) return std::string(kGenericErrorKey);
    return std::nullopt;
}

std::string userTextFor(std::string_view raw) {
    auto key = classifyErrorText(raw);
    // An unclassified text comes back unchanged, so sentences already meant for the user stay as
    // they are.
    return key ? t(*key) : std::string(raw);
}

UserMessage userErrorMessage(const Error& error, const ErrorTextOptions& options) {
    auto fromKey = [](std::string key) {
        std::string text = t(key);
        return UserMessage{std::move(key), std::move(text)};
    };
    // Texts already written for the user pass through with an empty key.
    if (error.code == kReadableCode || error.code == kNotSentCode) {
        return UserMessage{"", error.message};
    }
    if (error.code == kOfflineCode) return fromKey(std::string(kNeedsConnectionKey));
    if (error.code == kCatalogueCode || error.code == kNotFoundCode) return fromKey(error.message);
    // An mfa_required error with an empty message falls through to the checks below.
    if (error.code == "mfa_required" && !error.message.empty()) {
        return UserMessage{"", error.message};
    }
    // Only when creating a contract: a Postgres code 42501 or a row-level security message maps to
    // the contract permission text.
    if (options.contractCreation &&
        (error.code == "42501" || error.message.find("row-level security") != std::string::npos)) {
        return fromKey("perm_contracts_denied");
    }
    if (data::isNetworkError(error)) return fromKey(std::string(kNetworkErrorKey));
    // The message, details and hint are searched in that order for refusal tokens; anything left
    // unmatched ends generic, so the technical patterns are not needed here.
    for (const std::string* part : {&error.message, &error.details, &error.hint}) {
        if (auto key = refusalKey(*part)) return fromKey(*key);
    }
    return fromKey(std::string(kGenericErrorKey));
}

CleanToast cleanToastTexts(std::string_view title, std::string_view description, bool hasAction,
                           bool offlineCopyActive) {
    CleanToast out;
    out.title = std::string(title);
    out.description = std::string(description);
    // While the offline copy is active, a connection failure, whether raw, "offline" or equal to
    // t(kNetworkErrorKey), is rewritten to the needs-connection text before it is classified.
    if (offlineCopyActive) {
        // A connection failure, raw or already in the user's words (`Toast::failure`).
        auto network = [](std::string_view text) {
            return isRawNetworkText(text) || equalsNoCase(trim(text), "offline") ||
                   (!trim(text).empty() && trim(text) == t(kNetworkErrorKey));
        };
        if (network(out.title)) out.title = t(kNeedsConnectionKey);
        if (network(out.description)) out.description = t(kNeedsConnectionKey);
    }
    std::string rawTitle = out.title;
    std::string rawDescription = out.description;
    std::optional<std::string> descriptionClass = classifyErrorText(rawDescription);
    std::optional<std::string> titleClass = classifyErrorText(rawTitle);
    if (descriptionClass) out.description = t(*descriptionClass);
    // A classified title becomes toast_error, and its class fills the description only when that
    // is blank. For example, the title "Failed to fetch" with no description gives toast_error
    // over the network key's text.
    if (titleClass) {
        out.title = t("toast_error");
        if (trim(out.description).empty()) out.description = t(*titleClass);
    }
    // With nothing classified, the toast is returned as given, with replaced left false.
    if (!descriptionClass && !titleClass) return out;
    out.replaced = true;
    out.raw = rawTitle + " / " + rawDescription;
    // A class that is nullopt simply compares unequal to the generic key.
    bool generic = descriptionClass == kGenericErrorKey || titleClass == kGenericErrorKey;
    // A report is offered only for a generic failure on a toast with no action. The reported text
    // prefers the description when that was the generic one, otherwise the title.
    if (generic && !hasAction) {
        out.offerReport = true;
        out.reportMessage = descriptionClass == kGenericErrorKey ? rawDescription : rawTitle;
    }
    return out;
}

}  // namespace corvanta::web
