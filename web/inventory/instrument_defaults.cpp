/*
 * Normalises the tenant's instrument_defaults setting. normaliseDefaults reads any stored JSON and
 * keeps a stored value only if it is one of the accepted ones, falling back to the struct's
 * defaults otherwise. storedDefaults sends settings back through normaliseDefaults. It then writes
 * out only what differs from a default-constructed InstrumentDefaults, plus a valid currency.
 */
#include "inventory/instrument_defaults.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "inventory/instrument.h"

namespace corvanta::web::inventory {
namespace {

constexpr std::string_view kCurrencies[] = {"GBP", "USD", "EUR", "CHF", "JPY"};
constexpr std::string_view kRequired[] = {"city",        "year",  "instrumentName",
                                          "priceAmount", "owner", "description"};

// Callers pass only objects; normaliseDefaults checks this before its first call.
std::string text(const Json& o, const char* key) {
    auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

std::span<const std::string_view> currencies() {
    return kCurrencies;
}

bool isCurrency(std::string_view code) {
    return std::find(std::begin(kCurrencies), std::end(kCurrencies), code) != std::end(kCurrencies);
}

std::span<const std::string_view> requiredFieldChoices() {
    return kRequired;
}

// Disallowed characters are dropped rather than refused, and they do not count toward the limit of
// twelve: "AB C#12" gives "ABC12".
std::string cleanPrefix(std::string_view in) {
    std::string out;
    for (char c : in) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '/' || c == '-';
        if (ok) out += c;
        if (out.size() == 12) break;
    }
    return out;
}

InstrumentDefaults normaliseDefaults(const Json& stored, std::string_view preferredCurrency) {
    InstrumentDefaults d;
    // The preferred currency applies only when it is one of the five, else EUR; a valid stored
    // currency then overrides either. A stored value that is not an object returns at this point.
    d.currency = isCurrency(preferredCurrency) ? std::string(preferredCurrency) : "EUR";
    if (!stored.is_object()) return d;

    if (auto s = text(stored, "status"); isSettableStatus(s)) d.status = s;
    if (auto t = text(stored, "type"); findType(t)) d.type = t;
    if (auto c = text(stored, "currency"); isCurrency(c)) d.currency = c;

    if (auto it = stored.find("required"); it != stored.end() && it->is_array()) {
        // The result follows kRequired's order whatever the stored order, and unknown names and
        // repeats are dropped.
        for (auto field : kRequired) {
            bool listed = std::any_of(it->begin(), it->end(), [&](const Json& v) {
                return v.is_string() && v.get_ref<const std::string&>() == field;
            });
            if (listed) d.required.emplace_back(field);
        }
    }

    d.prefix = cleanPrefix(text(stored, "prefix"));
    // Sequential numbering needs a prefix; without one it falls back to auto.
    d.numbering =
        (text(stored, "numbering") == "sequence" && !d.prefix.empty()) ? "sequence" : "auto";

    if (auto it = stored.find("digits"); it != stored.end()) {
        // v starts as NaN, so a value that is neither a number nor a single digit character fails
        // the range check and digits stays 4. So 5 and "5" are taken, while 4.5 and "10" are not.
        double v = NAN;
        if (it->is_number()) v = it->get<double>();
        if (it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            if (s.size() == 1 && s[0] >= '0' && s[0] <= '9') v = s[0] - '0';
        }
        if (v == std::floor(v) && v >= 3 && v <= 6) d.digits = static_cast<int>(v);
    }
    return d;
}

Json storedDefaults(const InstrumentDefaults& in) {
    // Normalise first so that odd values never reach the tenant record.
    Json raw = {{"status", in.status},     {"type", in.type},           {"currency", in.currency},
                {"required", in.required}, {"numbering", in.numbering}, {"prefix", in.prefix},
                {"digits", in.digits}};
    // Passing in.currency as the preference keeps a valid currency even when it is EUR, so the
    // check below can store it.
    InstrumentDefaults n = normaliseDefaults(raw, in.currency);
    InstrumentDefaults base;
    Json out = Json::object();
    if (n.status != base.status) out["status"] = n.status;
    if (n.type != base.type) out["type"] = n.type;
    if (!in.currency.empty() && isCurrency(in.currency)) out["currency"] = n.currency;
    if (!n.required.empty()) out["required"] = n.required;
    if (n.numbering != base.numbering) out["numbering"] = n.numbering;
    if (!n.prefix.empty()) out["prefix"] = n.prefix;
    if (n.digits != base.digits) out["digits"] = n.digits;
    return out;
}

}  // namespace corvanta::web::inventory
