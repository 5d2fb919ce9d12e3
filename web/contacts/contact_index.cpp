/*
 * Prepares the contact list's rows once and answers filters, tab counts and label facets without
 * reading the JSON again. Each row becomes a shared, immutable Entry. prepare() then derives the
 * per-row label ids, the id-to-position map and the sorted facets from entries_, and it must run
 * after every change to entries_. filter() and counts() both go through wanted(), which turns the
 * filters into ids and words, and passes(), which checks one row.
 */
#include "contacts/contact_index.h"

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "data/collation.h"
#include "inventory/instrument_search.h"

namespace corvanta::web::contacts {

namespace {

constexpr std::size_t kSplitRows = 2000;  // shorter lists are prepared on one thread

}  // namespace

struct ContactIndex::Entry {
    Json row;
    std::string id;
    std::string text;  // contactSearchText
    std::string category;
    std::vector<std::string> labels;  // as written (strings only)
    std::vector<std::string> keys;    // labelKey of each
    ListPlace place;

    // Computes everything a filter reads, once per row. A patched index reuses the Entry of every
    // row it did not replace.
    explicit Entry(Json r) : row(std::move(r)) {
        id = fieldText(row, "id");
        text = contactSearchText(row);
        category = categoryOf(row);
        labels = labelsOf(row);
        keys.reserve(labels.size());
        for (const auto& l : labels) keys.push_back(labelKey(l));
        place = listPlace(row);
    }
};

// The filters turned into label ids and search words, so checking a row compares only ids and
// prepared text.
struct ContactIndex::Wanted {
    std::vector<std::string> words;
    std::vector<std::uint32_t> labels;
    bool none = false;  // a wanted label no row carries
};

ContactIndex::ContactIndex() = default;
ContactIndex::~ContactIndex() = default;
ContactIndex::ContactIndex(const ContactIndex&) = default;
ContactIndex::ContactIndex(ContactIndex&&) noexcept = default;
ContactIndex& ContactIndex::operator=(const ContactIndex&) = default;
ContactIndex& ContactIndex::operator=(ContactIndex&&) noexcept = default;

ContactIndex::ContactIndex(std::vector<Json> rows, std::string_view locale) : locale_(locale) {
    // Folding the texts is most of the work, and a cold first list waits on it: a long list
    // has its second half prepared on a second thread meanwhile.
    entries_.resize(rows.size());
    // Each call fills its own range of entries_, which is already sized, so the two threads never
    // share a slot and the vector never reallocates.
    auto make = [this, &rows](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            entries_[i] = std::make_shared<const Entry>(std::move(rows[i]));
    };
    // Example: 3000 rows split at 1500, and the second half runs on another thread. With 1999
    // rows, half equals the size, so the deferred task covers an empty range.
    std::size_t half = rows.size() >= kSplitRows ? rows.size() / 2 : rows.size();
    auto second = std::async(half < rows.size() ? std::launch::async : std::launch::deferred, make,
                             half, rows.size());
    make(0, half);
    // Must finish before prepare() reads the entries and before rows, captured by reference, goes
    // out of scope.
    second.get();
    prepare();
}

const Json& ContactIndex::row(std::size_t i) const {
    return entries_[i]->row;
}

std::size_t ContactIndex::find(std::string_view id) const {
    auto it = positions_.find(id);
    return it == positions_.end() ? entries_.size() : it->second;
}

void ContactIndex::prepare() {
    struct Count {
        std::size_t count = 0;
        // These pointers stay valid: the entries are held by this index, and unordered_map keeps
        // its elements' addresses through rehashing.
        const std::string* form = nullptr;  // first form in list order
        const std::string* key = nullptr;
    };
    std::vector<Count> counts;
    labelIds_.clear();
    positions_.clear();
    positions_.reserve(entries_.size());
    labels_.assign(entries_.size(), {});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = *entries_[i];
        // The key is a view of the id inside the shared Entry. Rows without an id can't be found,
        // and for a duplicate id emplace keeps the first position.
        if (!e.id.empty()) positions_.emplace(e.id, i);
        for (std::size_t k = 0; k < e.keys.size(); ++k) {
            if (e.keys[k].empty()) continue;
            // Label ids are handed out in first-seen list order, so each id indexes counts.
            auto [at, fresh] =
                labelIds_.try_emplace(e.keys[k], static_cast<std::uint32_t>(counts.size()));
            if (fresh) counts.push_back({0, &e.labels[k], &at->first});
            auto& ids = labels_[i];
            // A label written twice on one contact counts once.
            if (std::find(ids.begin(), ids.end(), at->second) != ids.end()) continue;
            ids.push_back(at->second);
            ++counts[at->second].count;
        }
    }
    std::vector<std::string> collation;
    collation.reserve(counts.size());
    for (const auto& c : counts) collation.push_back(data::collationKey(*c.form, locale_));
    std::vector<std::size_t> order(counts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Example: labels counted 5, 5 and 2 put both 5s first, ordered by their collation keys. The
    // key decides only when the collation keys are equal too.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (counts[a].count != counts[b].count) return counts[a].count > counts[b].count;
        if (collation[a] != collation[b]) return collation[a] < collation[b];
        return *counts[a].key < *counts[b].key;
    });
    facets_.clear();
    facets_.reserve(order.size());
    for (auto i : order) facets_.push_back({*counts[i].form, counts[i].count});
}

