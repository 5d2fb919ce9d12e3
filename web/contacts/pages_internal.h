// Private to the contacts area's pages: the registration of each page file and what the
// pages share beyond page_support (the workspace's contacts as the list shows them).
#pragma once

#include <vector>

#include "contacts/contact_rules.h"
#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web {
class Pages;
struct PageContext;
}  // namespace corvanta::web

namespace corvanta::web::contacts {

inline constexpr std::size_t kContactLimit = 20000;

struct ContactList {
    std::vector<Json> rows;  // list order: by number, demo rows last
};
// The workspace's live contacts, demo rows included (read apart; a failure there shows none).
Result<ContactList> loadContacts(PageContext& c);
// The label facets over the workspace's contacts (none when they cannot be read).
std::vector<LabelFacet> workspaceFacets(PageContext& c);

void installListPage(Pages& pages);
void installContactPage(Pages& pages);
void installMailPages(Pages& pages);

}  // namespace corvanta::web::contacts
