// The contact list of each workspace kept between requests as a ContactIndex (the rows in
// list order with their search texts, label keys and facets made once), so that a filter
// change only filters what is already there, and a change of a few contacts reads and
// prepares only those.
//
//   auto snap = ContactCache::shared().get(tenantId, "de|open", loadAll, loadSome);
//   snap->index.filter(f), snap->index.facets(f.labels), snap->version
//   ContactCache::shared().changed(tenantId, {id});   // after our own writes: read it again
//
// A snapshot answers while the version of the workspace's contacts in the change watch (the
// live list's key, data::WatchKey::tenantRows("contacts", tenantId)) stays the same and no
// row was named since. The watch follows the change feed while the list page keeps it
// subscribed (liveVersion): a change that names its row marks that row, and the next get()
// reads the marked rows alone (`loadSome`) and patches them in; a change that names none (a
// lost subscription, a bump without id) and the first get() read everything (`loadAll`).
//
// Threads: get() runs on the requests' threads (one load at a time per workspace and view;
// other views and workspaces load alongside); the watch's listener runs on the watch's thread
// or on the thread that calls changed(), and only marks rows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contacts/contact_index.h"
#include "corvanta/error.h"
#include "corvanta/json.h"
#include "data/change_watch.h"

namespace corvanta::web::contacts {

struct ContactSnapshot {
    ContactIndex index;
    long long version = 0;  // of the watch when it was read
};

class ContactCache {
  public:
    // Every contact of the workspace in list order (orderContacts), demo rows included.
    using LoadAll = std::function<Result<std::vector<Json>>()>;
    // The contacts with these ids that the list shows now; an id not answered is gone.
    using LoadSome = std::function<Result<std::vector<Json>>(const std::vector<std::string>&)>;
    // More marked rows than this are read as a whole list again.
    static constexpr std::size_t kPatchMax = 500;

    explicit ContactCache(data::ChangeWatch& watch = data::ChangeWatch::shared());
    ~ContactCache();
    ContactCache(const ContactCache&) = delete;
    ContactCache& operator=(const ContactCache&) = delete;

    // The process-wide cache the pages use.
    static ContactCache& shared();

    // The workspace's snapshot for a view: what a session reads differs by language (facet
    // order) and by whether the vault is open ("de", "de|open").
    Result<std::shared_ptr<const ContactSnapshot>> get(const std::string& tenantId,
                                                       const std::string& view,
                                                       const LoadAll& loadAll,
                                                       const LoadSome& loadSome);
    // Marks rows this process wrote (or deleted) and raises the watch's version.
    void changed(const std::string& tenantId, const std::vector<std::string>& ids);

    // Drops every snapshot and stops listening (tests, benchmarks).
    void clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::web::contacts
