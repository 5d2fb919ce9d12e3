// The consignment contract of a stored agreement: the report model's input made from the
// agreement, its items, the workspace's record and the signatures' images, in one of the
// contract languages. The PDF layouts (reports/contract_pdf.h) draw it.
//
//   auto in = contractInput(agreement, items, tenant, {ownerPng, dealerPng}, "de");
//   auto pdf = reports::renderConsignmentPdf(reports::buildConsignmentModel(in));
//
// Fields are camelCase as the entity client gives them; amounts are the items' cents. With
// items in several currencies clause 4 states no sum (one currency per sum). Plain; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "reports/contract_model.h"

namespace corvanta::web::consignments {

struct SignatureImages {
    std::string owner, dealer;  // PNG bytes; empty = not signed
};

// The contract language: the agreement's own when it is a contract language
// (documents::kContractLanguages), else `interfaceLanguage` when it is one, else English.
std::string contractLanguage(const Json& agreement, std::string_view interfaceLanguage);

reports::ConsignmentInput contractInput(const Json& agreement, const std::vector<Json>& items,
                                        const Json& tenant, const SignatureImages& signatures,
                                        const std::string& language);

// The contract as the pages show it in HTML: the same model the PDF layouts draw, as the view
// of a template (title, reference, issued, headlines, column heads, rows, owner and dealer blocks
// {label, lines}, terms and clauses, notes, place and date, the signatures {label, name, date,
// empty, image as a data: address}, company and footer).
Json contractView(const reports::ConsignmentModel& model);

}  // namespace corvanta::web::consignments
