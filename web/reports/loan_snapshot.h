// The frozen loan-contract snapshot an approval keeps (JSON text): the document input as it
// was when the loan was made, so later edits of the company, the contact, the instruments or
// the wording do not change a signed contract.
//
//   if (auto in = parseLoanSnapshot(approval.contractTemplate)) {
//       in->dealer = {dealerSignaturePng, approval.dealerSignedAt};   // from the record
//       render(buildLoanModel(*in));
//   }
//
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "reports/contract_model.h"

namespace corvanta::web::reports {

// nullopt unless the text starts with "{", parses, has `ksContract` 1 and an `items` list.
// All text fields are trimmed; the own texts of the document language are taken when they
// are non-empty texts for a loan clause key. Signatures are not part of a snapshot.
std::optional<LoanInput> parseLoanSnapshot(std::string_view text);

// The contract language recorded in a PDF file name ("…_DE.pdf", also before "?" or "#").
std::optional<std::string> languageFromFileName(std::string_view name);

}  // namespace corvanta::web::reports
