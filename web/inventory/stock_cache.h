// The stock of each tenant kept between requests with its precomputed filter, search and sort
// keys, so that a filter change only filters and orders what is already there.
//
//   auto snap = StockCache::shared().get(tenantId, lang, load, t);   // loads when needed
//   snap->size(), snap->record(i), snap->row(i), snap->order(SortKey::PriceDesc)
//   StockCache::shared().watch(tenantId, {backendUrl, apikey, tokenSource});
//   StockCache::shared().invalidate(tenantId);                       // after our own writes
//
// A snapshot stays valid while the version of the tenant's instruments in the change watch
// (`stockWatchKey`, data/change_watch.h) stays the same: the watch follows the change feed,
// and every insert or update, a lost subscription and invalidate() raise it. The stock page's
// live updates follow the same key. Snapshots are made on the requests' threads (one load at
// a time per tenant and language).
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
#include "data/change_watch.h"
#include "data/entity_client.h"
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
    const std::vector<Json>& records() const { return records_; }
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

// The change watch of a tenant's instruments.
data::WatchKey stockWatchKey(std::string_view tenantId);

class StockCache {
  public:
    using Loader = std::function<Result<std::vector<Json>>()>;

    explicit StockCache(data::ChangeWatch& watch = data::ChangeWatch::shared());
    ~StockCache();
    StockCache(const StockCache&) = delete;
    StockCache& operator=(const StockCache&) = delete;

    // The process-wide cache the pages use.
    static StockCache& shared();

    // The tenant's snapshot for a language and view; `load` runs when there is none or it is
    // stale (one load at a time per tenant, language and view). The view keeps what sessions
    // with the vault open read apart from what the others read ("" plain, "open").
    Result<std::shared_ptr<const StockSnapshot>> get(const std::string& tenantId,
                                                     const std::string& lang, const Loader& load,
                                                     const Translate& t,
                                                     const std::string& view = {});
    // Marks the tenant's snapshots stale and raises its version.
    void invalidate(const std::string& tenantId);
    long long version(const std::string& tenantId) const;

    // Keeps a change-feed subscription for the tenant's instruments (the newest source wins
    // for the next reconnect). Without a call the cache relies on invalidate() alone.
    void watch(const std::string& tenantId, data::FeedSource source);
    // Is the tenant's subscription connected?
    bool watching(const std::string& tenantId) const;

    // Drops every snapshot and the subscriptions this cache opened (tests, benchmarks).
    void clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every live instrument of the tenant with only the fields the list shows, sorts and filters
// by (camelCase), newest first, read in windows of 1000 rows. Texts and file lists a list
// never shows stay on the server. With a `sealer` that wraps instruments (the session's vault
// is open) the sealed companions of those fields are read too and opened, each window on the
// thread that read it (the sealer is used from up to four threads at once); otherwise the
// sealed companions stay on the server and sealed fields read as their placeholders.
Result<std::vector<Json>> readStockRows(const data::BackendClient& backend,
                                        const std::string& tenantId, std::size_t limit,
                                        data::Sealer* sealer = nullptr);
// The view of the stock a session reads with this sealer ("open" or "").
std::string stockView(const data::Sealer* sealer);

}  // namespace corvanta::web::inventory
