// The sync review page ("Changes on this Mac", /sync), the header's offline and outbox state,
// and the question sign-out asks about unsent changes. The outbox itself is data/outbox.h;
// these handlers only read its entries and pass the user's decisions on.
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/pages.h"
#include "app/texts.h"
#include "app/toast.h"
#include "corvanta/log.h"

namespace corvanta::web {

namespace {

std::string valueText(const Json& v) {
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty()))
        return t("sync_empty_value");
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

std::string kindLabel(const Json& e) {
    const std::string table = e.value("table", "");
    const std::string kind = e.value("kind", "") == "create" ? "create" : "update";
    const std::string what = table == "contacts" ? "contact" : "instrument";
    return t("sync_kind_" + kind + "_" + what);
}

std::string changedText(const Json& e) {
    std::string fields;
    const Json& f = e["fields"];
    if (f.is_object())
        for (auto it = f.begin(); it != f.end(); ++it)
            if (it.key() != "id" && it.key() != "tenant_id" && it.key() != "created_at")
                fields += (fields.empty() ? "" : ", ") + it.key();
    return fill(t("sync_changed_fields"), {{"fields", fields}});
}

Json reviewView(data::OutboxStore& outbox) {
    Json view = {{"urgent", Json::array()},
                 {"decisions", Json::array()},
                 {"others", Json::array()},
                 {"waiting", Json::array()},
                 {"discarded", Json::array()}};
    auto entries = outbox.entries();
    if (!entries) {
        logFailure("sync review", entries.error());
        entries = Json::array();
    }
    for (const auto& e : *entries) {
        const std::string state = e.value("state", "");
        if (e.value("kind", "") == "activity") continue;
        Json item = {{"id", e.value("id", "")},
                     {"kindLabel", kindLabel(e)},
                     {"changed", changedText(e)},
                     {"waitsFor", !e.value("waitsFor", "").empty()}};
        if (state == "pending" || state == "sending") {
            item["stateText"] = t(state == "pending" ? "sync_dot_pending" : "sync_sending_one");
            view["waiting"].push_back(item);
        } else if (state == "discarded") {
            view["discarded"].push_back(item);
        } else if (e.value("reason", "") == "conflict") {
            bool urgent = false;
            item["fields"] = Json::array();
            for (const auto& c : e["conflicts"]) {
                urgent = urgent || c.value("urgent", false);
                item["fields"].push_back({{"entry", item["id"]},
                                          {"field", c.value("field", "")},
                                          {"label", c.value("field", "")},
                                          {"mine", valueText(c["mine"])},
                                          {"server", valueText(c["server"])},
                                          {"urgent", c.value("urgent", false)},
                                          {"confirm", t("sync_urgent_confirm")}});
            }
            view[urgent ? "urgent" : "decisions"].push_back(item);
        } else {
            item["reasonText"] = t("sync_reason_" + e.value("reason", "rejected"));
            view["others"].push_back(item);
        }
    }
    for (const char* section : {"urgent", "waiting", "discarded"}) {
        std::string flag = std::string("has") + char(std::toupper(section[0])) + (section + 1);
        view[flag] = !view[section].empty();
    }
    view["hasDecisions"] = !view["decisions"].empty() || !view["others"].empty();
    view["empty"] = !view["hasUrgent"].get<bool>() && !view["hasDecisions"].get<bool>() &&
                    !view["hasWaiting"].get<bool>();
    return view;
}

Result<PageResult> review(PageContext& c, bool fragment) {
    auto parts = offlineParts(c);
    if (!parts.outbox) {
        Json empty = {{"empty", true}};
        return fragment ? c.fragment("app/sync", empty)
                        : c.render("app/sync", empty, t("sync_sheet_title"));
    }
    Json view = reviewView(*parts.outbox);
    if (!fragment) return c.render("app/sync", view, t("sync_sheet_title"));
    auto r = c.fragment("app/sync", view);
    if (r) r->headers.set("HX-Trigger", "corvo-sync-changed");
    return r;
}

Result<PageResult> syncPage(PageContext& c) {
    return review(c, false);
}

// The header's line: offline, waiting, sending, decisions or all sent.
Result<PageResult> statusFragment(PageContext& c) {
    auto parts = offlineParts(c);
    Json view = {{"shown", false}, {"text", ""}, {"state", "off"}};
    if (parts.copy) {
        triggerOutbox(c);
        const bool offline = parts.monitor->isOffline();
        auto counts = parts.outbox ? parts.outbox->counts()
                                   : Result<data::OutboxCounts>(data::OutboxCounts{});
        data::OutboxCounts n = counts ? *counts : data::OutboxCounts{};
        view["offline"] = offline;
        view["shown"] = offline || n.waiting() > 0 || n.needsDecision > 0;
        if (n.needsDecision > 0) {
            view["state"] = "decision";
            view["attention"] = true;
            view["text"] = tp("sync_decision", n.needsDecision);
        } else if (n.waiting() > 0) {
            view["state"] = offline ? "waiting" : "sending";
            view["text"] = tp(offline ? "sync_waiting" : "sync_sending", n.waiting());
        } else if (offline) {
            view["state"] = "offline";
            view["text"] = t("offline_title");
        } else {
            view["state"] = "sent";
            view["text"] = t("sync_all_sent");
        }
        if (offline && n.waiting() > 0)
            view["text"] = t("offline_title") + " · " + view["text"].get<std::string>();
    }
    return c.fragment("app/sync_status", view);
}

std::string entryOf(PageContext& c) {
    return c.form("entry", 64).value;
}

Result<PageResult> decide(PageContext& c) {
    auto parts = offlineParts(c);
    if (!parts.outbox) return review(c, true);
    const std::string keep = c.form("keep", 8).value;
    auto st = parts.outbox->resolveConflict(entryOf(c), c.form("field", 128).value,
                                            keep == "mine" ? data::Keep::Mine : data::Keep::Server);
    if (!st) logFailure("sync decision", st.error());
    triggerOutbox(c);
    return review(c, true);
}

Result<PageResult> retry(PageContext& c) {
    auto parts = offlineParts(c);
    if (parts.outbox) {
        if (auto st = parts.outbox->retry(entryOf(c)); !st) logFailure("sync retry", st.error());
        triggerOutbox(c);
    }
    return review(c, true);
}

Result<PageResult> discard(PageContext& c) {
    auto parts = offlineParts(c);
    if (parts.outbox)
        if (auto st = parts.outbox->discard(entryOf(c)); !st)
            logFailure("sync discard", st.error());
    return review(c, true);
}

Result<PageResult> sendNow(PageContext& c) {
    auto parts = offlineParts(c);
    if (parts.monitor) parts.monitor->setOffline(false);  // the user asks: try at once
    triggerOutbox(c);
    return review(c, true);
}

// The device's offline mode (`corvo.offline.mode`: off, read, write); it takes effect after
// reloading.
Result<PageResult> setMode(PageContext& c) {
    const std::string mode = c.form("mode", 8).value;
    if (mode != "off" && mode != "read" && mode != "write")
        return Error{"bad-request", "unknown offline mode", 400};
    if (auto st = c.device.set("corvo.offline.mode", mode); !st) return st.error();
    return PageResult::outcome(Toast::success(t("offline_mode_reload")));
}

}  // namespace

