// Column headers the spreadsheet import reads as instrument fields, in many languages
// ("Geigenbauer" → maker, "Preis" → priceAmount). The export uses the same table so that an
// exported stock list never carries an extra column the import would take for a field.
//
//   importFieldOf("Baujahr")        → "year"
//   importFieldOf("Prix de vente")  → "priceAmountGross"
//   normalizeHeader("Währung ")     → "wahrung"
//
// Plain functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::web::inventory {

// "ß" as "ss", accents removed, lower case, each run of other characters one blank, trimmed.
std::string normalizeHeader(std::string_view header);
// The field a header names (first field whose aliases contain it), or nullopt.
std::optional<std::string_view> importFieldOf(std::string_view header);

}  // namespace corvanta::web::inventory
