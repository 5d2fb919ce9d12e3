// The sync review page ("Changes on this Mac", /sync), the header's offline and outbox state,
// and the question sign-out asks about unsent changes. The outbox itself is data/outbox.h;
// these handlers only read its entries and pass the user's decisions on.
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/pages.h"
#include "app/storage.h"
#include "app/texts.h"
#include "app/toast.h"
#include "corvanta/log.h"
#include "data/entities.h"

namespace corvanta::web {

namespace {

// A time in the device's time zone: "14:05", or with the day "2026-12-15 14:05".
std::string localText(long long ms, const char* format) {
    // Milliseconds are cut to whole seconds, so 1,999 ms reads as second 1; localtime_r applies
    // the device's time zone.
    std::time_t at = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&at, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &local);
    return buf;
}
std::string clockTime(long long ms) {
    return localText(ms, "%H:%M");
}
std::string dateTime(long long ms) {
    return localText(ms, "%Y-%m-%d %H:%M");
}

std::string valueText(const Json& v) {
    // Null and the empty string both show the localized empty-value text rather than a blank cell.
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty()))
        return t("sync_empty_value");
    if (v.is_string()) return v.get<std::string>();
    // Whole amounts as the backend may send them (15000.0) read 15000.
    if (v.is_number_float() && v.get<double>() == static_cast<double>(v.get<long long>()))
        return std::to_string(v.get<long long>());
    // Everything else, including integers, booleans and fractional floats such as 15000.5, shows
    // as its JSON text.
    return v.dump();
}

std::string kindLabel(const Json& e) {
    const std::string table = e.value("table", "");
    // Any kind other than "create" reads as an update and any table other than contacts as an
    // instrument, so the key is one of four, such as sync_kind_create_contact.
    const std::string kind = e.value("kind", "") == "create" ? "create" : "update";
    const std::string what = table == "contacts" ? "contact" : "instrument";
    return t("sync_kind_" + kind + "_" + what);
}

std::string changedText(const Json& e) {
    std::string fields;
    const Json& f = e["fields"];
    // Only field names are listed, joined by ", " and leaving out id, tenant_id and created_at; a
    // missing or non-object fields value gives an empty list.
    if (f.is_object())
        for (auto it = f.begin(); it != f.end(); ++it)
            if (it.key() != "id" && it.key() != "tenant_id" && it.key() != "created_at")
                fields += (fields.empty() ? "" : ", ") + it.key();
    return fill(t("sync_changed_fields"), {{"fields", fields}});
}

Json reviewView(data::OutboxStore& outbox) {
    // Five buckets: urgent and ordinary conflict decisions, other refused changes, changes still
    // queued, and discarded ones.
    Json view = {{"urgent", Json::array()},
                 {"decisions", Json::array()},
                 {"others", Json::array()},
                 {"waiting", Json::array()},
                 {"discarded", Json::array()}};
    auto entries = outbox.entries();
    // A failed read is logged and the page shows as if the outbox were empty instead of failing.
    if (!entries) {
        logFailure("sync review", entries.error());
        entries = Json::array();
    }
    for (const auto& e : *entries) {
        const std::string state = e.value("state", "");
        // Activity entries never appear on this page.
        if (e.value("kind", "") == "activity") continue;
        Json item = {{"id", e.value("id", "")},
                     {"kindLabel", kindLabel(e)},
                     {"changed", changedText(e)},
                     {"waitsFor", !e.value("waitsFor", "").empty()}};
        // The state picks the bucket first; only entries neither waiting nor discarded are split
        // by their reason.
        if (state == "pending" || state == "sending") {
            item["stateText"] = t(state == "pending" ? "sync_dot_pending" : "sync_sending_one");
            view["waiting"].push_back(item);
        } else if (state == "discarded") {
            item["restorable"] = e.value("restorable", false);
            view["discarded"].push_back(item);
        } else if (e.value("reason", "") == "conflict") {
            bool urgent = false;
            item["fields"] = Json::array();
            // One urgent field makes the whole entry urgent. Each field row carries its entry id
            // so a decision form can post both entry and field; the label is the raw field name.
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
            // The reason picks the text key, for example sync_reason_rejected when the entry has
            // no reason.
            item["reasonText"] = t("sync_reason_" + e.value("reason", "rejected"));
            view["others"].push_back(item);
        }
    }
    view["notices"] = Json::array();
    auto notices = outbox.notices();
    if (!notices) logFailure("sync review", notices.error());
    // A failed notice read is logged and leaves the notice list empty.
    for (const auto& n : notices ? *notices : Json::array()) {
        const std::string type = n.value("type", "");
        auto textOf = [&](const Json& v) { return v.is_string() ? v.get<std::string>() : ""; };
        // Unknown notice types fall to the discarded-arrived text, naming the record id.
        std::string line =
            type == "stock_no_changed"
                ? fill(t("sync_notice_stock_no"),
                       {{"from", textOf(n["from"])}, {"to", textOf(n["to"])}})
            : type == "contact_no_changed"
                ? fill(t("sync_notice_contact_no"),
                       {{"from", textOf(n["from"])}, {"to", textOf(n["to"])}})
                : fill(t("sync_notice_discarded_arrived"), {{"what", n.value("recordId", "")}});
        view["notices"].push_back({{"id", n.value("id", "")}, {"text", line}});
    }
    for (const char* section : {"urgent", "waiting", "discarded", "notices"}) {
        // Builds flags such as hasUrgent from "urgent" and hasNotices from "notices" by
        // capitalizing the first letter.
        std::string flag = std::string("has") + char(std::toupper(section[0])) + (section + 1);
        view[flag] = !view[section].empty();
    }
    // Conflict decisions and other refused changes share one hasDecisions flag.
    view["hasDecisions"] = !view["decisions"].empty() || !view["others"].empty();
    // Discarded entries do not count here, so a view holding only discarded changes reads as
    // empty.
    view["empty"] = !view["hasUrgent"].get<bool>() && !view["hasDecisions"].get<bool>() &&
                    !view["hasWaiting"].get<bool>() && !view["hasNotices"].get<bool>();
    return view;
}

