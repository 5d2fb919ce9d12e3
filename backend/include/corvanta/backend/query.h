// The REST query grammar: select lists, filters (with not. and or=/and= trees), order, limit
// and offset, parsed from the request's query parameters into a tree, and the Range header.
// Column names are checked against the registry later, when SQL is built; values stay values.
//
//   auto q = parseQuery(req.queryParams());   // PGRST100 (400) when a part does not parse
//   auto range = parseRowRange("items=0-24");  // {from 0, to 24}; PGRST103 (416) when malformed
//
// The grammar bounds what one request may ask for (the limits below), so that no query string
// reaches an engine's own limits of expression depth, result columns or bound values.
// Plain functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::backend {

enum class FilterOp { Eq, Neq, Gt, Gte, Lt, Lte, Is, In, Like, Ilike, Cs };
const char* filterOpName(FilterOp op);

struct Condition {
    std::string column;
    FilterOp op = FilterOp::Eq;
    std::string value;              // scalar operand (is: null|true|false|unknown)
    std::vector<std::string> list;  // in.(...) operands
};

struct FilterNode {
    enum class Kind { Leaf, And, Or } kind = Kind::And;
    bool negate = false;
    Condition condition;               // Leaf
    std::vector<FilterNode> children;  // And / Or
};

struct OrderTerm {
    std::string column;
    bool descending = false;
    std::optional<bool> nullsFirst;
};

struct SelectItem {
    std::string column;
    std::string alias;  // output name; the column name when empty
};

struct ParsedQuery {
    std::vector<SelectItem> select;  // empty: every column
    bool selectAll = true;
    FilterNode where;  // an And node
    std::vector<OrderTerm> order;
    std::optional<long long> limit;
    std::optional<long long> offset;
    std::vector<std::string> onConflict;
    std::vector<std::string> columns;  // columns= for inserts
};

// Bounds of one request's query string; over them a request is refused with PGRST100.
inline constexpr int kMaxLogicDepth = 16;            // nesting of and=(…)/or=(…) trees
inline constexpr size_t kMaxFilterConditions = 200;  // conditions of all filters together
inline constexpr size_t kMaxListValues = 5000;       // values of all in.(…) lists together
inline constexpr size_t kMaxSelectItems = 200;       // columns in select=
inline constexpr size_t kMaxOrderTerms = 32;         // terms in order=

// Errors are PGRST100 (400) naming the part that did not parse.
Result<ParsedQuery> parseQuery(const std::vector<std::pair<std::string, std::string>>& params);
Result<FilterNode> parseFilterValue(const std::string& column, const std::string& value);
Result<FilterNode> parseLogicTree(bool isOr, bool negate, const std::string& text);
Result<std::vector<SelectItem>> parseSelect(const std::string& text);
Result<std::vector<OrderTerm>> parseOrder(const std::string& text);

bool validUtf8(std::string_view text);

// A Range header's rows: "[items=]FROM-[TO]", digits only, FROM <= TO. Anything else (no
// number, signs, several ranges, values past the largest row number) is PGRST103 (416).
struct RowRange {
    long long from = 0;
    std::optional<long long> to;  // inclusive; none: to the end
};
Result<RowRange> parseRowRange(std::string_view text);
Error unsatisfiableRange(std::string details);  // PGRST103, 416

}  // namespace corvanta::backend
