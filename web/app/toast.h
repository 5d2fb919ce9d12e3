// Outcomes a page reports to the user as toasts. A handler adds them to its answer;
// the runtime cleans every text (no raw technical error reaches the user), sends them as
// the `corvo-toast` event (HX-Trigger header on htmx requests, embedded in the page on
// full loads), and toasts.js shows them:
//
//   auto r = c.fragment("inventory/row", view);
//   if (r) r->toast(Toast::success(t("toast_saved")));
//   return r;
//
//   // only an outcome, nothing swapped (204):
//   return PageResult::outcome(Toast::success(t("toast_deleted"))
//                                  .withUndo(t("undo"), "/_app/stock/restore", {{"id", id}}));
//
//   // a failed call: "Error" with the user's text of the error; the raw text goes to stderr
//   if (!saved) return PageResult::outcome(Toast::failure(saved.error(), "stock save"));
//
// Texts are the user's texts (t(key), already filled). The action runs an htmx request
// (method, path, form values) once; its answer may carry toasts of its own. With `target`
// the answer is swapped into that element (outerHTML), otherwise nothing is swapped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::web {

enum class ToastKind { Success, Error, Info };

struct ToastAction {
    std::string label;  // button text, e.g. t("undo")
    std::string method = "POST";
    std::string path;  // "/_app/…" address the action requests
    std::vector<std::pair<std::string, std::string>> values;  // form values sent with it
    bool undo = false;   // Ctrl+Z (⌘Z on a Mac) runs the newest unused undo
    std::string target;  // CSS selector the answer replaces ("" = swap nothing)
    // Opens the problem-report dialog instead of requesting `path` (the error toast's
    // "Report a problem"); `reportMessage` pre-fills the dialog.
    bool reportProblem = false;
    std::string reportMessage;
};

struct Toast {
    ToastKind kind = ToastKind::Info;
    std::string title;
    std::string description;
    std::optional<ToastAction> action;
    std::optional<int> durationMs;  // display time; default 10,000 ms, 8,000 with an action

    static Toast success(std::string title, std::string description = {});
    static Toast error(std::string title, std::string description = {});
    static Toast info(std::string title, std::string description = {});
    // "Error" with the user's text for `e` (readable/catalogue/network/refusal/generic);
    // the raw error goes to stderr as "<area> failed: …".
    static Toast failure(const Error& e, std::string_view area);

    Toast& withAction(std::string label, std::string path,
                      std::vector<std::pair<std::string, std::string>> values = {},
                      std::string method = "POST");
    Toast& withUndo(std::string label, std::string path,
                    std::vector<std::pair<std::string, std::string>> values = {});
    Toast& swapInto(std::string selector);  // the action's answer replaces this element
    Toast& lasting(int milliseconds);
};

}  // namespace corvanta::web

namespace corvanta::web {

// Runtime side (app.cpp): the `corvo-toast` event detail {"toasts":[…]} for these toasts,
// every text cleaned (raw ones logged as "[toast] raw error text replaced: …"), as ASCII JSON
// (safe in a header). `offlineCopyActive` turns raw network texts into "Needs a connection".
std::string toastEventDetail(const std::vector<Toast>& toasts, bool offlineCopyActive);
// An HX-Trigger value that adds `corvo-toast` with `detail` to `existing` (an event name, a
// comma list, a JSON object, or empty).
std::string mergeToastTrigger(std::string_view existing, std::string_view detail);
// The same HX-Trigger value with every event raised on the page's body. htmx raises them on the
// element that made the request, and when that element was replaced while the request was under
// way (a list refreshed meanwhile) they would reach no listener on the document.
std::string triggerOnBody(std::string_view header);
// The few texts toasts.js needs itself (close button, Ctrl key name, connection failure).
std::string toastClientTexts();

}  // namespace corvanta::web
