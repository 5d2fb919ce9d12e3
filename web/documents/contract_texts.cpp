/*
 * Keeps and edits the workspace's own wording of contract clauses as plain values:
 * readContractTexts normalises the stored JSON into a ContractTexts map, the edit functions take a
 * store by value and return the changed copy, and writeContractTexts turns it back into JSON. Each
 * clause entry has a source language and the hash of its source body. Every language text records
 * the hash it was made from, and status() compares that record with the current hash to tell
 * Draft, Stale and Approved apart. approvedTexts and frozenTexts pick out only Approved bodies for
 * documents, and checkWording tests a body's placeholders against the standard text before it is
 * stored.
 */
#include "documents/contract_texts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "documents/text_rules.h"
#include "i18n/catalogue.h"

namespace corvanta::web::documents {
namespace {

// Each list is a contract type's clause keys in document order; isClauseKey searches all three
// lists, so a key is valid only if it appears in one of them.
const std::vector<std::string> kConsign = {"contract_consign_c1", "contract_consign_c2",
                                           "contract_consign_c3", "contract_consign_c4"};
const std::vector<std::string> kLoan = {
    "contract_terms_intro",        "contract_term_unattended", "contract_term_abroad_country",
    "contract_term_abroad",        "contract_term_luthier",    "contract_term_photos",
    "contract_terms_notify",       "contract_terms_return_by", "contract_liability_borrower",
    "contract_liability_consigner"};
const std::vector<std::string> kSale = {"sale_c2_intro", "sale_c2_confirm", "sale_c2_a",
                                        "sale_c2_b",     "sale_c2_c",       "sale_c2_d",
                                        "sale_c3_line",  "sale_c3_due",     "sale_c4_line",
                                        "sale_c5_law",   "sale_c5_sever",   "sale_attest"};

// Searched in this order by contractType and isClauseKey.
constexpr ContractType kTypes[] = {ContractType::Consign, ContractType::Loan, ContractType::Sale};

// A body that is blank after trimming counts as no text, both when reading stored wording and
// frozen texts.
bool hasText(const std::string& body) {
    return !detail::trim(body).empty();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The source language, corrected to the first language with a text; "" when none has one.
std::string sourceOf(const std::string& stored, const std::map<std::string, LangText>& langs) {
    // A stored source that has a text is kept as it is. Otherwise the first language in
    // kContractLanguages order wins: a stored "fr" with only "it" and "de" texts becomes "de".
    if (langs.count(stored)) return stored;
    for (auto lang : kContractLanguages)
        if (langs.count(std::string(lang))) return std::string(lang);
    return {};
}

}  // namespace

bool isContractLanguage(std::string_view lang) {
    return std::find(kContractLanguages.begin(), kContractLanguages.end(), lang) !=
           kContractLanguages.end();
}

std::string contractLanguage(std::string_view lang) {
    return isContractLanguage(lang) ? std::string(lang) : std::string("en");
}

std::optional<std::string> pdfNameLanguage(std::string_view name) {
    // Anything from the first '?' or '#' on is dropped first, so a URL query or fragment does not
    // hide the ending.
    std::size_t end = name.find_first_of("?#");
    if (end != std::string_view::npos) name = name.substr(0, end);
    // Seven characters is the shortest name that can hold "_xx.pdf".
    if (name.size() < 7) return std::nullopt;
    std::string tail = lower(name.substr(name.size() - 7));  // "_de.pdf"
    // The check ignores case: "Loan_12_DE.PDF" gives the tail "_de.pdf", its first character is
    // '_' and its last four are ".pdf", so "de" is checked next.
    if (tail[0] != '_' || tail.substr(3) != ".pdf") return std::nullopt;
    std::string lang = tail.substr(1, 2);
    if (!isContractLanguage(lang)) return std::nullopt;
    return lang;
}

std::optional<ContractType> contractType(std::string_view name) {
    // Matches the exact lower-case names only, so "Loan" gives nullopt.
    for (auto t : kTypes)
        if (contractTypeName(t) == name) return t;
    return std::nullopt;
}

std::string_view contractTypeName(ContractType type) {
    switch (type) {
        case ContractType::Consign:
            return "consign";
        case ContractType::Loan:
            return "loan";
        case ContractType::Sale:
            return "sale";
    }
    // Reached only for a value outside the three enumerators.
    return "consign";
}

const std::vector<std::string>& clauseKeys(ContractType type) {
    switch (type) {
        case ContractType::Consign:
            return kConsign;
        case ContractType::Loan:
            return kLoan;
        case ContractType::Sale:
            return kSale;
    }
    // Reached only for a value outside the three enumerators.
    return kConsign;
}

bool isClauseKey(std::string_view key) {
    for (auto t : kTypes) {
        const auto& keys = clauseKeys(t);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
    }
    return false;
}

std::string textHash(std::string_view text) {
    char out[9];
    std::snprintf(out, sizeof out, "%08x", detail::fnv1aUtf16(text));
    return out;
}

// Anything that is not an object gives an empty store, so a missing or null column reads as "no
// own wording at all".
ContractTexts readContractTexts(const Json& stored) {
    ContractTexts store;
    if (!stored.is_object()) return store;
    for (const auto& [key, value] : stored.items()) {
        // Entries for keys that no contract type lists, and entries that are not objects, are
        // skipped rather than rejected.
        if (!isClauseKey(key) || !value.is_object()) continue;
        ClauseEntry entry;
        auto langs = value.find("langs");
        if (langs == value.end() || !langs->is_object()) continue;
        for (const auto& [lang, t] : langs->items()) {
            if (!isContractLanguage(lang) || !t.is_object()) continue;
            auto body = t.find("body");
            // A language without a non-blank string body is dropped, and so is any language
            // outside kContractLanguages.
            if (body == t.end() || !body->is_string() || !hasText(body->get<std::string>()))
                continue;
            LangText text;
            text.body = body->get<std::string>();
            // Only the literal "machine" is kept; any other or missing value reads as "authored".
            // approved holds only for a JSON true, so "true" as a string stays a draft.
            text.by = t.value("by", Json()) == "machine" ? "machine" : "authored";
            text.approved = t.value("approved", Json()) == true;
            if (auto f = t.find("from"); f != t.end() && f->is_string()) text.from = *f;
            if (auto a = t.find("at"); a != t.end() && a->is_string()) text.at = *a;
            entry.langs.emplace(lang, std::move(text));
        }
        // An entry left with no usable language is dropped entirely, so every entry in the store
        // has at least one text.
        if (entry.langs.empty()) continue;
        auto source = value.find("source");
        entry.source =
            sourceOf(source != value.end() && source->is_string() ? source->get<std::string>()
                                                                  : std::string(),
                     entry.langs);
        // The hash is recomputed from the source body and the stored one is ignored, so an edited
        // row still compares each text's from against its real source.
        entry.hash = textHash(entry.langs.at(entry.source).body);
        store.emplace(key, std::move(entry));
    }
    return store;
}

// Every field of each text is written, including an empty from or at, and an empty store writes
// {}.
Json writeContractTexts(const ContractTexts& store) {
    Json out = Json::object();
    for (const auto& [key, entry] : store) {
        Json langs = Json::object();
        for (const auto& [lang, t] : entry.langs)
            langs[lang] = {{"body", t.body},
                           {"by", t.by},
                           {"approved", t.approved},
                           {"from", t.from},
                           {"at", t.at}};
        out[key] = {{"source", entry.source}, {"hash", entry.hash}, {"langs", std::move(langs)}};
    }
    return out;
}

// Standard means no own text for this key and language, so documents fall back to the catalogue.
TextStatus status(const ContractTexts& store, const std::string& key, const std::string& lang) {
    auto e = store.find(key);
    if (e == store.end()) return TextStatus::Standard;
    auto t = e->second.langs.find(lang);
    if (t == e->second.langs.end()) return TextStatus::Standard;
    if (!t->second.approved) return TextStatus::Draft;
    // Only machine texts go stale. After the source body changes, an authored translation keeps
    // its Approved status even though its from no longer matches.
    if (t->second.by == "machine" && t->second.from != e->second.hash) return TextStatus::Stale;
    return TextStatus::Approved;
}

std::string_view statusLabelKey(TextStatus status) {
    switch (status) {
        case TextStatus::Standard:
            return "ct_status_standard";
        case TextStatus::Draft:
            return "ct_status_draft";
        case TextStatus::Stale:
            return "ct_status_stale";
        case TextStatus::Approved:
            return "ct_status_approved";
    }
    return "ct_status_standard";
}

// The entry is created when the key has none. Giving a new body changes the hash, so approved
// machine translations made from the old source turn Stale.
ContractTexts setSource(ContractTexts store, const std::string& key, const std::string& lang,
                        const std::string& body, const std::string& at) {
    ClauseEntry& entry = store[key];
    entry.source = lang;
    entry.hash = textHash(body);
    // The source text counts as approved at once, and its from is its own hash.
    entry.langs[lang] = LangText{body, "authored", true, entry.hash, at};
    return store;
}

Result<ContractTexts> addTranslation(ContractTexts store, const std::string& key,
                                     const std::string& lang, const std::string& body,
                                     const std::string& by, bool approved, const std::string& at) {
    auto e = store.find(key);
    if (e == store.end())
        return Error{"bad-request", "no own text of " + key + " to translate", 400};
    // The source language is refused here, because its body must go through setSource to keep the
    // hash in step.
    if (e->second.source == lang || !isContractLanguage(lang))
        return Error{"bad-request", "not a translation language: " + lang, 400};
    if (by != "authored" && by != "machine")
        return Error{"bad-request", "a translation is authored or machine-made", 400};
    // An existing text in this language is replaced, and its from records the source hash current
    // now.
    e->second.langs[lang] = LangText{body, by, approved, e->second.hash, at};
    return store;
}

ContractTexts approve(ContractTexts store, const std::string& key, const std::string& lang) {
    auto e = store.find(key);
    // A key or language without a text leaves the store unchanged, with no error.
    if (e == store.end()) return store;
    auto t = e->second.langs.find(lang);
    if (t == e->second.langs.end()) return store;
    t->second.approved = true;
    // Resetting from to the current hash is what turns a Stale machine text back into Approved.
    t->second.from = e->second.hash;
    return store;
}

ContractTexts removeLanguage(ContractTexts store, const std::string& key, const std::string& lang) {
    auto e = store.find(key);
    if (e == store.end()) return store;
    // Removing the source erases the whole entry, translations included, because without a source
    // there is no hash to compare them against.
    if (e->second.source == lang)
        store.erase(e);
    else
        e->second.langs.erase(lang);
    return store;
}

// Languages with no text (Standard), drafts and stale texts are all listed, in kContractLanguages
// order; a key without an entry gives an empty list.
std::vector<std::string> languagesToTranslate(const ContractTexts& store, const std::string& key) {
    std::vector<std::string> out;
    auto e = store.find(key);
    if (e == store.end()) return out;
    for (auto l : kContractLanguages) {
        std::string lang(l);
        if (lang != e->second.source && status(store, key, lang) != TextStatus::Approved)
            out.push_back(lang);
    }
    return out;
}

std::optional<WordingProblem> checkWording(std::string_view body, std::string_view standard) {
    using Kind = WordingProblem::Kind;
    // Checks run in the order empty, too long, missing, unknown, and only the first problem found
    // is returned.
    if (detail::trim(body).empty()) return WordingProblem{Kind::Empty, {}};
    if (detail::codePoints(body) > kMaxWordingLength) return WordingProblem{Kind::Long, {}};
    // Both lists come sorted.
    auto own = i18n::placeholders(body);
    auto wanted = i18n::placeholders(standard);
    std::vector<std::string> missing, unknown;
    // Missing placeholders are reported before unknown ones: standard "{a} {b}" with body "{a}
    // {c}" gives Missing ["b"], and Unknown ["c"] is not reported.
    std::set_difference(wanted.begin(), wanted.end(), own.begin(), own.end(),
                        std::back_inserter(missing));
    if (!missing.empty()) return WordingProblem{Kind::Missing, missing};
    std::set_difference(own.begin(), own.end(), wanted.begin(), wanted.end(),
                        std::back_inserter(unknown));
    if (!unknown.empty()) return WordingProblem{Kind::Unknown, unknown};
    return std::nullopt;
}

std::string_view problemMessageKey(WordingProblem::Kind kind) {
    switch (kind) {
        case WordingProblem::Kind::Empty:
            return "ct_err_empty";
        case WordingProblem::Kind::Long:
            return "ct_err_long";
        case WordingProblem::Kind::Missing:
            return "ct_err_missing";
        case WordingProblem::Kind::Unknown:
            return "ct_err_unknown";
    }
    return "ct_err_empty";
}

ClauseTexts approvedTexts(const ContractTexts& store, ContractType type, std::string_view lang) {
    ClauseTexts out;
    std::string l(lang);
    for (const auto& key : clauseKeys(type))
        if (status(store, key, l) == TextStatus::Approved)
            out.emplace(key, store.at(key).langs.at(l).body);
    return out;
}

std::map<std::string, ClauseTexts> frozenTexts(const ContractTexts& store, ContractType type) {
    std::map<std::string, ClauseTexts> out;
    for (auto lang : kContractLanguages)
        if (auto texts = approvedTexts(store, type, lang); !texts.empty())
            out.emplace(std::string(lang), std::move(texts));
    return out;
}

Json frozenTextsJson(const std::map<std::string, ClauseTexts>& frozen) {
    Json out = Json::object();
    // Each ClauseTexts map becomes a JSON object of key to body.
    for (const auto& [lang, texts] : frozen) out[lang] = texts;
    return out;
}

std::map<std::string, ClauseTexts> readFrozenTexts(const Json& stored) {
    std::map<std::string, ClauseTexts> out;
    if (!stored.is_object()) return out;
    for (const auto& [lang, texts] : stored.items()) {
        if (!isContractLanguage(lang) || !texts.is_object()) continue;
        for (const auto& [key, body] : texts.items())
            if (isClauseKey(key) && body.is_string() && hasText(body.get<std::string>()))
                out[lang][key] = body.get<std::string>();
    }
    return out;
}

bool hasOwnWording(const ContractTexts& store, ContractType type) {
    for (const auto& key : clauseKeys(type))
        if (store.count(key)) return true;
    return false;
}

bool missesApproval(const ContractTexts& store, ContractType type, std::string_view lang) {
    for (const auto& key : clauseKeys(type))
        if (store.count(key) && status(store, key, std::string(lang)) != TextStatus::Approved)
            return true;
    return false;
}

}  // namespace corvanta::web::documents
