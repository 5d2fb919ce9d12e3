// The contract settings of the current workspace as pages read and write them: the own
// wording store and the contract defaults, read fresh from the tenant row, and saved together
// (the first save records the acknowledged notice).
//
//   auto s = readContractSettings(c);   // s->store, s->defaults
//   saveContractSettings(c, store, defaults);
//
// Runs on the page's worker thread.
#pragma once

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "documents/contract_texts.h"
#include "documents/document_settings.h"

namespace corvanta::web {
struct PageContext;
}

namespace corvanta::web::documents {

struct ContractSettings {
    ContractTexts store;
    ContractDefaults defaults;
};

// Columns of the current workspace's row ("invoice_defaults"), read fresh, not the window's
// copy: another admin may have changed them.
Result<Json> readTenantColumns(PageContext& c, const std::string& columns);

Result<ContractSettings> readContractSettings(PageContext& c);
// Writes contract_texts with contract_defaults; answers the tenant row as written.
Result<Json> saveContractSettings(PageContext& c, const ContractTexts& store,
                                  const ContractDefaults& defaults);

}  // namespace corvanta::web::documents