Result<PageResult> review(PageContext& c, bool fragment) {
    auto parts = offlineParts(c);
    // Without an outbox only changes held back from a vault are reported, counted by
    // vaultHeldChanges.
    if (!parts.outbox) {
        // The workspace's vault was seen while changes were never sent: they are asked about.
        const int held = vaultHeldChanges(c);
        Json view = {{"empty", held == 0},
                     {"vaultHeld", held > 0},
                     {"heldText", tp("sync_signout_body", held)}};
        return fragment ? c.fragment("app/sync", view)
                        : c.render("app/sync", view, t("sync_sheet_title"));
    }
    Json view = reviewView(*parts.outbox);
    if (!fragment) return c.render("app/sync", view, t("sync_sheet_title"));
    auto r = c.fragment("app/sync", view);
    // Only a successful fragment answer carries the corvo-sync-changed event, telling other parts
    // of the page that the outbox changed; the full page sends none.
    if (r) r->headers.set("HX-Trigger", "corvo-sync-changed");
    return r;
}

Result<PageResult> syncPage(PageContext& c) {
    return review(c, false);
}

// The header's line: offline, waiting, sending, decisions or all sent.
Result<PageResult> statusFragment(PageContext& c) {
    auto parts = offlineParts(c);
    // Starts hidden in state "off"; the checks below may each override it.
    Json view = {{"shown", false}, {"text", ""}, {"state", "off"}};
    // Without an offline copy the line appears only for changes held back from a vault.
    if (!parts.copy && vaultHeldChanges(c) > 0) {
        view["shown"] = true;
        view["state"] = "decision";
        view["attention"] = true;
        view["text"] = t("sync_signout_title");
    }
    if (parts.copy) {
        // Each status request also starts the outbox and refreshes the offline copy when due.
        triggerOutbox(c);
        refreshOfflineCopyWhenDue(c);
        const bool offline = parts.monitor->isOffline();
        auto counts = parts.outbox ? parts.outbox->counts()
                                   : Result<data::OutboxCounts>(data::OutboxCounts{});
        // A failed count read counts as zero everywhere.
        data::OutboxCounts n = counts ? *counts : data::OutboxCounts{};
        view["offline"] = offline;
        view["shown"] = offline || n.waiting() > 0 || n.needsDecision > 0;
        // Priority is decision, then waiting, then offline, then all sent.
        if (n.needsDecision > 0) {
            view["state"] = "decision";
            view["attention"] = true;
            view["text"] = tp("sync_decision", n.needsDecision);
        } else if (n.waiting() > 0) {
            auto next = outboxNextAttemptMs(c);
            // Waiting means offline or a next attempt is scheduled; otherwise the changes read as
            // sending. The next-try time is added only while online.
            view["state"] = offline || next ? "waiting" : "sending";
            view["text"] = tp(offline || next ? "sync_waiting" : "sync_sending", n.waiting());
            if (next && !offline)
                view["text"] = view["text"].get<std::string>() + " · " +
                               fill(t("sync_next_try"), {{"time", clockTime(*next)}});
        } else if (offline) {
            view["state"] = "offline";
            view["text"] = t("offline_title");
        } else {
            view["state"] = "sent";
            view["text"] = t("sync_all_sent");
        }
        // Example: offline with 3 waiting, the text becomes the offline title, " · ", then the
        // waiting text for 3.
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
    // Without an outbox there is nothing to decide; the review is shown again as it is.
    if (!parts.outbox) return review(c, true);
    const std::string keep = c.form("keep", 8).value;
    // Any keep value other than "mine" keeps the server's value.
    auto st = parts.outbox->resolveConflict(entryOf(c), c.form("field", 128).value,
                                            keep == "mine" ? data::Keep::Mine : data::Keep::Server);
    // A failed decision is only logged; the outbox is still triggered and the review shows the
    // current state.
    if (!st) logFailure("sync decision", st.error());
    triggerOutbox(c, true);
    return review(c, true);
}

Result<PageResult> retry(PageContext& c) {
    auto parts = offlineParts(c);
    if (parts.outbox) {
        if (auto st = parts.outbox->retry(entryOf(c)); !st) logFailure("sync retry", st.error());
        triggerOutbox(c, true);
    }
    return review(c, true);
}

Result<PageResult> discard(PageContext& c) {
    auto parts = offlineParts(c);
    // Unlike retry and restore, discarding does not trigger the outbox.
    if (parts.outbox)
        if (auto st = parts.outbox->discard(entryOf(c)); !st)
            logFailure("sync discard", st.error());
    return review(c, true);
}

// A discarded change comes back (with what was discarded along with it) and is sent anew.
Result<PageResult> restore(PageContext& c) {
    auto parts = offlineParts(c);
    if (parts.outbox) {
        if (auto st = parts.outbox->restore(entryOf(c)); !st)
            logFailure("sync restore", st.error());
        triggerOutbox(c, true);
    }
    return review(c, true);
}

Result<PageResult> dismissNotice(PageContext& c) {
    auto parts = offlineParts(c);
    if (parts.outbox)
        if (auto st = parts.outbox->dismissNotice(c.form("notice", 64).value); !st)
            logFailure("sync notice", st.error());
    return review(c, true);
}

// The changes held back when the vault was seen are dropped with the store.
Result<PageResult> dropVaultHeld(PageContext& c) {
    dropVaultHeldStore(c);
    return review(c, true);
}

Result<PageResult> sendNow(PageContext& c) {
    auto parts = offlineParts(c);
    // The monitor is set online before the trigger, so the outbox starts with the device counted
    // as online.
    if (parts.monitor) parts.monitor->setOffline(false);  // the user asks: try at once
    triggerOutbox(c, true);
    return review(c, true);
}

const char* modeName(data::OfflineMode mode) {
    // Any mode other than Off and Write reads as "read".
    return mode == data::OfflineMode::Off     ? "off"
           : mode == data::OfflineMode::Write ? "write"
                                              : "read";
}

// The device's offline mode (`corvo.offline.mode`: off, read, write); it takes effect after
// reloading. Leaving write mode with changes still waiting asks first ("Switch anyway").
Result<PageResult> setMode(PageContext& c) {
    const std::string mode = c.form("mode", 8).value;
    // Only the three known modes are accepted; anything else is a 400 error.
    if (mode != "off" && mode != "read" && mode != "write")
        return Error{"bad-request", "unknown offline mode", 400};
    const auto now = offlineMode(c);
    // Asks only when leaving write mode without confirm=1; the toast's action posts the same mode
    // with confirm=1, which skips the question. Example: write to read with 2 waiting and 1
    // decision shows 3.
    if (now == data::OfflineMode::Write && mode != "write" && c.form("confirm", 4).value != "1") {
        auto parts = offlineParts(c);
        auto counts = parts.outbox ? parts.outbox->counts()
                                   : Result<data::OutboxCounts>(data::OutboxCounts{});
        // A failed count read counts as nothing waiting, so the switch goes ahead.
        const int waiting = counts ? counts->waiting() + counts->needsDecision : 0;
        if (waiting > 0)
            return PageResult::outcome(Toast::info(tp("offline_mode_leave_pending", waiting))
                                           .withAction(t("offline_mode_switch_anyway"),
                                                       "/_app/sync/mode",
                                                       {{"mode", mode}, {"confirm", "1"}}));
    }
    // A failed write becomes the page's error; success only tells the user to reload.
    if (auto st = c.device.set("corvo.offline.mode", mode); !st) return st.error();
    return PageResult::outcome(Toast::success(t("offline_mode_reload")));
}

// Settings → Offline: the mode (with a vault only the notice), the copy's last full refresh
// and how many records it keeps.
Result<PageResult> offlineSettingsPage(PageContext& c) {
    // The vault notice shows when this device has seen a vault for the slug or the workspace has
    // one.
    const bool vault = vaultSeenOnDevice(c.device, c.slug) || workspaceHasVault(c);
    const std::string mode = modeName(offlineMode(c));
    Json view = {{"vault", vault}, {"modes", Json::array()}, {"active", false}};
    for (const char* m : {"off", "read", "write"})
        view["modes"].push_back(
            {{"value", m}, {"label", t(std::string("offline_mode_") + m)}, {"checked", mode == m}});
    auto parts = offlineParts(c);
    // The refresh time and record count appear only when an offline copy is open.
    if (parts.copy) {
        view["active"] = true;
        const long long last = parts.copy->lastFullRefreshMs();
        // A last refresh time of 0 or less shows the never-refreshed text.
        view["lastFull"] = last > 0 ? fill(t("offline_last_full"), {{"time", dateTime(last)}})
                                    : t("offline_last_full_never");
        std::size_t kept = 0;
        // Counts rows of every entity marked offlineKept; a table whose rows cannot be read adds
        // nothing.
        for (const auto& e : data::entities())
            if (e.offlineKept)
                if (auto rows = parts.copy->rows(e.table)) kept += rows->size();
        view["records"] = fill(t("offline_records_kept"), {{"n", std::to_string(kept)}});
    }
    return c.render("app/offline_settings", view, t("settings_offline_title"));
}

}  // namespace

