// The stock of each tenant kept between requests with its precomputed filter, search and sort
// keys, so that a filter change only filters and orders what is already there.
//
//   auto snap = StockCache::shared().get(tenantId, lang, load, t);   // loads when needed
//   snap->size(), snap->record(i), snap->row(i), snap->order(SortKey::PriceDesc)
//   StockCache::shared().watch(tenantId, {backendUrl, apikey, tokenSource});
//   StockCache::shared().invalidate(tenantId);                       // after our own writes
//   auto id = StockCache::shared().listen(tenantId, [](long long version) { … });
//
// A snapshot stays valid until the tenant's instruments change: `watch` keeps one change-feed
// subscription per tenant (GET /realtime/v1/changes?table=instruments&filter=tenant_id=eq.…,
// server-sent events). Every insert or update marks the tenant's snapshots stale, raises the
// tenant's version and tells the listeners (the pages' own event streams). A lost subscription
// also marks the stock stale and is opened again after a pause (1 s, doubling up to 30 s).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "data/backend_client.h"
#include "inventory/instrument.h"
#include "inventory/instrument_sort.h"
#include "inventory/stock_filters.h"

namespace corvanta::web::inventory {

class StockSnapshot {
  public:
    // `records` in the client's camelCase form; `locale` orders texts.
    StockSnapshot(std::vector<Json> records, const Translate& t, std::string_view locale,
                  long long version);
    ~StockSnapshot();

    std::size_t size() const { return records_.size(); }
    const Json& record(std::size_t i) const { return records_[i]; }
    const StockRow& row(std::size_t i) const { return rows_[i]; }
    // Position of an id, or size() when unknown.
    std::size_t find(std::string_view id) const;
    // Positions in the order of `key` (cached per key).
    const std::vector<std::size_t>& order(SortKey key) const;
    long long version() const { return version_; }
    // Whether any instrument is a demonstration piece.
    bool hasDemo() const { return hasDemo_; }

  private:
    std::vector<Json> records_;
    std::vector<StockRow> rows_;  // declared before sort_: they are made together
    SortIndex sort_;
    long long version_;
    bool hasDemo_ = false;
    mutable std::mutex orderMutex_;
    mutable std::vector<std::unique_ptr<std::vector<std::size_t>>> orders_;
};

struct FeedSource {
    std::string backendUrl;
    std::string apikey;
    std::function<std::string()> token;  // current access token of a member of the tenant
};

class StockCache {
  public:
    using Loader = std::function<Result<std::vector<Json>>()>;
    using Listener = std::function<void(long long version)>;

    StockCache();
    ~StockCache();
    StockCache(const StockCache&) = delete;
    StockCache& operator=(const StockCache&) = delete;

    // The process-wide cache the pages use.
    static StockCache& shared();

    // The tenant's snapshot for a language; `load` runs when there is none or it is stale
    // (one load at a time per tenant and language).
    Result<std::shared_ptr<const StockSnapshot>> get(const std::string& tenantId,
                                                     const std::string& lang, const Loader& load,
                                                     const Translate& t);
    // Marks the tenant's snapshots stale and raises its version.
    void invalidate(const std::string& tenantId);
    long long version(const std::string& tenantId) const;

    // Keeps a change-feed subscription for the tenant (the newest source wins for the next
    // reconnect). Without a call the cache relies on invalidate() alone.
    void watch(const std::string& tenantId, FeedSource source);
    // Is the tenant's subscription connected?
    bool watching(const std::string& tenantId) const;

    // Called (from the feed's thread) after every version change of the tenant.
    long long listen(const std::string& tenantId, Listener listener);
    void unlisten(const std::string& tenantId, long long id);

    // Drops every snapshot and subscription (tests, benchmarks).
    void clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every live instrument of the tenant with only the fields the list shows, sorts and filters
// by (camelCase), newest first, read in windows of 1000 rows. The sealed companions, texts
// and file lists a list never shows stay on the server.
Result<std::vector<Json>> readStockRows(const data::BackendClient& backend,
                                        const std::string& tenantId, std::size_t limit);

// Reads a server-sent-events text in pieces; calls `onEvent(name, data)` per complete event.
class EventStreamParser {
  public:
    explicit EventStreamParser(std::function<void(std::string_view, std::string_view)> onEvent)
        : onEvent_(std::move(onEvent)) {}
    void feed(std::string_view bytes);

  private:
    std::function<void(std::string_view, std::string_view)> onEvent_;
    std::string buffer_;
    std::string event_;
    std::string data_;
};

}  // namespace corvanta::web::inventory
