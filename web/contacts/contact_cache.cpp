/*
 * Keeps a contact snapshot per tenant and view, kept current through a change watch. The first get
 * for a tenant registers one listener, which marks changed row ids, or the whole view when a
 * change names no row, in every view entry of that tenant. A later get returns the snapshot as it
 * is, re-reads everything, or reads only the marked rows and patches the index. Impl::mutex guards
 * the tenant map and each entry's snapshot and marks. Each entry's loadMutex makes two gets of one
 * view load one after the other.
 */
#include "contacts/contact_cache.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace corvanta::web::contacts {

namespace {

data::WatchKey contactsKey(const std::string& tenantId) {
    return data::WatchKey::tenantRows("contacts", tenantId);
}

}  // namespace

struct ContactCache::Impl {
    struct Entry {
        std::mutex loadMutex;  // one load at a time
        // Under Impl::mutex:
        std::shared_ptr<const ContactSnapshot> snapshot;
        std::set<std::string> marked;  // rows named since the snapshot was read
        bool whole = false;            // a change named no row: read everything
    };
    struct Tenant {
        bool listening = false;
        // The id that listen returned, kept so that clear can unlisten.
        long long listener = 0;
        std::map<std::string, std::shared_ptr<Entry>> views;
    };

    explicit Impl(data::ChangeWatch& w) : watch(w) {}

    void mark(const std::string& tenantId, const data::Change& change) {
        std::lock_guard lock(mutex);
        auto it = tenants.find(tenantId);
        // Changes for a tenant that has never been read are dropped.
        if (it == tenants.end()) return;
        for (auto& [view, entry] : it->second.views) {
            if (change.id.empty())
                entry->whole = true;
            else
                entry->marked.insert(change.id);
        }
    }

    data::ChangeWatch& watch;
    std::mutex mutex;
    std::map<std::string, Tenant> tenants;
};

ContactCache::ContactCache(data::ChangeWatch& watch) : impl_(std::make_unique<Impl>(watch)) {}

ContactCache::~ContactCache() {
    clear();
}

ContactCache& ContactCache::shared() {
    static ContactCache cache;
    return cache;
}

Result<std::shared_ptr<const ContactSnapshot>> ContactCache::get(const std::string& tenantId,
                                                                 const std::string& view,
                                                                 const LoadAll& loadAll,
                                                                 const LoadSome& loadSome) {
    auto key = contactsKey(tenantId);
    std::shared_ptr<Impl::Entry> entry;
    bool listen = false;
    {
        std::lock_guard lock(impl_->mutex);
        auto& tenant = impl_->tenants[tenantId];
        // Only the first caller for a tenant sees `listening` false, and it is set before the lock
        // is released, so exactly one listener is registered per tenant.
        listen = !tenant.listening;
        tenant.listening = true;
        auto& e = tenant.views[view];
        if (!e) e = std::make_shared<Impl::Entry>();
        entry = e;
    }
    if (listen) {
        long long id =
            impl_->watch.listen(key, [impl = impl_.get(), tenantId](const data::Change& c) {
                impl->mark(tenantId, c);
                return true;
            });
        std::lock_guard lock(impl_->mutex);
        impl_->tenants[tenantId].listener = id;
    }

    std::lock_guard loading(entry->loadMutex);
    // The version before the rows: a change while they are read shows as a newer version.
    long long version = impl_->watch.version(key);
    std::shared_ptr<const ContactSnapshot> before;
    std::vector<std::string> marked;
    bool whole = false;
    {
        std::lock_guard lock(impl_->mutex);
        before = entry->snapshot;
        // A listener may still be on its way when the version has risen: the snapshot stays
        // only while nothing is marked either.
        if (before && before->version == version && entry->marked.empty() && !entry->whole)
            return before;
        marked.assign(entry->marked.begin(), entry->marked.end());
        // With no snapshot yet, or more than kPatchMax marked ids, everything is read instead of
        // patching.
        whole = entry->whole || !before || marked.size() > kPatchMax;
        // The marks are cleared before the read, so a change that lands during the read is marked
        // again for the next get.
        entry->marked.clear();
        entry->whole = false;
    }
    auto fail = [&](Error error) -> Result<std::shared_ptr<const ContactSnapshot>> {
        // Nothing read: what was marked stays marked.
        std::lock_guard lock(impl_->mutex);
        entry->marked.insert(marked.begin(), marked.end());
        entry->whole = entry->whole || whole;
        return error;
    };
    std::shared_ptr<const ContactSnapshot> next;
    if (whole) {
        auto rows = loadAll();
        if (!rows) return fail(rows.error());
        next = std::make_shared<const ContactSnapshot>(ContactSnapshot{
            ContactIndex(std::move(*rows), view.substr(0, view.find('|'))), version});
    } else {
        std::vector<Json> rows;
        // When only the version rose and nothing is marked, the snapshot is patched with nothing
        // and gets the new version.
        if (!marked.empty()) {
            auto read = loadSome(marked);
            if (!read) return fail(read.error());
            rows = std::move(*read);
        }
        std::set<std::string> answered;
        for (const auto& r : rows) answered.insert(fieldText(r, "id"));
        std::vector<std::string> gone;
        // Marked ids that the read did not return count as deleted and are removed from the index.
        for (const auto& id : marked)
            if (!answered.count(id)) gone.push_back(id);
        next = std::make_shared<const ContactSnapshot>(
            ContactSnapshot{before->index.patched(std::move(rows), gone), version});
    }
    std::lock_guard lock(impl_->mutex);
    entry->snapshot = next;
    return next;
}

void ContactCache::changed(const std::string& tenantId, const std::vector<std::string>& ids) {
    // Each id is bumped on the watch separately, once per id.
    for (const auto& id : ids) impl_->watch.bump(contactsKey(tenantId), id);
}

void ContactCache::clear() {
    std::map<std::string, Impl::Tenant> tenants;
    {
        std::lock_guard lock(impl_->mutex);
        // The map is swapped out under the lock, so unlisten runs without holding the mutex.
        tenants.swap(impl_->tenants);
    }
    for (const auto& [tenantId, tenant] : tenants)
        if (tenant.listening) impl_->watch.unlisten(contactsKey(tenantId), tenant.listener);
}

}  // namespace corvanta::web::contacts
