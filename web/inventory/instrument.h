// The instrument record's kinds, statuses and the small derived values every list, page and
// document uses. Records are nlohmann::json objects with the client's camelCase fields.
//
//   instrumentTypes()          the nine types: stored value, label key, stock-number code
//   findType(value)            entry for a stored type, or nullptr
//   isBowType(type)            lower-cased type contains "bow"
//   typeLabelKey(type)         catalogue key, empty for unknown types
//   typeLabel(type, t)         label through a catalogue lookup; unknown types unchanged,
//                              empty gives ""
//   statuses()                 the eight statuses in sort order with list label key and text
//   statusOrder(status)        0–7, 8 for any other value
//   settableStatuses()         the seven a picker offers, in the picker's order
//   statusLabelKey / statusLabel(status, t)
//   isInStock / isConsigned / isBow (record)
//   titleLine(record)          maker and year, then the name in double quotes
//   bowWeight(record)          bowSpecs.weight_g of a bow, else none
//   sortYear(year)             numeric year as is, else the first run of 3–4 digits
//   filterYear(year)           the first run of exactly four digits
//   yearText(year)             the year field as text (numbers without decimals)
//   historyStatusEvent(status) "Status → Sold"
//   statusChangeDescription(stockNo, status, contact)
//                              "A-12 → Sold (Jane Roe)" for the activity log
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/json.h"

namespace corvanta::web::inventory {

// Catalogue lookup: key → text in the user's language.
using Translate = std::function<std::string(std::string_view key)>;

struct InstrumentType {
    std::string_view value;     // "Violin Bow" (also the English label)
    std::string_view labelKey;  // "type_violin_bow"
    std::string_view code;      // "VLNB"
};

struct InstrumentStatus {
    std::string_view value;     // "Returned to Owner"
    std::string_view labelKey;  // "ui_list_rto"
    std::string_view english;   // "RTO"
};

inline constexpr std::string_view kShowroom = "Showroom";
inline constexpr std::string_view kOnApproval = "On Approval";
inline constexpr std::string_view kInTransit = "In Transit";
inline constexpr std::string_view kWorkshop = "Workshop";
inline constexpr std::string_view kInPreparation = "In Preparation";
inline constexpr std::string_view kReturnedToOwner = "Returned to Owner";
inline constexpr std::string_view kSold = "Sold";
inline constexpr std::string_view kExternal = "External";

// Filter-only choice matching every bow type.
inline constexpr std::string_view kAllBowsFilter = "Bows";
inline constexpr std::string_view kAllBowsLabelKey = "inventory_type_bows";  // "All bows"

std::span<const InstrumentType> instrumentTypes();
const InstrumentType* findType(std::string_view value);
bool isBowType(std::string_view type);
std::string_view typeLabelKey(std::string_view type);
std::string typeLabel(std::string_view type, const Translate& t);
// Does a record of `type` match a type filter (including "Bows")?
bool matchesTypeFilter(std::string_view type, std::string_view filter);

std::span<const InstrumentStatus> statuses();
const InstrumentStatus* findStatus(std::string_view value);
int statusOrder(std::string_view status);
std::span<const std::string_view> settableStatuses();
bool isSettableStatus(std::string_view status);
std::string_view statusLabelKey(std::string_view status);
std::string statusLabel(std::string_view status, const Translate& t);

// Text of a field ("" when missing or not text).
std::string textField(const Json& record, std::string_view field);

bool isInStock(const Json& record);
bool isConsigned(const Json& record);
bool isBow(const Json& record);
std::string titleLine(const Json& record);
std::optional<double> bowWeight(const Json& record);

std::string yearText(const Json& year);
std::optional<double> sortYear(const Json& year);
std::optional<int> filterYear(const Json& year);

std::string historyStatusEvent(std::string_view status);
std::string statusChangeDescription(std::string_view stockNo, std::string_view status,
                                    std::string_view contact = {});

}  // namespace corvanta::web::inventory
