// The tenant setting `instrument_defaults`, normalised on every read.
//
//   normaliseDefaults(stored, preferredCurrency)   any stored value → complete settings
//   storedDefaults(settings)                       the object to store: only what differs
//                                                  from the built-in defaults (currency is
//                                                  kept whenever set, see below)
//   currencies()                                   GBP, USD, EUR, CHF, JPY
//   cleanPrefix(text)                              A–Z a–z 0–9 . _ / - only, at most 12
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::inventory {

struct InstrumentDefaults {
    std::string status = "Showroom";
    std::string type = "Violin";
    std::string currency = "EUR";
    std::vector<std::string> required;  // subset of requiredFieldChoices(), in that order
    std::string numbering = "auto";     // "auto" or "sequence"
    std::string prefix;
    int digits = 4;

    bool operator==(const InstrumentDefaults&) const = default;
};

std::span<const std::string_view> currencies();
bool isCurrency(std::string_view code);
// city, year, instrumentName, priceAmount, owner, description
std::span<const std::string_view> requiredFieldChoices();
std::string cleanPrefix(std::string_view text);

InstrumentDefaults normaliseDefaults(const Json& stored, std::string_view preferredCurrency = {});
// The currency is stored whenever the settings name one: its built-in default depends on the
// reading user's preference, so leaving it out would change it for colleagues.
Json storedDefaults(const InstrumentDefaults& settings);

}  // namespace corvanta::web::inventory
