/*
 * Turns parsed filters, orderings and column lists into parameterised SQL for SQLite or
 * PostgreSQL, and converts column values between wire JSON and the text and scalars the engines
 * exchange. SqlBuilder collects bound values in order and hands back numbered placeholders, so
 * filterSql and any caller that adds values share one builder per statement and pass its params to
 * the query. Incoming filter text goes through operandToJson, then jsonToSql for the typed check
 * and normalisation. Outgoing engine text goes through sqlToJson, rowToJson or the streaming
 * appendJsonValue. describeUniqueViolation turns either engine's duplicate-key message into one
 * 409 error named after the registry's key.
 */
#include "sql.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"

namespace corvanta::backend {

// The name is wrapped in double quotes exactly as given. A quoted identifier keeps its case and
// may be a reserved word.
std::string quoteIdent(const std::string& name) {
    return "\"" + name + "\"";
}

// The value is appended before the placeholder is numbered, so the placeholder is $N where N is
// the new size: the third value gives "$3". SQLite takes $N as it is. PostgreSQL gets a cast by
// column type, so a Uuid column's third value becomes "$3::uuid". Json, TextArray and UuidArray
// all bind as jsonb because jsonToSql stores arrays as JSON text.
std::string SqlBuilder::param(ColumnType type, SqlValue value) {
    params.push_back(std::move(value));
    std::string p = "$" + std::to_string(params.size());
    if (dialect == Dialect::Sqlite) return p;
    switch (type) {
        case ColumnType::Uuid:
            return p + "::uuid";
        case ColumnType::Integer:
            return p + "::bigint";
        case ColumnType::Number:
            return p + "::double precision";
        case ColumnType::Boolean:
            return p + "::boolean";
        case ColumnType::Timestamp:
            return p + "::timestamptz";
        case ColumnType::Json:
        case ColumnType::TextArray:
        case ColumnType::UuidArray:
            return p + "::jsonb";
        // Text, Date and any type not listed above bind as text.
        default:
            return p + "::text";
    }
}

// The builder is used only for its dialect in selectExpr, so no parameters are made. The list
// matches what allColumnsSelect gives for the same dialect.
std::string selectColumns(const Table& t, Dialect d) {
    SqlBuilder b(d);
    std::string out;
    for (const auto& c : t.columns) {
        if (!out.empty()) out += ", ";
        out += b.selectExpr(c, "");
    }
    return out;
}

// On PostgreSQL a timestamp is rendered with to_char in UTC, to milliseconds, ending in Z. That
// form always carries an AS, even without an alias, so the output column keeps the column's own
// name rather than a to_char name.
std::string SqlBuilder::selectExpr(const Column& c, const std::string& alias) const {
    std::string name = alias.empty() ? c.name : alias;
    if (dialect == Dialect::Postgres && c.type == ColumnType::Timestamp)
        return "to_char(" + quoteIdent(c.name) +
               " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS " + quoteIdent(name);
    // An alias equal to the column's name adds nothing, so only the quoted name is returned.
    if (alias.empty() || alias == c.name) return quoteIdent(c.name);
    return quoteIdent(c.name) + " AS " + quoteIdent(name);
}

std::string allColumnsSelect(const SqlBuilder& b, const Table& t) {
    std::string s;
    for (size_t i = 0; i < t.columns.size(); ++i)
        s += (i ? ", " : "") + b.selectExpr(t.columns[i], "");
    return s;
}

std::string SqlBuilder::columnRef(const Table& t, const Column& c) const {
    return quoteIdent(t.name) + "." + quoteIdent(c.name);
}

// Returned by filterSql when a filter names a column that the table does not declare.
Error unknownColumn(const Table& t, const std::string& name) {
    return Error{"42703", "column " + t.name + "." + name + " does not exist", 400};
}
Error unknownWriteColumn(const Table& t, const std::string& name) {
    return Error{"PGRST204",
                 "Could not find the '" + name + "' column of '" + t.name + "' in the schema cache",
                 400};
}

namespace {

// The offending text is cut to 200 bytes, so a very large value does not make a very large error
// message.
Error badValue(const char* type, const std::string& text) {
    return Error{
        "22P02",
        std::string("invalid input syntax for type ") + type + ": \"" + text.substr(0, 200) + "\"",
        400};
}

// from_chars must consume the whole string. "12" parses. "12x", " 12", "+12", "" and values beyond
// the long long range all give nullopt.
std::optional<long long> parseInt(const std::string& s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}
// strtod accepts leading spaces and exponent forms. The end check rejects trailing text, and
// isfinite rejects "inf", "nan" and overflowing text such as "1e999".
std::optional<double> parseDouble(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// A JSON null becomes SQL NULL for every type. Any other value is checked against the column type
// and normalised to the form stored: ids are lower-cased, booleans become 1 or 0, timestamps are
// re-formatted, and arrays and JSON become their serialised text.
Result<SqlValue> jsonToSql(const Table&, const Column& c, const Json& v) {
    if (v.is_null()) return SqlValue::null();
    switch (c.type) {
        case ColumnType::Uuid:
            if (!v.is_string() || !isUuid(v.get<std::string>()))
                return badValue("uuid", v.is_string() ? v.get<std::string>() : v.dump());
            return SqlValue::text(lowerText(v.get<std::string>()));
        case ColumnType::Text:
            if (v.is_string()) return SqlValue::text(v.get<std::string>());
            // A number or a truth value reads as its text; a structure is not text.
            if (v.is_structured()) return badValue("text", v.dump());
            // For example, true is stored as the text "true" and 12 as "12".
            return SqlValue::text(v.dump());
        case ColumnType::Integer:
            // Unsigned JSON numbers above the largest long long are refused before get<long long>
            // is called. For example, 9223372036854775808 fails with 22P02.
            if (v.is_number_unsigned() && v.get<unsigned long long>() > 9223372036854775807ULL)
                return badValue("bigint", v.dump());
            if (v.is_number_integer()) return SqlValue::integer(v.get<long long>());
            // A float counts only when it is whole and its magnitude is under 9e15. So 42.0
            // becomes 42, while 42.5 and 1e16 fall through to the error.
            if (v.is_number_float()) {
                double d = v.get<double>();
                if (std::floor(d) == d && std::fabs(d) < 9e15)
                    return SqlValue::integer(static_cast<long long>(d));
            }
            // A string must be a plain decimal integer for parseInt: "42" works, but "42.0" and "
            // 42" do not.
            if (v.is_string())
                if (auto n = parseInt(v.get<std::string>())) return SqlValue::integer(*n);
            return badValue("bigint", v.is_string() ? v.get<std::string>() : v.dump());
        case ColumnType::Number:
            // Any JSON number, integer or float, is stored as a double. Integers beyond 2^53
            // therefore lose precision.
            if (v.is_number()) return SqlValue::real(v.get<double>());
            if (v.is_string())
                if (auto d = parseDouble(v.get<std::string>())) return SqlValue::real(*d);
            return badValue("double precision", v.is_string() ? v.get<std::string>() : v.dump());
        case ColumnType::Boolean:
            // Stored as 1 or 0. The strings true, t, false and f are accepted in any case, so
            // "TRUE" gives 1, but "yes" and "1" are refused.
            if (v.is_boolean()) return SqlValue::integer(v.get<bool>() ? 1 : 0);
            if (v.is_string()) {
                auto s = lowerText(v.get<std::string>());
                if (s == "true" || s == "t") return SqlValue::integer(1);
                if (s == "false" || s == "f") return SqlValue::integer(0);
            }
            return badValue("boolean", v.is_string() ? v.get<std::string>() : v.dump());
        // Any string that parseIso8601 accepts is rewritten by formatIso8601, so every stored
        // timestamp has that one format. Stamps::updateSql relies on this when it compares SQLite
        // times as text. Numbers and other types are refused with 22007.
        case ColumnType::Timestamp: {
            if (v.is_string())
                if (auto t = parseIso8601(v.get<std::string>()))
                    return SqlValue::text(formatIso8601(*t));
            return Error{"22007",
                         "invalid input syntax for type timestamp with time zone: \"" +
                             (v.is_string() ? v.get<std::string>() : v.dump()).substr(0, 200) +
                             "\"",
                         400};
        }
        case ColumnType::Date:
            // A date that isDay accepts is stored unchanged, with no re-formatting.
            if (v.is_string() && isDay(v.get<std::string>()))
                return SqlValue::text(v.get<std::string>());
            return Error{"22007",
                         "invalid input syntax for type date: \"" +
                             (v.is_string() ? v.get<std::string>() : v.dump()).substr(0, 200) +
                             "\"",
                         400};
        case ColumnType::Json:
            // Any non-null JSON value, including a bare string or number, is stored as its
            // serialised text. For example, "a" is stored with its quotes.
            return SqlValue::text(v.dump());
        case ColumnType::TextArray:
        case ColumnType::UuidArray: {
            // The array is rebuilt element by element. Nulls stay, non-string elements are
            // refused, and UuidArray elements must be ids and are lower-cased. For TextArray,
            // [null,"x"] is stored as the text [null,"x"].
            if (!v.is_array()) return badValue("array", v.dump());
            Json out = Json::array();
            for (const auto& e : v) {
                if (e.is_null()) {
                    out.push_back(nullptr);
                } else if (!e.is_string()) {
                    return badValue("array element", e.dump());
                } else if (c.type == ColumnType::UuidArray) {
                    if (!isUuid(e.get<std::string>()))
                        return badValue("uuid", e.get<std::string>());
                    out.push_back(lowerText(e.get<std::string>()));
                } else {
                    out.push_back(e);
                }
            }
            return SqlValue::text(out.dump());
        }
    }
    // Reached only for a column type that none of the cases above handle; the value is then
    // written as NULL.
    return SqlValue::null();
}

// Integer and number columns parse the text here, so bad text fails with that type's message.
// Booleans keep the text for jsonToSql's true/false rules. Other scalar types pass the text on as
// a JSON string.
Result<Json> operandToJson(const Column& c, const std::string& text, bool forContains) {
    switch (c.type) {
        case ColumnType::Integer: {
            if (auto n = parseInt(text)) return Json(*n);
            return badValue("bigint", text);
        }
        case ColumnType::Number: {
            if (auto d = parseDouble(text)) return Json(*d);
            return badValue("double precision", text);
        }
        case ColumnType::Boolean:
            return Json(text);  // converted by jsonToSql
        case ColumnType::Json:
        case ColumnType::TextArray:
        case ColumnType::UuidArray: {
            // JSON-like columns first try the text as JSON without throwing. For a Json column any
            // parsed value is the operand, so 5 is a number and "5" with quotes is a string. Array
            // columns also take parsed JSON, except an object, which goes on to the brace-literal
            // reading: "{}" gives an empty array.
            auto parsed = Json::parse(text, nullptr, false);
            if (!parsed.is_discarded()) {
                if (c.type != ColumnType::Json && parsed.is_object()) {
                    // fall through to the array-literal form below
                } else {
                    return parsed;
                }
            }
            if (c.type != ColumnType::Json && text.size() >= 2 && text.front() == '{' &&
                text.back() == '}') {
                // Array literal "{a,b,\"c d\"}".
                Json arr = Json::array();
                std::string cur;
                bool quoted = false, any = false;
                // Walks the characters between the braces. A comma outside quotes ends an element,
                // and double quotes group text that may hold commas. Inside quotes, a backslash
                // takes the next character literally. {a,"b,c"} gives ["a","b,c"]. Spaces are
                // kept, so {a, b} gives "a" and " b".
                for (size_t i = 1; i + 1 < text.size(); ++i) {
                    char ch = text[i];
                    if (quoted) {
                        // The i + 2 bound keeps the escaped character inside the braces. A
                        // backslash right before the closing brace is kept as an ordinary
                        // character.
                        if (ch == '\\' && i + 2 < text.size())
                            cur += text[++i];
                        else if (ch == '"')
                            quoted = false;
                        else
                            cur += ch;
                    } else if (ch == '"') {
                        quoted = true;
                        any = true;
                    } else if (ch == ',') {
                        arr.push_back(cur);
                        cur.clear();
                        any = false;
                    } else {
                        cur += ch;
                        any = true;
                    }
                }
                // The last element is pushed when it had content or quotes, or when a comma came
                // before it. "{}" gives [], "{a,}" gives ["a",""], and a pair of empty quotes
                // gives [""].
                if (any || !arr.empty()) arr.push_back(cur);
                return arr;
            }
            // The text is neither JSON nor a braced literal. Containment filters refuse it. Other
            // operators pass it as a plain string, which jsonToSql then refuses for an array
            // column and stores as a JSON string for a Json column.
            if (forContains) return badValue("json", text);
            return Json(text);
        }
        default:
            return Json(text);
    }
}

// A missing value is null. An integer column falls back to truncating decimal text, so "3.0" and
// "3.7" both give 3. Number or JSON text that does not parse gives null rather than an error.
// Text, id, date and timestamp values pass as strings.
Json sqlToJson(const Column& c, const std::optional<std::string>& t) {
    if (!t) return nullptr;
    switch (c.type) {
        case ColumnType::Integer:
            if (auto n = parseInt(*t)) return *n;
            if (auto d = parseDouble(*t)) return static_cast<long long>(*d);
            return nullptr;
        case ColumnType::Number:
            if (auto d = parseDouble(*t)) return *d;
            return nullptr;
        case ColumnType::Boolean:
            // Values written by jsonToSql read back as "1" on SQLite, and PostgreSQL booleans read
            // as "t" or "f". Any other text, including "0" and "f", is false.
            return *t == "1" || *t == "t" || *t == "true";
        case ColumnType::Json:
        case ColumnType::TextArray:
        case ColumnType::UuidArray: {
            auto v = Json::parse(*t, nullptr, false);
            return v.is_discarded() ? Json(nullptr) : v;
        }
        default:
            return *t;
    }
}

// Renders a filter tree into a WHERE fragment. Operands are bound through b, so placeholders are
// numbered in tree order. And and Or nodes join their parenthesised children. An empty group is
// 1=1, or 1=0 when negated, and is returned before the NOT wrapping below. The first child error
// ends the whole filter.
Result<std::string> filterSql(SqlBuilder& b, const Table& t, const FilterNode& node) {
    std::string sql;
    if (node.kind != FilterNode::Kind::Leaf) {
        if (node.children.empty()) return std::string(node.negate ? "1=0" : "1=1");
        std::vector<std::string> parts;
        for (const auto& child : node.children) {
            auto s = filterSql(b, t, child);
            if (!s) return s.error();
            parts.push_back(std::move(*s));
        }
        const char* joiner = node.kind == FilterNode::Kind::Or ? " OR " : " AND ";
        sql = "(";
        for (size_t i = 0; i < parts.size(); ++i) sql += (i ? joiner : "") + parts[i];
        sql += ")";
    } else {
        const Condition& cond = node.condition;
        // Only columns declared in the registry reach the SQL text; an unknown name fails with
        // 42703.
        const Column* c = t.column(cond.column);
        if (!c) return unknownColumn(t, cond.column);
        std::string col = quoteIdent(c->name);
        // Each operand goes from text to operandToJson, then to jsonToSql, then to a placeholder.
        // A filter value is therefore checked and normalised as a written value would be: an
        // upper-case id on a Uuid column binds lower-cased.
        auto operand = [&](const std::string& text) -> Result<std::string> {
            auto j = operandToJson(*c, text, false);
            if (!j) return j.error();
            auto v = jsonToSql(t, *c, *j);
            if (!v) return v.error();
            return b.param(c->type, std::move(*v));
        };
        switch (cond.op) {
            case FilterOp::Eq:
            case FilterOp::Neq:
            case FilterOp::Gt:
            case FilterOp::Gte:
            case FilterOp::Lt:
            case FilterOp::Lte: {
                // The array is indexed by the FilterOp value, so Eq through Lte must be the first
                // six enumerators, in this order.
                static const char* ops[] = {"=", "<>", ">", ">=", "<", "<="};
                auto p = operand(cond.value);
                if (!p) return p.error();
                sql = col + " " + ops[static_cast<int>(cond.op)] + " " + *p;
                break;
            }
            case FilterOp::Is:
                // Only the exact texts true and false are recognised. Any other value, including
                // null, gives IS NULL. No parameter is bound.
                if (cond.value == "true")
                    sql = col + " IS TRUE";
                else if (cond.value == "false")
                    sql = col + " IS FALSE";
                else
                    sql = col + " IS NULL";
                break;
            case FilterOp::In: {
                // An empty list matches no row, so it is written as 1=0 instead of an empty IN
                // list.
                if (cond.list.empty()) {
                    sql = "1=0";
                    break;
                }
                sql = col + " IN (";
                for (size_t i = 0; i < cond.list.size(); ++i) {
                    auto p = operand(cond.list[i]);
                    if (!p) return p.error();
                    sql += (i ? ", " : "") + *p;
                }
                sql += ")";
                break;
            }
            case FilterOp::Like:
            case FilterOp::Ilike: {
                std::string pattern = cond.value;
                // Stars are the client's wildcard and become %, so "ab*" becomes "ab%". Percent
                // and underscore in the value keep their LIKE meaning. The pattern binds as text
                // whatever the column's type.
                std::replace(pattern.begin(), pattern.end(), '*', '%');
                std::string p = b.param(ColumnType::Text, SqlValue::text(pattern));
                // On SQLite, ESCAPE makes the backslash escape % and _, which is PostgreSQL's
                // default, and ILIKE becomes LIKE on both sides lowered. On PostgreSQL the column
                // is cast to text, so a pattern also applies to numbers, ids and timestamps.
                if (b.dialect == Dialect::Sqlite) {
                    sql = cond.op == FilterOp::Like
                              ? col + " LIKE " + p + " ESCAPE '\\'"
                              : "lower(" + col + ") LIKE lower(" + p + ") ESCAPE '\\'";
                } else {
                    sql = col + "::text " + (cond.op == FilterOp::Like ? "LIKE " : "ILIKE ") + p;
                }
                break;
            }
            case FilterOp::Cs: {
                // Containment applies only to columns that isJsonLike accepts. On any other column
                // it is a parse error that names the filter.
                if (!isJsonLike(c->type))
                    return Error{
                        "PGRST100",
                        "\"failed to parse filter (" + cond.column + "=cs." + cond.value + ")\"",
                        400, "cs needs a JSON or array column"};
                // forContains makes text that is neither JSON nor a braced literal an error rather
                // than a string. The operand binds as JSON text without going through jsonToSql.
                // SQLite has no @> operator, so it calls corvanta_json_contains and expects 1.
                auto j = operandToJson(*c, cond.value, true);
                if (!j) return j.error();
                std::string p = b.param(ColumnType::Json, SqlValue::text(j->dump()));
                sql = b.dialect == Dialect::Sqlite
                          ? "corvanta_json_contains(" + col + ", " + p + ") = 1"
                          : col + " @> " + p;
                break;
            }
        }
    }
    // Negation wraps leaves and non-empty groups alike: a negated eq becomes NOT ("a" = $1).
    return node.negate ? "NOT (" + sql + ")" : sql;
}

// Without an explicit choice, NULLs sort first for descending terms and last for ascending ones.
// This is PostgreSQL's default, and SQLite gets it through the explicit clause.
std::string orderSql(const Table&, const std::vector<OrderTerm>& order) {
    std::string sql;
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& o = order[i];
        bool nullsFirst = o.nullsFirst.value_or(o.descending);
        sql += (i ? ", " : "") + quoteIdent(o.column) + (o.descending ? " DESC" : " ASC") +
               (nullsFirst ? " NULLS FIRST" : " NULLS LAST");
    }
    return sql;
}

// A cell is converted by its column's type when the result column's name is one of the table's
// columns. A PostgreSQL timestamp keeps its column name through selectExpr, so it still converts.
Json rowToJson(const Table& t, const SqlResult& r, size_t row) {
    Json obj = Json::object();
    for (size_t i = 0; i < r.columns.size(); ++i) {
        const Column* c = t.column(r.columns[i]);
        if (c) {
            obj[r.columns[i]] = sqlToJson(*c, r.rows[row][i]);
        } else {
            obj[r.columns[i]] = r.rows[row][i] ? Json(*r.rows[row][i]) : Json(nullptr);
        }
    }
    return obj;
}

void appendJsonString(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Writes the same JSON text that sqlToJson would give, without building a tree where it can.
// Integer text that parses whole is copied straight. Booleans follow sqlToJson's rule. Text, ids,
// dates and timestamps become quoted strings.
void appendJsonValue(std::string& out, const Column& c, const std::optional<std::string>& t) {
    if (!t) {
        out += "null";
        return;
    }
    switch (c.type) {
        case ColumnType::Integer:
        case ColumnType::Number:
        case ColumnType::Json:
        case ColumnType::TextArray:
        case ColumnType::UuidArray:
            // Numbers and stored JSON are re-read when they are not plainly valid.
            if (c.type == ColumnType::Integer && parseInt(*t)) {
                out += *t;
            } else {
                // The replace handler puts a replacement character in place of invalid UTF-8 in
                // stored text, so dumping does not throw.
                out +=
                    sqlToJson(c, t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            return;
        case ColumnType::Boolean:
            out += (*t == "1" || *t == "t" || *t == "true") ? "true" : "false";
            return;
        default:
            appendJsonString(out, *t);
    }
}

Json rowsToJson(const Table& t, const SqlResult& r) {
    Json arr = Json::array();
    for (size_t i = 0; i < r.rows.size(); ++i) arr.push_back(rowToJson(t, r, i));
    return arr;
}

// Builds one 409 error with code 23505 from either engine's unique-violation message. SQLite's
// message lists the columns or names an index, so the columns are read from it and keyNameFor maps
// them to the registry's key. A PostgreSQL message carries the constraint name, and the columns
// are then looked up by that name.
Error describeUniqueViolation(const Table& t, const Error& raw) {
    std::string name;
    std::vector<std::string> columns;
    const std::string& m = raw.message;
    auto pos = m.find("UNIQUE constraint failed: ");
    if (pos != std::string::npos) {
        // 26 is the length of "UNIQUE constraint failed: ". What follows is either index 'name' or
        // "table.col, table.col".
        std::string rest = m.substr(pos + 26);
        // "index '" is 7 characters long, so the name runs from position 7 to the next single
        // quote.
        if (rest.rfind("index '", 0) == 0) {
            name = rest.substr(7, rest.find('\'', 7) - 7);
        } else {
            // Splits on ", " and drops each part's table prefix, so "t.tenant_id, t.email" gives
            // tenant_id and email. If keyNameFor knows no key for that set, the name becomes
            // <table>_key.
            size_t start = 0;
            while (start < rest.size()) {
                size_t comma = rest.find(", ", start);
                std::string part = rest.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                auto dot = part.find('.');
                columns.push_back(dot == std::string::npos ? part : part.substr(dot + 1));
                if (comma == std::string::npos) break;
                start = comma + 2;
            }
            name = t.keyNameFor(columns).value_or(t.name + "_key");
        }
    } else {
        // PostgreSQL names the constraint itself.
        auto q1 = m.find('"');
        // The text between the message's first two double quotes is taken as the name. With fewer
        // than two quotes the name stays empty.
        auto q2 = q1 == std::string::npos ? q1 : m.find('"', q1 + 1);
        if (q2 != std::string::npos) name = m.substr(q1 + 1, q2 - q1 - 1);
    }
    // When the columns are still unknown, they come from the name. <table>_pkey means the primary
    // key; otherwise a unique key with that name is used, and the last such match wins.
    if (columns.empty()) {
        if (name == t.name + "_pkey") columns = {t.primaryKey};
        for (const auto& k : t.uniqueKeys)
            if (k.name == name) columns = k.columns;
    }
    std::string cols;
    for (size_t i = 0; i < columns.size(); ++i) cols += (i ? ", " : "") + columns[i];
    // Engine details that already contain "Key (", as PostgreSQL gives, are kept, with the
    // constraint name appended. Otherwise a detail is built from the columns, such as Key (email)
    // already exists; constraint "t_email_key".
    std::string details = raw.details.empty() || raw.details.find("Key (") == std::string::npos
                              ? "Key (" + cols + ") already exists; constraint \"" + name + "\"."
                              : raw.details + " Constraint \"" + name + "\".";
    return Error{"23505", "duplicate key value violates unique constraint \"" + name + "\"", 409,
                 details};
}

}  // namespace corvanta::backend
