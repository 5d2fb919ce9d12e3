// Bounded randomised tests of the parsers of outside input: the REST grammar (filters with
// their trees, select, order, limit), the Range header and outside JSON, down to the SQL and
// engine values built from them. The parsers are compiled here with AddressSanitizer and
// UndefinedBehaviorSanitizer (fuzz_tests.cmake), so a stack overflow, an out-of-bounds read or
// an overflow fails the run. Inputs are known-nasty ones first, then generated from a fixed
// seed (a finding repeats), by mixing grammar pieces and by mutating sound examples.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "corvanta/backend/json_input.h"
#include "corvanta/backend/query.h"
#include "grammar_pieces.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

// A fixed seed means a failing round comes back on every run. The other random tests use kSeed + 1
// and kSeed + 2, so each gets its own stream.
constexpr unsigned kSeed = 20261215;
// Rounds for each random test.
constexpr int kRounds = 20000;

// Built once on first use: a tenant table with a column of each type the parsers convert, so
// filters and JSON reach every conversion.
const Table& fuzzTable() {
    static const Table t = [] {
        using T = ColumnType;
        return TableBuilder("fuzz_items")
            .uuidKey()
            .tenant()
            .col("code", T::Text)
            .col("qty", T::Integer)
            .col("price", T::Number)
            .col("flag", T::Boolean)
            .col("day", T::Date)
            .col("seen_at", T::Timestamp)
            .col("tags", T::TextArray)
            .col("owners", T::UuidArray)
            .col("meta", T::Json)
            .build();
    }();
    return t;
}

class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // A uniform value from 0 to n − 1; n must be at least 1.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }

    // Joins 1 to maxPieces randomly chosen pieces; for example, maxPieces 40 gives 1 to 40.
    std::string mix(const std::vector<std::string>& pieces, size_t maxPieces) {
        std::string s;
        for (size_t n = 1 + below(maxPieces); n > 0; --n) s += pick(pieces);
        return s;
    }

    // Flips, inserts, removes or repeats a few bytes of `s`.
    std::string mutate(std::string s) {
        for (size_t n = 1 + below(4); n > 0; --n) {
            // `at` may equal the length, meaning the end. Only an insert acts there; the other
            // cases skip it.
            size_t at = s.empty() ? 0 : below(s.size() + 1);
            switch (below(4)) {
                case 0:
                    if (at < s.size()) s[at] = static_cast<char>(below(256));
                    break;
                case 1:
                    s.insert(at, 1, static_cast<char>(below(256)));
                    break;
                case 2:
                    // Removes up to 4 bytes; erase stops at the end of the string.
                    if (at < s.size()) s.erase(at, 1 + below(4));
                    break;
                default:
                    // Repeats up to 16 bytes in place, right after themselves.
                    if (at < s.size()) s.insert(at, s.substr(at, 1 + below(16)));
                    break;
            }
        }
        return s;
    }

  private:
    std::mt19937 rng_;
};

// Counts logic levels: a leaf is 0, and an And of leaves is 1.
int treeDepth(const FilterNode& n) {
    int d = 0;
    for (const auto& c : n.children) d = std::max(d, treeDepth(c));
    return n.kind == FilterNode::Kind::Leaf ? 0 : d + 1;
}

// A scalar is 0, [] is 1 and [[1]] is 2.
int jsonDepth(const Json& j) {
    int d = 0;
    if (j.is_structured())
        for (const auto& v : j) d = std::max(d, jsonDepth(v));
    return j.is_structured() ? d + 1 : 0;
}

