/*
 * Turns the instrument form, as a page hands it in, into the fields to store plus a list of field
 * errors. The kFields table drives both prepare functions: each entry's Kind picks how the value
 * is read, and its limit caps text length. Reader reads one field at a time and appends an error
 * for each failure, in table order, so earlier fields come first. Prepared gathers fields and
 * errors, and finish hands the fields over only when no error was recorded.
 */
#include "inventory/instrument_form.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "inventory/amount.h"
#include "inventory/instrument.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// Picks the reading rule in the prepare loops: texts (Short, Long, Year), amounts (Price), checked
// picks (Choice) or the bow-specification object (Specs).
enum class Kind { Short, Long, Year, Price, Choice, Specs };

// One form field; `limit` is the most characters a text may hold, measured by detail::codePoints,
// and stays 0 for Price, Choice and Specs.
struct FormField {
    std::string_view name;
    Kind kind;
    std::size_t limit;
};

// The form's fields in the order they appear (and get the focus).
constexpr FormField kFields[] = {
    {"stockNo", Kind::Short, 64},
    {"type", Kind::Choice, 0},
    {"maker", Kind::Short, 200},
    {"city", Kind::Short, 120},
    {"year", Kind::Year, 40},
    {"instrumentName", Kind::Short, 200},
    {"makerBiography", Kind::Long, 20000},
    {"priceAmount", Kind::Price, 0},
    {"priceAmountGross", Kind::Price, 0},
    {"priceCurrency", Kind::Choice, 0},
    {"status", Kind::Choice, 0},
    {"statusContact", Kind::Short, 200},
    {"owner", Kind::Short, 200},
    {"description", Kind::Long, 20000},
    {"measurements", Kind::Long, 20000},
    {"notes", Kind::Long, 20000},
    {"bowSpecs", Kind::Specs, 0},
    {"originCountry", Kind::Short, 8},
};

// Upper bound for prices, exclusive: 0 is accepted and 1e12 is out_of_range.
constexpr double kPriceLimit = 1e12;

// A null entry counts as absent, and a form that is not an object yields nullptr for every key, so
// callers only need one check.
const Json* find(const Json& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return (it == o.end() || it->is_null()) ? nullptr : &*it;
}

// A form value as text: strings as they are, numbers without needless decimals.
bool asText(const Json* v, std::string& out) {
    // Absent values read as empty text and succeed; only arrays, objects and booleans fail, which
    // Reader::text reports as bad_value.
    out.clear();
    if (!v) return true;
    if (v->is_string() || v->is_number()) {
        out = yearText(*v);
        return true;
    }
    return false;
}

// Non-finite numbers count as blank, while objects, arrays and booleans do not, so a required
// check passes them on to the per-kind reader.
bool isBlankValue(const Json* v) {
    if (!v) return true;
    if (v->is_number()) return !std::isfinite(v->get<double>());
    if (v->is_string()) return detail::trim(v->get_ref<const std::string&>()).empty();
    return false;
}

// Appends straight into the caller's error list, so errors from the required checks made before
// the loop stay ahead of the per-field ones.
struct Reader {
    const Json& form;
    std::vector<FieldError>& errors;

    void fail(std::string_view field, std::string_view code) {
        errors.push_back({std::string(field), std::string(code)});
    }

    // Text field: trimmed for one-line fields; nullopt when invalid (error recorded).
    std::optional<std::string> text(const FormField& f) {
        std::string t;
        if (!asText(find(form, f.name), t)) {
            fail(f.name, "bad_value");
            return std::nullopt;
        }
        // Long texts keep their surrounding whitespace; their length is still checked, spaces
        // included.
        if (f.kind != Kind::Long) t = std::string(detail::trim(t));
        // Runs after trimming, so a 64-character stock number with padding spaces still fits.
        if (detail::codePoints(t) > f.limit) {
            fail(f.name, "too_long");
            return std::nullopt;
        }
        return t;
    }

