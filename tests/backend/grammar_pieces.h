// Pieces of the REST query grammar and of what surrounds it (quotes, brackets, escapes, bad
// UTF-8, numbers past every limit), from which the randomised tests build queries.
#pragma once

#include <string>
#include <vector>

namespace corvanta::backend::test {

inline const std::vector<std::string>& grammarPieces() {
    // clang-format off
    static const std::vector<std::string> pieces = {
        "or(", "and(", "not.", "not.or(", "code", "qty", "price", "flag", "day", "seen_at",
        "tags", "owners", "meta", "tenant_id", "id", "title", ".eq.", ".neq.", ".gt.", ".gte.",
        ".lt.", ".lte.", ".like.", ".ilike.", ".is.", ".in.(", ".cs.", "null", "true",
        "unknown", "*", "%", ",", ")", "(", "\"", "\\", "{", "}", "[", "]", "1", "-1", "1.5",
        "1e999", "nan", "9223372036854775808", "x", "2026-02-30", "2026-01-01T00:00:00Z", "'",
        ";", ":", "::", "::text", ".asc", ".desc", ".nullsfirst", ".nullslast",
        std::string(1, '\0'), "\xff", "\xc0\x80", "\xed\xa0\x80", " ",
        "00000000-0000-0000-0000-00000000000A"};
    // clang-format on
    return pieces;
}

}  // namespace corvanta::backend::test
