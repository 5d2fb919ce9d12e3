// Tables of the core: workspaces, their members, sign-in accounts and stored-file metadata.
#include <nlohmann/json.hpp>

#include "corvanta/backend/schema.h"
#include "documents/settings_check.h"

namespace corvanta::backend {
namespace {

// The workspace's document settings are JSON columns; what is written must be what the
// interface reads (known keys, lengths, own contract wording with the standard placeholders).
Status checkTenant(const Caller&, WriteKind kind, const Json& row) {
    if (kind == WriteKind::Delete || !row.is_object()) return {};
    for (const auto& [column, value] : row.items()) {
        if (!web::documents::isDocumentSettingsColumn(column)) continue;
        if (auto why = web::documents::settingsRefusal(column, value))
            return Error{"22023", *why, 400, "", "Check the document settings."};
    }
    return {};
}

}  // namespace

void registerCoreTables(Registry& r) {
    using T = ColumnType;
    // Declarations read best one column a line.
    // clang-format off

    // The workspace itself; its own id is its tenant. Admins and staff read it (portal accounts
    // get a reduced record through a procedure), admins change it;
    // new workspaces come from the operator commands.
    r.add(TableBuilder("tenants")
              .uuidKey()
              .tenantColumn("id")
              .col("slug", T::Text).notNull()
              .col("name", T::Text).notNull()
              .col("owner_email", T::Text)
              .col("vault_enabled", T::Boolean).notNull().def("false")
              .col("idle_lock_minutes", T::Integer)
              .col("mfa_required_from", T::Timestamp)
              .col("regional", T::Json)
              .col("instrument_defaults", T::Json)
              .col("invoice_defaults", T::Json)
              .col("contract_defaults", T::Json)
              .col("contract_texts", T::Json)
              .col("company_street", T::Text)
              .col("company_postcode", T::Text)
              .col("company_city", T::Text)
              .col("company_country", T::Text)
              .col("company_region", T::Text)
              .col("company_phone", T::Text)
              .col("vat_id", T::Text)
              .col("tax_no", T::Text)
              .col("bank_account_name", T::Text)
              .col("bank_name", T::Text)
              .col("bank_account_number", T::Text)
              .col("bank_iban", T::Text)
              .col("bank_bic", T::Text)
              .col("logo_url", T::Text)
              .col("logo_position", T::Text)
              .col("ai_enabled", T::Boolean).notNull().def("true")
              .col("retention_contacts_months", T::Integer)
              .col("retention_requests_months", T::Integer)
              .col("owner_portal_enabled", T::Boolean).notNull().def("false")
              .col("handover_suggest", T::Boolean).notNull().def("false")
              .col("market_discreet_default", T::Boolean).notNull().def("false")
              .timestamps()
              .unique("tenants_slug_key", {"slug"})
              .access(Who::Staff, Who::Nobody, Who::Admin, Who::Nobody)
              .check(checkTenant)
              .build());

    // Members and portal accounts, one row per person and workspace. `auth_user_id` is null
    // until the account links itself; each member reads its own row whatever its role.
    r.add(TableBuilder("zelto_users")
              .uuidKey()
              .col("auth_user_id", T::Uuid)
              .tenant()
              .col("email", T::Text).notNull()
              .col("full_name", T::Text).notNull().def("\"\"")
              .col("role", T::Text).notNull().def("\"\"")
              .col("linked_contact_id", T::Uuid)
              .col("owned_instrument_ids", T::UuidArray).notNull().def("[]")
              .col("invited_instrument_ids", T::UuidArray).notNull().def("[]")
              .col("avatar_url", T::Text)
              .col("permissions", T::Json).notNull().def("{}")
              .col("active", T::Boolean).notNull().def("true")
              .timestamps()
              .unique("zelto_users_tenant_id_auth_user_id_key", {"tenant_id", "auth_user_id"})
              .unique("zelto_users_tenant_id_email_key", {"tenant_id", "lower(email)"})
              .index("zelto_users_auth_user_id_idx", {"auth_user_id"})
              .access(Who::Staff, Who::Admin, Who::Admin, Who::Admin)
              .selfColumn("auth_user_id")
              .rule([] {
                  RowRule r;
                  r.select = Who::Staff;
                  r.insert = r.update = r.remove = Who::Admin;
                  r.selfColumn = "auth_user_id";
                  r.emailColumn = "email";
                  r.claimColumn = "auth_user_id";
                  return r;
              }())
              .build());

    // Sign-in accounts. Never served as a table; the sign-in endpoints and the operator
    // commands read and write them.
    r.add(TableBuilder("auth_users")
              .uuidKey()
              .col("email", T::Text).notNull()
              .col("password_hash", T::Text)
              .col("email_confirmed_at", T::Timestamp)
              .col("user_metadata", T::Json).notNull().def("{}")
              .col("last_sign_in_at", T::Timestamp)
              .timestamps()
              .unique("auth_users_email_key", {"lower(email)"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // Metadata of stored files; the files themselves live in the storage folder.
    r.add(TableBuilder("storage_objects")
              .uuidKey()
              .col("bucket_id", T::Text).notNull()
              .col("name", T::Text).notNull()
              .col("tenant_id", T::Uuid)
              .col("owner", T::Uuid)
              .col("content_type", T::Text).notNull()
              .col("size", T::Integer).notNull()
              .col("sha256", T::Text).notNull()
              .col("metadata", T::Json).notNull().def("{}")
              .timestamps()
              .unique("storage_objects_bucket_id_name_key", {"bucket_id", "name"})
              .index("storage_objects_tenant_id_idx", {"tenant_id"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

}  // namespace corvanta::backend