    // Price: absent (nullopt inside) for blank; error for anything but an amount.
    std::optional<std::optional<double>> price(const FormField& f) {
        const Json* v = find(form, f.name);
        // A blank string or an absent value means "no price". A non-finite number is blank but is
        // a number, so it falls through and becomes not_a_number instead.
        if (isBlankValue(v) && !(v && v->is_number())) return std::optional<double>();
        std::optional<double> amount;
        // v cannot be null here, because a null v returned on the line above.
        if (v->is_number()) {
            double d = v->get<double>();
            // Rounds to cents: 12.3456 × 100 = 1234.56, which rounds to 1235, giving 12.35.
            if (std::isfinite(d)) amount = std::round(d * 100) / 100;
        } else if (v->is_string()) {
            // Only strings go through parseAmount; a boolean or object leaves `amount` empty and
            // is reported below.
            amount = parseAmount(v->get_ref<const std::string&>());
        }
        if (!amount) {
            fail(f.name, "not_a_number");
            return std::nullopt;
        }
        if (*amount < 0 || *amount >= kPriceLimit) {
            fail(f.name, "out_of_range");
            return std::nullopt;
        }
        return amount;
    }
};

// Whole amounts below 1e15 are stored as integers, so 1200.0 is written as 1200; other values stay
// doubles.
Json number(double v) {
    if (v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<long long>(v);
    return v;
}

// Gives "" for an absent, null or non-string value; the prepare functions read "" as "not given".
std::string choice(const Json& form, std::string_view field) {
    const Json* v = find(form, field);
    return v && v->is_string() ? std::string(detail::trim(v->get_ref<const std::string&>()))
                               : std::string();
}

}  // namespace

// Linear search over kFields. Names outside the table, such as "bowSpecs.weight_g", and the
// non-text kinds all give 0.
std::size_t fieldLimit(std::string_view field) {
    for (const auto& f : kFields)
        if (f.name == field) return f.limit;
    return 0;
}

namespace {
struct Prepared {
    Json fields = Json::object();
    std::vector<FieldError> errors;
    bool ok() const { return errors.empty(); }
};

// Any error empties `fields`, so a caller can never write a half-checked record; the errors are
// moved out.
std::vector<FieldError> finish(Prepared& out, Json& fields) {
    fields = out.ok() ? std::move(out.fields) : Json::object();
    return std::move(out.errors);
}
}  // namespace

std::vector<FieldError> prepareNewInstrument(const Json& form, const InstrumentDefaults& defaults,
                                             Json& fields, LengthUnit unit) {
    Prepared out;
    Reader r{form, out.errors};

    // The maker gets its own error code, and the loop below skips it so it is not reported twice.
    if (isBlankValue(find(form, "maker"))) r.fail("maker", "instr_maker_required");
    for (const auto& field : defaults.required)
        if (field != "maker" && isBlankValue(find(form, field))) r.fail(field, "required");

    // An empty pick falls back to the tenant default, which is then checked like a typed value.
    std::string type = choice(form, "type");
    if (type.empty()) type = defaults.type;
    std::string status = choice(form, "status");
    if (status.empty()) status = defaults.status;
    std::string currency = choice(form, "priceCurrency");
    if (currency.empty()) currency = defaults.currency;

    for (const auto& f : kFields) {
        switch (f.kind) {
            case Kind::Short:
            case Kind::Long:
            case Kind::Year: {
                auto t = r.text(f);
                // Blank texts are left out entirely, so a new record has no stockNo key unless one
                // was typed.
                if (t && !detail::trim(*t).empty()) out.fields[std::string(f.name)] = *t;
                break;
            }
            case Kind::Price: {
                auto p = r.price(f);
                // The outer optional is empty on error and the inner one is empty for a blank
                // price; only a real amount is stored.
                if (p && *p) out.fields[std::string(f.name)] = number(**p);
                break;
            }
            case Kind::Choice:
                if (f.name == "type") {
                    if (findType(type))
                        out.fields["type"] = type;
                    else
                        r.fail("type", "unknown_type");
                } else if (f.name == "status") {
                    if (isSettableStatus(status))
                        out.fields["status"] = status;
                    else
                        r.fail("status", "unknown_status");
                } else {
                    if (isCurrency(currency))
                        out.fields["priceCurrency"] = currency;
                    else
                        r.fail("priceCurrency", "unknown_currency");
                }
                break;
            case Kind::Specs:
                // Uses the type after the default is applied, even when that type failed the
                // check. Non-bows get no bowSpecs key, and a bow without specs stores null.
                if (isBowType(type)) {
                    const Json* specs = find(form, "bowSpecs");
                    out.fields["bowSpecs"] = specs ? normaliseBowSpecs(*specs, unit) : Json();
                }
                break;
        }
    }
    // A new record always starts with these three lists empty.
    out.fields["history"] = Json::array();
    out.fields["images"] = Json::array();
    out.fields["documents"] = Json::array();
    return finish(out, fields);
}

