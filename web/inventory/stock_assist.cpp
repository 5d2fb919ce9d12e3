/*
 * Builds the assistant request for the stock list's typed question and turns the assistant's reply
 * into stock filters. Each reply field is checked on its own; a field that fails its check is left
 * at the empty state instead of failing the reply. Only a non-object reply or one carrying `error`
 * fails as a whole, with status 502, and `understood` then reports whether any accepted field
 * narrows the list.
 */
#include "inventory/stock_assist.h"

#include <nlohmann/json.hpp>
#include <set>

#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// Strings come back as they are and integers as decimal text; floats, booleans and null give empty
// text, so a price sent as 12.5 is dropped.
std::string textOf(const Json& reply, const char* field) {
    auto it = reply.find(field);
    if (it == reply.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

bool digits(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Json assistRequest(std::string_view query, std::string_view lang,
                   const std::vector<Json>& records) {
    std::set<std::string> seenMakers, seenCities;
    Json makers = Json::array(), cities = Json::array();
    for (const auto& r : records) {
        std::string maker(detail::trim(textField(r, "maker")));
        // The cap is checked before inserting, so once 300 makers are kept later ones are not even
        // recorded; names compare byte for byte after trimming, so case variants stay distinct.
        if (!maker.empty() && makers.size() < kAssistListLimit && seenMakers.insert(maker).second)
            makers.push_back(maker);
        std::string city(detail::trim(textField(r, "city")));
        if (!city.empty() && cities.size() < kAssistListLimit && seenCities.insert(city).second)
            cities.push_back(city);
    }
    return {{"action", "search_instruments"},
            {"query", std::string(query)},
            {"lang", std::string(lang)},
            {"makers", std::move(makers)},
            {"cities", std::move(cities)}};
}

Result<AssistOutcome> acceptAssistReply(const Json& reply) {
    if (!reply.is_object()) return Error{"assist-failed", "the reply is not an object", 502};
    if (auto e = reply.find("error"); e != reply.end() && !e->is_null())
        return Error{"assist-failed", e->is_string() ? e->get<std::string>() : e->dump(), 502};
    AssistOutcome out;
    StockFilters& f = out.filters;
    if (auto s = textOf(reply, "status"); isSettableStatus(s)) f.activeStatus = s;
    if (auto s = textOf(reply, "instrumentType"); findType(s)) f.activeType = s;
    if (auto s = textOf(reply, "priceMin"); digits(s, 1, 12)) f.priceMin = s;
    if (auto s = textOf(reply, "priceMax"); digits(s, 1, 12)) f.priceMax = s;
    if (auto s = textOf(reply, "yearMin"); digits(s, 4, 4)) f.yearMin = s;
    if (auto s = textOf(reply, "yearMax"); digits(s, 4, 4)) f.yearMax = s;
    // The search text is cut to kFilterTextLimit code points without trimming; the maker is
    // trimmed first, then cut.
    f.search = std::string(detail::firstCodePoints(textOf(reply, "text"), kFilterTextLimit));
    f.maker = std::string(
        detail::firstCodePoints(detail::trim(textOf(reply, "maker")), kFilterTextLimit));
    auto fav = reply.find("favoritesOnly");
    f.favoritesOnly = fav != reply.end() && fav->is_boolean() && fav->get<bool>();
    out.understood = f.narrows();
    std::string summary = textOf(reply, "summary");
    std::size_t start = 0;
    // Example: "Cellos · under 5000 · " yields ["Cellos", "under 5000"]; blank parts are skipped
    // and an empty summary yields none.
    while (!summary.empty()) {
        auto sep = summary.find(" \u00b7 ", start);
        auto part = detail::trim(std::string_view(summary).substr(
            start, sep == std::string::npos ? std::string::npos : sep - start));
        if (!part.empty()) out.summary.emplace_back(part);
        if (sep == std::string::npos) break;
        start = sep + std::string_view(" \u00b7 ").size();
    }
    out.unsupported = std::string(detail::trim(textOf(reply, "unsupported")));
    return out;
}

}  // namespace corvanta::web::inventory
