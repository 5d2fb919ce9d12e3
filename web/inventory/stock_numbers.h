// Stock numbers for new instruments.
//
//   "auto":     type code + "-" + maker code + year code, e.g. VLCB-WORK50; when taken,
//               "-2", "-3", … is appended until the number is free.
//   "sequence": prefix + (highest N among numbers that are exactly prefix + digits) + 1,
//               left-padded with zeros to the settings' digits, e.g. A-0013.
//
//   typeCode(type)                 VLN … INS (INS also for unknown types)
//   makerCode(maker)               last word, first four characters, upper-cased, A–Z only;
//                                  "UNK" when nothing remains
//   yearCode(year)                 last two characters of the trimmed year, "XX" if none
//   autoStockNumber(type, maker, year, existing)
//   sequenceStockNumber(prefix, digits, existing)
//   stockNumberForCreate(settings, record, existing)
//                                  a typed `stockNo` always wins; otherwise one is generated
//                                  by the settings' numbering
//   nextAfterCollision(settings, record, existing, collided)
//                                  after the unique key `instruments_tenant_id_stock_no_key`
//                                  refused `collided`: the next free generated number, or
//                                  none when the user typed the number (that is an error to
//                                  show, not to paper over)
//
// `existing` holds every stock number of the tenant, read fresh before generating.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "corvanta/json.h"
#include "data/record_numbers.h"
#include "inventory/instrument_defaults.h"

namespace corvanta::web::inventory {

using StockNumbers = std::unordered_set<std::string>;

using data::kStockNoUniqueKey;

std::string_view typeCode(std::string_view type);
std::string makerCode(std::string_view maker);
std::string yearCode(const Json& year);

std::string autoStockNumber(std::string_view type, std::string_view maker, const Json& year,
                            const StockNumbers& existing);
std::string sequenceStockNumber(std::string_view prefix, int digits, const StockNumbers& existing);

std::string stockNumberForCreate(const InstrumentDefaults& settings, const Json& record,
                                 const StockNumbers& existing);
std::optional<std::string> nextAfterCollision(const InstrumentDefaults& settings,
                                              const Json& record, StockNumbers existing,
                                              const std::string& collided);

// The stock number the user typed (trimmed), empty when none.
std::string typedStockNumber(const Json& record);

}  // namespace corvanta::web::inventory
