// What a user may read about a failure. No raw technical text (database messages, HTTP
// statuses, script errors) reaches a screen: it is classified and replaced by a catalogue
// text, and the raw text goes to stderr only.
//
//   classifyErrorText(text)     the catalogue key that stands in for a raw text, or nullopt
//                               when the text is shown as written (first match wins: empty;
//                               "offline" or a raw network text → mail_err_network; a refusal
//                               token as a whole word → its key; vault_plain_refused →
//                               ui_vault_shell_refused; the technical list → login_error_generic)
//   isRawNetworkText(text)      the whole trimmed text is one of the connection-failure texts
//                               (optionally after "Upload failed:" and "TypeError:"-style names)
//   userErrorMessage(error)     the text for a caught error: readable errors (and the program's
//                               offline / not-sent errors) show their own message, catalogue
//                               errors their key's text, mfa_required its message, network
//                               failures mail_err_network, then the refusal tokens, else the
//                               generic text; row security on contract creation →
//                               perm_contracts_denied
//   cleanToastTexts(...)        the toast rule: network texts become "Needs a connection" when
//                               the offline copy is active, raw texts are replaced (description
//                               first, then title → "Error"), a generic class without an action
//                               gains "Report a problem" with the raw text
//
// The program's own errors: readableError (message is a user text), catalogueError (message
// is a catalogue key), notFoundError (a record that is not there; message is a catalogue
// key, status 404), offlineError (OfflineError), notSentError (NotSentError, with table).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::web {

inline constexpr std::string_view kGenericErrorKey = "login_error_generic";
inline constexpr std::string_view kNetworkErrorKey = "mail_err_network";
inline constexpr std::string_view kNeedsConnectionKey = "sync_needs_connection";

// Error codes of the program's own errors.
inline constexpr std::string_view kReadableCode = "readable";
inline constexpr std::string_view kCatalogueCode = "catalogue";
inline constexpr std::string_view kNotFoundCode = "not_found";
inline constexpr std::string_view kOfflineCode = "offline";
inline constexpr std::string_view kNotSentCode = "not_sent";

Error readableError(std::string text, int status = 400);
Error catalogueError(std::string key, int status = 400);
// A record the page needs is not there (or not visible); users read the text of `key`
// ("ui_det_not_found").
Error notFoundError(std::string key);
// No connection and the action needs one (name OfflineError). Its text is "Needs a connection".
Error offlineError();
// A record that exists only on this device was needed by the backend (name NotSentError);
// `table` "contacts" or "instruments", `name` the record's name.
Error notSentError(std::string_view table, std::string_view name);

bool isRawNetworkText(std::string_view text);
std::optional<std::string> classifyErrorText(std::string_view text);
// What an inline error shows for a raw text: its class's catalogue text, else the text itself.
std::string userTextFor(std::string_view raw);

struct ErrorTextOptions {
    bool contractCreation = false;  // row-security refusals read "not allowed to create contracts"
};

struct UserMessage {
    std::string key;   // catalogue key of the text; "" when it is the error's own readable text
    std::string text;  // what the user sees
};
UserMessage userErrorMessage(const Error& error, const ErrorTextOptions& options = {});
inline std::string userErrorText(const Error& error, const ErrorTextOptions& options = {}) {
    return userErrorMessage(error, options).text;
}

struct CleanToast {
    std::string title;
    std::string description;
    bool replaced = false;      // a raw text was replaced (and must be logged)
    std::string raw;            // "title / description" as they came, for the log
    bool offerReport = false;   // add "Report a problem" (generic class, no action)
    std::string reportMessage;  // the raw text the report dialog starts with
};
CleanToast cleanToastTexts(std::string_view title, std::string_view description, bool hasAction,
                           bool offlineCopyActive);

}  // namespace corvanta::web
