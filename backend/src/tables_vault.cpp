// Tables of the vault, and the refusal of plain values in sealed columns.
//
// The vault's rows are written only by the vault procedures (functions_vault.cpp), which hold
// the rules of who may write what: REST reaches vault_meta, vault_members, vault_recovery and
// vault_key_history for reading by the workspace's members; private keys are not served at
// all (their owner reads its own through `vault_state`).
//
// A sealed table of a vault workspace keeps its values only in the `_enc` companions: a write
// that puts a value into a plain column that has a companion is refused with 42501
// "vault_plain_refused" (the lock sign, an empty text, list or object, and null pass). A
// table's sealed columns and when they are in force come from its plan
// (corvanta/sealed_plan.h), the one the interface seals by.
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/backend/db.h"
#include "corvanta/backend/schema.h"
#include "sealed_columns.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

struct VaultOfTenant {
    bool exists = false;
    std::set<std::string> tables;
};

Result<VaultOfTenant> vaultOf(Connection& c, const std::string& tenantId) {
    const Table* meta = Registry::standard().find("vault_meta");
    auto r = c.query("SELECT \"encrypted_tables\" FROM \"vault_meta\" WHERE \"tenant_id\" = $1",
                     {SqlValue::text(tenantId)});
    if (!r) return r.error();
    VaultOfTenant v;
    if (r->rows.empty()) return v;
    v.exists = true;
    Json list = sqlToJson(*meta->column("encrypted_tables"), r->rows.front().front());
    if (list.is_array())
        for (const auto& t : list)
            if (t.is_string()) v.tables.insert(t.get<std::string>());
    return v;
}

}  // namespace

Status refusePlainInSealed(const Table& table, Connection& c, WriteKind kind, const Json& changes,
                           const Json& rows) {
    const sealed::TablePlan* plan = sealed::tablePlan(table.name);
    if (kind == WriteKind::Delete || !rows.is_array() || !plan) return {};
    std::map<std::string, VaultOfTenant> seen;
    for (std::size_t i = 0; i < rows.size() && i < changes.size(); ++i) {
        const Json& row = rows[i];
        if (!row.contains(table.tenantColumn) || !row[table.tenantColumn].is_string()) continue;
        std::string tenant = row[table.tenantColumn].get<std::string>();
        auto it = seen.find(tenant);
        if (it == seen.end()) {
            auto v = vaultOf(c, tenant);
            if (!v) return v.error();
            it = seen.emplace(tenant, std::move(*v)).first;
        }
        const VaultOfTenant& vault = it->second;
        if (!vault.exists) continue;
        for (const auto& [column, value] : changes[i].items()) {
            const sealed::SealedField* field = plan->field(column);
            if (!field || !sealed::inForce(*plan, *field, vault.tables)) continue;
            if (!sealed::holdsPlaceholder(column, value))
                return Error{"42501",
                             "vault_plain_refused: " + table.name + "." + column +
                                 " is sealed in this workspace",
                             403, "", "Seal the value into " + column + "_enc."};
        }
    }
    return {};
}

void sealedColumns(TableBuilder& b, const sealed::TablePlan& plan,
                   const std::function<void(std::string_view)>& then) {
    for (const auto& f : plan.fields) {
        switch (f.stored) {
            case sealed::Stored::Text:
                b.col(std::string(f.column), ColumnType::Text);
                break;
            case sealed::Stored::TextArray:
                b.col(std::string(f.column), ColumnType::TextArray);
                break;
            case sealed::Stored::Json:
                b.col(std::string(f.column), ColumnType::Json);
                break;
            case sealed::Stored::Number:
                b.col(std::string(f.column), ColumnType::Number);
                break;
            case sealed::Stored::Date:
                b.col(std::string(f.column), ColumnType::Date);
                break;
        }
        if (then) then(f.column);
    }
    for (const auto& f : plan.fields) b.col(f.encColumn(), ColumnType::Text);
    for (const auto& index : plan.indexes) b.col(std::string(index.indexColumn), ColumnType::Text);
}

void registerVaultTables(Registry& r) {
    using T = ColumnType;
    // clang-format off

    // One row per workspace with a vault: its presence is the vault. Made by `vault_setup`;
    // the key epoch moves only through `vault_rotate_key`, the table list only grows.
    r.add(TableBuilder("vault_meta")
              .uuidKey()
              .tenant()
              .col("version", T::Integer).notNull().def("1")
              .col("key_epoch", T::Integer).notNull().def("1")
              .col("encrypted_tables", T::TextArray).notNull().def("[]")
              .col("tables_tag", T::Text)
              .col("plain_cleared_at", T::Timestamp)
              .col("releases_on_at", T::Timestamp)
              .col("mail_reply_off_at", T::Timestamp)
              .timestamps()
              .unique("vault_meta_tenant_id_key", {"tenant_id"})
              .access(Who::Staff, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // The vault's members: a public key each, and the workspace key wrapped for it once a
    // key holder has approved the member (null while waiting).
    r.add(TableBuilder("vault_members")
              .uuidKey()
              .tenant()
              .col("auth_user_id", T::Uuid).notNull()
              .col("public_key", T::Json).notNull()
              .col("fingerprint", T::Text).notNull()
              .col("wrapped_tenant_key", T::Json)
              .col("key_epoch", T::Integer)
              .col("attestation", T::Text)
              .col("wrapped_at", T::Timestamp)
              .timestamps()
              .unique("vault_members_tenant_id_auth_user_id_key", {"tenant_id", "auth_user_id"})
              .access(Who::Staff, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // Each member's private key under its passphrase or passkey; read by its owner only.
    r.add(TableBuilder("vault_private_keys")
              .uuidKey()
              .tenant()
              .col("auth_user_id", T::Uuid).notNull()
              .col("protected_private_key", T::Json).notNull()
              .timestamps()
              .unique("vault_private_keys_tenant_id_auth_user_id_key",
                      {"tenant_id", "auth_user_id"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // The workspace key under the recovery key. A new recovery key is pending until a person
    // confirms having stored it: meanwhile `pending_key_enc` holds it sealed under the
    // workspace key, so that any key holder is shown it again after a crash.
    r.add(TableBuilder("vault_recovery")
              .uuidKey()
              .tenant()
              .col("record", T::Json).notNull()
              .col("pending_key_enc", T::Text)
              .col("key_epoch", T::Integer).notNull().def("1")
              .col("confirmed_at", T::Timestamp)
              .timestamps()
              .unique("vault_recovery_tenant_id_key", {"tenant_id"})
              .access(Who::Staff, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // One row per rotation: the key of `epoch` sealed under the next one.
    r.add(TableBuilder("vault_key_history")
              .uuidKey()
              .tenant()
              .col("epoch", T::Integer).notNull()
              .col("prev_key_enc", T::Text).notNull()
              .col("removed_user", T::Uuid)
              .col("rotated_at", T::Timestamp).defNow()
              .col("swept_at", T::Timestamp)
              .unique("vault_key_history_tenant_id_epoch_key", {"tenant_id", "epoch"})
              .access(Who::Staff, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

}  // namespace corvanta::backend
