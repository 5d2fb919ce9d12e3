/*
 * Reads a stored loan or repair contract snapshot, given as JSON, into a LoanInput, and reads a
 * document language from a PDF file name. parseLoanSnapshot accepts only an object with ksContract
 * equal to 1 and an items array. Every other field is optional and read through text(), so a
 * malformed field yields an empty value instead of a failure. Clause overrides are taken only from
 * the block for the snapshot's own language, and only for the listed keys.
 */
#include "reports/loan_snapshot.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>

namespace corvanta::web::reports {
namespace {

using nlohmann::json;

// Only these keys are copied from the snapshot's texts; any other key there is ignored.
constexpr std::array<std::string_view, 10> kLoanClauseKeys = {
    "contract_terms_intro",        "contract_term_unattended", "contract_term_abroad_country",
    "contract_term_abroad",        "contract_term_luthier",    "contract_term_photos",
    "contract_terms_notify",       "contract_terms_return_by", "contract_liability_borrower",
    "contract_liability_consigner"};

// Trims from the end first, then takes the substring after the leading white space.
std::string trimmed(std::string s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.back())) s.pop_back();
    size_t start = 0;
    while (start < s.size() && space(s[start])) ++start;
    return s.substr(start);
}

// A text field (numbers as written), trimmed; "" when missing or of another kind.
std::string text(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return trimmed(it->get<std::string>());
    // Only integers become digits: a float or a boolean yields "", so a price stored as 12.5 reads
    // as no price.
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

}  // namespace

std::optional<LoanInput> parseLoanSnapshot(std::string_view raw) {
    // A cheap check before parsing; input with leading white space is rejected too.
    if (raw.empty() || raw.front() != '{') return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value instead of throwing.
    json s = json::parse(raw, nullptr, false);
    if (s.is_discarded() || !s.is_object()) return std::nullopt;
    auto version = s.find("ksContract");
    if (version == s.end() || !version->is_number_integer() || version->get<int>() != 1)
        return std::nullopt;
    auto items = s.find("items");
    if (items == s.end() || !items->is_array()) return std::nullopt;

    LoanInput in;
    // Any kind other than "repair", including a missing one, is read as a loan.
    in.kind = text(s, "kind") == "repair" ? LoanKind::Repair : LoanKind::Loan;
    in.language = contractLanguage(text(s, "language"));
    in.issuedAt = text(s, "issuedDay");
    in.signingCity = text(s, "signingCity");
    in.returnDate = text(s, "returnDate");
    if (auto c = s.find("company"); c != s.end() && c->is_object()) {
        in.company.name = text(*c, "name");
        in.company.address = text(*c, "address");
        in.company.phone = text(*c, "phone");
        in.company.country = text(*c, "country");
        std::string position = text(*c, "logoPosition");
        // A missing or empty logo position defaults to "center".
        in.company.logoPosition = position.empty() ? "center" : position;
    }
    if (auto c = s.find("contact"); c != s.end() && c->is_object())
        in.contact = {text(*c, "name"), text(*c, "address"), text(*c, "phone"), text(*c, "email")};
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        LoanItem li{text(item, "stockNo"), text(item, "type"), text(item, "maker"),
                    text(item, "city"),    text(item, "year"), text(item, "instrumentName"),
                    std::nullopt};
        // An empty price stays nullopt rather than an empty string.
        if (std::string price = text(item, "price"); !price.empty()) li.price = price;
        in.items.push_back(std::move(li));
    }
    if (auto c = s.find("caseHandover"); c != s.end() && c->is_object()) {
        auto included = c->find("included");
        // The case counts as handed over when `included` is missing or true. A false or
        // non-boolean value skips the whole block.
        if (included == c->end() || (included->is_boolean() && included->get<bool>())) {
            CaseHandover handover;
            if (auto q = c->find("quantity"); q != c->end() && q->is_number_integer())
                handover.quantity = q->get<int>();
            std::string type = text(*c, "type");
            // Lowercased so that, for example, "Hard" and "hard" both look up case_type_hard.
            for (auto& ch : type)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!type.empty()) handover.typeLabel = i18n::t(in.language, "case_type_" + type);
            handover.description = text(*c, "description");
            if (auto r = c->find("returnedSeparately"); r != c->end() && r->is_boolean())
                handover.returnedSeparately = r->get<bool>();
            handover.returnedOn = text(*c, "caseReturnDate");
            in.caseHandover = handover;
        }
    }
    if (auto r = s.find("repair"); r != s.end() && r->is_object())
        in.repair = RepairInfo{text(*r, "from"), text(*r, "until"), text(*r, "description")};
    if (auto t = s.find("texts"); t != s.end() && t->is_object()) {
        // Only the block for the contract language is read; empty values leave the default wording
        // in place.
        if (auto lang = t->find(in.language); lang != t->end() && lang->is_object()) {
            for (std::string_view key : kLoanClauseKeys) {
                std::string value = text(*lang, std::string(key).c_str());
                if (!value.empty()) in.texts.emplace(std::string(key), std::move(value));
            }
        }
    }
    return in;
}

// Takes the two letters between '_' and ".pdf" at the end, ignoring case, after cutting any query
// or fragment. "Loan_DE.pdf?x=1" gives "de"; an unlisted code or another shape gives nullopt.
std::optional<std::string> languageFromFileName(std::string_view name) {
    name = name.substr(0, name.find_first_of("?#"));
    // Seven characters is the length of the shortest match, "_xx.pdf".
    if (name.size() < 7) return std::nullopt;
    std::string tail(name.substr(name.size() - 7));
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail[0] != '_' || tail.substr(3) != ".pdf") return std::nullopt;
    std::string code = tail.substr(1, 2);
    for (std::string_view l : {"en", "de", "it", "fr", "es"})
        if (code == l) return code;
    return std::nullopt;
}

}  // namespace corvanta::web::reports
