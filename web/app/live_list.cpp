/*
 * Serves live lists in two parts: a per-session record of recently written row ids, and two GET
 * endpoints per table that expose the version of the shared change watch over the workspace's rows
 * of that table. Both endpoints first build the watch key from the entity scope and subscribe the
 * watch with the current session's feed source. One then streams "changed" events from a watch
 * listener; the other answers the version once as plain text.
 */
#include "app/live_list.h"

#include <nlohmann/json.hpp>

#include "app/data_access.h"

namespace corvanta::web {

void OwnWrites::wrote(const std::vector<std::string>& ids, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) at_[id] = now;
}

// Prunes as it reads: entries older than kKept are erased, so the map only holds ids written
// within the last 10 s. An entry exactly 10 s old is still returned, because the test is strictly
// greater.
std::set<std::string> OwnWrites::recent(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (auto it = at_.begin(); it != at_.end();) {
        if (now - it->second > kKept) {
            it = at_.erase(it);
        } else {
            out.insert(it->first);
            ++it;
        }
    }
    return out;
}

// One OwnWrites per session and table, kept in the session slot "live-own:<table>" and shared by
// every request of that session.
std::shared_ptr<OwnWrites> ownWrites(PageContext& c, std::string_view table) {
    return c.session.slot<OwnWrites>("live-own:" + std::string(table));
}

data::FeedSource liveSource(PageContext& c) {
    // The token is read once here and copied into the lambda, so this feed source always answers
    // the token current at this request.
    std::string token = c.signInProvider.accessToken(c.session);
    return {c.settings.backendUrl, c.settings.apikey, [token] { return token; }};
}

Result<data::WatchKey> liveKey(PageContext& c, std::string_view table) {
    auto scope = entityScope(c);
    // Without an entity scope there is no tenant to watch; the scope's error is passed on.
    if (!scope) return scope.error();
    return data::WatchKey::tenantRows(std::string(table), scope->tenantId);
}

Result<long long> liveVersion(PageContext& c, std::string_view table) {
    auto key = liveKey(c, table);
    if (!key) return key.error();
    auto& watch = data::ChangeWatch::shared();
    watch.watch(*key, liveSource(c));
    return watch.version(*key);
}

namespace {

Result<PageResult> liveEvents(PageContext& c, const std::string& table) {
    auto key = liveKey(c, table);
    if (!key) return key.error();
    data::ChangeWatch::shared().watch(*key, liveSource(c));
    PageResult r;
    r.fragment = true;
    r.headers.set("Content-Type", "text/event-stream");
    r.headers.set("Cache-Control", "no-store");
    // The stream first sends a reconnect hint of 5000 ms and a comment line, then registers a
    // listener on the shared watch. The listener answers false once the sink is closed or a write
    // fails. When the connection closes, onClose removes the listener by its id.
    r.stream = [key = *key](std::shared_ptr<http::StreamSink> sink) {
        sink->write("retry: 5000\n: subscribed\n\n");
        auto& watch = data::ChangeWatch::shared();
        long long id = watch.listen(key, [sink](const data::Change& change) {
            return !sink->closed() &&
                   sink->write("event: changed\ndata: " + std::to_string(change.version) + "\n\n");
        });
        sink->onClose([key, id] { data::ChangeWatch::shared().unlisten(key, id); });
    };
    return r;
}

Result<PageResult> liveVersionText(PageContext& c, const std::string& table) {
    auto version = liveVersion(c, table);
    if (!version) return version.error();
    PageResult r;
    r.fragment = true;
    r.headers.set("Content-Type", "text/plain");
    // The body is just the number, e.g. "42", for the browser's polling.
    r.html = std::to_string(*version);
    return r;
}

}  // namespace

// Both routes take the same guard and permission, so the stream and the version text are protected
// like each other.
void addLiveList(Pages& pages, const std::string& table, Guard guard,
                 const std::string& permission) {
    std::string path = "/_app/live/" + table;
    pages.action(
        "GET", path, [table](PageContext& c) { return liveEvents(c, table); }, guard, permission);
    pages.action(
        "GET", path + "/version", [table](PageContext& c) { return liveVersionText(c, table); },
        guard, permission);
}

}  // namespace corvanta::web
