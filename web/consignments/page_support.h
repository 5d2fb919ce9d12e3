// Private to the consignments area's pages: reading agreements with their items, the texts of
// the terms' field errors, and the money shown (per currency, and converted through the
// shared rates).
//
//   auto a = loadAgreement(c, id);          // a->agreement, a->items (camelCase fields)
//   Json money = proceedsView(a->items, totalsRates(c));
//
// Private to the area (it holds records whole, so it includes nlohmann/json.hpp). Handlers run
// on the request's worker thread.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "consignments/consignment_terms.h"
#include "corvanta/error.h"
#include "corvanta/json.h"
#include "data/fx_rates.h"
#include "reports/contract_pdf.h"

namespace corvanta::web {
class Pages;
struct PageContext;
struct PageResult;
}  // namespace corvanta::web

namespace corvanta::web::consignments {

inline constexpr const char* kLiveTable = "consignment_agreements";

struct LoadedAgreement {
    Json agreement;
    std::vector<Json> items;  // in their order
};
Result<LoadedAgreement> loadAgreement(PageContext& c, const std::string& id);
// The page of an agreement that is not there (`key` says why), inside the application, with the
// way back to the list.
Result<PageResult> missingAgreementPage(PageContext& c, const char* key);
// Every item of the workspace's agreements (for the list's sums).
Result<std::vector<Json>> loadAllItems(PageContext& c);
// The workspace's instruments (in `order`) and the ids of those under an active agreement.
struct StockInUse {
    Json instruments;
    std::set<std::string> busy;
};
Result<StockInUse> stockInUse(PageContext& c, const char* order);
// The workspace's record (camelCase), for the contract's letterhead and the wording.
Result<Json> loadTenant(PageContext& c);

// Stores `bytes` in the workspace's private `documents` bucket under `path` (replacing).
Status uploadDocument(PageContext& c, const std::string& path, std::string bytes, const char* type);

// The contract's model as it stands now, in the agreement's language and layout (a copy of the
// agreement with other `contractLanguage`/`layout` values previews those), with its signatures.
Result<reports::ConsignmentModel> contractModel(PageContext& c, const LoadedAgreement& loaded);
// The contract as it stands now (in the agreement's language and layout), stored in the
// workspace's `documents` bucket under contracts/ and recorded with the agreement.
Result<reports::PdfFile> storeContract(PageContext& c, const LoadedAgreement& loaded);

// The text of a field error, its placeholders filled.
std::string fieldErrorText(const FieldError& e);
// A field error the backend answered (22023 with the field in details, the key in hint).
std::optional<FieldError> backendFieldError(const Error& error);

// The items' sums per currency (target and net) and their total in the display currency
// through the shared rates, with the rates' line, date and source.
Json proceedsView(const std::vector<Json>& items, const data::ShownRates& rates);
std::string centsText(std::int64_t cents, const std::string& currency);

// The contract language and layout pickers: {languages: [{value, label, selected}], layouts}.
Json documentChoices(const std::string& language, const std::string& layout);

// "Signed (Owner)", "Signed (Dealer)" or "Unsigned".
std::string signedStateText(const Json& agreement);
std::string statusText(const std::string& status);

void installListPage(Pages& pages);
void installNewPage(Pages& pages);
void installAgreementPage(Pages& pages);
void installPreviewPage(Pages& pages);

}  // namespace corvanta::web::consignments
