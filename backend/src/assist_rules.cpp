/*
 * Turns a free-text stock question into filter fields using fixed word rules. The query is split
 * into Word entries. Each matcher claims words by setting their used flag, so a word feeds at most
 * one filter. Because of that, the order of the passes in understandStockQuestion decides any
 * contest: instrument type, status, favourites, years and prices, then maker and city from the
 * request's own lists. Words left unclaimed and not in the filler list come back as unsupported.
 * Each filter found also adds a part to the readable summary.
 */
#include "assist_rules.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::backend {
namespace {

using Json = nlohmann::json;

// One whitespace-separated token of the query. take skips words whose used flag is set, so no
// token can be claimed by two filters.
struct Word {
    std::string text;  // as typed, punctuation around it removed
    std::string low;   // ASCII lower case
    bool used = false;
};

// Each char is cast to unsigned char before tolower, because passing a negative char value to
// tolower is undefined.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Hyphens, '$' and non-ASCII bytes are not edge punctuation. So "1850-1900", "$50k" and "€50k"
// reach the year and amount parsers as single words.
bool isEdgePunct(char c) {
    return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?' || c == '"' ||
           c == '(' || c == ')' || c == '\'';
}

// Splits on whitespace and trims edge punctuation from both ends. For example, "(violins, 1880s!)"
// gives "violins" and "1880s". A token made only of punctuation, such as "...", is dropped.
std::vector<Word> wordsOf(std::string_view text) {
    std::vector<Word> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view w = text.substr(start, i - start);
        while (!w.empty() && isEdgePunct(w.front())) w.remove_prefix(1);
        while (!w.empty() && isEdgePunct(w.back())) w.remove_suffix(1);
        if (!w.empty()) out.push_back({std::string(w), lower(w)});
    }
    return out;
}

// Finds `phrase` (lower-case words) among the unused words; marks and answers its start.
std::optional<std::size_t> take(std::vector<Word>& words, const std::vector<std::string>& phrase) {
    // An empty phrase never matches, and neither does a phrase longer than the whole query.
    if (phrase.empty() || phrase.size() > words.size()) return std::nullopt;
    // The leftmost window wins. A window is rejected if any of its words is already used, so
    // "violin" cannot reuse a word already claimed by "violin bow".
    for (std::size_t i = 0; i + phrase.size() <= words.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < phrase.size() && match; ++k)
            match = !words[i + k].used && words[i + k].low == phrase[k];
        if (!match) continue;
        // The whole matched window is consumed, not only its first word.
        for (std::size_t k = 0; k < phrase.size(); ++k) words[i + k].used = true;
        return i;
    }
    return std::nullopt;
}

// The same for a name whose last word may also stand in the plural ("basses", "violas").
std::optional<std::size_t> takeName(std::vector<Word>& words, std::vector<std::string> phrase) {
    // An empty phrase is refused here, before anything is appended to a nonexistent last word.
    if (phrase.empty()) return std::nullopt;
    // The exact form is tried first, then the last word plus "s" ("cellos"), then plus "es"
    // ("basses"). Only the last word is inflected, so "double basses" matches but "doubles bass"
    // does not.
    if (auto at = take(words, phrase)) return at;
    std::string last = phrase.back();
    for (const char* ending : {"s", "es"}) {
        phrase.back() = last + ending;
        if (auto at = take(words, phrase)) return at;
    }
    return std::nullopt;
}

// Table entries and list values go through the same tokenizer as the query, so they are lowered
// and stripped of punctuation in the same way before comparison.
std::vector<std::string> split(std::string_view phrase) {
    std::vector<std::string> out;
    for (auto& w : wordsOf(phrase)) out.push_back(w.low);
    return out;
}

// words is the lower-case phrase looked for in the query; value is the text written into the reply
// and the summary.
struct Phrase {
    const char* words;
    const char* value;
};

// Longest phrases first: "violin bow" before "violin". Plurals are read too ("cellos").
constexpr Phrase kTypes[] = {
    {"double bass bow", "Bass Bow"},
    {"bass bow", "Bass Bow"},
    {"violin bow", "Violin Bow"},
    {"viola bow", "Viola Bow"},
    {"cello bow", "Cello Bow"},
    {"double bass", "Double Bass"},
    {"contrabass", "Double Bass"},
    {"bass", "Double Bass"},
    {"violin", "Violin"},
    {"fiddle", "Violin"},
    {"viola", "Viola"},
    {"violoncello", "Cello"},
    {"cello", "Cello"},
};

