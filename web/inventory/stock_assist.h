// The typed question of the stock list: the request to the assistant (`ai-assist`,
// action "search_instruments") and the field-by-field acceptance of its reply.
//
//   assistRequest(query, lang, records)   the body: query, lang and the distinct trimmed
//                                         makers and cities of the stock (at most 300 each)
//   acceptAssistReply(reply)              the filters the reply stands for; a reply with
//                                         `error` fails
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "inventory/stock_filters.h"

namespace corvanta::web::inventory {

inline constexpr std::size_t kAssistListLimit = 300;

Json assistRequest(std::string_view query, std::string_view lang, const std::vector<Json>& records);

struct AssistOutcome {
    StockFilters filters;              // the accepted fields on an empty state
    bool understood = false;           // some field differs from the empty state
    std::vector<std::string> summary;  // the reply's summary parts (" · " separated)
    std::string unsupported;           // what the assistant could not turn into a filter
};

// Accepts `status` only if settable, `instrumentType` only if one of the nine types,
// prices of 1–12 digits, years of exactly 4 digits, `text` as the search, `maker` trimmed,
// `favoritesOnly` only when true. Fails with code "assist-failed" when the reply has `error`
// or is not an object.
Result<AssistOutcome> acceptAssistReply(const Json& reply);

}  // namespace corvanta::web::inventory
