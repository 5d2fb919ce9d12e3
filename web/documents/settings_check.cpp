/*
 * Checks JSON that is about to be written to a tenant's document settings columns and gives the
 * first reason to refuse it, or nothing when it may be written. settingsRefusal picks a checker by
 * column. Every checker is built on checkFields, which compares an object's keys with a table of
 * allowed fields and their kinds. Contract texts also need a known clause key and a contract
 * language for each wording, and each wording is run through checkWording against the catalogue
 * text for that language and clause. Each refusal starts with a dotted path to the offending
 * value, followed by the reason.
 */
#include "documents/settings_check.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "documents/contract_texts.h"
#include "documents/text_rules.h"
#include "i18n/catalogue.h"

namespace corvanta::web::documents {
namespace {

// NumberOrNull lets a client clear a number by sending null; plain Number refuses null.
enum class Kind { Text, Number, Boolean, Object, NumberOrNull };

struct Field {
    const char* name;
    Kind kind;
    // Counted in code points, and only read for Text fields; a Text field left at 0 would refuse
    // any non-empty string.
    std::size_t maxLength = 0;  // texts
};

using Refusal = std::optional<std::string>;

// Walks the object's own keys, not the field table, so no field is ever required: a key that is
// missing passes, and an extra key is refused as unknown. It stops at the first failure, so a
// client sees one problem per attempt.
Refusal checkFields(const std::string& where, const Json& object,
                    std::initializer_list<Field> fields) {
    if (!object.is_object()) return where + ": an object is expected";
    for (const auto& [name, value] : object.items()) {
        const Field* f = nullptr;
        for (const auto& candidate : fields)
            if (name == candidate.name) f = &candidate;
        std::string at = where + "." + name;
        if (!f) return at + ": unknown key";
        bool ok = false;
        switch (f->kind) {
            case Kind::Text:
                ok = value.is_string();
                // Length is in code points, not bytes: "Zürich" is 6 code points but 7 UTF-8
                // bytes, so it fits a limit of 6.
                if (ok && detail::codePoints(value.get<std::string>()) > f->maxLength)
                    return at + ": longer than " + std::to_string(f->maxLength) + " characters";
                break;
            case Kind::Number:
                // Integers and floats of any sign and size both pass; no range is checked here.
                ok = value.is_number();
                break;
            case Kind::NumberOrNull:
                ok = value.is_number() || value.is_null();
                break;
            case Kind::Boolean:
                ok = value.is_boolean();
                break;
            case Kind::Object:
                ok = value.is_object();
                break;
        }
        if (!ok) return at + ": wrong kind of value";
    }
    return std::nullopt;
}

// digits and paymentDays get a kind check only, not a range check; separator allows at most one
// code point.
Refusal checkInvoiceDefaults(const Json& v) {
    return checkFields("invoice_defaults", v,
                       {{"invoicePrefix", Kind::Text, 8},
                        {"contractPrefix", Kind::Text, 8},
                        {"year", Kind::Boolean},
                        {"separator", Kind::Text, 1},
                        {"digits", Kind::Number},
                        {"paymentDays", Kind::NumberOrNull},
                        {"footerNote", Kind::Text, 300},
                        {"logo", Kind::Boolean},
                        {"qr", Kind::Boolean}});
}

Refusal checkContractDefaults(const Json& v) {
    const char* w = "contract_defaults";
    // The top-level check runs first, so each find below only descends into a value already known
    // to be an object; each of the three sub-objects is optional.
    if (auto r = checkFields(
            w, v, {{"consign", Kind::Object}, {"sale", Kind::Object}, {"ack", Kind::Object}}))
        return r;
    if (auto it = v.find("consign"); it != v.end())
        if (auto r = checkFields("contract_defaults.consign", *it,
                                 {{"commissionPercent", Kind::Number},
                                  {"minTermMonths", Kind::Number},
                                  {"noticeMonths", Kind::Number},
                                  {"certificateBy", Kind::Text, 120}}))
            return r;
    if (auto it = v.find("sale"); it != v.end())
        if (auto r = checkFields("contract_defaults.sale", *it, {{"paymentDays", Kind::Number}}))
            return r;
    if (auto it = v.find("ack"); it != v.end())
        if (auto r = checkFields("contract_defaults.ack", *it,
                                 {{"at", Kind::Text, 40}, {"by", Kind::Text, 200}}))
            return r;
    return std::nullopt;
}

// Joins names with ", ", for example {"a","b"} gives "a, b".
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

Refusal checkContractTexts(const Json& v) {
    if (!v.is_object()) return std::string("contract_texts: an object is expected");
    for (const auto& [key, entry] : v.items()) {
        std::string at = "contract_texts." + key;
        // The clause key is checked before its entry, so a misspelt clause is reported as unknown
        // rather than by its fields.
        if (!isClauseKey(key)) return at + ": unknown clause";
        if (auto r = checkFields(
                at, entry,
                {{"source", Kind::Text, 2}, {"hash", Kind::Text, 8}, {"langs", Kind::Object}}))
            return r;
        auto langs = entry.find("langs");
        // Unlike the other fields, langs is required here; an empty langs object still passes.
        if (langs == entry.end()) return at + ": no languages";
        for (const auto& [lang, text] : langs->items()) {
            std::string where = at + "." + lang;
            if (!isContractLanguage(lang)) return where + ": not a contract language";
            if (auto r = checkFields(where, text,
                                     {{"body", Kind::Text, kMaxWordingLength},
                                      {"by", Kind::Text, 8},
                                      {"approved", Kind::Boolean},
                                      {"from", Kind::Text, 8},
                                      {"at", Kind::Text, 40}}))
                return r;
            // When by is present it must be one of the two words; the 8-character Text check above
            // has already run.
            if (auto by = text.find("by");
                by != text.end() && *by != "authored" && *by != "machine")
                return where + ".by: authored or machine";
            // A missing body is checked as the empty string.
            std::string body = text.value("body", std::string());
            // The clause key also serves as the catalogue message key, so the standard wording is
            // looked up by the same language and key as the custom text.
            if (auto p = checkWording(body, i18n::t(lang, key))) {
                switch (p->kind) {
                    case WordingProblem::Kind::Empty:
                        return where + ": the text is empty";
                    case WordingProblem::Kind::Long:
                        return where + ": the text is too long";
                    case WordingProblem::Kind::Missing:
                        return where + ": missing placeholder " + joined(p->names);
                    case WordingProblem::Kind::Unknown:
                        return where + ": unknown placeholder " + joined(p->names);
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

bool isDocumentSettingsColumn(std::string_view column) {
    return column == "invoice_defaults" || column == "contract_defaults" ||
           column == "contract_texts";
}

// Null passes for every column, and a column this check does not cover passes whatever its value.
std::optional<std::string> settingsRefusal(std::string_view column, const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (column == "invoice_defaults") return checkInvoiceDefaults(value);
    if (column == "contract_defaults") return checkContractDefaults(value);
    if (column == "contract_texts") return checkContractTexts(value);
    return std::nullopt;
}

}  // namespace corvanta::web::documents
