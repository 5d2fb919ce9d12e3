// The one sort order of every instrument list.
//
//   sortKeys()                  each key with its name, label key and English label
//   parseSortKey(name)          unknown or empty names fall back to `newest`
//   SortIndex(records, locale)  precomputes times, prices, years, weights, status positions
//                               and collation keys once; order(key) then sorts cheaply
//   sortOrder(records, key)     positions of `records` in sorted order
//   sortInstruments(records, key)
//                               a sorted copy; the input is never changed
//
// Text compares case- and accent-insensitively with numeric ordering of digit runs (V-9
// before V-10); missing text compares as empty. Missing prices, years and weights go last in
// both directions. Every key breaks ties by created time, newest first; the sort is stable.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::inventory {

enum class SortKey {
    Status,
    Newest,
    Recent,
    OldestAdded,
    MakerAsc,
    PriceDesc,
    PriceAsc,
    YearAsc,
    YearDesc,
    StockNo,
    WeightAsc,
    WeightDesc,
};

struct SortKeyInfo {
    SortKey key;
    std::string_view name;      // "price_desc"
    std::string_view labelKey;  // "sort_price_desc"
    std::string_view english;   // "Price, highest first"
    bool bowListsOnly;
};

std::span<const SortKeyInfo> sortKeys();
SortKey parseSortKey(std::string_view name);
std::string_view sortKeyName(SortKey key);

// Milliseconds since the epoch of `createdAt` (or `created_date`); 0 when missing/invalid.
long long createdTime(const Json& record);
// `updatedAt` parsed, else the created time.
long long editedTime(const Json& record);
// Gross price if present, else net, else none.
std::optional<double> sortPrice(const Json& record);

class SortIndex {
  public:
    // `locale` picks the collation's language ("" = root); comparisons stay primary strength.
    explicit SortIndex(std::span<const Json> records, std::string_view locale = {});
    ~SortIndex();
    SortIndex(SortIndex&&) noexcept;
    SortIndex& operator=(SortIndex&&) noexcept;

    std::size_t size() const;
    std::vector<std::size_t> order(SortKey key) const;

    struct Row;  // precomputed values of one record (defined in the .cpp)

  private:
    std::vector<Row> rows_;
};

std::vector<std::size_t> sortOrder(std::span<const Json> records, SortKey key,
                                   std::string_view locale = {});
std::vector<Json> sortInstruments(std::span<const Json> records, SortKey key,
                                  std::string_view locale = {});

}  // namespace corvanta::web::inventory
