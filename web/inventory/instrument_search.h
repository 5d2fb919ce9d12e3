// Free-text search over instruments. The search text of a record is its stock number,
// maker, instrument name, city, year, stored type, the type's label in the user's language
// and (where the list allows it) the owner, joined by spaces, decomposed (NFD), stripped of
// combining accents and lower-cased. A query is folded the same way and split at white
// space; a record matches when its text contains every word.
//
//   foldSearchText(text)                     the folding alone
//   searchText(record, t, includeOwner)      the record's folded search text
//   searchWords(query)                       folded query words (none for a blank query)
//   matchesWords(text, words)                every word occurs in the folded text
//   SearchIndex(records, t, includeOwner)    texts built once; find(query) gives matching
//                                            positions in input order
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "inventory/instrument.h"

namespace corvanta::web::inventory {

std::string foldSearchText(std::string_view text);
std::string searchText(const Json& record, const Translate& t, bool includeOwner);
std::vector<std::string> searchWords(std::string_view query);
bool matchesWords(std::string_view foldedText, std::span<const std::string> words);

class SearchIndex {
  public:
    SearchIndex(std::span<const Json> records, const Translate& t, bool includeOwner);
    std::vector<std::size_t> find(std::string_view query) const;
    const std::string& text(std::size_t i) const { return texts_[i]; }

  private:
    std::vector<std::string> texts_;
};

}  // namespace corvanta::web::inventory
