/*
 * Turns JSON values into spreadsheet cell text and collects rows into one CSV file. csvFormatFor
 * picks the separator from the language's base subtag. csvText renders a value through scalarText
 * and numberText and passes text through guardFormula. CsvWriter::row then quotes and joins the
 * cells, and take hands over the buffer and starts it again with the byte-order mark.
 */
#include "exports/csv.h"

#include <nlohmann/json.hpp>

namespace corvanta::web::exports {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool plain(const Json& v) {
    return v.is_string() || v.is_number() || v.is_boolean();
}

// With ';' as separator every '.' of the dumped number becomes ',', so 12500.5 reads 12500,5 and
// -0.25 reads -0,25.
std::string numberText(const Json& v, const CsvFormat& f) {
    std::string s = v.dump();  // shortest form that reads back the same: 12500.5, 3, -0.25
    if (f.separator == ';')
        for (char& c : s)
            if (c == '.') c = ',';
    return s;
}

std::string scalarText(const Json& v, const CsvFormat& f) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return numberText(v, f);
    // Null, arrays and objects give empty text here; csvText deals with lists and objects before
    // it gets this far.
    return {};
}

}  // namespace

CsvFormat csvFormatFor(std::string_view language) {
    // Only the part before the first '-' counts, so "en-GB" and "en" both give ','. With no '-',
    // find gives npos and substr keeps the whole string.
    std::string_view base = language.substr(0, language.find('-'));
    bool comma = base == "en" || base == "ko" || base == "zh" || base == "ja";
    return CsvFormat{comma ? ',' : ';'};
}

std::string guardFormula(std::string text) {
    if (text.empty()) return text;
    char c = text.front();
    if (c == '=' || c == '@' || c == '\t' || c == '\r') return "'" + text;
    // A '+' or '-' followed only by allowed characters stays as it is: "-12.5" and "+49 (30) 123"
    // pass, while "-A1" gets the apostrophe. A lone "+" or "-" also passes, since the loop has
    // nothing to check.
    if (c == '+' || c == '-') {
        for (std::size_t i = 1; i < text.size(); ++i) {
            char ch = text[i];
            bool allowed = (ch >= '0' && ch <= '9') || ch == ' ' || ch == '(' || ch == ')' ||
                           ch == '.' || ch == ',' || ch == '/' || ch == '-';
            if (!allowed) return "'" + text;
        }
    }
    return text;
}

std::string csvText(const Json& value, const CsvFormat& f) {
    if (value.is_null()) return {};
    if (value.is_array()) {
        bool allPlain = true;
        for (const auto& v : value) allPlain = allPlain && plain(v);
        // A single object or nested list in the array sends the whole array out as JSON text,
        // guarded as one string.
        if (!allPlain) return guardFormula(value.dump());
        std::string out;
        for (const auto& v : value) {
            if (!out.empty()) out += " | ";
            out += scalarText(v, f);
        }
        return guardFormula(std::move(out));
    }
    if (value.is_object()) return guardFormula(value.dump());
    if (value.is_string()) return guardFormula(value.get<std::string>());
    // Numbers and booleans go out without the guard.
    return scalarText(value, f);
}

CsvWriter::CsvWriter(CsvFormat format) : format_(format), out_(kBom) {}

void CsvWriter::row(const std::vector<std::string>& cells) {
    bool first = true;
    for (const auto& cell : cells) {
        if (!first) out_ += format_.separator;
        first = false;
        // Inside a quoted cell each quote is doubled, so a"b becomes "a""b".
        bool quote = cell.find_first_of(std::string{format_.separator, '"', '\r', '\n'}) !=
                     std::string::npos;
        if (!quote) {
            out_ += cell;
            continue;
        }
        out_ += '"';
        for (char c : cell) {
            if (c == '"') out_ += '"';
            out_ += c;
        }
        out_ += '"';
    }
    out_ += "\r\n";
}

std::string CsvWriter::take() {
    std::string out = std::move(out_);
    // The buffer starts again with the byte-order mark, so a second file taken from the same
    // writer also begins with it.
    out_ = std::string(kBom);
    return out;
}

}  // namespace corvanta::web::exports