// Sign-out with changes still waiting asks first (Send first / keep on this Mac / discard).
std::optional<Result<PageResult>> askBeforeSignOut(PageContext& c) {
    auto parts = offlineParts(c);
    // A nullopt answer lets sign-out go on; without an outbox nothing is asked.
    if (!parts.outbox) return std::nullopt;
    const std::string choice = c.form("choice", 16).value;
    // "keep" leaves the waiting changes in place and signs out.
    if (choice == "keep") return std::nullopt;
    if (choice == "discard") {
        // A failed discard is logged and sign-out still goes on.
        if (auto st = parts.outbox->discardAll(); !st) logFailure("sign-out discard", st.error());
        return std::nullopt;
    }
    auto counts = parts.outbox->counts();
    const int waiting = counts ? counts->waiting() + counts->needsDecision : 0;
    // Waiting and decision counts are added; with none, or when counts cannot be read, sign-out
    // goes on without asking.
    if (waiting == 0) return std::nullopt;
    auto r = c.fragment("app/sync_signout",
                        {{"body", tp("sync_signout_body", waiting)}, {"count", waiting}});
    if (r) {
        // The question is appended at the end of body instead of replacing the request's target.
        r->headers.set("HX-Retarget", "body");
        r->headers.set("HX-Reswap", "beforeend");
    }
    // A failed render is returned too, as a value rather than nullopt.
    return r;
}

void installSyncPages(Pages& pages) {
    // The two pages register by name; each action below requires the Dealer guard.
    pages.add("sync", syncPage);
    pages.add("settings-offline", offlineSettingsPage);
    pages.action("GET", "/_app/sync/status", statusFragment, Guard::Dealer);
    pages.action("POST", "/_app/sync/decide", decide, Guard::Dealer);
    pages.action("POST", "/_app/sync/retry", retry, Guard::Dealer);
    pages.action("POST", "/_app/sync/discard", discard, Guard::Dealer);
    pages.action("POST", "/_app/sync/restore", restore, Guard::Dealer);
    pages.action("POST", "/_app/sync/send", sendNow, Guard::Dealer);
    pages.action("POST", "/_app/sync/notice", dismissNotice, Guard::Dealer);
    pages.action("POST", "/_app/sync/vault-drop", dropVaultHeld, Guard::Dealer);
    pages.action("POST", "/_app/sync/mode", setMode, Guard::Dealer);
    // closeOffline runs for the session being signed out.
    pages.onSignOut([](PageContext& c) { closeOffline(c.session); });
}

}  // namespace corvanta::web