std::vector<FieldError> prepareInstrumentEdit(const Json& form, const Json& base, Json& fields,
                                              LengthUnit unit) {
    Prepared out;
    Reader r{form, out.errors};

    if (isBlankValue(find(form, "stockNo"))) r.fail("stockNo", "toast_stock_required");
    std::string type = choice(form, "type");
    std::string baseType = textField(base, "type");
    // The country is written only when the form sends it or the stored record already has the key.
    bool hasCountry =
        find(form, "originCountry") || (base.is_object() && base.contains("originCountry"));

    for (const auto& f : kFields) {
        std::string name(f.name);
        switch (f.kind) {
            case Kind::Short:
            case Kind::Long: {
                if (name == "originCountry" && !hasCountry) break;
                // Its error was recorded above; skipping it here keeps the stored stock number and
                // avoids a second error.
                if (name == "stockNo" && isBlankValue(find(form, "stockNo"))) break;
                auto t = r.text(f);
                if (!t) break;
                // An empty country becomes null, while other empty texts are stored as "" so they
                // clear the stored value.
                if (name == "originCountry" && t->empty())
                    out.fields[name] = nullptr;
                else
                    out.fields[name] = *t;
                break;
            }
            case Kind::Year: {
                auto t = r.text(f);
                if (t) out.fields[name] = t->empty() ? Json() : Json(*t);
                break;
            }
            case Kind::Price: {
                auto p = r.price(f);
                if (p) out.fields[name] = *p ? number(**p) : Json();
                break;
            }
            case Kind::Choice: {
                std::string v = choice(form, name);
                std::string was = textField(base, name);
                // A pick missing from the form is not written, so the stored value stays.
                if (v.empty()) break;  // not on the form: left as it is
                bool known = name == "type"     ? findType(v) != nullptr
                             : name == "status" ? isSettableStatus(v)
                                                : isCurrency(v);
                // A value equal to the stored one is kept even when it is no longer a known
                // choice; only a switch to an unknown value fails.
                if (known || v == was)
                    out.fields[name] = v;
                else
                    r.fail(name, name == "type"     ? "unknown_type"
                                 : name == "status" ? "unknown_status"
                                                    : "unknown_currency");
                break;
            }
            case Kind::Specs: {
                // A missing type on the form falls back to the stored type. bowSpecs is written on
                // every edit, as null unless the record is a bow and specs were sent.
                std::string effective = type.empty() ? baseType : type;
                const Json* specs = find(form, "bowSpecs");
                out.fields["bowSpecs"] =
                    isBowType(effective) && specs ? normaliseBowSpecs(*specs, unit) : Json();
                break;
            }
        }
    }
    return finish(out, fields);
}

// Makers match after trimming and case folding. The first instrument in `stock` order with a
// non-blank biography wins, and its text is returned untrimmed.
std::string biographyFromSameMaker(std::string_view maker, std::span<const Json> stock) {
    std::string key = detail::foldCase(detail::trim(maker));
    if (key.empty()) return {};
    for (const auto& r : stock) {
        if (detail::foldCase(detail::trim(textField(r, "maker"))) != key) continue;
        std::string bio = textField(r, "makerBiography");
        if (!detail::trim(bio).empty()) return bio;
    }
    return {};
}

// The checks run in order. Sold is never blocked, not even with an active loan. On approval and in
// transit are always blocked. An active loan blocks everything else. An active consignment blocks
// unless the status is returned-to-owner, so it plus kReturnedToOwner gives false.
bool deleteBlocked(std::string_view status, bool activeLoanListsIt, bool activeConsignmentListsIt) {
    if (status == kSold) return false;
    if (status == kOnApproval || status == kInTransit) return true;
    if (activeLoanListsIt) return true;
    return activeConsignmentListsIt && status != kReturnedToOwner;
}

}  // namespace corvanta::web::inventory
