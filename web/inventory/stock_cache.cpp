/*
 * Reads a tenant's live instruments with only the list's columns and keeps them between requests
 * as immutable snapshots, keyed by tenant and then by language plus view. readStockRows builds the
 * select list, adding each sealed companion column only when the sealer wraps instruments, and
 * prepares each window on the thread that read it. StockCache::get finds or creates an entry under
 * the cache mutex, then holds that entry's load mutex while it compares the snapshot's version
 * with the tenant's change-watch version, calling the loader only on a miss or a mismatch. A
 * snapshot builds its filter rows and sort index together and fills its per-key orders lazily
 * under its own mutex.
 */
#include "inventory/stock_cache.h"

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "data/sealed_fields.h"

namespace corvanta::web::inventory {

namespace {

// The order here is the select order; a sealed column is followed directly by its "_enc"
// companion.
constexpr const char* kStockColumns[] = {"id",
                                         "stock_no",
                                         "type",
                                         "maker",
                                         "city",
                                         "year",
                                         "instrument_name",
                                         "status",
                                         "owner",
                                         "price_amount",
                                         "price_amount_gross",
                                         "price_currency",
                                         "is_demo",
                                         "listed_on_marketplace",
                                         "bow_specs",
                                         "created_at",
                                         "updated_at"};

// Looked up on the first call only and kept in a function-local static for every later call.
const data::EntityInfo& instrumentEntity() {
    static const data::EntityInfo* info = data::findEntity("Instrument");
    return *info;
}

// A null sealer, or one that does not wrap instruments, counts as closed: rows are then read
// without companions and are not opened.
bool opens(const data::Sealer* sealer) {
    return sealer && sealer->wraps(instrumentEntity());
}

// Only a sealer that is also a SealedFields can name its sealed columns; any other sealer reports
// none, so no companion is selected for it.
bool isSealed(data::Sealer& sealer, const data::EntityInfo& entity, const char* column) {
    auto* fields = dynamic_cast<const data::SealedFields*>(&sealer);
    return fields && fields->sealedField(entity, column);
}

}  // namespace

// The result separates cache entries, so sessions that can open sealed fields never share a
// snapshot with those that cannot.
std::string stockView(const data::Sealer* sealer) {
    return opens(sealer) ? "open" : "";
}

Result<std::vector<Json>> readStockRows(const data::BackendClient& backend,
                                        const std::string& tenantId, std::size_t limit,
                                        data::Sealer* sealer) {
    const data::EntityInfo& entity = instrumentEntity();
    bool open = opens(sealer);
    data::TableQuery q;
    q.table = "instruments";
    // If, say, owner is sealed and the sealer is open, the select gets "...,owner,owner_enc,...";
    // otherwise it gets "owner" alone.
    for (const char* column : kStockColumns) {
        if (!q.select.empty()) q.select += ',';
        q.select += column;
        if (open && isSealed(*sealer, entity, column))
            q.select += std::string(",") + column + "_enc";
    }
    // Only the tenant's rows without a deletion mark, with ties broken by id so the windows keep a
    // stable order.
    q.filters = {{"tenant_id", "eq." + tenantId}, {"deleted_at", "is.null"}};
    q.order = data::OrderBy{"created_at", true};
    q.tieById = true;
    // Four windows at a time: a cold first stock page waits on the backend, not on our process.
    // Each window is opened and named on the thread that read it, while the others are read.
    auto prepare = [&](std::vector<Json>& rows) -> Status {
        // Each row is opened while it still has its column names and companions, and only then
        // converted to field form; the first row that fails to open ends the window with its
        // error.
        for (auto& r : rows) {
            if (open) {
                auto opened = sealer->open(entity, std::move(r));
                if (!opened) return opened.error();
                r = std::move(*opened);
            }
            r = data::rowToFields(std::move(r));
        }
        return {};
    };
    auto rows = backend.selectPaged(q, limit, 4, prepare);
    if (!rows) return rows.error();
    std::vector<Json> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back(std::move(r));
    return out;
}

// ---- snapshot --------------------------------------------------------------------------------

namespace {

// The sort keys and the filter rows are independent, and on a cold first page both stand
// between the read and the answer: the sort keys are made on a second thread meanwhile.
// (`t` stays on this thread: it answers in the request's language.)
SortIndex indexAlongsideRows(const std::vector<Json>& records, std::string_view locale,
                             const Translate& t, std::vector<StockRow>& rows) {
    // The task owns its copy of the locale, while the records are captured by reference; that
    // holds because index.get() waits for the task before this function returns.
    std::string lang(locale);
    auto index =
        std::async(std::launch::async, [&records, lang] { return SortIndex(records, lang); });
    rows.reserve(records.size());
    for (const auto& r : records) rows.push_back(stockRow(r, t));
    // Waits for the sort index and rethrows any exception the task raised.
    return index.get();
}

}  // namespace

// Members start in declaration order (records_, rows_, sort_), so the helper reads a filled
// records_ and pushes into an already constructed rows_ while sort_ is being built.
StockSnapshot::StockSnapshot(std::vector<Json> records, const Translate& t, std::string_view locale,
                             long long version)
    : records_(std::move(records)),
      sort_(indexAlongsideRows(records_, locale, t, rows_)),
      version_(version) {
    // One empty slot per sort key, indexed by the key's numeric value; order() fills a slot on
    // first use.
    orders_.resize(sortKeys().size());
    // Stops at the first record whose isDemo is a boolean true; records that are not objects and
    // non-boolean values count as not demo.
    for (const auto& r : records_) {
        auto demo = r.is_object() ? r.find("isDemo") : r.end();
        if (demo != r.end() && demo->is_boolean() && demo->get<bool>()) {
            hasDemo_ = true;
            break;
        }
    }
}

StockSnapshot::~StockSnapshot() = default;

// Linear scan; with three rows an unknown id gives 3.
std::size_t StockSnapshot::find(std::string_view id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return i;
    return rows_.size();
}

// The mutex only guards filling a slot. A filled slot is never replaced while the snapshot lives,
// so the returned reference stays valid after the lock is released.
const std::vector<std::size_t>& StockSnapshot::order(SortKey key) const {
    auto slot = static_cast<std::size_t>(key);
    std::lock_guard lock(orderMutex_);
    if (!orders_[slot])
        orders_[slot] = std::make_unique<std::vector<std::size_t>>(sort_.order(key));
    return *orders_[slot];
}

// ---- cache -----------------------------------------------------------------------------------

data::WatchKey stockWatchKey(std::string_view tenantId) {
    return data::WatchKey::tenantRows("instruments", tenantId);
}

struct StockCache::Impl {
    // Each entry has its own load mutex, so a slow load for one tenant and language never holds
    // the cache mutex and never blocks other entries.
    struct Entry {
        std::mutex loadMutex;  // one load at a time
        std::shared_ptr<const StockSnapshot> snapshot;
    };

