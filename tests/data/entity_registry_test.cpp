// The entity table of the interface (web/data/entities.cpp) and the backend's table registry
// describe the same tables: every kind the backend serves must find its table with every
// column the entity client names, and agree on soft deletion and the tenant column.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "corvanta/backend/schema.h"
#include "data/entities.h"

namespace corvanta::data {
namespace {

// Kinds whose tables the backend does not serve yet; each area brings its own. A kind leaves
// this list in the change that declares its table, and from then on is checked below.
const std::set<std::string_view> kNotServedYet = {
    "Approval",
    "LoanRequest",
    "Reservation",
    "EmailTemplate",
    "InstrumentSoundClip",
    "Assignment",
    "RepairOrder",
    "MarketDealer",
    "MarketListing",
    "Conversation",
    "Message",
    "SharedInstrument",
    "SharedContact",
    "SharedApproval",
    "SharedConsignment",
    "SharedLoanRequest",
};

TEST(EntityKinds, EveryServedKindMatchesItsBackendTable) {
    const auto& registry = backend::Registry::standard();
    for (const auto& e : entities()) {
        const std::string kind(e.entity);
        const backend::Table* table = registry.find(std::string(e.table));
        if (kNotServedYet.count(e.entity)) {
            EXPECT_EQ(table, nullptr)
                << kind << ": the backend declares " << e.table << " now; take the kind off "
                << "the list of kinds not served yet so that its columns are checked";
            continue;
        }
        ASSERT_NE(table, nullptr) << kind << ": no table " << e.table << " in the registry";
        EXPECT_TRUE(table->exposed) << kind << ": " << e.table << " is not served under /rest/v1";
        for (std::string_view column : mappedColumns(e)) {
            EXPECT_TRUE(table->hasColumn(std::string(column)))
                << kind << ": " << e.table << " has no column " << column;
        }
        EXPECT_EQ(table->softDelete, e.softDeleted) << kind << ": soft deletion differs";
        EXPECT_EQ(table->tenantColumn == "tenant_id", e.tenantScoped)
            << kind << ": tenant column differs (" << table->tenantColumn << ")";
    }
}

}  // namespace
}  // namespace corvanta::data