std::vector<LabelFacet> ContactIndex::facets(std::span<const std::string> selected) const {
    std::vector<LabelFacet> out = facets_;
    std::vector<std::string> appended;
    // Selected labels that rows already carry are not repeated. Other labels are appended once per
    // key, with count 0, in selection order.
    for (const auto& s : selected) {
        std::string key = labelKey(s);
        if (labelIds_.count(key) ||
            std::find(appended.begin(), appended.end(), key) != appended.end())
            continue;
        appended.push_back(std::move(key));
        out.push_back({s, 0});
    }
    return out;
}

ContactIndex::Wanted ContactIndex::wanted(const ContactFilters& f) const {
    Wanted w;
    w.words = inventory::searchWords(f.search);
    for (const auto& l : f.labels) {
        auto it = labelIds_.find(labelKey(l));
        // An unknown label means no row can carry every wanted label, so filter() and counts()
        // return nothing.
        if (it == labelIds_.end()) {
            w.none = true;
            continue;
        }
        w.labels.push_back(it->second);
    }
    return w;
}

bool ContactIndex::passes(std::size_t i, const Wanted& w) const {
    const auto& ids = labels_[i];
    // A row must carry every wanted label. Category is not checked here, so counts() sees every
    // tab.
    for (auto want : w.labels)
        if (std::find(ids.begin(), ids.end(), want) == ids.end()) return false;
    return w.words.empty() || inventory::matchesWords(entries_[i]->text, w.words);
}

std::vector<std::size_t> ContactIndex::filter(const ContactFilters& f) const {
    std::vector<std::size_t> out;
    Wanted w = wanted(f);
    if (w.none) return out;
    bool anyTab = f.category == "all";
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if ((anyTab || entries_[i]->category == f.category) && passes(i, w)) out.push_back(i);
    return out;
}

CategoryCounts ContactIndex::counts(const ContactFilters& f) const {
    CategoryCounts c;
    Wanted w = wanted(f);
    if (w.none) return c;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!passes(i, w)) continue;
        ++c.all;
        const std::string& cat = entries_[i]->category;
        if (cat == "Client") ++c.client;
        if (cat == "Dealer") ++c.dealer;
        // A row of any other category counts only in all.
        if (cat == "Prospect") ++c.prospect;
    }
    return c;
}

ContactIndex ContactIndex::patched(std::vector<Json> changed,
                                   std::span<const std::string> gone) const {
    ContactIndex next;
    next.locale_ = locale_;
    // Copies only the pointers; replaced rows get new entries, and the rest are shared with this
    // index.
    std::vector<std::shared_ptr<const Entry>> merged = entries_;
    std::vector<char> dropped(merged.size(), 0);
    for (const auto& id : gone)
        if (auto at = find(id); at < merged.size()) dropped[at] = 1;
    for (auto& r : changed) {
        auto entry = std::make_shared<const Entry>(std::move(r));
        auto at = find(entry->id);
        if (at < merged.size()) {
            merged[at] = std::move(entry);
            // A row that is both changed and gone is kept, with its new contents.
            dropped[at] = 0;
        } else {
            // New rows go to the end, so the stable sort by place puts them after rows with an
            // equal place.
            merged.push_back(std::move(entry));
            dropped.push_back(0);
        }
    }
    next.entries_.reserve(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i)
        if (!dropped[i]) next.entries_.push_back(std::move(merged[i]));
    std::stable_sort(next.entries_.begin(), next.entries_.end(),
                     [](const auto& a, const auto& b) { return a->place < b->place; });
    next.prepare();
    return next;
}

}  // namespace corvanta::web::contacts
