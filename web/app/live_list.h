// Live lists: a list page that follows the changes of one backend table while it is shown.
// The program keeps one change-feed subscription per table and workspace (data/change_watch.h)
// and serves every open page an event stream of the table's version; the browser module
// `assets/live_list.js` refetches the list when the version differs from the one shown (at
// most every 1.5 s), lights up rows that changed (except this window's own writes) and polls
// the version when the stream is lost.
//
// A new live list, e.g. contacts:
//
//   // registration (web/<area>/…): GET /_app/live/contacts and /_app/live/contacts/version
//   addLiveList(pages, "contacts", Guard::Dealer);  // the same guard as the list's page
//
//   // the list's handler: the version first, then the rows, then the view
//   auto version = liveVersion(c, "contacts");
//   if (!version) return version.error();
//   auto rows = entities(c, "Contact")->list("-created_date");
//   auto own = ownWrites(c, "contacts")->recent();      // ids rendered with data-own
//   view["version"] = *version;
//
//   // an action that writes: mark the rows first, so that the refresh the feed causes
//   // already renders them as this window's own
//   ownWrites(c, "contacts")->wrote({id});
//
//   {{! the template: the list, its rows, and the htmx element that refetches it }}
//   <form id="contact-filters" hx-get="/contacts" hx-target="#contact-results"
//         hx-trigger="change, corvo-live-refresh"> … </form>
//   <div id="contact-results" data-live="/_app/live/contacts" data-live-version="{{version}}"
//        data-live-refresh="#contact-filters" data-live-fields="updated status">
//     <tr data-live-row data-id="{{id}}" data-updated="{{updated}}" data-status="{{status}}"
//         {{#own}}data-own{{/own}}> …
//
// The rows are the workspace's rows of the table (tenant_id is the workspace's tenant); the
// feed is read with the token of the member whose request last touched the list, so guard
// the endpoints with the rule of the list page itself.
//
// Threads: the handlers run on the request's worker; the event streams are written from the
// watch's thread (each write only queues onto the connection).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages.h"
#include "corvanta/error.h"
#include "data/change_watch.h"

namespace corvanta::web {

// Rows this window wrote lately, by id, kept for 10 s: the list renders them with `data-own`
// and the browser does not light them up as someone else's change.
class OwnWrites {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kKept{10};

    void wrote(const std::vector<std::string>& ids, Clock::time_point now = Clock::now());
    std::set<std::string> recent(Clock::time_point now = Clock::now());

  private:
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> at_;
};

// This window's own writes to `table`.
std::shared_ptr<OwnWrites> ownWrites(PageContext& c, std::string_view table);

// The feed as this session reads it: the backend's address and key, and the session's
// current access token (kept by value: the watch outlives the request).
data::FeedSource liveSource(PageContext& c);

// The watch of the workspace's rows of `table`.
Result<data::WatchKey> liveKey(PageContext& c, std::string_view table);

// Keeps that watch subscribed with this session's token and answers its version. Read it
// before the rows: a change during the read then shows as a newer version, never as none.
Result<long long> liveVersion(PageContext& c, std::string_view table);

// Registers GET /_app/live/<table> (server-sent events: "changed" with the version after
// every change) and GET /_app/live/<table>/version (the version as text, for polling), both
// guarded like the list's page (`guard`, and `permission` when not empty).
void addLiveList(Pages& pages, const std::string& table, Guard guard,
                 const std::string& permission = {});

}  // namespace corvanta::web
