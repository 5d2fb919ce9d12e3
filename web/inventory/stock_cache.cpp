#include "inventory/stock_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvanta/http_client.h"
#include "corvanta/log.h"

namespace corvanta::web::inventory {
namespace {

std::string encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

Result<std::vector<Json>> readStockRows(const data::BackendClient& backend,
                                        const std::string& tenantId, std::size_t limit) {
    data::TableQuery q;
    q.table = "instruments";
    q.select =
        "id,stock_no,type,maker,city,year,instrument_name,status,owner,price_amount,"
        "price_amount_gross,price_currency,is_demo,listed_on_marketplace,bow_specs,created_at,"
        "updated_at";
    q.filters = {{"tenant_id", "eq." + tenantId}, {"deleted_at", "is.null"}};
    q.order = data::OrderBy{"created_at", true};
    q.tieById = true;
    // Four windows at a time: a cold first stock page waits on the backend, not on our process.
    auto rows = backend.selectPaged(q, limit, 4);
    if (!rows) return rows.error();
    std::vector<Json> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back(data::rowToFields(std::move(r)));
    return out;
}

// ---- snapshot --------------------------------------------------------------------------------

namespace {

// The sort keys and the filter rows are independent, and on a cold first page both stand
// between the read and the answer: the sort keys are made on a second thread meanwhile.
// (`t` stays on this thread: it answers in the request's language.)
SortIndex indexAlongsideRows(const std::vector<Json>& records, std::string_view locale,
                             const Translate& t, std::vector<StockRow>& rows) {
    std::string lang(locale);
    auto index =
        std::async(std::launch::async, [&records, lang] { return SortIndex(records, lang); });
    rows.reserve(records.size());
    for (const auto& r : records) rows.push_back(stockRow(r, t));
    return index.get();
}

}  // namespace

StockSnapshot::StockSnapshot(std::vector<Json> records, const Translate& t, std::string_view locale,
                             long long version)
    : records_(std::move(records)),
      sort_(indexAlongsideRows(records_, locale, t, rows_)),
      version_(version) {
    orders_.resize(sortKeys().size());
    for (const auto& r : records_) {
        auto demo = r.is_object() ? r.find("isDemo") : r.end();
        if (demo != r.end() && demo->is_boolean() && demo->get<bool>()) {
            hasDemo_ = true;
            break;
        }
    }
}

StockSnapshot::~StockSnapshot() = default;

std::size_t StockSnapshot::find(std::string_view id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return i;
    return rows_.size();
}

const std::vector<std::size_t>& StockSnapshot::order(SortKey key) const {
    auto slot = static_cast<std::size_t>(key);
    std::lock_guard lock(orderMutex_);
    if (!orders_[slot])
        orders_[slot] = std::make_unique<std::vector<std::size_t>>(sort_.order(key));
    return *orders_[slot];
}

// ---- event stream ----------------------------------------------------------------------------

void EventStreamParser::feed(std::string_view bytes) {
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        auto nl = buffer_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(buffer_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = nl + 1;
        if (line.empty()) {
            if (!event_.empty() || !data_.empty())
                onEvent_(event_.empty() ? "message" : event_, data_);
            event_.clear();
            data_.clear();
            continue;
        }
        if (line.front() == ':') continue;  // comment (heartbeat)
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "event") {
            event_ = value;
        } else if (field == "data") {
            if (!data_.empty()) data_ += '\n';
            data_ += value;
        }
    }
    buffer_.erase(0, start);
}

// ---- cache -----------------------------------------------------------------------------------

struct StockCache::Impl {
    struct Entry {
        std::mutex loadMutex;  // one load at a time
        std::shared_ptr<const StockSnapshot> snapshot;
    };
    struct Feed {
        std::mutex mutex;
        std::condition_variable cv;
        FeedSource source;
        bool stop = false;
        std::atomic<bool> connected{false};
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
    };
    struct Tenant {
        long long version = 1;
        std::map<std::string, std::shared_ptr<Entry>> byLang;
        std::map<long long, Listener> listeners;
        std::shared_ptr<Feed> feed;
    };

    mutable std::mutex mutex;
    std::map<std::string, Tenant> tenants;
    long long nextListener = 1;
    http::Client client;

    void bump(const std::string& tenantId) {
        std::vector<Listener> call;
        long long v = 0;
        {
            std::lock_guard lock(mutex);
            auto& t = tenants[tenantId];
            v = ++t.version;
            for (auto& [_, l] : t.listeners) call.push_back(l);
        }
        for (auto& l : call) l(v);
    }

