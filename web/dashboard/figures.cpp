#include "dashboard/figures.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "corvanta/money.h"
#include "corvanta/time.h"
#include "inventory/instrument.h"

namespace corvanta::web::dashboard {
namespace inv = corvanta::web::inventory;
namespace {

bool deleted(const Json& r) {
    auto it = r.find("deletedAt");
    return it != r.end() && !it->is_null();
}

bool demo(const Json& r) { return r.value("isDemo", false) == true; }

long long millis(const Json& r, const char* field) {
    auto it = r.find(field);
    if (it == r.end() || !it->is_string()) return 0;
    auto t = parseIso8601(it->get<std::string>());
    return t ? toMillis(*t) : 0;
}

bool held(std::string_view status) {
    return status != inv::kSold && status != inv::kReturnedToOwner && status != inv::kExternal;
}

}  // namespace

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

std::vector<CategoryFigures> stockByCategory(const std::vector<Json>& records) {
    std::map<std::string, CategoryFigures> byType;
    for (const auto& r : records) {
        if (deleted(r) || !held(inv::textField(r, "status"))) continue;
        std::string type = inv::textField(r, "type");
        auto& c = byType[type];
        c.type = type;
        ++c.count;
        std::string currency = inv::textField(r, "priceCurrency");
        Json price = r.value("priceAmountGross", Json());
        if (!toCents(price)) price = r.value("priceAmount", Json());
        auto cents = toCents(price);
        if (cents && *cents > 0) c.centsByCurrency[currency] += *cents;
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

std::vector<RecentInstrument> recentInstruments(const std::vector<Json>& records,
                                                const std::map<std::string, long long>& opened,
                                                std::size_t limit) {
    std::vector<RecentInstrument> out;
    for (const auto& r : records) {
        if (deleted(r) || demo(r)) continue;
        RecentInstrument item;
        item.id = inv::textField(r, "id");
        item.record = &r;
        long long changed = millis(r, "updatedAt");
        if (changed == 0) changed = millis(r, "createdAt");
        item.at = changed;
        if (auto it = opened.find(item.id); it != opened.end() && it->second > changed) {
            item.at = it->second;
            item.kind = RecentKind::Viewed;
        }
        if (item.at > 0) out.push_back(std::move(item));
    }
    auto newer = [](const RecentInstrument& a, const RecentInstrument& b) {
        return a.at != b.at ? a.at > b.at : a.id < b.id;
    };
    if (out.size() > limit) {
        std::partial_sort(out.begin(), out.begin() + limit, out.end(), newer);
        out.resize(limit);
    } else {
        std::sort(out.begin(), out.end(), newer);
    }
    return out;
}

}  // namespace corvanta::web::dashboard
