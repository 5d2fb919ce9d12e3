/*
 * Turns the stored recently-opened text into a checked list and back again. storedList keeps only
 * entries that have a string id and an integer time. noteOpened puts one id in front and trims the
 * list. openedTimes turns the list into a map from id to its latest time.
 */
#include "data/opened_records.h"

#include <nlohmann/json.hpp>

#include "corvanta/json.h"

namespace corvanta::data {
namespace {

Json storedList(const std::optional<std::string>& stored) {
    if (!stored) return Json::array();
    // Parsing without exceptions gives a discarded value on bad text; that value fails the
    // is_array check below, so malformed storage reads as an empty list.
    Json list = Json::parse(*stored, nullptr, false);
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const auto& e : list)
        if (e.is_object() && e.value("id", Json()).is_string() &&
            e.value("at", Json()).is_number_integer())
            out.push_back({{"id", e["id"]}, {"at", e["at"]}});
    return out;
}

}  // namespace

std::string openedRecordsKey(std::string_view workspaceSlug) {
    return "corvo.recentlyOpened." + std::string(workspaceSlug);
}

std::string noteOpened(const std::optional<std::string>& stored, std::string_view id,
                       long long nowMs) {
    Json out = Json::array({{{"id", std::string(id)}, {"at", nowMs}}});
    for (auto& e : storedList(stored)) {
        // The new entry already counts toward kOpenedRecordsKept, so at most 49 older entries
        // follow it; an older entry with the same id is skipped, which is what moves that id to
        // the front.
        if (out.size() >= kOpenedRecordsKept) break;
        if (e["id"].get<std::string>() != id) out.push_back(std::move(e));
    }
    return out.dump();
}

std::map<std::string, long long> openedTimes(const std::optional<std::string>& stored) {
    std::map<std::string, long long> out;
    for (const auto& e : storedList(stored)) {
        // If an id appears twice, the larger time wins.
        auto [it, inserted] = out.emplace(e["id"].get<std::string>(), e["at"].get<long long>());
        if (!inserted && e["at"].get<long long>() > it->second) it->second = e["at"];
    }
    return out;
}

}  // namespace corvanta::data