// Sign-out with changes still waiting asks first (Send first / keep on this Mac / discard).
std::optional<Result<PageResult>> askBeforeSignOut(PageContext& c) {
    auto parts = offlineParts(c);
    if (!parts.outbox) return std::nullopt;
    const std::string choice = c.form("choice", 16).value;
    if (choice == "keep") return std::nullopt;
    if (choice == "discard") {
        if (auto st = parts.outbox->discardAll(); !st) logFailure("sign-out discard", st.error());
        return std::nullopt;
    }
    auto counts = parts.outbox->counts();
    const int waiting = counts ? counts->waiting() + counts->needsDecision : 0;
    if (waiting == 0) return std::nullopt;
    auto r = c.fragment("app/sync_signout",
                        {{"body", tp("sync_signout_body", waiting)}, {"count", waiting}});
    if (r) {
        r->headers.set("HX-Retarget", "body");
        r->headers.set("HX-Reswap", "beforeend");
    }
    return r;
}

void installSyncPages(Pages& pages) {
    pages.add("sync", syncPage);
    pages.action("GET", "/_app/sync/status", statusFragment, Guard::Dealer);
    pages.action("POST", "/_app/sync/decide", decide, Guard::Dealer);
    pages.action("POST", "/_app/sync/retry", retry, Guard::Dealer);
    pages.action("POST", "/_app/sync/discard", discard, Guard::Dealer);
    pages.action("POST", "/_app/sync/send", sendNow, Guard::Dealer);
    pages.action("POST", "/_app/sync/mode", setMode, Guard::Dealer);
}

}  // namespace corvanta::web
