/*
 * Gives each watched key a background thread that holds a server-sent-events subscription, passes
 * the bytes through EventStreamParser, and turns INSERT and UPDATE events into raised versions for
 * that key's listeners. Impl's mutex guards the key map, the versions and the listener lists. Each
 * Feed has its own mutex for its stop flag and source, so watch() can swap the source without
 * touching the running thread. Stopping a feed sets its flag, sets the cancel flag handed to its
 * request, wakes its pause and joins its thread.
 */
#include "data/change_watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/http.h"
#include "corvanta/http_client.h"
#include "corvanta/json.h"
#include "corvanta/log.h"

namespace corvanta::data {

WatchKey WatchKey::tenantRows(std::string table, std::string_view tenantId) {
    WatchKey key;
    key.table = std::move(table);
    // The filter uses the feed's column=eq.value form: tenant t1 gives tenant_id=eq.t1. The id is
    // left raw here because url() percent-encodes the whole filter.
    key.filter = "tenant_id=eq." + std::string(tenantId);
    return key;
}

// ---- event stream ----------------------------------------------------------------------------

void EventStreamParser::feed(std::string_view bytes) {
    // Chunks may split a line anywhere, so only complete lines are handled; the unfinished tail
    // stays in buffer_ for the next call, since only bytes before start are erased.
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        auto nl = buffer_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(buffer_.data() + start, nl - start);
        // Accepts both LF and CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = nl + 1;
        // A blank line ends an event. An event without an event field is reported as "message",
        // and a blank line with nothing gathered dispatches nothing.
        if (line.empty()) {
            if (!event_.empty() || !data_.empty())
                onEvent_(event_.empty() ? "message" : event_, data_);
            event_.clear();
            data_.clear();
            continue;
        }
        // Comment line: the colon and one optional space are stripped, so ": subscribed" reaches
        // onComment_ as "subscribed".
        if (line.front() == ':') {
            line.remove_prefix(1);
            if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (onComment_) onComment_(line);
            continue;
        }
        // A line without a colon is a field name with an empty value. Fields other than event and
        // data are read but ignored.
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "event") {
            event_ = value;
        } else if (field == "data") {
            // Several data lines are joined with newlines: "data: a" then "data: b" gives "a\nb".
            if (!data_.empty()) data_ += '\n';
            data_ += value;
        }
    }
    buffer_.erase(0, start);
}

// ---- the watch -------------------------------------------------------------------------------

