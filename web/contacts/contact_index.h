// The contact list's rows with what its filters read of each made once: the folded search
// text, the label keys and the category, and the label facets counted over all of them. A
// filter change then only compares prepared values, and a change of a few contacts is patched
// in without preparing the others again. The list's filter, tab and facet rules live here.
//
//   ContactIndex index(orderContacts(std::move(rows)), "de");
//   auto shown = index.filter(f);           // positions in list order
//   auto tabs = index.counts(f);            // the tab counts (labels and search applied)
//   auto facets = index.facets(f.labels);   // counted when the index was made
//   ContactIndex next = index.patched({changedRow}, {goneId});  // unchanged rows shared
//
// Threads: an index never changes once made; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contacts/contact_rules.h"
#include "corvanta/json.h"

namespace corvanta::web::contacts {

class ContactIndex {
  public:
    ContactIndex();
    // `rows` in the order the list shows them (orderContacts); `locale` orders facet texts.
    ContactIndex(std::vector<Json> rows, std::string_view locale);
    ~ContactIndex();
    ContactIndex(const ContactIndex&);
    ContactIndex(ContactIndex&&) noexcept;
    ContactIndex& operator=(const ContactIndex&);
    ContactIndex& operator=(ContactIndex&&) noexcept;

    std::size_t size() const { return entries_.size(); }
    const Json& row(std::size_t i) const;
    // Position of the contact with this id, or size().
    std::size_t find(std::string_view id) const;

    // Positions of the rows that pass all three filters (tab, every label, every search
    // word), in list order.
    std::vector<std::size_t> filter(const ContactFilters& filters) const;
    // The tab counts: over the rows that pass the labels and the search.
    CategoryCounts counts(const ContactFilters& filters) const;
    // Every label with its count (case-insensitive, first form in list order kept): count
    // descending, then the label text in the locale's order (base letters only), then the
    // key. Selected labels no row carries follow with count 0.
    std::vector<LabelFacet> facets(std::span<const std::string> selected = {}) const;

    // This index with each `changed` row in place of the row with its id (or added), the
    // `gone` ids taken out, and list order restored; ties keep their order, and a row that
    // was not there before follows its equals.
    ContactIndex patched(std::vector<Json> changed, std::span<const std::string> gone) const;

  private:
    struct Entry;
    struct Wanted;
    void prepare();  // the label ids, the facets and the positions by id from entries_
    bool passes(std::size_t i, const Wanted& w) const;
    Wanted wanted(const ContactFilters& filters) const;

    std::string locale_;
    std::vector<std::shared_ptr<const Entry>> entries_;
    std::vector<std::vector<std::uint32_t>> labels_;  // per row: ids of its label keys
    std::unordered_map<std::string, std::uint32_t> labelIds_;
    std::unordered_map<std::string_view, std::size_t> positions_;  // by id
    std::vector<LabelFacet> facets_;
};

}  // namespace corvanta::web::contacts
