/*
 * Derives the dashboard's stock figures from instrument records, one pass per function. Deleted
 * rows are skipped everywhere, a held status decides what counts as stock, and asking prices are
 * summed per currency in cents. The helpers in the anonymous namespace read fields so that a
 * missing or wrongly typed field counts as absent. recentInstruments returns pointers into the
 * records vector it was given, so that vector must outlive the result and stay unmodified.
 */
#include "dashboard/figures.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/money.h"
#include "corvanta/time.h"
#include "inventory/instrument.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::dashboard {
namespace inv = corvanta::web::inventory;
namespace {

// A row counts as deleted only when deletedAt is present and not null; an absent field and an
// explicit null both mean the row is live.
bool deleted(const Json& r) {
    auto it = r.find("deletedAt");
    return it != r.end() && !it->is_null();
}

// Only a stored true marks a demonstration piece; a row without isDemo counts as a real one.
bool demo(const Json& r) { return r.value("isDemo", false) == true; }

// Answers 0 for a missing, non-string or unparsable timestamp, and callers treat 0 as no time at
// all.
long long millis(const Json& r, const char* field) {
    auto it = r.find(field);
    if (it == r.end() || !it->is_string()) return 0;
    auto t = parseIso8601(it->get<std::string>());
    return t ? toMillis(*t) : 0;
}

// Held means any status other than the three listed, so an empty or unknown status counts as held.
bool held(std::string_view status) {
    return status != inv::kSold && status != inv::kReturnedToOwner && status != inv::kExternal;
}

// The asking price in cents: gross, else net; nullopt when neither reads as an amount.
std::optional<std::int64_t> askingCents(const Json& r) {
    // Gross wins only when it reads as an amount; a gross field that does not parse falls through
    // to the net field.
    auto cents = toCents(r.value("priceAmountGross", Json()));
    return cents ? cents : toCents(r.value("priceAmount", Json()));
}

}  // namespace

// A record has one status, so the three status counts never overlap, but they need not add up to
// total: records with any other status still count in total.
KeyFigures keyFigures(const std::vector<Json>& records) {
    KeyFigures f;
    for (const auto& r : records) {
        if (deleted(r)) continue;
        ++f.total;
        std::string status = inv::textField(r, "status");
        if (status == inv::kShowroom) ++f.inStock;
        if (status == inv::kOnApproval) ++f.onLoan;
        if (status == inv::kWorkshop) ++f.workshop;
    }
    return f;
}

// Groups by type in a std::map, so the groups start in alphabetical order. A stable sort then puts
// them in the order of inv::instrumentTypes(). Types not in that list get a rank past every known
// type and keep their alphabetical order among themselves. An empty type forms its own group.
std::vector<CategoryFigures> stockByCategory(const std::vector<Json>& records) {
    std::map<std::string, CategoryFigures> byType;
    for (const auto& r : records) {
        if (deleted(r) || !held(inv::textField(r, "status"))) continue;
        std::string type = inv::textField(r, "type");
        auto& c = byType[type];
        c.type = type;
        ++c.count;
        auto cents = askingCents(r);
        // Zero and negative prices are skipped, so such a piece adds to count but not to the sum.
        // The currency key is the raw field, so an empty currency collects a sum of its own.
        if (cents && *cents > 0) c.centsByCurrency[inv::textField(r, "priceCurrency")] += *cents;
    }
    std::vector<CategoryFigures> out;
    for (auto& [type, c] : byType) out.push_back(std::move(c));
    auto rank = [](const std::string& type) {
        auto types = inv::instrumentTypes();
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i].value == type) return i;
        return types.size();
    };
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
        auto ra = rank(a.type), rb = rank(b.type);
        return ra != rb ? ra < rb : a.type < b.type;
    });
    return out;
}

// Each record's time is updatedAt, else createdAt. An entry in `opened` replaces it only when
// strictly later, and that also marks the item as Viewed. Example: updated at 1000 and opened at
// 1500 gives at 1500, Viewed; opened at 900 gives at 1000, Edited.
std::vector<RecentInstrument> recentInstruments(const std::vector<Json>& records,
                                                const std::map<std::string, long long>& opened,
                                                std::size_t limit) {
    std::vector<RecentInstrument> out;
    for (const auto& r : records) {
        if (deleted(r) || demo(r)) continue;
        RecentInstrument item;
        item.id = inv::textField(r, "id");
        // Points into `records`, so the item is valid only while that vector lives unchanged.
        item.record = &r;
        long long changed = millis(r, "updatedAt");
        if (changed == 0) changed = millis(r, "createdAt");
        item.at = changed;
        if (auto it = opened.find(item.id); it != opened.end() && it->second > changed) {
            item.at = it->second;
            item.kind = RecentKind::Viewed;
        }
        // A record with no readable time and no later opening has at 0 and is left out.
        if (item.at > 0) out.push_back(std::move(item));
    }
    auto newer = [](const RecentInstrument& a, const RecentInstrument& b) {
        return a.at != b.at ? a.at > b.at : a.id < b.id;
    };
    // With more candidates than limit, only the first limit are sorted and the rest are cut. Both
    // branches give newest first with ties by ascending id, and a limit of 0 yields an empty list.
    if (out.size() > limit) {
        std::partial_sort(out.begin(), out.begin() + limit, out.end(), newer);
        out.resize(limit);
    } else {
        std::sort(out.begin(), out.end(), newer);
    }
    return out;
}