namespace {

// The row id an event's data names ({"table", "type", "record": {…}}), or "".
std::string recordId(std::string_view data) {
    // Parses without throwing, so malformed data fails is_object and the caller still raises the
    // change, with an empty id.
    Json payload = Json::parse(data, nullptr, false);
    if (!payload.is_object()) return {};
    auto record = payload.find("record");
    if (record == payload.end() || !record->is_object()) return {};
    auto id = record->find("id");
    return id != record->end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

struct ChangeWatch::Impl {
    // Shared by the key map and the feed's own thread, so unwatch() can take the feed out of the
    // map and still stop and join it afterwards.
    struct Feed {
        std::mutex mutex;
        std::condition_variable cv;
        FeedSource source;
        bool stop = false;
        std::atomic<bool> connected{false};
        // Handed to every request as req.cancel; stop() sets it so that an open request can be
        // cancelled.
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
    };
    struct Watched {
        // Starts at 1, the same value version() reports for an unknown key, so the first change
        // anyone sees is version 2.
        long long version = 1;
        std::map<long long, Listener> listeners;
        std::shared_ptr<Feed> feed;
    };

    explicit Impl(Options o) : options(o) {}

    Options options;
    mutable std::mutex mutex;
    std::map<WatchKey, Watched> keys;
    // Listener ids count up across all keys and are never reused, so unlisten() with a stale id
    // erases nothing.
    long long nextListener = 1;
    http::Client client;

    void raise(const WatchKey& key, std::string type, std::string id) {
        std::vector<std::pair<long long, Listener>> call;
        Change change{0, std::move(type), std::move(id)};
        {
            std::lock_guard lock(mutex);
            // keys[key] creates the entry when it is missing, so bump() on an unknown key starts
            // that key's version at 2.
            auto& w = keys[key];
            change.version = ++w.version;
            call.assign(w.listeners.begin(), w.listeners.end());
        }
        // Listeners run without the lock, so they may call listen(), unlisten() or version().
        // Those that returned false are erased afterwards under the lock again.
        std::vector<long long> done;
        for (auto& [listenerId, l] : call)
            if (!l(change)) done.push_back(listenerId);
        if (done.empty()) return;
        std::lock_guard lock(mutex);
        auto it = keys.find(key);
        // clear() may have removed the key while the listeners ran.
        if (it == keys.end()) return;
        for (auto listenerId : done) it->second.listeners.erase(listenerId);
    }

    std::string url(const FeedSource& src, const WatchKey& key) const {
        std::string u =
            src.backendUrl + "/realtime/v1/changes?table=" + http::percentEncode(key.table);
        if (!key.events.empty()) u += "&events=" + http::percentEncode(key.events);
        if (!key.filter.empty()) u += "&filter=" + http::percentEncode(key.filter);
        return u;
    }

    void run(const WatchKey& key, std::shared_ptr<Feed> feed) {
        auto pause = options.firstPause;
        bool wasOpen = false;  // a subscription was open before: changes may have been missed
        for (;;) {
            FeedSource src;
            {
                // The source is read again for every connection, so a later watch() takes effect
                // at the next reconnect.
                std::lock_guard lock(feed->mutex);
                if (feed->stop) return;
                src = feed->source;
            }
            // The token function is called once per connection to get a current token; with no
            // function or an empty token, no Authorization header is sent.
            std::string token = src.token ? src.token() : std::string();
            http::ClientRequest req;
            req.url = url(src, key);
            req.headers.set("apikey", src.apikey);
            if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
            req.headers.set("Accept", "text/event-stream");
            req.timeout = std::chrono::milliseconds(0);
            req.cancel = feed->cancel;
            // The feed opens with a comment (": subscribed"); a refusal is a JSON body, which
            // holds neither comments nor events.
            bool open = false;
            // The first comment or event marks the subscription open. It resets the back-off pause
            // and, when an earlier subscription had been open, raises an empty change because
            // events may have been missed in between.
            auto opened = [&] {
                if (open) return;
                open = true;
                feed->connected = true;
                pause = options.firstPause;
                if (wasOpen) raise(key, {}, {});
                wasOpen = true;
            };
            EventStreamParser parser(
                [&](std::string_view event, std::string_view data) {
                    opened();
                    // Only INSERT and UPDATE raise a change; other event names only mark the feed
                    // open.
                    if (event == "INSERT" || event == "UPDATE")
                        raise(key, std::string(event), recordId(data));
                },
                [&](std::string_view) { opened(); });
            req.onData = [&](std::string_view bytes) {
                parser.feed(bytes);
                return true;
            };
            auto res = client.send(req);
            feed->connected = false;
            // Statuses 200 and 0 are not logged, and neither is a send without a result; any other
            // status is logged as a feed failure.
            if (res && res->status != 200 && res->status != 0)
                logFailure("change watch " + key.table,
                           Error{"feed", "change feed answered " + std::to_string(res->status)});
            // Losing a subscription that had opened raises an empty change; a refusal that never
            // opened raises nothing.
            if (open) raise(key, {}, {});
            std::unique_lock lock(feed->mutex);
            // Waits out the pause but returns at once on stop. With the default options the pauses
            // run 1, 2, 4, 8 and 16 s, then stay at 30 s until a connection opens again.
            if (feed->cv.wait_for(lock, pause, [&] { return feed->stop; })) return;
            pause = std::min(pause * 2, options.longestPause);
        }
    }

    // Order matters: the stop flag is set under the feed lock so the wait predicate sees it, then
    // the request is cancelled and the pause is woken, and only then is the thread joined. Because
    // of the join, stop() has to run on a thread other than the feed's own.
    static void stop(const std::shared_ptr<Feed>& feed) {
        {
            std::lock_guard lock(feed->mutex);
            feed->stop = true;
        }
        feed->cancel->store(true);
        feed->cv.notify_all();
        if (feed->thread.joinable()) feed->thread.join();
    }
};

ChangeWatch::ChangeWatch() : ChangeWatch(Options{}) {}

ChangeWatch::ChangeWatch(Options options) : impl_(std::make_unique<Impl>(options)) {}

ChangeWatch::~ChangeWatch() {
    clear();
}

// A function-local static, so it is built on first use, and at exit its destructor stops every
// feed thread.
ChangeWatch& ChangeWatch::shared() {
    static ChangeWatch watch;
    return watch;
}

// An existing feed only gets the new source. A new feed's thread holds a raw Impl pointer, which
// stays valid because the destructor's clear() joins every thread before impl_ goes away.
void ChangeWatch::watch(const WatchKey& key, FeedSource source) {
    std::lock_guard lock(impl_->mutex);
    auto& w = impl_->keys[key];
    if (w.feed) {
        std::lock_guard feedLock(w.feed->mutex);
        w.feed->source = std::move(source);
        return;
    }
    auto feed = std::make_shared<Impl::Feed>();
    feed->source = std::move(source);
    w.feed = feed;
    feed->thread = std::thread([impl = impl_.get(), key, feed] { impl->run(key, feed); });
}

// The feed leaves the map under the lock and is stopped outside it, because the joined thread may
// be waiting for the same mutex inside raise().
void ChangeWatch::unwatch(const WatchKey& key) {
    std::shared_ptr<Impl::Feed> feed;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->keys.find(key);
        if (it == impl_->keys.end()) return;
        feed = std::move(it->second.feed);
    }
    if (feed) Impl::stop(feed);
}

bool ChangeWatch::connected(const WatchKey& key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->keys.find(key);
    return it != impl_->keys.end() && it->second.feed && it->second.feed->connected;
}

long long ChangeWatch::version(const WatchKey& key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->keys.find(key);
    return it == impl_->keys.end() ? 1 : it->second.version;
}

void ChangeWatch::bump(const WatchKey& key, std::string id) {
    impl_->raise(key, {}, std::move(id));
}

// Creates the key entry if it is missing, so listeners can be added before watch() or without it.
long long ChangeWatch::listen(const WatchKey& key, Listener listener) {
    std::lock_guard lock(impl_->mutex);
    long long id = impl_->nextListener++;
    impl_->keys[key].listeners[id] = std::move(listener);
    return id;
}

void ChangeWatch::unlisten(const WatchKey& key, long long id) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->keys.find(key);
    if (it != impl_->keys.end()) it->second.listeners.erase(id);
}

// Also forgets versions and listeners, so every version starts again at 1. Feeds are stopped after
// the lock is released, for the same reason as in unwatch().
void ChangeWatch::clear() {
    std::vector<std::shared_ptr<Impl::Feed>> feeds;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [_, w] : impl_->keys)
            if (w.feed) feeds.push_back(w.feed);
        impl_->keys.clear();
    }
    for (auto& f : feeds) Impl::stop(f);
}

}  // namespace corvanta::data
