// The check the backend runs when a tenant row's document settings are written
// (`invoice_defaults`, `contract_defaults`, `contract_texts`): only known keys, values of the
// right kind within their lengths, and own wordings that pass checkWording against the
// standard text of their key and language (the built-in message catalogue).
//
//   settingsRefusal("contract_texts", value)  → "contract_texts.contract_consign_c4.de: …"
//
// Readers still normalise what they read; this keeps what clients write honest. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json.h"

namespace corvanta::web::documents {

// The tenant columns this check covers.
bool isDocumentSettingsColumn(std::string_view column);
// Why `value` may not be written to `column` (none: it may). Null is always accepted.
std::optional<std::string> settingsRefusal(std::string_view column, const Json& value);

}  // namespace corvanta::web::documents