// Parses one query parameter and, when it parses, builds its SQL for both engines.
void runQuery(const std::string& key, const std::string& value) {
    auto q = parseQuery({{key, value}});
    if (!q) {
        // An input that does not parse must be refused with 400, never any other status.
        EXPECT_EQ(q.error().status, 400) << key << "=" << value;
        return;
    }
    // The top And node of the query holds the trees.
    EXPECT_LE(treeDepth(q->where), kMaxLogicDepth + 1) << key << "=" << value;
    EXPECT_LE(q->select.size(), kMaxSelectItems);
    EXPECT_LE(q->order.size(), kMaxOrderTerms);
    const Table& t = fuzzTable();
    for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
        SqlBuilder b(d);
        // SQL is built for both dialects. A failure must be a 4xx error, never a 5xx.
        auto where = filterSql(b, t, q->where);
        if (where) {
            // Bound parameters can never exceed the limit on conditions plus the limit on list
            // values.
            EXPECT_LE(b.params.size(), kMaxFilterConditions + kMaxListValues);
        } else {
            EXPECT_GE(where.error().status, 400) << where.error().describe();
            EXPECT_LT(where.error().status, 500) << where.error().describe();
        }
        std::vector<OrderTerm> order;
        // The parser does not know the table, so only terms naming its columns are passed to
        // orderSql.
        for (const auto& o : q->order)
            if (t.hasColumn(o.column)) order.push_back(o);
        if (!order.empty()) {
            EXPECT_FALSE(orderSql(t, order).empty());
        }
    }
}

// Parses outside JSON and, when it parses, converts it for every kind of column.
void runJson(const std::string& text) {
    // The limit is 1 MiB. A text over it may be refused with 413, as the 2 MiB case below is.
    auto j = parseJsonText(text, 1 << 20);
    if (!j) {
        EXPECT_TRUE(j.error().status == 400 || j.error().status == 413) << j.error().describe();
        return;
    }
    EXPECT_LE(jsonDepth(*j), kMaxJsonDepth);
    // Dumping the parsed value and parsing it again must give the same value back.
    EXPECT_EQ(Json::parse(j->dump()), *j);
    const Table& t = fuzzTable();
    auto convert = [&](const Json& v) {
        for (const auto& c : t.columns) {
            // Every column is tried. A success is converted back through sqlToJson, and the result
            // is only discarded so the sanitizers check that path.
            auto sv = jsonToSql(t, c, v);
            if (sv) {
                (void)sqlToJson(c, sv->asText());
            } else {
                EXPECT_EQ(sv.error().status, 400) << sv.error().describe();
            }
        }
    };
    convert(*j);
    // Each element or member one level down is converted as well.
    if (j->is_structured())
        for (const auto& v : *j) convert(v);
}

// Filter columns, the logic keys and the control parameters, so values reach every branch of the
// parser.
const std::vector<std::string> kKeys = {"or",    "and",    "not.or",  "not.and",     "code",
                                        "qty",   "tags",   "meta",    "select",      "order",
                                        "limit", "offset", "columns", "on_conflict", "day"};
// Sound examples that the random test mutates.
const std::vector<std::string> kQuerySeeds = {
    "(code.eq.a,and(qty.gt.1,qty.lt.9),not.or(flag.is.true,day.eq.2026-01-01))",
    "(tags.cs.{a,\"b c\"},meta.eq.{\"k\":[1,2]},code.in.(\"x,y\",z))",
    "code,qty:price,alias:meta::text",
    "qty.desc.nullslast,code.asc",
    "in.(00000000-0000-0000-0000-000000000001,\"00000000-0000-0000-0000-000000000002\")",
};

TEST(Fuzz, KnownNastyQueries) {
    // 100000 nested or( and and( levels around one condition. The depth must be refused, not
    // recursed through.
    std::string deepOr = "(";
    for (int i = 0; i < 100000; ++i) deepOr += i % 2 ? "and(" : "or(";
    deepOr += "code.eq.x" + std::string(100000, ')') + ")";
    // Covers unclosed parentheses, unclosed quotes, runs of backslashes, huge lists, and a limit
    // one past the largest 64-bit signed value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"or", deepOr},
        {"or", std::string(100000, '(')},
        {"or", "(" + std::string(100000, '"')},
        {"or", "(code.eq.\"" + std::string(100000, '\\')},
        {"not.and", "(not.not.not.or(code.eq.x))"},
        {"select", std::string(100000, ',')},
        {"select", "code::" + std::string(100000, ':')},
        {"order", std::string(50000, '.') + "desc"},
        {"code", "in.(" + std::string(100000, ',') + ")"},
        {"limit", "9223372036854775808"},
        {"offset", "-0"},
        {"tags", "cs.{" + std::string(100000, '"') + "}"},
        {"meta", "cs." + std::string(100000, '[')},
        {"meta", "eq." + std::string(100000, '{')},
    };
    for (const auto& [k, v] : cases) runQuery(k, v);
}

