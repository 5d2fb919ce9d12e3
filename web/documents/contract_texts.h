// The workspace's own wording of contract clauses (`contract_texts` of the tenant row): per
// clause key the language it was written in, the hash of that source text, and per contract
// language a body with who made it (authored, machine), whether it is approved and which
// source hash it was made from. Documents use only approved texts; everything else falls back
// to the standard text of the clause (the message catalogue in that language).
//
//   auto store = readContractTexts(row["contract_texts"]);
//   store = setSource(store, "contract_consign_c1", "en", "The owner gives {instrument} …", now);
//   auto de = addTranslation(store, "contract_consign_c1", "de", body, "machine", false, now);
//   status(*de, "contract_consign_c1", "de")            → TextStatus::Draft
//   approvedTexts(store, ContractType::Consign, "en")    → {{"contract_consign_c1", "…"}}
//   frozenTexts(store, ContractType::Consign)            every language's approved texts, to
//                                                        keep with a contract when it is made
//   checkWording(body, standardText)                     empty, long, missing or unknown
//
// Values in, values out: every edit returns a new store. Any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::documents {

// Contract languages, in the order "the first language that has a text" follows.
inline constexpr std::array<std::string_view, 5> kContractLanguages = {"en", "de", "it", "fr",
                                                                       "es"};
bool isContractLanguage(std::string_view lang);
// The language a contract is printed in: the interface language when it is a contract
// language, else English.
std::string contractLanguage(std::string_view lang);
// The language recorded in a PDF file name ("Loan_12_DE.pdf?x" → "de"), if any.
std::optional<std::string> pdfNameLanguage(std::string_view name);

enum class ContractType { Consign, Loan, Sale };
std::optional<ContractType> contractType(std::string_view name);  // "consign", "loan", "sale"
std::string_view contractTypeName(ContractType type);
// The clause keys of a type, in document order.
const std::vector<std::string>& clauseKeys(ContractType type);
bool isClauseKey(std::string_view key);

// 8 lower-case hex digits of FNV-1a over the text's UTF-16 code units.
std::string textHash(std::string_view text);

struct LangText {
    std::string body;
    std::string by = "authored";  // "authored" or "machine"
    bool approved = false;
    std::string from;  // the source hash the text was made from
    std::string at;    // ISO time
    bool operator==(const LangText&) const = default;
};

struct ClauseEntry {
    std::string source;  // a contract language with a text
    std::string hash;    // textHash of the source body
    std::map<std::string, LangText> langs;
    bool operator==(const ClauseEntry&) const = default;
};

using ContractTexts = std::map<std::string, ClauseEntry>;  // by clause key

// Normalises a stored value: unknown keys, languages and empty bodies are dropped, the source
// is corrected and the hash recomputed.
ContractTexts readContractTexts(const Json& stored);
Json writeContractTexts(const ContractTexts& store);

enum class TextStatus { Standard, Draft, Stale, Approved };
TextStatus status(const ContractTexts& store, const std::string& key, const std::string& lang);
// The catalogue key of a status's label (ct_status_…).
std::string_view statusLabelKey(TextStatus status);

// The edits. `at` is the time to record (ISO).
ContractTexts setSource(ContractTexts store, const std::string& key, const std::string& lang,
                        const std::string& body, const std::string& at);
// Refused (bad-request) for the source language, a key without entry or another `by`.
Result<ContractTexts> addTranslation(ContractTexts store, const std::string& key,
                                     const std::string& lang, const std::string& body,
                                     const std::string& by, bool approved, const std::string& at);
ContractTexts approve(ContractTexts store, const std::string& key, const std::string& lang);
// Removing the source language removes the whole entry.
ContractTexts removeLanguage(ContractTexts store, const std::string& key, const std::string& lang);
// Contract languages other than the source whose text is not approved.
std::vector<std::string> languagesToTranslate(const ContractTexts& store, const std::string& key);

// Why a wording is refused, checked against the standard text of its key and language.
struct WordingProblem {
    enum class Kind { Empty, Long, Missing, Unknown } kind;
    std::vector<std::string> names;  // placeholders missing or unknown
    bool operator==(const WordingProblem&) const = default;
};
inline constexpr std::size_t kMaxWordingLength = 3000;
std::optional<WordingProblem> checkWording(std::string_view body, std::string_view standard);
// The catalogue key of a problem's message (ct_err_…; {list} names the placeholders).
std::string_view problemMessageKey(WordingProblem::Kind kind);

using ClauseTexts = std::map<std::string, std::string>;  // clause key → body
// The approved own texts of a type's keys in a language.
ClauseTexts approvedTexts(const ContractTexts& store, ContractType type, std::string_view lang);
// The same for every contract language (language → texts), kept with a contract when made.
std::map<std::string, ClauseTexts> frozenTexts(const ContractTexts& store, ContractType type);
Json frozenTextsJson(const std::map<std::string, ClauseTexts>& frozen);
// Frozen texts read back: only non-empty strings for known keys and contract languages.
std::map<std::string, ClauseTexts> readFrozenTexts(const Json& stored);
// Whether the store has entries for a type, and whether some are not approved in `lang`
// (what the document preview tells the user).
bool hasOwnWording(const ContractTexts& store, ContractType type);
bool missesApproval(const ContractTexts& store, ContractType type, std::string_view lang);

}  // namespace corvanta::web::documents
