/*
 * Parses URL query parameters into a ParsedQuery. The parts are a select list, order terms, limit
 * and offset, conflict and column lists, and a filter tree. The root of the filter tree is an AND,
 * with one child per filter parameter and per and/or tree. Text is split at top-level commas,
 * respecting parentheses and double quotes, and each leaf is read as [not.]operator.value. Column
 * names are limited to letters, digits and underscores. Limits on nesting depth, condition count
 * and in-list size are checked after parsing. parseRowRange reads "FROM-TO" row ranges separately
 * and reports failure with status 416 rather than 400.
 */
#include "corvanta/backend/query.h"

#include <cctype>
#include <charconv>

namespace corvanta::backend {
namespace {

// Every parse failure carries code PGRST100 and status 400. The subject is wrapped in double
// quotes in the message, and the reason goes in details.
Error parseError(const std::string& what, const std::string& details) {
    return Error{"PGRST100", "\"failed to parse " + what + "\"", 400, details};
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Allows 1 to 63 letters, digits or underscores, so "user-id" and "a.b" are rejected.
bool validIdentifier(const std::string& s) {
    if (s.empty() || s.size() > 63) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// Splits on commas at depth 0, outside double quotes (backslash escapes inside quotes).
Result<std::vector<std::string>> splitTopLevel(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    // Example: a.eq.1,or(b.eq.2,c.eq.3) splits into "a.eq.1" and "or(b.eq.2,c.eq.3)". Quotes and
    // backslashes stay in the pieces, and empty text yields one empty piece.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size()) {
                cur += c;
                cur += text[++i];
                continue;
            }
            if (c == '"') quoted = false;
            cur += c;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // A closing parenthesis with no opener fails at once, before the rest is read.
            if (--depth < 0) return parseError("logic tree", "unbalanced parentheses");
        } else if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (quoted) return parseError("logic tree", "unterminated quote");
    if (depth != 0) return parseError("logic tree", "unbalanced parentheses");
    out.push_back(cur);
    return out;
}

// "a,\"b,c\"" list items; quotes removed, \" and \\ unescaped.
Result<std::vector<std::string>> parseList(const std::string& text) {
    std::vector<std::string> out;
    // Blank text gives an empty list rather than one empty item. Example: a,"b,c", d gives "a",
    // "b,c" and "d". Unquoted items are trimmed, but anything outside the quotes of a quoted item
    // is kept as it is.
    if (trim(text).empty()) return out;
    std::string cur;
    bool quoted = false, wasQuoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size()) {
                cur += text[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            out.push_back(wasQuoted ? cur : trim(cur));
            cur.clear();
            wasQuoted = false;
        } else {
            cur += c;
        }
    }
    if (quoted) return parseError("list", "unterminated quote");
    out.push_back(wasQuoted ? cur : trim(cur));
    return out;
}

std::optional<FilterOp> opFromName(const std::string& n) {
    static const std::pair<const char*, FilterOp> ops[] = {
        {"eq", FilterOp::Eq},       {"neq", FilterOp::Neq}, {"gt", FilterOp::Gt},
        {"gte", FilterOp::Gte},     {"lt", FilterOp::Lt},   {"lte", FilterOp::Lte},
        {"is", FilterOp::Is},       {"in", FilterOp::In},   {"like", FilterOp::Like},
        {"ilike", FilterOp::Ilike}, {"cs", FilterOp::Cs}};
    for (auto& [name, op] : ops)
        if (n == name) return op;
    return std::nullopt;
}

// Only a value wrapped in double quotes is changed. A backslash drops out and keeps the next
// character, so "a\"b" becomes a"b.
std::string unquote(const std::string& v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

// "[not.]op.value" for `column`; `inTree` values may be double-quoted.
Result<FilterNode> parseOperation(const std::string& column, const std::string& text, bool inTree) {
    FilterNode node;
    node.kind = FilterNode::Kind::Leaf;
    node.condition.column = column;
    std::string rest = text;
    if (rest.rfind("not.", 0) == 0) {
        node.negate = true;
        rest = rest.substr(4);
    }
    size_t dot = rest.find('.');
    if (dot == std::string::npos)
        return parseError("filter (" + column + "=" + text + ")", "expected operator.value");
    auto op = opFromName(rest.substr(0, dot));
    if (!op)
        return parseError("filter (" + column + "=" + text + ")",
                          "unknown operator \"" + rest.substr(0, dot) + "\"");
    node.condition.op = *op;
    std::string value = rest.substr(dot + 1);
    switch (*op) {
        case FilterOp::Is:
            if (value != "null" && value != "true" && value != "false" && value != "unknown")
                return parseError("filter (" + column + "=" + text + ")",
                                  "is takes null, true, false or unknown");
            node.condition.value = value;
            break;
        case FilterOp::In: {
            // Example: in.(1,2,"a,b") gives the list 1, 2 and a,b. The value field is left empty
            // for In.
            if (value.size() < 2 || value.front() != '(' || value.back() != ')')
                return parseError("filter (" + column + "=" + text + ")",
                                  "in takes a list in parentheses");
            auto list = parseList(value.substr(1, value.size() - 2));
            if (!list) return list.error();
            node.condition.list = std::move(*list);
            break;
        }
        default:
            // Quotes are removed only inside and/or trees. A plain parameter such as name=eq."x"
            // compares against the text with its quotes.
            node.condition.value = inTree ? unquote(value) : value;
            break;
    }
    return node;
}

}  // namespace

const char* filterOpName(FilterOp op) {
    switch (op) {
        case FilterOp::Eq:
            return "eq";
        case FilterOp::Neq:
            return "neq";
        case FilterOp::Gt:
            return "gt";
        case FilterOp::Gte:
            return "gte";
        case FilterOp::Lt:
            return "lt";
        case FilterOp::Lte:
            return "lte";
        case FilterOp::Is:
            return "is";
        case FilterOp::In:
            return "in";
        case FilterOp::Like:
            return "like";
        case FilterOp::Ilike:
            return "ilike";
        case FilterOp::Cs:
            return "cs";
    }
    return "?";
}

// Rejects overlong forms, surrogates, code points above U+10FFFF and truncated sequences. C0 80
// decodes to 0, which is below 0x80 and so is rejected. ED A0 80 decodes to 0xD800 and is rejected
// as well.
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned int cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

Result<FilterNode> parseFilterValue(const std::string& column, const std::string& value) {
    if (!validIdentifier(column)) return parseError("filter", "bad column name");
    return parseOperation(column, value, false);
}

namespace {

// Depth starts at 1 for the outermost group and grows by one for each nested and( or or(, up to
// kMaxLogicDepth.
Result<FilterNode> parseTree(bool isOr, bool negate, const std::string& text, int depth) {
    if (depth > kMaxLogicDepth)
        return parseError("logic tree", "and/or trees nest at most " +
                                            std::to_string(kMaxLogicDepth) + " levels deep");
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return parseError("logic tree (" + text + ")", "expected a list in parentheses");
    FilterNode node;
    node.kind = isOr ? FilterNode::Kind::Or : FilterNode::Kind::And;
    node.negate = negate;
    auto items = splitTopLevel(text.substr(1, text.size() - 2));
    if (!items) return items.error();
    for (const auto& raw : *items) {
        std::string item = trim(raw);
        bool neg = false;
        std::string body = item;
        // "not." is taken as negation only before and( or or(. Otherwise a leaf negates after its
        // column, as in a.not.eq.1.
        if (body.rfind("not.", 0) == 0 &&
            (body.compare(4, 4, "and(") == 0 || body.compare(4, 3, "or(") == 0)) {
            neg = true;
            body = body.substr(4);
        }
        if (body.rfind("and(", 0) == 0 || body.rfind("or(", 0) == 0) {
            bool childOr = body[0] == 'o';
            // Strips the "or" or "and" prefix, which leaves the parenthesised list for the
            // recursive call.
            auto child = parseTree(childOr, neg, body.substr(childOr ? 2 : 3), depth + 1);
            if (!child) return child.error();
            node.children.push_back(std::move(*child));
            continue;
        }
        // Example: age.gte.18 gives the column age and the operation gte.18.
        size_t dot = item.find('.');
        if (dot == std::string::npos)
            return parseError("logic tree (" + text + ")", "expected column.operator.value");
        std::string column = item.substr(0, dot);
        if (!validIdentifier(column))
            return parseError("logic tree (" + text + ")", "bad column name");
        auto leaf = parseOperation(column, item.substr(dot + 1), true);
        if (!leaf) return leaf.error();
        node.children.push_back(std::move(*leaf));
    }
    if (node.children.empty()) return parseError("logic tree", "empty");
    return node;
}

// Adds the conditions and in.(…) values of a tree (depth bounded by parseTree).
void countTerms(const FilterNode& node, size_t& conditions, size_t& values) {
    // Only leaves count as conditions, and groups add nothing themselves.
    if (node.kind == FilterNode::Kind::Leaf) {
        ++conditions;
        values += node.condition.list.size();
        return;
    }
    for (const auto& child : node.children) countTerms(child, conditions, values);
}

}  // namespace

Result<FilterNode> parseLogicTree(bool isOr, bool negate, const std::string& text) {
    return parseTree(isOr, negate, text, 1);
}

// Example: id,title:name::text,* gives id, then name with the alias title (the ::text cast is
// dropped), then *. A parenthesis anywhere is refused, and an empty item fails as a bad column
// name.
Result<std::vector<SelectItem>> parseSelect(const std::string& text) {
    std::vector<SelectItem> out;
    auto items = splitTopLevel(text);
    if (!items) return parseError("select", items.error().details);
    if (items->size() > kMaxSelectItems)
        return parseError("select", "at most " + std::to_string(kMaxSelectItems) + " columns");
    for (const auto& raw : *items) {
        std::string item = trim(raw);
        if (item.find('(') != std::string::npos)
            return Error{"PGRST100", "\"failed to parse select parameter (" + text + ")\"", 400,
                         "embedded resources are not available on this server"};
        SelectItem s;
        size_t colon = item.find(':');
        if (colon != std::string::npos && item.compare(colon, 2, "::") != 0) {
            s.alias = trim(item.substr(0, colon));
            item = trim(item.substr(colon + 1));
        }
        if (item.find("::") != std::string::npos) item = trim(item.substr(0, item.find("::")));
        s.column = item;
        if (s.column != "*" && !validIdentifier(s.column))
            return parseError("select parameter (" + text + ")", "bad column name");
        if (!s.alias.empty() && !validIdentifier(s.alias))
            return parseError("select parameter (" + text + ")", "bad alias");
        out.push_back(std::move(s));
    }
    return out;
}

// Example: created_at.desc.nullslast gives a descending term with nulls last. When modifiers
// repeat, the later one wins, and a term without modifiers keeps the OrderTerm defaults.
Result<std::vector<OrderTerm>> parseOrder(const std::string& text) {
    std::vector<OrderTerm> out;
    auto items = splitTopLevel(text);
    if (!items) return parseError("order", items.error().details);
    if (items->size() > kMaxOrderTerms)
        return parseError("order", "at most " + std::to_string(kMaxOrderTerms) + " terms");
    for (const auto& raw : *items) {
        std::string item = trim(raw);
        OrderTerm t;
        size_t dot = item.find('.');
        t.column = item.substr(0, dot);
        if (!validIdentifier(t.column))
            return parseError("order (" + text + ")", "bad column name");
        while (dot != std::string::npos) {
            size_t next = item.find('.', dot + 1);
            std::string mod = item.substr(
                dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
            if (mod == "asc")
                t.descending = false;
            else if (mod == "desc")
                t.descending = true;
            else if (mod == "nullsfirst")
                t.nullsFirst = true;
            else if (mod == "nullslast")
                t.nullsFirst = false;
            else
                return parseError("order (" + text + ")", "unknown modifier \"" + mod + "\"");
            dot = next;
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Parameters are read in order. A later select, order, limit or offset replaces an earlier one,
// while filters and trees accumulate under the root AND. Any key not recognised is taken as a
// column filter.
Result<ParsedQuery> parseQuery(const std::vector<std::pair<std::string, std::string>>& params) {
    ParsedQuery q;
    q.where.kind = FilterNode::Kind::And;
    auto number = [](const std::string& what, const std::string& v) -> Result<long long> {
        long long n = 0;
        // from_chars accepts a leading minus but no plus or spaces. The n < 0 test turns "-1" into
        // an error, and a value too large for long long fails through ec.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc{} || p != v.data() + v.size() || n < 0)
            return parseError(what, "expected a non-negative integer");
        return n;
    };
    for (const auto& [key, value] : params) {
        if (!validUtf8(key) || !validUtf8(value))
            return Error{"PGRST100", "query text is not valid UTF-8", 400};
        if (key == "select") {
            auto s = parseSelect(value);
            if (!s) return s.error();
            q.select.clear();
            q.selectAll = false;
            for (auto& item : *s) {
                // "*" sets selectAll instead of being kept as a column, so select=*,id gives
                // selectAll with id as well.
                if (item.column == "*")
                    q.selectAll = true;
                else
                    q.select.push_back(std::move(item));
            }
        } else if (key == "order") {
            auto o = parseOrder(value);
            if (!o) return o.error();
            q.order = std::move(*o);
        } else if (key == "limit") {
            auto n = number("limit", value);
            if (!n) return n.error();
            q.limit = *n;
        } else if (key == "offset") {
            auto n = number("offset", value);
            if (!n) return n.error();
            q.offset = *n;
        } else if (key == "on_conflict" || key == "columns") {
            auto list = parseList(value);
            if (!list) return list.error();
            for (const auto& c : *list)
                if (!validIdentifier(c)) return parseError(key, "bad column name");
            (key == "on_conflict" ? q.onConflict : q.columns) = std::move(*list);
        } else if (key == "or" || key == "and" || key == "not.or" || key == "not.and") {
            bool neg = key.rfind("not.", 0) == 0;
            // The last letter tells "or" and "not.or" apart from "and" and "not.and".
            auto tree = parseLogicTree(key.back() == 'r', neg, value);
            if (!tree) return tree.error();
            q.where.children.push_back(std::move(*tree));
        } else if (key == "apikey" || key == "access_token") {
            continue;  // credentials for clients that cannot send headers
        } else {
            auto f = parseFilterValue(key, value);
            if (!f) return f.error();
            q.where.children.push_back(std::move(*f));
        }
    }
    // The limits cover the whole request, so many small parameters cannot add up past them.
    size_t conditions = 0, values = 0;
    countTerms(q.where, conditions, values);
    if (conditions > kMaxFilterConditions)
        return parseError("filter", "at most " + std::to_string(kMaxFilterConditions) +
                                        " conditions in one request");
    if (values > kMaxListValues)
        return parseError("filter", "at most " + std::to_string(kMaxListValues) +
                                        " values in the in.(…) lists of one request");
    return q;
}

Error unsatisfiableRange(std::string details) {
    return Error{"PGRST103", "Requested range not satisfiable", 416, std::move(details)};
}

// An optional "items=" prefix is dropped, and the text splits at its first dash. "0-24" gives 0 to
// 24, and "10-" leaves the end open. "5-3", "-5" and "1-2-3" are all refused.
Result<RowRange> parseRowRange(std::string_view text) {
    auto refuse = [] {
        return unsatisfiableRange("A range is items=FROM-TO or FROM-, with FROM <= TO");
    };
    if (text.rfind("items=", 0) == 0) text.remove_prefix(6);
    auto number = [](std::string_view digits) -> std::optional<long long> {
        if (digits.empty()) return std::nullopt;
        // The digit loop rejects signs and spaces before from_chars is reached.
        for (char c : digits)
            if (c < '0' || c > '9') return std::nullopt;
        long long n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
        return n;
    };
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return refuse();
    RowRange r;
    auto from = number(text.substr(0, dash));
    if (!from) return refuse();
    r.from = *from;
    if (dash + 1 < text.size()) {
        r.to = number(text.substr(dash + 1));
        if (!r.to || *r.to < r.from) return refuse();
    }
    return r;
}

}  // namespace corvanta::backend
