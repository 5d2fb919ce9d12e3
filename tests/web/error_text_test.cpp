// What users read about failures: the classification of raw texts, the text of caught errors,
// and the toast rule that replaces raw texts and offers "Report a problem".
#include <gtest/gtest.h>

#include "app/error_text.h"

namespace corvanta::web {
namespace {

// The network class's user text, expected wherever a case reads as a connection failure.
const std::string kNetwork = "No connection to the server. Please try again.";
// The generic class's user text, expected for technical texts and for backend codes with no text
// of their own.
const std::string kGeneric = "Something went wrong. Please try again in a moment.";

// One raw text and the catalogue key that classification must return for it.
struct Case {
    const char* text;
    const char* key;  // nullptr: shown as written
};

// The table fixes the rules: blank text has no class; network texts match as a whole, ignoring
// case and surrounding spaces ("  OFFLINE " is network), and after some prefixes only ("Upload
// failed: " counts, "Saving failed: " does not); refusal tokens match as whole words, so
// "xadmin_only_delete" stays unclassified, and the key need not repeat the token
// ("admin_only_delete" gives "err_db_admin_only"); composed sentences that merely contain "HTTP
// 404" or "JWT" pass.
TEST(ErrorText, ClassifiesRawTexts) {
    const Case cases[] = {
        // nothing to classify
        {"", nullptr},
        {"   ", nullptr},
        // offline and the raw network texts, whole text only
        {"offline", "mail_err_network"},
        {"  OFFLINE ", "mail_err_network"},
        {"Failed to fetch", "mail_err_network"},
        {"TypeError: Failed to fetch", "mail_err_network"},
        {"Upload failed: TypeError: Failed to fetch", "mail_err_network"},
        {"Upload failed: Load failed", "mail_err_network"},
        {"fetcherror: fetch failed", "mail_err_network"},
        {"AbortError: The request timed out.", "mail_err_network"},
        {"TimeoutError: The request timed out", "mail_err_network"},
        {"Error: NetworkError when attempting to fetch resource.", "mail_err_network"},
        {"The network connection was lost.", "mail_err_network"},
        {"The Internet connection appears to be offline", "mail_err_network"},
        {"Could not connect to the server.", "mail_err_network"},
        {"A server with the specified hostname could not be found.", "mail_err_network"},
        {"Network request failed", "mail_err_network"},
        {"Failed to send a request to the Edge Function", "mail_err_network"},
        // a full stop only after the sentences; a network text inside a sentence is not one
        {"Failed to fetch.", nullptr},
        {"Network request failed.", nullptr},
        {"We are offline today", nullptr},
        {"Saving failed: Failed to fetch", nullptr},
        // refusal tokens as whole words
        {"new row violates: admin_only_external", "err_db_admin_only_external"},
        {"admin_only_delete", "err_db_admin_only"},
        {"ERROR: mass_delete_blocked (P0001)", "err_db_mass_delete"},
        {"invoice_issued_locked", "inv_locked_hint"},
        {"signature_locked: cannot change", "err_db_signature_locked"},
        {"photo_type_not_allowed: image/svg+xml", "err_photo_type"},
        {"xadmin_only_delete", nullptr},
        {"signature_locked_x", nullptr},
        {"insert refused: vault_plain_refused for notes", "ui_vault_shell_refused"},
        // the technical list
        {"FunctionsHttpError: Edge Function returned a non-2xx status code", "login_error_generic"},
        {"FunctionsRelayError", "login_error_generic"},
        {"new row violates row-level security policy for table \"x\"", "login_error_generic"},
        {"duplicate key value violates unique constraint \"a_key\"", "login_error_generic"},
        {"insert violates foreign key constraint \"fk\"", "login_error_generic"},
        {"null value in column \"name\" violates not-null constraint", "login_error_generic"},
        {"permission denied for table instruments", "login_error_generic"},
        {"relation \"public.trips\" does not exist", "login_error_generic"},
        {"column \"foo\" of relation \"bar\" does not exist", "login_error_generic"},
        {"column \"foo\" does not exist", "login_error_generic"},
        {"function public.do_it(uuid) does not exist", "login_error_generic"},
        {"Could not find the table 'public.x' in the schema cache", "login_error_generic"},
        {"PGRST116", "login_error_generic"},
        {"invalid input syntax for type uuid: \"abc\"", "login_error_generic"},
        {"syntax error at or near \"select\"", "login_error_generic"},
        {"value too long for type character varying(20)", "login_error_generic"},
        {"value 99999999999 is out of range for type integer", "login_error_generic"},
        {"JWT expired", "login_error_generic"},
        {"ReferenceError: x is not defined", "login_error_generic"},
        {"Unexpected token < in JSON at position 0", "login_error_generic"},
        {"Unexpected end of JSON input", "login_error_generic"},
        {"\"<html>\" is not valid JSON", "login_error_generic"},
        {"JSON.parse: bad character", "login_error_generic"},
        {"t.map is not a function", "login_error_generic"},
        {"Cannot read properties of undefined (reading 'id')", "login_error_generic"},
        {"undefined is not an object (evaluating 'a.b')", "login_error_generic"},
        {"Request failed with status code 500", "login_error_generic"},
        {"Server said status code 503 today", "login_error_generic"},
        {"HTTP 404 Not Found", "login_error_generic"},
        {"Internal Server Error", "login_error_generic"},
        {"502 Bad Gateway", "login_error_generic"},
        {"Service Unavailable", "login_error_generic"},
        {"Gateway Timeout", "login_error_generic"},
        {"gateway time-out", "login_error_generic"},
        // texts the program composes itself pass untouched
        {"Instrument saved", nullptr},
        {"The file \"a.pdf\" does not exist any more", nullptr},
        {"Status code of the invoice: 12", nullptr},
        {"Page HTTP 404 reached", nullptr},
        {"Needs a connection", nullptr},
        {"JWTs are tokens", nullptr},
    };
    // With no expected key, classifyErrorText must return nothing, and the failure message shows
    // what it returned instead.
    for (const auto& c : cases) {
        auto got = classifyErrorText(c.text);
        if (c.key) {
            EXPECT_EQ(got.value_or("<none>"), c.key) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text << " → " << got.value_or("");
        }
    }
}

// userErrorText chooses the text from the error's code and status: readable and not-found errors
// show their own text, and an empty code with status 503 counts as network, while PGRST301 with
// the same 503 gives the generic text; the options flip the row-level-security refusal to a
// contract-specific text.
TEST(ErrorText, CaughtErrorsBecomeUserTexts) {
    struct ErrCase {
        Error error;
        ErrorTextOptions options;
        std::string text;
    };
    // Error takes a code, a message, a status and an optional fourth value; the vault refusal
    // carries "vault_plain_refused" in that fourth place, and its text comes from there, since the
    // message is only "refused".
    const ErrCase cases[] = {
        {readableError("Stock number is taken"), {}, "Stock number is taken"},
        {catalogueError("toast_error"), {}, "Error"},
        // a record that is not there reads as its page says it, not as a backend failure
        {notFoundError("ui_det_not_found"), {}, "Instrument not found."},
        {Error("mfa_required", "Confirm with your second factor", 403),
         {},
         "Confirm with your second factor"},
        {Error("network", "Couldn't connect to server", 0), {}, kNetwork},
        {Error("timeout", "Operation timed out after 30000 ms", 0), {}, kNetwork},
        {Error("", "upstream", 503), {}, kNetwork},
        {Error("", "Failed to fetch", 0), {}, kNetwork},
        // a backend code is never a network failure, whatever the status
        {Error("PGRST301", "JWT expired", 503), {}, kGeneric},
        {Error("42501", "admin_only_delete: only admins delete", 403),
         {},
         "Only an admin of your firm can do this."},
        {Error("42501", "new row violates row-level security policy", 403), {}, kGeneric},
        {Error("42501", "new row violates row-level security policy", 403),
         {true},
         "You are not allowed to create contracts. Please ask an admin of your dealership."},
        {Error("P0001", "refused", 400, "vault_plain_refused"),
         {},
         "Nothing was saved: this company now uses the vault, and this window did not know yet. "
         "Reload the page and enter the change again."},
        {Error("23505", "duplicate key value violates unique constraint", 409), {}, kGeneric},
        {offlineError(), {}, "Needs a connection"},
        {notSentError("contacts", "Anna Berger"),
         {},
         "The contact Anna Berger is only on this Mac and has not been sent yet. Please send it "
         "first."},
        {notSentError("instruments", ""),
         {},
         "The instrument is only on this Mac and has not been sent yet. Please send it first."},
    };
    // describe() in the failure message shows which error produced a wrong text.
    for (const auto& c : cases) {
        EXPECT_EQ(userErrorText(c.error, c.options), c.text) << c.error.describe();
    }
}

// cleanToastTexts takes a title, a description, whether the toast already has an action, and
// whether the offline copy is active; the result holds the texts to show, whether anything was
// replaced, the raw texts and whether to offer a report.
TEST(ErrorText, ToastRuleReplacesRawTextsAndOffersAReport) {
    // Description first: the generic class gains the report action with the raw text.
    auto dup = cleanToastTexts("Saving failed", "duplicate key value violates unique constraint",
                               false, false);
    EXPECT_EQ(dup.title, "Saving failed");
    EXPECT_EQ(dup.description, kGeneric);
    EXPECT_TRUE(dup.replaced);
    // raw joins the original title and description with " / ".
    EXPECT_EQ(dup.raw, "Saving failed / duplicate key value violates unique constraint");
    EXPECT_TRUE(dup.offerReport);
    // The report carries only the raw description, not the title.
    EXPECT_EQ(dup.reportMessage, "duplicate key value violates unique constraint");

    // ... but not when the toast already has an action, nor for other classes.
    EXPECT_FALSE(cleanToastTexts("", "JWT expired", true, false).offerReport);
    EXPECT_FALSE(cleanToastTexts("", "admin_only_delete", false, false).offerReport);

    // A raw title becomes "Error", and the class text fills an empty description.
    auto title = cleanToastTexts("TypeError: Failed to fetch", "", false, false);
    // The raw title becomes "Error", and the empty description is filled with the network class's
    // text.
    EXPECT_EQ(title.title, "Error");
    EXPECT_EQ(title.description, kNetwork);
    // The network class does not offer a report.
    EXPECT_FALSE(title.offerReport);

    // With the offline copy active, network texts read "Needs a connection" instead.
    auto offline = cleanToastTexts("Could not save", "TypeError: Failed to fetch", false, true);
    EXPECT_EQ(offline.description, "Needs a connection");
    // replaced stays false here even though the description changed, so replaced is not set for
    // the offline copy.
    EXPECT_FALSE(offline.replaced);
    auto offlineTitle = cleanToastTexts("Failed to fetch", "", false, true);
    EXPECT_EQ(offlineTitle.title, "Needs a connection");

    // Inline errors follow the same rule.
    EXPECT_EQ(userTextFor("permission denied for table tenants"), kGeneric);
    EXPECT_EQ(userTextFor("No workspace is called demo2"), "No workspace is called demo2");

    // Texts the program composes pass untouched.
    auto plain = cleanToastTexts("Instrument saved", "V-102 is in the showroom", false, false);
    // Composed texts keep both title and description, and replaced stays false.
    EXPECT_EQ(plain.title, "Instrument saved");
    EXPECT_EQ(plain.description, "V-102 is in the showroom");
    EXPECT_FALSE(plain.replaced);
}

}  // namespace
}  // namespace corvanta::web
