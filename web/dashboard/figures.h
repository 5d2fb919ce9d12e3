// The dashboard's figures from the stock: key figures (total, in stock, on loan, in workshop),
// stock by category and currency, the recently opened or edited instruments and the consignment
// figures.
//
//   auto figures = keyFigures(records);
//   auto categories = stockByCategory(records);           // in instrument-type order
//   auto recent = recentInstruments(records, opened, 7);   // opened: id → when (ms)
//
// `records` are instrument records in the entity client's camelCase form. Amounts are summed
// in cents per currency and never across currencies here: converting is the rates service's.
// Plain functions; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::dashboard {

struct KeyFigures {
    std::size_t total = 0;     // every instrument that is not deleted
    std::size_t inStock = 0;   // Showroom
    std::size_t onLoan = 0;    // On Approval
    std::size_t workshop = 0;  // Workshop
};
KeyFigures keyFigures(const std::vector<Json>& records);

// One instrument type: how many pieces are held (not sold, returned or external) and their
// asking prices (gross, else net) summed per currency in cents. Pieces without a price count
// but add nothing.
struct CategoryFigures {
    std::string type;
    std::size_t count = 0;
    std::map<std::string, std::int64_t> centsByCurrency;
};
std::vector<CategoryFigures> stockByCategory(const std::vector<Json>& records);

enum class RecentKind { Edited, Viewed };
struct RecentInstrument {
    std::string id;
    long long at = 0;  // ms since the epoch
    RecentKind kind = RecentKind::Edited;
    const Json* record = nullptr;
};
// Instruments not deleted and not demonstration pieces, each at the later of its last change
// (else creation) and when it was last opened on this device; newest first, ties by id.
std::vector<RecentInstrument> recentInstruments(const std::vector<Json>& records,
                                                const std::map<std::string, long long>& opened,
                                                std::size_t limit = 7);

// The consignment tile: over the instruments in stock, the consigned ones (an owner is named)
// against the dealer's own, their asking prices per currency in cents; the active agreements
// (stored Active, and none of their instruments found or one of them in stock) with their
// distinct owners; and the owners of consigned pieces with their count and latest date (the
// piece's last change or creation, or an active agreement's creation under the same name),
// newest first, at most `limit`.
struct ConsignmentOwner {
    std::string name;
    std::size_t count = 0;
    std::string latest;  // ISO 8601
};
struct ConsignmentFigures {
    std::size_t activeAgreements = 0;
    std::size_t agreementOwners = 0;
    std::size_t consignedItems = 0;
    std::map<std::string, std::int64_t> consignedCents, ownCents;
    std::vector<ConsignmentOwner> owners;
};
ConsignmentFigures consignmentFigures(const std::vector<Json>& instruments,
                                      const std::vector<Json>& agreements, std::size_t limit = 5);

}  // namespace corvanta::web::dashboard
