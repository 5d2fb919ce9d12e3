// Live versions of backend tables, fed by the backend's change feed. A watch follows one
// table's inserts and updates, optionally only the rows one filter names (the workspace's
// rows, as a rule); it has a version that rises with every change, and listeners that hear
// of each rise. Caches stamp what they read with the version, and list pages compare the
// version they show with the current one.
//
//   auto key = data::WatchKey::tenantRows("contacts", tenantId);
//   auto& watch = data::ChangeWatch::shared();
//   watch.watch(key, {backendUrl, apikey, [token] { return token; }});  // on every request
//   long long v = watch.version(key);     // read before the rows, so no change is missed
//   watch.bump(key);                      // after this process's own writes: stale at once
//   watch.listen(key, [](const data::Change& c) { return sendToPage(c.version); });
//
// Threads: each watched key has one thread of its own that holds the subscription
// (GET /realtime/v1/changes?table=T&events=INSERT,UPDATE&filter=…, server-sent events) and
// calls the listeners; every other call may come from any thread. Listeners also run on the
// thread that calls bump(); they must not block. A lost or refused subscription raises the
// version (changes may have been missed), is opened again after a pause (1 s, doubling up to
// 30 s) with the newest source given to watch(), and raises the version once more when it is
// open again.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvanta::data {

// What a watch follows: a table of the change feed, a row filter in the feed's form
// ("column=eq.value" or "column=in.(a,b)"; empty: every row the token may read), and the
// kinds of change.
struct WatchKey {
    std::string table;
    std::string filter;
    std::string events = "INSERT,UPDATE";

    // The rows of `table` that belong to one workspace.
    static WatchKey tenantRows(std::string table, std::string_view tenantId);
    auto operator<=>(const WatchKey&) const = default;
};

// Where the feed is read, and as whom: the token of someone who may read the key's rows (the
// feed sends only what that token could read).
struct FeedSource {
    std::string backendUrl;
    std::string apikey;
    std::function<std::string()> token;  // current access token
};

struct Change {
    long long version = 0;
    std::string type;  // "INSERT" or "UPDATE" from the feed; empty for bump() and reconnects
    std::string id;    // the row's id when the feed or bump() named it
};

class ChangeWatch {
  public:
    // Returns false to stop listening (e.g. when the page's stream has closed).
    using Listener = std::function<bool(const Change&)>;

    struct Options {
        std::chrono::milliseconds firstPause{1000};  // before opening a lost subscription again
        std::chrono::milliseconds longestPause{30000};
    };

    ChangeWatch();
    explicit ChangeWatch(Options options);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // The process-wide watch the pages use.
    static ChangeWatch& shared();

    // Keeps a subscription for the key; a later call replaces the source for the next
    // (re)connection. Without a call the version rises on bump() alone.
    void watch(const WatchKey& key, FeedSource source);
    // Ends the key's subscription (its version and listeners stay).
    void unwatch(const WatchKey& key);
    // Is the key's subscription open?
    bool connected(const WatchKey& key) const;

    // The key's version: 1 until the first change.
    long long version(const WatchKey& key) const;
    // Raises the key's version and tells its listeners; `id` names the row that changed
    // (empty: any row may have).
    void bump(const WatchKey& key, std::string id = {});

    long long listen(const WatchKey& key, Listener listener);
    void unlisten(const WatchKey& key, long long id);

    // Ends every subscription and forgets every key (tests, benchmarks).
    void clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads a server-sent-events text in pieces; calls `onEvent(name, data)` per complete event
// and `onComment(text)` per comment line (": subscribed", heartbeats).
class EventStreamParser {
  public:
    using OnEvent = std::function<void(std::string_view, std::string_view)>;
    using OnComment = std::function<void(std::string_view)>;
    explicit EventStreamParser(OnEvent onEvent, OnComment onComment = {})
        : onEvent_(std::move(onEvent)), onComment_(std::move(onComment)) {}
    void feed(std::string_view bytes);

  private:
    OnEvent onEvent_;
    OnComment onComment_;
    std::string buffer_;
    std::string event_;
    std::string data_;
};

}  // namespace corvanta::data