// The first entry found wins, so multi-word forms precede their single words. Statuses use take
// rather than takeName, so no plural forms are read.
constexpr Phrase kStatuses[] = {
    {"returned to owner", "Returned to Owner"},
    {"returned to the owner", "Returned to Owner"},
    {"returned", "Returned to Owner"},
    {"on approval", "On Approval"},
    {"approval", "On Approval"},
    {"in the showroom", "Showroom"},
    {"in showroom", "Showroom"},
    {"showroom", "Showroom"},
    {"in stock", "Showroom"},
    {"in the workshop", "Workshop"},
    {"in workshop", "Workshop"},
    {"workshop", "Workshop"},
    {"in repair", "Workshop"},
    {"in transit", "In Transit"},
    {"transit", "In Transit"},
    {"in preparation", "In Preparation"},
    {"preparation", "In Preparation"},
    {"sold", "Sold"},
};

// Words that carry no filter and are not worth reporting as ignored.
constexpr std::string_view kFiller[] = {
    "a",      "an",      "the",    "in",          "on",         "of",     "by",    "from",
    "for",    "with",    "and",    "or",          "all",        "any",    "every", "everything",
    "show",   "me",      "find",   "list",        "give",       "what",   "which", "that",
    "are",    "is",      "made",   "instruments", "instrument", "pieces", "piece", "items",
    "item",   "our",     "my",     "we",          "have",       "do",     "there", "some",
    "please", "makers",  "maker",  "eur",         "euro",       "euros",  "usd",   "chf",
    "gbp",    "dollars", "francs", "pounds",
};

// A linear scan over the filler table; callers pass the already lowered form.
bool isFiller(std::string_view w) {
    return std::find(std::begin(kFiller), std::end(kFiller), w) != std::end(kFiller);
}

// Only four-digit tokens from 1400 to 2099 count as years. That makes "between 1500 and 3000" fall
// through to prices, because 3000 is not a year.
std::optional<int> yearOf(std::string_view w) {
    if (w.size() != 4 || !std::all_of(w.begin(), w.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    // stoi cannot fail or overflow here, because the string is exactly four digits.
    int y = std::stoi(std::string(w));
    if (y < 1400 || y > 2099) return std::nullopt;
    return y;
}

// "50,000", "50.000", "50000", "50k", "€50k", "1.5m" → whole units; nullopt when no amount.
std::optional<long long> amountOf(std::string_view w) {
    // Leading '$' and any bytes of 0x80 or above are stripped, so any non-ASCII prefix is dropped,
    // not only currency signs.
    while (!w.empty() && (w.front() == '$' || static_cast<unsigned char>(w.front()) >= 0x80))
        w.remove_prefix(1);  // currency signs ($, and the UTF-8 bytes of €, £)
    // The rest must start with a digit, so a leading minus sign or letter means no amount.
    if (w.empty() || !std::isdigit(static_cast<unsigned char>(w.front()))) return std::nullopt;
    long double factor = 1;
    // Only lower-case 'k' and 'm' are checked; callers pass the lowered word, so "50K" works as
    // well.
    if (w.back() == 'k')
        factor = 1000, w.remove_suffix(1);
    else if (w.back() == 'm')
        factor = 1000000, w.remove_suffix(1);
    // A separator followed by exactly three digits groups thousands; another is a decimal point.
    std::string digits, fraction;
    bool inFraction = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char c = w[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            (inFraction ? fraction : digits) += c;
        } else if ((c == ',' || c == '.') && !inFraction) {
            std::size_t run = 0;
            while (i + 1 + run < w.size() &&
                   std::isdigit(static_cast<unsigned char>(w[i + 1 + run])))
                ++run;
            // Worked examples: "50,000" has three digits after the comma, so it groups thousands
            // and gives 50000. "12.50" has a run of two, so it is decimal: 12.5 rounds to 13. In
            // "1.5m" a factor is set, so any separator is decimal: 1.5 × 1,000,000 = 1,500,000.
            if (run != 3 || factor != 1) inFraction = true;
        } else {
            // Any other character, such as a letter in the middle or a second decimal separator,
            // means the word is not an amount.
            return std::nullopt;
        }
    }
    // Integer parts longer than 12 digits are refused before stold sees them.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    long double value = std::stold(digits + (fraction.empty() ? "" : "." + fraction)) * factor;
    if (value < 0 || value > 999999999999.0L) return std::nullopt;
    // Rounds half up to whole currency units.
    return static_cast<long long>(value + 0.5L);
}

// Inserts a comma wherever the number of remaining digits is a multiple of three. For example,
// 1500000 becomes "1,500,000" and 999 stays "999".
std::string grouped(long long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// A value of the workspace's own list (makers, cities) named in the question: the whole value,
// else a word of it of at least four letters (a family name), as spelled in the list.
std::optional<std::string> fromList(std::vector<Word>& words, const Json& list) {
    // A missing or non-array list yields nothing.
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const auto& v : list)
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) values.push_back(v);
    // Values are tried longest first, so a value that contains a shorter one wins. The order among
    // values of equal length is unspecified, because std::sort is not stable.
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& v : values)
        if (take(words, split(v))) return v;
    // As a fallback, any single word of four or more letters from a value, if it is not filler, is
    // matched. Only that word is returned, spelled as in the list, not the whole value.
    for (const auto& v : values)
        for (const auto& part : wordsOf(v))
            if (part.low.size() >= 4 && !isFiller(part.low) && take(words, {part.low}))
                return part.text;
    return std::nullopt;
}

}  // namespace

