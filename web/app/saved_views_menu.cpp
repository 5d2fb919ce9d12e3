/*
 * Builds the view model of a list page's saved-views menu and runs its save and delete actions
 * over a data::SavedViews whose reads and writes go to the session's device store. savedViewsOf
 * wires that store and the account id in. Each action changes the views, flushes them to the
 * account metadata, then calls the caller's `answer` and adds the success toast and the kind's
 * HX-Trigger event to it.
 */
#include "app/saved_views_menu.h"

#include <nlohmann/json.hpp>
#include <random>

#include "app/data_access.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "corvanta/time.h"

namespace corvanta::web {
namespace {

// Passes `max` through to c.form as the field's bound and keeps only the value.
std::string formText(PageContext& c, std::string_view name, std::size_t max) {
    return c.form(name, max).value;
}

// A failed flush is only logged, so the action still goes on to answer as usual.
void flushToAccount(PageContext& c, data::SavedViews& views) {
    auto account = accountMetadata(c);
    if (auto s = views.flush(*account); !s) logFailure("saved views flush", s.error());
}

}  // namespace

// The lambdas capture a pointer to c.device, so the returned SavedViews must not outlive this
// PageContext; the result of each store write is discarded.
data::SavedViews savedViewsOf(PageContext& c, data::ViewKind kind) {
    KeyValueStore* store = &c.device;
    return data::SavedViews(
        std::move(kind),
        {[store](std::string_view k) { return store->get(k); },
         [store](std::string_view k, std::string_view v) { (void)store->set(k, v); }},
        c.accountId());
}

Json savedViewsMenu(const Json& list, const Json& current, bool nothingToSave,
                    const SavedViewsPlace& place) {
    // Only the first view whose state matches `current` names the menu; later matches are still
    // marked active. With three views and none matching, the label is the views text plus " (3)";
    // with an empty list it has no count.
    std::string active;
    Json views = Json::array();
    for (const auto& view : list) {
        bool same = data::sameState(view.value("state", Json::object()), current);
        if (same && active.empty()) active = view.value("name", "");
        views.push_back(
            {{"id", view.value("id", "")}, {"name", view.value("name", "")}, {"active", same}});
    }
    // The limit text is filled in here as well as in saveViewAction, with the same kMaxSavedViews
    // that sets `full`.
    return {{"views", std::move(views)},
            {"label", active.empty() ? t("sv_views") +
                                           (list.empty() ? std::string()
                                                         : " (" + std::to_string(list.size()) + ")")
                                     : active},
            {"full", list.size() >= data::kMaxSavedViews},
            {"limit", fill(t("sv_err_limit"), {{"n", std::to_string(data::kMaxSavedViews)}})},
            {"nothingToSave", nothingToSave},
            {"listPath", place.listPath},
            {"actionPath", place.actionPath},
            {"target", place.target}};
}

Result<PageResult> saveViewAction(PageContext& c, data::SavedViews& views, const Json& current,
                                  const std::function<Result<PageResult>()>& answer) {
    // With no account id nothing is saved and the answer is empty.
    if (c.accountId().empty()) return PageResult::nothing();
    // Seeded anew on each call; save draws the numbers it needs for new views through the
    // callback.
    std::random_device rd;
    std::mt19937 gen(rd());
    auto saved = views.save(formText(c, "name", 400), current, toMillis(nowUtc()),
                            [&] { return static_cast<std::uint32_t>(gen()); });
    // Only Saved falls through to the flush and the answer; each refusal returns before the
    // account is written.
    switch (saved.outcome) {
        case data::SaveOutcome::Ignored:
            return PageResult::nothing();
        case data::SaveOutcome::Duplicate:
            return PageResult::outcome(Toast::error(t("sv_err_duplicate")));
        case data::SaveOutcome::Limit:
            return PageResult::outcome(Toast::error(
                fill(t("sv_err_limit"), {{"n", std::to_string(data::kMaxSavedViews)}})));
        case data::SaveOutcome::Saved:
            break;
    }
    flushToAccount(c, views);
    auto r = answer();
    if (r) {
        r->toast(Toast::success(fill(t("sv_saved"), {{"name", saved.name}})));
        r->headers.set("HX-Trigger", views.kind().event);
    }
    return r;
}

Result<PageResult> deleteViewAction(PageContext& c, data::SavedViews& views,
                                    const std::function<Result<PageResult>()>& answer) {
    // The flush and the event follow whatever remove did, even when the id matched no view.
    views.remove(formText(c, "id", 100));
    flushToAccount(c, views);
    auto r = answer();
    if (r) r->headers.set("HX-Trigger", views.kind().event);
    return r;
}

}  // namespace corvanta::web
