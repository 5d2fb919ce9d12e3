// Field names, sort texts and equality conditions as the REST tables want them.
//
//   toColumn("stockNoIdx")        "stock_no_idx" ("_" before every capital, lower-cased)
//   toField("price_amount_gross") "priceAmountGross"; columns beginning "_" stay as they are
//   rowToFields(row)              a backend row with camelCase keys (top level only)
//   fieldsToRow(fields)           snake_case keys; fields beginning "_" and undefined values
//                                 (Json discarded) are left out; null stays null
//   parseSort(text)               "-created_date" → {created_at, descending}; empty text →
//                                 created_at descending; refuses anything but a plain name
//   orderParam(order, tieById)    "created_at.desc" (",id.asc" added when asked)
//   whereParams(where)            {status: ["Showroom","Workshop"], maker: "X", x: null} →
//                                 [("status", "in.(\"Showroom\",\"Workshop\")"),
//                                  ("maker", "eq.X")]; null values are ignored
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::data {

std::string toColumn(std::string_view field);
std::string toField(std::string_view column);

// Json(nlohmann::json::value_t::discarded) stands for an undefined value.
bool isUndefined(const Json& value);
Json rowToFields(const Json& row);
Json rowToFields(Json&& row);  // the same, moving the fields out of `row` (left empty)
Json fieldsToRow(const Json& fields);

struct OrderBy {
    std::string column = "created_at";
    bool descending = true;

    bool operator==(const OrderBy&) const = default;
};

// Fails with "bad-sort" for names that are not [A-Za-z0-9_].
Result<OrderBy> parseSort(std::string_view text);
std::string orderParam(const OrderBy& order, bool tieById = false);

// Query parameters (column, operator.value); the caller URL-encodes both when sending.
// An object value may only be {"ilike": pattern} (case-insensitive pattern match). Fails with
// "bad-filter" for other object values, names beginning "_" or other odd names.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
Result<QueryParams> whereParams(const Json& where);

}  // namespace corvanta::data
