// The activity log: one short, human-written line per notable action of the interface.
#include "corvanta/backend/schema.h"

namespace corvanta::backend {

void registerActivityTables(Registry& r) {
    using T = ColumnType;
    // clang-format off

    // The dealer's team (Admin and Staff) reads the log and adds to it; nobody edits or removes
    // an entry through the table (retention clean-up is the server's own). Who wrote an entry
    // and when are the server's: `timestamp`, `user_id` (the account) and `user_name` (its name
    // as a member of the workspace) are stamped, whatever the client sends. `description` may
    // be sealed by the vault into `description_enc`, the plain column then left empty.
    r.add(TableBuilder("activities")
              .uuidKey()
              .tenant()
              .col("timestamp", T::Timestamp).notNull().defNow()
              .col("user_name", T::Text).notNull().def("\"\"")
              .col("action", T::Text).notNull()
              .col("entity_type", T::Text)
              .col("entity_id", T::Text)
              .col("description", T::Text)
              .col("description_enc", T::Text)
              .col("user_id", T::Uuid)
              .timestamps()
              .stamped("timestamp", Stamp::Now)
              .stamped("user_id", Stamp::CallerId)
              .stamped("user_name", Stamp::CallerName)
              .index("activities_tenant_id_timestamp_idx", {"tenant_id", "timestamp"})
              .index("activities_tenant_id_created_at_idx", {"tenant_id", "created_at"})
              .access(Who::Staff, Who::Staff, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

}  // namespace corvanta::backend
