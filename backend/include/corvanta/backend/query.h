// The REST query grammar: select lists, filters (with not. and or=/and= trees), order, limit
// and offset, parsed from the request's query parameters into a tree. Column names are checked
// against the registry later, when SQL is built; values stay values.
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

// Errors are PGRST100 (400) naming the part that did not parse.
Result<ParsedQuery> parseQuery(const std::vector<std::pair<std::string, std::string>>& params);
Result<FilterNode> parseFilterValue(const std::string& column, const std::string& value);
Result<FilterNode> parseLogicTree(bool isOr, bool negate, const std::string& text);
Result<std::vector<SelectItem>> parseSelect(const std::string& text);
Result<std::vector<OrderTerm>> parseOrder(const std::string& text);

bool validUtf8(std::string_view text);

}  // namespace corvanta::backend
