// The wording of contracts as the documents print it: placeholders filled in one pass, a
// clause read from the document's own (frozen or approved) texts or else the catalogue, the
// dealer named in loan clauses with the language's contractions when the generic fallback
// stands in for a name, amounts and dates as PDFs show them.
//
//   OwnTexts own{{"contract_consign_c1", "Der Eigentümer übergibt {instrument} …"}};
//   std::string c1 = fillPlaceholders(clauseText("de", "contract_consign_c1", own),
//                                     {{"instrument", "Violine von A. Maker"}});
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/catalogue.h"
#include "i18n/formats.h"

namespace corvanta::web::reports {

// Own wording of a document: clause key → text in the document language, already approved
// (or frozen into the record when it was made).
using OwnTexts = std::map<std::string, std::string, std::less<>>;

// The contract languages; anything else prints in English.
std::string contractLanguage(std::string_view lang);

// Each {name} replaced by its value (absent values by nothing), in one pass: a value that
// contains "{x}" is not expanded again. When a value ends with "." and the text right after
// the placeholder begins with ".", that one full stop is dropped.
std::string fillPlaceholders(std::string_view text, const i18n::Values& values);
// The same, and each non-empty value whose placeholder the text lacks appended after a blank
// (a sales clause in the workspace's own wording still names its price, date or country).
std::string fillOrAppend(std::string_view text, const i18n::Values& values);

// The own text of `key` when it is a non-empty text, else the catalogue's text in `lang`.
std::string clauseText(std::string_view lang, std::string_view key, const OwnTexts& own);

// The contractions of a preposition with the article of a generic phrase ("de el" → "del",
// "à les" → "aux", "di gli" → "degli", "em os" → "nos"), in Spanish, French, Italian and
// Portuguese; other languages are returned unchanged.
std::string applyContractions(std::string_view lang, std::string_view text);
// First letter upper-cased (ICU, any script).
std::string capitalizeFirst(std::string_view text);

// The dealer as loan clauses name it: the company name, else the catalogue's fallback.
struct DealerName {
    std::string text;
    bool fallback = false;
};
DealerName dealerName(std::string_view lang, std::string_view companyName);
// A loan statement or clause with {s} = dealer and the other values filled; with the fallback,
// contractions applied and the first letter upper-cased.
std::string dealerClause(std::string_view lang, std::string_view text, const DealerName& dealer,
                         i18n::Values values = {});

// Money as PDFs print it: EUR, GBP, USD, CHF, JPY in the shared money format ("—" for none or
// zero); other currencies with no decimals when whole, else two, and the code after a blank.
std::string pdfMoney(std::string_view lang, const i18n::Regional* regional,
                     std::optional<std::int64_t> cents, std::string_view currency);
// A stored day or time ("2026-03-14", "2026-03-14T09:30:00Z") in the regional short or long
// pattern of the language; "" for an empty value.
std::string pdfDate(std::string_view lang, const i18n::Regional* regional, std::string_view when,
                    i18n::DateForm form = i18n::DateForm::Short);

// A country's name in the language ("CH" → "Schweiz"); the code itself when unknown.
std::string countryName(std::string_view lang, std::string_view code);

// A name as file names carry it: every run of characters other than letters, digits, "_" and
// "-" becomes one "_".
std::string fileNamePart(std::string_view name);

}  // namespace corvanta::web::reports