// Half the rounds mutate a seed; the other half join up to 40 grammar pieces.
TEST(Fuzz, RandomQueries) {
    Generator g(kSeed);
    for (int i = 0; i < kRounds; ++i) {
        std::string key = g.pick(kKeys);
        std::string value =
            g.below(2) ? g.mutate(g.pick(kQuerySeeds)) : g.mix(test::grammarPieces(), 40);
        // A logic value starts with a parenthesis, so half the or/and values are wrapped in one to
        // get past the first check.
        if ((key == "or" || key == "and") && g.below(2)) value = "(" + value + ")";
        runQuery(key, value);
        // Stops at the first failing round and reports its input.
        if (::testing::Test::HasFailure()) FAIL() << "round " << i << ": " << key << "=" << value;
    }
}

// The pieces include the largest 64-bit signed value and numbers just past it. A refused range
// must be 416. An accepted one must have from ≥ 0 and, when there is an end, to ≥ from.
TEST(Fuzz, RangeHeaders) {
    const std::vector<std::string> pieces = {"items=",
                                             "0",
                                             "1",
                                             "9",
                                             "-",
                                             "+",
                                             " ",
                                             ",",
                                             "9223372036854775807",
                                             "9223372036854775808",
                                             "99999999999999999999",
                                             "x",
                                             "\xff"};
    Generator g(kSeed + 1);
    for (int i = 0; i < kRounds; ++i) {
        std::string text = g.mix(pieces, 6);
        auto r = parseRowRange(text);
        if (!r) {
            EXPECT_EQ(r.error().status, 416) << text;
            continue;
        }
        EXPECT_GE(r->from, 0) << text;
        if (r->to) {
            EXPECT_GE(*r->to, r->from) << text;
        }
    }
}

// clang-format off
const std::vector<std::string> kJsonPieces = {
    "[", "]", "{", "}", "\"", "\\", "\\u", "\\ud800", "\\udc00", ":", ",", "0", "1", "-",
    "e", "1e999", "-1e-999", "18446744073709551616", "true", "false", "null", " ", "\"k\":",
    "\xff", "\xc0\x80", "\xf4\x90\x80\x80", std::string(1, '\0'), "/*", "nan", "Infinity"};
// clang-format on
const std::vector<std::string> kJsonSeeds = {
    R"({"tenant_id":"00000000-0000-0000-0000-00000000000A","code":"c","qty":3,"tags":["a",null]})",
    R"([{"meta":{"k":[1,2,{"x":null}]},"price":1.5e3,"flag":"t"},{"day":"2026-02-28"}])",
    R"({"p_slug":"alpha","seen_at":"2026-01-01T00:00:00.000Z","owners":["00000000-0000-0000-0000-000000000001"]})",
    R"("just a text")",
};

TEST(Fuzz, KnownNastyJson) {
    // Covers deep nesting, runs of backslashes, lone UTF-16 surrogates, overlong and surrogate
    // UTF-8, and an exponent far out of range.
    const std::vector<std::string> cases = {
        std::string(100000, '['),
        std::string(100000, '[') + std::string(100000, ']'),
        [] {
            // 50000 nested objects, each under the key "a".
            std::string s;
            for (int i = 0; i < 50000; ++i) s += "{\"a\":";
            return s + "1" + std::string(50000, '}');
        }(),
        "\"" + std::string(100000, '\\') + "\"",
        "[\"" + std::string(100000, '[') + "\"]",
        "1e999999999",
        "-0",
        "\"\\ud800\"",
        "\"\xed\xa0\x80\"",
        "\"\xc0\xaf\"",
        std::string(2 << 20, ' '),
        "",
    };
    // The cases also include 2 MiB of spaces, twice the size limit, and the empty text.
    for (const auto& text : cases) runJson(text);
}

TEST(Fuzz, RandomJson) {
    Generator g(kSeed + 2);
    for (int i = 0; i < kRounds; ++i) {
        // Half the rounds mutate a sound JSON seed; the other half join up to 60 raw pieces.
        std::string text = g.below(2) ? g.mutate(g.pick(kJsonSeeds)) : g.mix(kJsonPieces, 60);
        runJson(text);
        if (::testing::Test::HasFailure()) FAIL() << "round " << i << ": " << text;
    }
}

}  // namespace
}  // namespace corvanta::backend
