/*
 * Translates between the app's camelCase field names and the backend's snake_case columns, and
 * turns sort text and condition objects into query parameters (eq., in.(…), is., ilike.). Row
 * conversion renames keys only, while fieldsToRow also drops keys starting with an underscore and
 * discarded values, so local markers never reach the backend. whereParams checks every field name
 * with isPlainName before it becomes a column.
 */
#include "data/rest_names.h"

#include <nlohmann/json.hpp>

namespace corvanta::data {
namespace {

// Only ASCII letters, digits and underscore pass, so a name cannot carry separators such as ',' or
// '.' into a query parameter.
bool isPlainName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

// A value inside in.(…): strings always double-quoted, with " and \ escaped.
std::string listItem(const Json& v) {
    if (v.is_string()) {
        std::string out = "\"";
        for (char c : v.get_ref<const std::string&>()) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    // Numbers and booleans keep their JSON text: 5 gives 5, true gives true.
    return v.dump();
}

std::string scalarText(const Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

std::string toColumn(std::string_view field) {
    std::string out;
    out.reserve(field.size() + 4);
    for (char c : field) {
        if (c >= 'A' && c <= 'Z') {
            // "priceAmount" becomes "price_amount"; adding 32 lowers an ASCII capital.
            out += '_';
            out += static_cast<char>(c + 32);
        } else {
            out += c;
        }
    }
    return out;
}

std::string toField(std::string_view column) {
    // Underscore-led names such as "_pending" stay as they are.
    if (column.starts_with("_")) return std::string(column);
    std::string out;
    out.reserve(column.size());
    for (std::size_t i = 0; i < column.size(); ++i) {
        char next = i + 1 < column.size() ? column[i + 1] : '\0';
        // Only an underscore before a lowercase letter folds, so "price_amount" becomes
        // "priceAmount" while "x_1" keeps its underscore.
        if (column[i] == '_' && next >= 'a' && next <= 'z') {
            out += static_cast<char>(next - 32);
            ++i;
        } else {
            out += column[i];
        }
    }
    return out;
}

bool isUndefined(const Json& value) {
    // Discarded JSON values stand for fields with no value; the callers skip them when building
    // rows and filters.
    return value.is_discarded();
}

Json rowToFields(const Json& row) {
    if (!row.is_object()) return row;
    Json out = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) out[toField(it.key())] = it.value();
    return out;
}

Json rowToFields(Json&& row) {
    if (!row.is_object()) return std::move(row);
    Json out = Json::object();
    // Each field leaves the source as it moves over, so that the new entry can take the memory
    // of the old one: converting a large read then needs hardly any fresh memory.
    for (auto it = row.begin(); it != row.end();) {
        out[toField(it.key())] = std::move(it.value());
        it = row.erase(it);
    }
    return out;
}

Json fieldsToRow(const Json& fields) {
    Json out = Json::object();
    if (!fields.is_object()) return out;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.key().starts_with("_") || isUndefined(it.value())) continue;
        out[toColumn(it.key())] = it.value();
    }
    return out;
}

Result<OrderBy> parseSort(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return OrderBy{};
    OrderBy order;
    order.descending = text.starts_with("-");
    if (order.descending) text.remove_prefix(1);
    // A sort text such as "name,id" or "a.b" is refused with 400 rather than passed through.
    if (!isPlainName(text)) return Error("bad-sort", "unusable sort text", 400);
    // "-created_date" sorts by created_at descending.
    order.column = text == "created_date" ? std::string("created_at") : toColumn(text);
    return order;
}

std::string orderParam(const OrderBy& order, bool tieById) {
    std::string out = order.column + (order.descending ? ".desc" : ".asc");
    // The id tie-break gives rows with equal sort values a fixed order across windowed reads.
    if (tieById && order.column != "id") out += ",id.asc";
    return out;
}

Result<QueryParams> whereParams(const Json& where) {
    QueryParams params;
    if (where.is_null()) return params;
    if (!where.is_object()) return Error("bad-filter", "conditions must be an object", 400);
    for (auto it = where.begin(); it != where.end(); ++it) {
        const Json& v = it.value();
        // Null conditions are ignored rather than filtering for null.
        if (v.is_null() || isUndefined(v)) continue;
        if (!isPlainName(it.key()) || it.key().starts_with("_"))
            return Error("bad-filter", "unusable field name in conditions", 400);
        std::string column = toColumn(it.key());
        if (v.is_object()) {
            // {"ilike": pattern}: a case-insensitive pattern ("%" any text, "_" one character,
            // "\\" escapes); the one condition that is not equality.
            auto pattern = v.find("ilike");
            if (v.size() != 1 || pattern == v.end() || !pattern->is_string())
                return Error("bad-filter", "condition on " + column + " is not a value", 400);
            params.emplace_back(column, "ilike." + pattern->get<std::string>());
            continue;
        }
        if (v.is_array()) {
            std::string list;
            for (const auto& item : v) {
                // Nulls in a list are dropped: ["a", 3] gives in.("a",3), and an all-null list
                // gives in.().
                if (item.is_null() || isUndefined(item)) continue;
                if (item.is_object() || item.is_array())
                    return Error("bad-filter", "list on " + column + " holds a non-value", 400);
                if (!list.empty()) list += ',';
                list += listItem(item);
            }
            params.emplace_back(column, "in.(" + list + ")");
        } else if (v.is_boolean()) {
            params.emplace_back(column, v.get<bool>() ? "is.true" : "is.false");
        } else {
            // Strings go unquoted here: {"status": "open"} gives status=eq.open.
            params.emplace_back(column, "eq." + scalarText(v));
        }
    }
    return params;
}

}  // namespace corvanta::data