// Three passes: live instruments are indexed by id; instruments in stock are split into own and
// consigned sums while the owners are gathered; then the agreements are filtered against the index
// and counted.
ConsignmentFigures consignmentFigures(const std::vector<Json>& instruments,
                                      const std::vector<Json>& agreements, std::size_t limit) {
    ConsignmentFigures f;
    std::map<std::string, const Json*> byId;
    // A later record with the same id overwrites an earlier one in the index.
    for (const auto& r : instruments)
        if (!deleted(r)) byId[inv::textField(r, "id")] = &r;
    // Owners of consigned pieces in stock, by the trimmed name, with their latest change.
    std::map<std::string, ConsignmentOwner> owners;
    // Dates are compared as plain strings, which puts ISO 8601 stamps in time order only when they
    // share one format and zone. An empty candidate never replaces a date that is already set.
    auto later = [](std::string& at, const std::string& candidate) {
        if (candidate > at) at = candidate;
    };
    for (const auto& r : instruments) {
        if (deleted(r) || !inv::isInStock(r)) continue;
        auto cents = askingCents(r);
        std::string currency = inv::textField(r, "priceCurrency");
        if (!inv::isConsigned(r)) {
            if (cents && *cents > 0) f.ownCents[currency] += *cents;
            continue;
        }
        ++f.consignedItems;
        if (cents && *cents > 0) f.consignedCents[currency] += *cents;
        // The name is trimmed before grouping, so names that differ only in surrounding spaces
        // share one owner entry.
        std::string name(inv::detail::trim(inv::textField(r, "owner")));
        auto& o = owners[name];
        o.name = name;
        ++o.count;
        std::string at = inv::textField(r, "updatedAt");
        // Uses updatedAt when it is non-empty, else createdAt.
        later(o.latest, at.empty() ? inv::textField(r, "createdAt") : at);
    }
    // Active agreements: stored Active (or empty), and none of their instruments found or one
    // of them in stock.
    std::set<std::string> agreementOwners;
    for (const auto& a : agreements) {
        if (deleted(a)) continue;
        std::string status = inv::textField(a, "status");
        // An empty status counts as Active; any other value except "Active" excludes the
        // agreement.
        if (!status.empty() && status != "Active") continue;
        bool found = false, inStock = false;
        // An agreement without an instrumentIds array, or whose ids all miss the index, keeps
        // found false and stays active. Ids that are not strings are ignored.
        if (auto ids = a.find("instrumentIds"); ids != a.end() && ids->is_array())
            for (const auto& id : *ids) {
                auto it = id.is_string() ? byId.find(id.get<std::string>()) : byId.end();
                if (it == byId.end()) continue;
                found = true;
                inStock = inStock || inv::isInStock(*it->second);
            }
        // Example: ids [a, b] with a found but not in stock and b unknown gives found and not in
        // stock, so the agreement is skipped. Ids [c] with c unknown are still counted.
        if (found && !inStock) continue;
        ++f.activeAgreements;
        std::string name(inv::detail::trim(inv::textField(a, "ownerName")));
        // A set, so agreementOwners counts distinct trimmed names, and a blank ownerName counts as
        // the empty name.
        agreementOwners.insert(name);
        // An agreement's creation date only moves an owner that already has consigned pieces in
        // stock; owners known only from agreements are not added to the list.
        if (auto it = owners.find(name); it != owners.end())
            later(it->second.latest, inv::textField(a, "createdAt"));
    }
    f.agreementOwners = agreementOwners.size();
    for (auto& [name, o] : owners) f.owners.push_back(std::move(o));
    // The stable sort orders by latest descending, so owners with equal dates keep the map's name
    // order; then at most limit are kept.
    std::stable_sort(f.owners.begin(), f.owners.end(),
                     [](const auto& a, const auto& b) { return a.latest > b.latest; });
    if (f.owners.size() > limit) f.owners.resize(limit);
    return f;
}

}  // namespace corvanta::web::dashboard
