/*
 * Builds folded search texts for instrument records and matches queries against them as
 * substrings. searchText joins and folds a record's fields once, SearchIndex keeps those texts in
 * input order, and find folds and splits the query before it tests each text.
 */
#include "inventory/instrument_search.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {

std::string foldSearchText(std::string_view text) {
    return detail::foldForSearch(text);
}

std::string searchText(const Json& record, const Translate& t, bool includeOwner) {
    std::string type = textField(record, "type");
    std::string year;
    if (record.is_object())
        if (auto it = record.find("year"); it != record.end()) year = yearText(*it);
    std::string joined = textField(record, "stockNo") + " " + textField(record, "maker") + " " +
                         textField(record, "instrumentName") + " " + textField(record, "city") +
                         " " + year + " " + type + " " + typeLabel(type, t);
    if (includeOwner) joined += " " + textField(record, "owner");
    return foldSearchText(joined);
}

std::vector<std::string> searchWords(std::string_view query) {
    std::string folded = foldSearchText(query);
    std::vector<std::string> out;
    for (auto w : detail::words(folded)) out.emplace_back(w);
    return out;
}

// Words match as substrings anywhere in the text, so "vio" matches "violin"; an empty word list
// matches every text.
bool matchesWords(std::string_view foldedText, std::span<const std::string> words) {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
        return foldedText.find(w) != std::string_view::npos;
    });
}

SearchIndex::SearchIndex(std::span<const Json> records, const Translate& t, bool includeOwner) {
    texts_.reserve(records.size());
    for (const auto& r : records) texts_.push_back(searchText(r, t, includeOwner));
}

// Positions come out in ascending order, and a blank query returns every position.
std::vector<std::size_t> SearchIndex::find(std::string_view query) const {
    auto words = searchWords(query);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < texts_.size(); ++i)
        if (matchesWords(texts_[i], words)) out.push_back(i);
    return out;
}

}  // namespace corvanta::web::inventory
