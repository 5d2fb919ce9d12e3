#include "minimal_en.h"

#include <map>
#include <string>

namespace corvanta::i18n {

std::optional<std::string_view> minimalEnglish(std::string_view key) {
    static const std::map<std::string_view, std::string_view> texts = {
        {"action_back", "Back"},
        {"desk_ws_checking", "Checking\u2026"},
        {"desk_ws_continue", "Continue"},
        {"desk_ws_empty", "Please enter your workspace."},
        {"desk_ws_failed", "Could not be checked. Are you online?"},
        {"desk_ws_found", "Found: {name}"},
        {"desk_ws_hint", "Enter the address you use in the browser. We ask once."},
        {"desk_ws_placeholder", "your-company"},
        {"desk_ws_title", "Which workspace is this?"},
        {"desk_ws_unknown", "No workspace called {slug}."},
        {"load_failed_body",
         "The server did not answer properly just now. Your access is not affected. Please "
         "try again in a moment."},
        {"load_failed_still",
         "Still no answer. Wait a moment and try again, or sign out and back in."},
        {"load_failed_title", "Your account could not be loaded"},
        {"notfound_body",
         "This address does not lead anywhere. The page may have moved, or the link is "
         "incomplete."},
        {"notfound_home", "Go to start"},
        {"notfound_title", "Page not found"},
        {"perm_contracts_denied",
         "You are not allowed to create contracts. Please ask an admin of your dealership."},
        {"perm_none_title", "You don\u2019t have permission for this"},
        {"ui_mob_access_pending", "Access pending"},
        {"ui_mob_access_restricted", "Access restricted"},
        {"ui_mob_no_instr_body",
         "is active. No instruments have been shared with you yet \u2014 your dealer will "
         "notify you as soon as something is available."},
        {"ui_mob_no_instr_title", "No instruments yet"},
        {"ui_mob_not_registered",
         "Your email address is not registered for this catalogue. Please contact your dealer "
         "to request access."},
        {"ui_mob_pending_body",
         "has been received. A dealer will review your access shortly and assign the "
         "instruments available to you. You will be notified by email."},
        {"ui_mob_retry", "Try again"},
        {"ui_mob_sign_out", "Sign out"},
        {"ui_mob_thanks_signin", "Thank you for signing in."},
        {"ui_mob_you_signed_in", "You are signed in."},
        {"ui_mob_your_account", "Your account"},
        {"login_title", "Sign in"},
        {"label_loading", "Loading\u2026"},
        // The frame's own texts (no catalogue key of their own elsewhere).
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
