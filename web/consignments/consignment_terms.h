// The rules of a consignment agreement's terms, shared by the backend (which checks what is
// written) and the pages (which show the same faults under the fields): reading commission
// percentages and amounts exactly, the owner's net proceeds in integer cents, the per-currency
// proceeds of clause 4, the period of an agreement and the field checks of a new agreement.
//
//   auto bp = percentToBasisPoints(Json("12.5"));        // 1250
//   auto cents = amountToCents(Json("12500"));          // 1250000
//   netCents(1250000, 2000)                              // 1000000 (20 % off, half up)
//   auto input = readAgreementInput(posted);             // input.errors: {field, catalogue key}
//
// Money is integer cents and commissions basis points (1 % = 100); no binary floating point
// touches an amount. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::consignments {

inline constexpr int kDefaultCommissionBp = 2000;
inline constexpr int kDefaultMinTermMonths = 6;
inline constexpr int kDefaultNoticeMonths = 1;
// The largest amount an item may carry: 1,000,000,000.00 in any currency.
inline constexpr std::int64_t kMaxCents = 100'000'000'000LL;
inline constexpr std::size_t kMaxItems = 50;
inline constexpr const char* kCurrencies[] = {"GBP", "EUR", "USD", "CHF", "JPY"};

// The layouts a consignment contract is drawn in (reports/contract_pdf.h), the first the default.
inline constexpr const char* kContractLayouts[] = {"classic", "modern", "compact"};
bool isContractLayout(std::string_view layout);

// A contact who owns an active consignment stays while the agreement runs: the backend refuses
// to trash or remove it with this code and a message beginning with this word, and the contact
// page shows the refusal as its own text.
inline constexpr const char* kActiveOwnerCode = "23503";
inline constexpr const char* kActiveOwnerWord = "consignment_owner_active";
bool isActiveOwnerRefusal(const Error& error);

// A commission 0–100 with at most two decimals, as a number or text ("12.5", "12,5"), in
// basis points; nullopt for anything else.
std::optional<int> percentToBasisPoints(const Json& value);
// A percentage for forms and contracts: 1250 → "12.5", 2000 → "20".
std::string basisPointsText(int bp);
// An amount of at least 0 and at most kMaxCents with at most two decimals, as a number or text
// of at most 16 characters ("12500", "12500.5", "12 500,50"), in cents; nullopt otherwise.
std::optional<std::int64_t> amountToCents(const Json& value);
// What the owner receives of `priceCents` after `commissionBp`, rounded to the cent (a half
// cent goes up).
std::int64_t netCents(std::int64_t priceCents, int commissionBp);
// Whole units of an amount in cents, a half unit going up (clause 4 states whole amounts).
std::int64_t roundToUnits(std::int64_t cents);

// Adds calendar months to a day "yyyy-MM-dd" (the 31st into a shorter month becomes its last
// day); "" for a day that is not one.
std::string addMonths(std::string_view day, int months);

struct FieldError {
    std::string field;  // "contactId", "commission", "items.0.price", …
    std::string key;    // catalogue key of the text shown
    std::vector<std::pair<std::string, std::string>> values;  // its placeholders
};

struct ItemInput {
    std::string instrumentId;
    std::string description, caseDescription;
    bool caseIncluded = false;
    std::optional<std::int64_t> priceCents;
    std::string currency;             // one of kCurrencies
    std::optional<int> commissionBp;  // none: the agreement's
    std::string returnDate;           // none: the agreement's end
};

struct AgreementInput {
    std::string contactId;
    std::string startDate, endDate;  // yyyy-MM-dd
    int commissionBp = kDefaultCommissionBp;
    int minTermMonths = kDefaultMinTermMonths;
    int noticeMonths = kDefaultNoticeMonths;
    std::string certificateBy, signingCity, notes, contractLanguage;
    std::vector<ItemInput> items;
    std::vector<FieldError> errors;  // nothing may be written while there is one
};

// Reads a new agreement as the form and the procedure send it (camelCase keys: contactId,
// startDate, months or endDate, commission, minTermMonths, noticeMonths, certificateBy,
// signingCity, notes, contractLanguage, items[{instrumentId, description, price, currency,
// commission, returnDate, caseIncluded, caseDescription}]). Terms left out take `defaults`
// (commission in basis points, minimum term, notice). Faults: no owner, no item, an item
// twice, a commission outside 0–100, a negative or over-long amount, an unknown currency,
// a minimum term outside 1–60 or notice outside 1–24, an end before the start, over-long texts.
AgreementInput readAgreementInput(const Json& input, int defaultCommissionBp, int defaultMinTerm,
                                  int defaultNotice, std::string_view today);

// The items' proceeds summed per currency, in the order the currencies first occur; items
// without a price are left out.
struct CurrencyProceeds {
    std::string currency;
    std::int64_t targetCents = 0, netCents = 0;
};
struct PricedItem {
    std::optional<std::int64_t> priceCents;
    std::string currency;
    int commissionBp = kDefaultCommissionBp;
};
std::vector<CurrencyProceeds> proceedsByCurrency(std::span<const PricedItem> items);

// Status of an agreement as stored: Active until it is ended or its instruments went back.
inline constexpr const char* kActive = "Active";
inline constexpr const char* kEnded = "Ended";
inline constexpr const char* kReturned = "Returned";

}  // namespace corvanta::web::consignments
