#include "inventory/instrument_sort.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unicode/coll.h>
#include <unicode/unistr.h>

#include "corvanta/time.h"
#include "inventory/bow_specs.h"
#include "inventory/instrument.h"

namespace corvanta::inventory {
namespace {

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

// One configured collator per locale, cloned for each use (clones are cheap and not shared
// between threads).
std::unique_ptr<icu::Collator> makeCollator(std::string_view locale) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::Collator>, std::less<>> prototypes;
    std::lock_guard lock(mutex);
    auto it = prototypes.find(locale);
    if (it == prototypes.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::string name(locale);
        std::unique_ptr<icu::Collator> c(
            icu::Collator::createInstance(name.empty() ? icu::Locale::getRoot()
                                                       : icu::Locale(name.c_str()),
                                          status));
        if (U_FAILURE(status) || !c) {
            status = U_ZERO_ERROR;
            c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (c) {
            c->setStrength(icu::Collator::PRIMARY);
            c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        }
        it = prototypes.emplace(name, std::move(c)).first;
    }
    return it->second ? std::unique_ptr<icu::Collator>(it->second->clone()) : nullptr;
}

std::string sortKeyOf(icu::Collator* c, std::string_view text) {
    if (!c || text.empty()) return {};
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string key(64, '\0');
    int32_t n = c->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()),
                              static_cast<int32_t>(key.size()));
    if (n > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(n));
        n = c->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), n);
    }
    key.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);  // drop the trailing zero byte
    return key;
}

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

// Missing values after present ones in both directions.
int compareOptional(const std::optional<double>& a, const std::optional<double>& b,
                    bool descending) {
    if (!a && !b) return 0;
    if (!a) return 1;
    if (!b) return -1;
    if (*a == *b) return 0;
    bool less = *a < *b;
    return (less != descending) ? -1 : 1;
}

template <class T>
int compareValues(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

struct SortIndex::Row {
    long long created;
    long long edited;
    std::optional<double> price;
    std::optional<double> year;
    std::optional<double> weight;
    int status;
    std::string maker;
    std::string name;
    std::string stockNo;
};

std::span<const SortKeyInfo> sortKeys() { return kKeys; }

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

long long createdTime(const Json& record) {
    const Json* v = field(record, "createdAt");
    if (!v || v->is_null()) v = field(record, "created_date");
    return v ? timeOf(*v) : 0;
}

long long editedTime(const Json& record) {
    if (const Json* v = field(record, "updatedAt")) {
        long long t = timeOf(*v);
        if (t != 0) return t;
    }
    return createdTime(record);
}

std::optional<double> sortPrice(const Json& record) {
    if (auto gross = numberOf(field(record, "priceAmountGross"))) return gross;
    return numberOf(field(record, "priceAmount"));
}

SortIndex::SortIndex(std::span<const Json> records, std::string_view locale) {
    auto collator = makeCollator(locale);
    rows_.reserve(records.size());
    for (const auto& r : records) {
        const Json* year = field(r, "year");
        rows_.push_back(Row{createdTime(r), editedTime(r), sortPrice(r),
                            year ? sortYear(*year) : std::nullopt, bowWeight(r),
                            statusOrder(textField(r, "status")),
                            sortKeyOf(collator.get(), textField(r, "maker")),
                            sortKeyOf(collator.get(), textField(r, "instrumentName")),
                            sortKeyOf(collator.get(), textField(r, "stockNo"))});
    }
}

SortIndex::~SortIndex() = default;
SortIndex::SortIndex(SortIndex&&) noexcept = default;
SortIndex& SortIndex::operator=(SortIndex&&) noexcept = default;

std::size_t SortIndex::size() const { return rows_.size(); }

std::vector<std::size_t> SortIndex::order(SortKey key) const {
    std::vector<std::size_t> idx(rows_.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    auto primary = [key](const Row& a, const Row& b) -> int {
        switch (key) {
            case SortKey::Status: return compareValues(a.status, b.status);
            case SortKey::Newest: return compareValues(b.created, a.created);
            case SortKey::OldestAdded: return compareValues(a.created, b.created);
            case SortKey::Recent: return compareValues(b.edited, a.edited);
            case SortKey::MakerAsc: {
                int c = a.maker.compare(b.maker);
                return c != 0 ? c : a.name.compare(b.name);
            }
            case SortKey::StockNo: return a.stockNo.compare(b.stockNo);
            case SortKey::PriceDesc: return compareOptional(a.price, b.price, true);
            case SortKey::PriceAsc: return compareOptional(a.price, b.price, false);
            case SortKey::YearAsc: return compareOptional(a.year, b.year, false);
            case SortKey::YearDesc: return compareOptional(a.year, b.year, true);
            case SortKey::WeightAsc: return compareOptional(a.weight, b.weight, false);
            case SortKey::WeightDesc: return compareOptional(a.weight, b.weight, true);
        }
        return 0;
    };
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t i, std::size_t j) {
        const Row& a = rows_[i];
        const Row& b = rows_[j];
        int c = primary(a, b);
        if (c != 0) return c < 0;
        return a.created > b.created;
    });
    return idx;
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

std::string collationKey(std::string_view text, std::string_view locale) {
    auto c = makeCollator(locale);
    return sortKeyOf(c.get(), text);
}

}  // namespace corvanta::inventory