    explicit Impl(data::ChangeWatch& w) : watch(w) {}

    data::ChangeWatch& watch;
    std::mutex mutex;
    // By tenant, then language (and view).
    std::map<std::string, std::map<std::string, std::shared_ptr<Entry>>> entries;
    // Tenants whose subscription this cache opened, so that clear() unsubscribes only those.
    std::set<std::string> watched;
};

StockCache::StockCache(data::ChangeWatch& watch) : impl_(std::make_unique<Impl>(watch)) {}

// Unsubscribes every tenant this cache watched.
StockCache::~StockCache() {
    clear();
}

StockCache& StockCache::shared() {
    static StockCache cache;
    return cache;
}

Result<std::shared_ptr<const StockSnapshot>> StockCache::get(const std::string& tenantId,
                                                             const std::string& lang,
                                                             const Loader& load, const Translate& t,
                                                             const std::string& view) {
    std::shared_ptr<Impl::Entry> entry;
    {
        std::lock_guard lock(impl_->mutex);
        // Language "de" with view "open" gives the key "de|open"; an empty view gives "de".
        auto& e = impl_->entries[tenantId][view.empty() ? lang : lang + "|" + view];
        if (!e) e = std::make_shared<Impl::Entry>();
        // The shared pointer keeps the entry alive through the load even if clear() empties the
        // maps meanwhile.
        entry = e;
    }
    // A concurrent request for the same entry waits here, then finds the fresh snapshot and
    // returns it without loading.
    std::lock_guard loading(entry->loadMutex);
    // The version is read before the load. A change that arrives during the load leaves the
    // snapshot with the older version, so the next get loads again.
    long long version = this->version(tenantId);
    if (entry->snapshot && entry->snapshot->version() == version) return entry->snapshot;
    auto records = load();
    // A failed load leaves the previous snapshot in place, and the next get tries again.
    if (!records) return records.error();
    auto snap = std::make_shared<const StockSnapshot>(std::move(*records), t, lang, version);
    entry->snapshot = snap;
    return std::shared_ptr<const StockSnapshot>(snap);
}

void StockCache::invalidate(const std::string& tenantId) {
    // Raising the watch version is enough: get compares versions and leaves the entries where they
    // are.
    impl_->watch.bump(stockWatchKey(tenantId));
}

long long StockCache::version(const std::string& tenantId) const {
    return impl_->watch.version(stockWatchKey(tenantId));
}

void StockCache::watch(const std::string& tenantId, data::FeedSource source) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->watched.insert(tenantId);
    }
    impl_->watch.watch(stockWatchKey(tenantId), std::move(source));
}

bool StockCache::watching(const std::string& tenantId) const {
    return impl_->watch.connected(stockWatchKey(tenantId));
}

// The set is swapped out under the lock and the watch is called after the lock is released.
// Snapshots already handed out stay alive through their shared pointers.
void StockCache::clear() {
    std::set<std::string> watched;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->entries.clear();
        watched.swap(impl_->watched);
    }
    for (const auto& tenantId : watched) impl_->watch.unwatch(stockWatchKey(tenantId));
}

}  // namespace corvanta::web::inventory
