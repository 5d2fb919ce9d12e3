// Private to the contacts area's pages: the registration of each page file and what the
// pages share beyond page_support (the workspace's contacts as the list shows them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "contacts/contact_rules.h"
#include "corvanta/error.h"
#include "corvanta/json.h"
#include "data/entity_client.h"

namespace corvanta::web {
class Pages;
struct PageContext;
}  // namespace corvanta::web

namespace corvanta::web::contacts {

struct ContactSnapshot;

inline constexpr std::size_t kContactLimit = 20000;

struct ContactList {
    std::vector<Json> rows;  // list order: by number, demo rows last
};
// The workspace's live contacts, demo rows included (read apart; a failure there shows none),
// read with `options` (the fields, the windows at a time).
Result<ContactList> loadContacts(PageContext& c, const data::ListOptions& options = {});
// The same kept between requests with what the list's filters read (contact_cache.h).
Result<std::shared_ptr<const ContactSnapshot>> cachedContacts(PageContext& c);
// After this process wrote, deleted or restored contacts: the cached list reads them again.
void contactsChanged(PageContext& c, const std::vector<std::string>& ids);
// The label facets over the workspace's contacts (none when they cannot be read).
std::vector<LabelFacet> workspaceFacets(PageContext& c);

void installListPage(Pages& pages);
void installContactPage(Pages& pages);
void installMailPages(Pages& pages);

}  // namespace corvanta::web::contacts
