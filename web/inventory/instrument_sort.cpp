/*
 * Orders instrument records under one of the listed sort keys without comparing Json or text
 * during the sort. SortIndex reads each record once into a compact Row of times, numbers and
 * status order. It also turns maker, name and stock number into dense ranks of their collation
 * keys. order then builds one Item per row for the chosen key and sorts those Items; the result is
 * a permutation of record positions. sortOrder and sortInstruments build a fresh index for each
 * call.
 */
#include "inventory/instrument_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>

#include "corvanta/time.h"
#include "data/collation.h"
#include "inventory/bow_specs.h"
#include "inventory/instrument.h"

namespace corvanta::web::inventory {
namespace {

// Each entry pairs a key with its name, its translation key and a default label; the last flag is
// true only for the two weight keys. parseSortKey and sortKeyName both search this table.
constexpr SortKeyInfo kKeys[] = {
    {SortKey::Status, "status", "sort_status", "By status", false},
    {SortKey::Newest, "newest", "sort_newest", "Recently added", false},
    {SortKey::Recent, "recent", "sort_recent", "Recently edited", false},
    {SortKey::OldestAdded, "oldest_added", "sort_oldest_added", "Longest in stock", false},
    {SortKey::MakerAsc, "maker_asc", "sort_maker_asc", "Maker A–Z", false},
    {SortKey::PriceDesc, "price_desc", "sort_price_desc", "Price, highest first", false},
    {SortKey::PriceAsc, "price_asc", "sort_price_asc", "Price, lowest first", false},
    {SortKey::YearAsc, "year_asc", "sort_year_asc", "Year, oldest first", false},
    {SortKey::YearDesc, "year_desc", "sort_year_desc", "Year, newest first", false},
    {SortKey::StockNo, "stock_no", "sort_stock_no", "Inventory number", false},
    {SortKey::WeightAsc, "weight_asc", "sort_weight_asc", "Weight, lightest first", true},
    {SortKey::WeightDesc, "weight_desc", "sort_weight_desc", "Weight, heaviest first", true},
};

// ISO 8601 strings become milliseconds and finite numbers are truncated to an integer as they
// stand; unparseable text, non-finite numbers and any other type give 0.
long long timeOf(const Json& v) {
    if (v.is_string()) {
        auto t = parseIso8601(v.get_ref<const std::string&>());
        return t ? toMillis(*t) : 0;
    }
    if (v.is_number()) {
        double d = v.get<double>();
        return std::isfinite(d) ? static_cast<long long>(d) : 0;
    }
    return 0;
}

const Json* field(const Json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
}

// A string counts only when strtod consumes all of it: "12.5" gives 12.5, while "12 kg" and ""
// give nothing. Non-finite values also give nothing.
std::optional<double> numberOf(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) {
        double d = v->get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (end == s.c_str() + s.size() && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

}  // namespace

struct SortIndex::Row {
    long long created;
    long long edited;
    std::optional<double> price;
    std::optional<double> year;
    std::optional<double> weight;
    int status;
    // Dense ranks of the collation keys: equal texts share a rank.
    std::uint32_t maker = 0;
    std::uint32_t name = 0;
    std::uint32_t stockNo = 0;
};

namespace {

// Ranks rows by one collation key so that sorting later compares integers only.
template <class Member>
void rankBy(std::vector<std::string>& keys, std::vector<SortIndex::Row>& rows, Member member) {
    // Example: keys b, a, b sort to the index order 1, 0, 2, so row 1 gets rank 0 and rows 0 and 2
    // share rank 1.
    std::vector<std::uint32_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::sort(idx.begin(), idx.end(),
              [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (i > 0 && keys[idx[i]] != keys[idx[i - 1]]) ++rank;
        rows[idx[i]].*member = rank;
    }
    // Swapping with an empty vector frees the key strings and leaves keys empty, so callers must
    // not use them again.
    std::vector<std::string>().swap(keys);
}

// One row's place under one key: compared field by field, the position last, which makes
// the order total and therefore stable.
struct Item {
    bool missing;
    double primary;
    std::uint32_t secondary;
    long long newestFirst;
    std::uint32_t position;

    bool operator<(const Item& o) const {
        // Returning o.missing sorts a present value before a missing one, whatever the direction.
        if (missing != o.missing) return o.missing;
        if (primary != o.primary) return primary < o.primary;
        if (secondary != o.secondary) return secondary < o.secondary;
        if (newestFirst != o.newestFirst) return newestFirst < o.newestFirst;
        return position < o.position;
    }
};

}  // namespace

std::span<const SortKeyInfo> sortKeys() {
    return kKeys;
}

// Any unrecognised name gives the Newest order.
SortKey parseSortKey(std::string_view name) {
    for (const auto& k : kKeys)
        if (k.name == name) return k.key;
    return SortKey::Newest;
}

std::string_view sortKeyName(SortKey key) {
    for (const auto& k : kKeys)
        if (k.key == key) return k.name;
    return "newest";
}

// createdAt wins; a missing or null createdAt falls back to created_date, and a record with
// neither gets 0.
long long createdTime(const Json& record) {
    const Json* v = field(record, "createdAt");
    if (!v || v->is_null()) v = field(record, "created_date");
    return v ? timeOf(*v) : 0;
}

// An updatedAt that is missing or reads as 0 falls back to the creation time, so records without a
// usable edit time sort by when they were added.
long long editedTime(const Json& record) {
    if (const Json* v = field(record, "updatedAt")) {
        long long t = timeOf(*v);
        if (t != 0) return t;
    }
    return createdTime(record);
}

// priceAmountGross is preferred; priceAmount is used only when the gross amount is missing or is
// not a finite number.
std::optional<double> sortPrice(const Json& record) {
    if (auto gross = numberOf(field(record, "priceAmountGross"))) return gross;
    return numberOf(field(record, "priceAmount"));
}

// The collation keys are gathered in the same order as rows_, because rankBy writes each rank back
// into the row at the key's index.
SortIndex::SortIndex(std::span<const Json> records, std::string_view locale) {
    data::Collation collation(locale);
    rows_.reserve(records.size());
    std::vector<std::string> makers, names, stockNos;
    makers.reserve(records.size());
    names.reserve(records.size());
    stockNos.reserve(records.size());
    for (const auto& r : records) {
        const Json* year = field(r, "year");
        rows_.push_back(Row{createdTime(r), editedTime(r), sortPrice(r),
                            year ? sortYear(*year) : std::nullopt, bowWeight(r),
                            statusOrder(textField(r, "status"))});
        makers.push_back(collation.key(textField(r, "maker")));
        names.push_back(collation.key(textField(r, "instrumentName")));
        stockNos.push_back(collation.key(textField(r, "stockNo")));
    }
    rankBy(makers, rows_, &Row::maker);
    rankBy(names, rows_, &Row::name);
    rankBy(stockNos, rows_, &Row::stockNo);
}

SortIndex::~SortIndex() = default;
SortIndex::SortIndex(SortIndex&&) noexcept = default;
SortIndex& SortIndex::operator=(SortIndex&&) noexcept = default;

std::size_t SortIndex::size() const {
    return rows_.size();
}

std::vector<std::size_t> SortIndex::order(SortKey key) const {
    std::vector<Item> items;
    items.reserve(rows_.size());
    // Missing numbers after present ones in both directions.
    auto number = [](Item& item, const std::optional<double>& v, bool descending) {
        item.missing = !v.has_value();
        // Descending negates the value: prices 300 and 100 become -300 and -100, so 300 comes
        // first. A missing value keeps 0 but sorts last because of its flag.
        item.primary = v ? (descending ? -*v : *v) : 0.0;
    };
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        // Every key shares the same tie-breaks: secondary (set only for MakerAsc), then newest
        // created first through -created, then input position.
        Item item{false, 0, 0, -r.created, static_cast<std::uint32_t>(i)};
        switch (key) {
            case SortKey::Status:
                item.primary = r.status;
                break;
            case SortKey::Newest:
                item.primary = -static_cast<double>(r.created);
                break;
            case SortKey::OldestAdded:
                item.primary = static_cast<double>(r.created);
                break;
            case SortKey::Recent:
                item.primary = -static_cast<double>(r.edited);
                break;
            case SortKey::MakerAsc:
                // Maker ties are broken by instrument name rank.
                item.primary = r.maker;
                item.secondary = r.name;
                break;
            case SortKey::StockNo:
                item.primary = r.stockNo;
                break;
            case SortKey::PriceDesc:
                number(item, r.price, true);
                break;
            case SortKey::PriceAsc:
                number(item, r.price, false);
                break;
            case SortKey::YearAsc:
                number(item, r.year, false);
                break;
            case SortKey::YearDesc:
                number(item, r.year, true);
                break;
            case SortKey::WeightAsc:
                number(item, r.weight, false);
                break;
            case SortKey::WeightDesc:
                number(item, r.weight, true);
                break;
        }
        items.push_back(item);
    }
    // The position field makes every Item distinct, so std::sort gives the same order a stable
    // sort would.
    std::sort(items.begin(), items.end());
    std::vector<std::size_t> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.position);
    return out;
}

std::vector<std::size_t> sortOrder(std::span<const Json> records, SortKey key,
                                   std::string_view locale) {
    return SortIndex(records, locale).order(key);
}

std::vector<Json> sortInstruments(std::span<const Json> records, SortKey key,
                                  std::string_view locale) {
    std::vector<Json> out;
    out.reserve(records.size());
    for (std::size_t i : sortOrder(records, key, locale)) out.push_back(records[i]);
    return out;
}

}  // namespace corvanta::web::inventory
