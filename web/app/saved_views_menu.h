// The "Views" menu of a list page and its two actions, for every list that keeps saved views
// (data/saved_views.h): the stock list and the contact list. A page names its kind and where
// its list lives; the menu, saving the current filters under a name and deleting a view are
// the same everywhere.
//
//   data::ViewKind kind{"contact_view_", "corvo.contactViews.", "corvo-contact-views", …};
//   SavedViewsPlace place{"/contacts", "/_app/contacts/views", "#contact-panel"};
//   auto views = savedViewsOf(c, kind);
//   view["viewsMenu"] = savedViewsMenu(views.list(), currentState, !f.active(), place);
//   // template: {{#viewsMenu}}{{> app/saved_views_menu}}{{/viewsMenu}}
//
//   // POST place.actionPath (name) and place.actionPath + "/delete" (id):
//   return saveViewAction(c, views, currentState, [&] { return menuFragment(c); });
//   return deleteViewAction(c, views, [&] { return menuFragment(c); });
//
// Runs on the request's thread; the device store and the account are the session's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/pages.h"
#include "corvanta/json.h"
#include "data/saved_views.h"

namespace corvanta::web {

// Where a list and its view actions live.
struct SavedViewsPlace {
    std::string listPath;    // "/stock": a view opens as listPath?view=ID
    std::string actionPath;  // "/_app/stock/views": save; + "/delete": delete
    std::string target;      // the element the actions' answers replace ("#stock-results")
};

// The signed-in user's views of `kind` on this device.
data::SavedViews savedViewsOf(PageContext& c, data::ViewKind kind);

// The menu's view model: the views (the first one matching `current` is active and names the
// menu, else "Views (n)"), whether the list is full, and `nothingToSave` (the filters narrow
// nothing: the form is replaced by a hint).
Json savedViewsMenu(const Json& list, const Json& current, bool nothingToSave,
                    const SavedViewsPlace& place);

// The action "save the current filters as a view": saves `current` under the form's `name`,
// writes it to the account and answers `answer()` (the part of the page that shows the menu)
// with the toast and the kind's event. A blank name answers nothing; a repeated name or a
// full list answers only the toast.
Result<PageResult> saveViewAction(PageContext& c, data::SavedViews& views, const Json& current,
                                  const std::function<Result<PageResult>()>& answer);

// The action "delete view": removes the form's view `id` (if there), writes the change to the
// account and answers `answer()` with the kind's event.
Result<PageResult> deleteViewAction(PageContext& c, data::SavedViews& views,
                                    const std::function<Result<PageResult>()>& answer);

}  // namespace corvanta::web