    void runFeed(const std::string& tenantId, std::shared_ptr<Feed> feed) {
        auto pause = std::chrono::milliseconds(1000);
        for (;;) {
            FeedSource src;
            {
                std::lock_guard lock(feed->mutex);
                if (feed->stop) return;
                src = feed->source;
            }
            std::string token = src.token ? src.token() : std::string();
            http::ClientRequest req;
            req.url = src.backendUrl +
                      "/realtime/v1/changes?table=instruments&events=" + encode("INSERT,UPDATE") +
                      "&filter=" + encode("tenant_id=eq." + tenantId);
            req.headers.set("apikey", src.apikey);
            if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
            req.headers.set("Accept", "text/event-stream");
            req.timeout = std::chrono::milliseconds(0);
            req.cancel = feed->cancel;
            bool subscribed = false;
            EventStreamParser parser([&](std::string_view event, std::string_view) {
                if (event == "INSERT" || event == "UPDATE") bump(tenantId);
            });
            req.onData = [&](std::string_view bytes) {
                if (!subscribed) {
                    subscribed = true;
                    feed->connected = true;
                    pause = std::chrono::milliseconds(1000);
                }
                parser.feed(bytes);
                return true;
            };
            auto res = client.send(req);
            feed->connected = false;
            if (res && res->status != 200 && res->status != 0)
                logFailure("stock feed",
                           Error{"feed", "change feed answered " + std::to_string(res->status)});
            // Changes may have been missed while the stream was down.
            if (subscribed) bump(tenantId);
            std::unique_lock lock(feed->mutex);
            if (feed->cv.wait_for(lock, pause, [&] { return feed->stop; })) return;
            pause = std::min(pause * 2, std::chrono::milliseconds(30000));
        }
    }

    void stopFeed(const std::shared_ptr<Feed>& feed) {
        {
            std::lock_guard lock(feed->mutex);
            feed->stop = true;
        }
        feed->cancel->store(true);
        feed->cv.notify_all();
        if (feed->thread.joinable()) feed->thread.join();
    }
};

StockCache::StockCache() : impl_(std::make_unique<Impl>()) {}

StockCache::~StockCache() {
    clear();
}

StockCache& StockCache::shared() {
    static StockCache cache;
    return cache;
}

Result<std::shared_ptr<const StockSnapshot>> StockCache::get(const std::string& tenantId,
                                                             const std::string& lang,
                                                             const Loader& load,
                                                             const Translate& t) {
    std::shared_ptr<Impl::Entry> entry;
    {
        std::lock_guard lock(impl_->mutex);
        auto& tenant = impl_->tenants[tenantId];
        auto& e = tenant.byLang[lang];
        if (!e) e = std::make_shared<Impl::Entry>();
        entry = e;
    }
    std::lock_guard loading(entry->loadMutex);
    long long version = this->version(tenantId);
    if (entry->snapshot && entry->snapshot->version() == version) return entry->snapshot;
    auto records = load();
    if (!records) return records.error();
    auto snap = std::make_shared<const StockSnapshot>(std::move(*records), t, lang, version);
    entry->snapshot = snap;
    return std::shared_ptr<const StockSnapshot>(snap);
}

void StockCache::invalidate(const std::string& tenantId) {
    impl_->bump(tenantId);
}

long long StockCache::version(const std::string& tenantId) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->tenants.find(tenantId);
    return it == impl_->tenants.end() ? 1 : it->second.version;
}

void StockCache::watch(const std::string& tenantId, FeedSource source) {
    std::lock_guard lock(impl_->mutex);
    auto& tenant = impl_->tenants[tenantId];
    if (tenant.feed) {
        std::lock_guard feedLock(tenant.feed->mutex);
        tenant.feed->source = std::move(source);
        return;
    }
    auto feed = std::make_shared<Impl::Feed>();
    feed->source = std::move(source);
    tenant.feed = feed;
    feed->thread = std::thread([this, tenantId, feed] { impl_->runFeed(tenantId, feed); });
}

bool StockCache::watching(const std::string& tenantId) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->tenants.find(tenantId);
    return it != impl_->tenants.end() && it->second.feed && it->second.feed->connected;
}

long long StockCache::listen(const std::string& tenantId, Listener listener) {
    std::lock_guard lock(impl_->mutex);
    long long id = impl_->nextListener++;
    impl_->tenants[tenantId].listeners[id] = std::move(listener);
    return id;
}

void StockCache::unlisten(const std::string& tenantId, long long id) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->tenants.find(tenantId);
    if (it != impl_->tenants.end()) it->second.listeners.erase(id);
}

void StockCache::clear() {
    std::vector<std::shared_ptr<Impl::Feed>> feeds;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [_, t] : impl_->tenants)
            if (t.feed) feeds.push_back(t.feed);
        impl_->tenants.clear();
    }
    for (auto& f : feeds) impl_->stopFeed(f);
}

}  // namespace corvanta::web::inventory