Json understandStockQuestion(const Json& request) {
    // A missing query gives no words. The reply then holds only an empty summary.
    std::string query = request.value("query", std::string());
    std::vector<Word> words = wordsOf(query);
    Json reply = Json::object();
    std::vector<std::string> summary;

    // At most one instrument type is taken: the first table entry found in the query.
    for (const auto& p : kTypes)
        if (takeName(words, split(p.words))) {
            reply["instrumentType"] = p.value;
            summary.push_back(p.value);
            break;
        }
    // Statuses are searched after types, so words already used by a type are out of reach here.
    for (const auto& p : kStatuses)
        if (take(words, split(p.words))) {
            reply["status"] = p.value;
            summary.push_back(p.value);
            break;
        }
    // Only these exact tokens set the favourites flag; the first one found is consumed.
    for (const char* w : {"favourites", "favourite", "favorites", "favorite", "starred"})
        if (take(words, {w})) {
            reply["favoritesOnly"] = true;
            summary.push_back("favourites only");
            break;
        }

    // Years and prices: a keyword and the value after it.
    std::optional<int> yearMin, yearMax;
    std::optional<long long> priceMin, priceMax;
    // Scans left to right. A later keyword reassigns the same optional, so "after 1800 after 1850"
    // ends with yearMin 1851.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].used) continue;
        const std::string& w = words[i].low;
        auto next = [&](std::size_t k) -> Word* {
            // next(k) gives the word k places ahead only if it exists and is still unused.
            return i + k < words.size() && !words[i + k].used ? &words[i + k] : nullptr;
        };
        // "1700s": that century's years; "1880s": that decade's.
        if (w.size() == 5 && w.back() == 's' && yearOf(w.substr(0, 4)) && w[3] == '0') {
            yearMin = *yearOf(w.substr(0, 4));
            yearMax = *yearMin + (w[2] == '0' ? 99 : 9);
            words[i].used = true;
            continue;
        }
        // "1850-1900".
        if (auto dash = w.find('-'); dash != std::string::npos) {
            auto a = yearOf(std::string_view(w).substr(0, dash));
            auto b = yearOf(std::string_view(w).substr(dash + 1));
            if (a && b) {
                yearMin = std::min(*a, *b), yearMax = std::max(*a, *b);
                words[i].used = true;
                continue;
            }
        }
        bool before = w == "before" || w == "pre" || w == "until" || w == "till";
        bool after = w == "after" || w == "post" || w == "since";
        bool below = w == "under" || w == "below" || w == "cheaper" || w == "max" || w == "maximum";
        bool above = w == "over" || w == "above" || w == "min" || w == "minimum";
        std::size_t skip = 1;
        // Two-word keywords set skip to 2, so the value is read after the second word.
        if ((w == "less" || w == "more") && next(1) && next(1)->low == "than") {
            below = w == "less";
            above = w == "more";
            skip = 2;
        } else if (w == "up" && next(1) && next(1)->low == "to") {
            below = true;
            skip = 2;
        } else if (w == "at" && next(1) && next(1)->low == "least") {
            above = true;
            skip = 2;
        } else if (w == "cheaper" && next(1) && next(1)->low == "than") {
            skip = 2;
        }
        // Year pairs are tried before amount pairs. If neither pair parses, "between" stays unused
        // and is reported as unsupported.
        if (w == "between" && next(1) && next(2) && next(3) && next(2)->low == "and") {
            auto a = next(1)->low, b = next(3)->low;
            if (yearOf(a) && yearOf(b)) {
                yearMin = std::min(*yearOf(a), *yearOf(b));
                yearMax = std::max(*yearOf(a), *yearOf(b));
            } else if (amountOf(a) && amountOf(b)) {
                priceMin = std::min(*amountOf(a), *amountOf(b));
                priceMax = std::max(*amountOf(a), *amountOf(b));
            } else {
                continue;
            }
            for (std::size_t k = 0; k < 4; ++k) words[i + k].used = true;
            continue;
        }
        // The value is the word right after the keyword (or keywords).
        Word* value = next(skip);
        if (!value) continue;
        auto year = yearOf(value->low);
        // "before 1900" and "pre 1900" give yearMax 1899, while "until 1900" or "till 1900" keep
        // 1900. "after 1800" gives 1801, "since 1800" gives 1800, and "from 1800" gives yearMin
        // 1800 with no maximum. A price keyword followed by a four-digit number, such as "under
        // 1900", still reaches the price branch as an amount.
        if ((before || after || w == "from") && year) {
            if (before)
                yearMax = w == "until" || w == "till" ? *year : *year - 1;
            else if (after)
                yearMin = w == "since" ? *year : *year + 1;
            else
                yearMin = *year;
        } else if ((below || above) && amountOf(value->low)) {
            (below ? priceMax : priceMin) = *amountOf(value->low);
        } else {
            // An unmatched keyword is left unused, so it can later appear as unsupported.
            continue;
        }
        // Consumes the keyword, any second keyword word, and the value.
        for (std::size_t k = 0; k <= skip; ++k) words[i + k].used = true;
    }
    // Years and prices go into the reply as decimal strings, not as numbers.
    if (yearMin) reply["yearMin"] = std::to_string(*yearMin);
    if (yearMax) reply["yearMax"] = std::to_string(*yearMax);
    // Summary forms: "1850–1900" for both bounds, "until 1899" for only a maximum, "from 1801" for
    // only a minimum.
    if (yearMin && yearMax)
        summary.push_back(std::to_string(*yearMin) + "–" + std::to_string(*yearMax));
    else if (yearMax)
        summary.push_back("until " + std::to_string(*yearMax));
    else if (yearMin)
        summary.push_back("from " + std::to_string(*yearMin));
    if (priceMin) reply["priceMin"] = std::to_string(*priceMin);
    if (priceMax) reply["priceMax"] = std::to_string(*priceMax);
    if (priceMin && priceMax)
        summary.push_back(grouped(*priceMin) + "–" + grouped(*priceMax));
    else if (priceMax)
        summary.push_back("up to " + grouped(*priceMax));
    else if (priceMin)
        summary.push_back("from " + grouped(*priceMin));

    // Makers are read after numbers and keywords are consumed, and before cities, so a word
    // matched as a maker is not reused as a city.
    if (auto maker = fromList(words, request.value("makers", Json::array()))) {
        reply["maker"] = *maker;
        summary.push_back("maker " + *maker);
    }
    if (auto city = fromList(words, request.value("cities", Json::array()))) {
        // A city is sent as the free-text field, not as a dedicated filter.
        reply["text"] = *city;
        summary.push_back("“" + *city + "”");
    }

    std::string unsupported;
    // Unclaimed, non-filler words are reported as typed (not lowered), separated by single spaces.
    for (const auto& w : words) {
        if (w.used || isFiller(w.low)) continue;
        if (!unsupported.empty()) unsupported += ' ';
        unsupported += w.text;
    }
    if (!unsupported.empty()) reply["unsupported"] = unsupported;
    std::string joined;
    // Summary parts keep the order in which filters were found, joined by " · ".
    for (const auto& part : summary) joined += (joined.empty() ? "" : " · ") + part;
    reply["summary"] = joined;
    return reply;
}

}  // namespace corvanta::backend
