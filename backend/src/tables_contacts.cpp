// Tables of the trade: the address book (contacts).
#include <nlohmann/json.hpp>
#include <string_view>

#include "consignments/consignment_terms.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/schema.h"
#include "sealed_columns.h"

namespace corvanta::backend {
namespace {

bool blank(const Json& v) {
    if (!v.is_string()) return false;
    return v.get_ref<const std::string&>().find_first_not_of(" \t\r\n") == std::string::npos;
}

// A contact always has a name: an insert must carry one, an update may not clear it.
Status checkContact(const Caller&, WriteKind kind, const Json& row) {
    if (kind == WriteKind::Delete || !row.is_object()) return {};
    auto it = row.find("name");
    bool missing = it == row.end() ? kind == WriteKind::Insert : it->is_null() || blank(*it);
    if (missing)
        return Error{"23502", "name: a contact needs a name", 400, "", "Give the contact a name."};
    return {};
}

// The owner of an active consignment stays in the address book while the agreement runs:
// moving the contact to the trash (or removing it) is refused until the agreement has ended
// or its instruments went back to the owner.
Status refuseConsignedOwner(Connection& c, WriteKind kind, const Json& changes, const Json& rows) {
    if (kind == WriteKind::Insert || !rows.is_array()) return {};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (kind == WriteKind::Update) {
            const Json& given = i < changes.size() ? changes[i] : Json::object();
            auto it = given.find("deleted_at");
            if (it == given.end() || it->is_null()) continue;
        }
        const Json& row = rows[i];
        if (!row.value("id", Json()).is_string() || !row.value("tenant_id", Json()).is_string())
            continue;
        auto r = c.query(
            "SELECT 1 FROM \"consignment_agreements\" WHERE \"tenant_id\" = $1 AND "
            "\"contact_id\" = $2 AND \"status\" = 'Active' AND \"deleted_at\" IS NULL LIMIT 1",
            {SqlValue::text(row["tenant_id"].get<std::string>()),
             SqlValue::text(row["id"].get<std::string>())});
        if (!r) return r.error();
        if (!r->rows.empty())
            return Error{web::consignments::kActiveOwnerCode,
                         std::string(web::consignments::kActiveOwnerWord) +
                             ": the contact owns instruments under an active consignment",
                         409, "", "End the consignment or return its instruments first."};
    }
    return {};
}

Status guardContact(const Table& table, Connection& c, WriteKind kind, const Json& changes,
                    const Json& rows) {
    if (auto s = refusePlainInSealed(table, c, kind, changes, rows); !s) return s;
    return refuseConsignedOwner(c, kind, changes, rows);
}

}  // namespace

void registerContactTables(Registry& r) {
    using T = ColumnType;

    // One row per person or firm a workspace deals with. Admins and staff read and write it;
    // portal accounts see only the copies published to them.
    TableBuilder b("contacts");
    b.uuidKey().tenant();
    b.col("contact_no", T::Text);
    // The fields the vault may seal, each with its `_enc` companion, and the blind index of
    // the e-mail (trimmed, lower case), written while the e-mail is sealed.
    sealedColumns(b, *sealed::tablePlan("contacts"), [&](std::string_view column) {
        if (column == "name") b.notNull();
        if (column == "tags") b.notNull().def("[]");
    });
    // clang-format off
    b.col("is_demo", T::Boolean).notNull().def("false")
        .timestamps()
        .softDeleted()
        // One contact per e-mail address and workspace, whatever its case; contacts without
        // an address do not collide. While the vault seals the e-mail the key compares the
        // blind index instead.
        .unique("contacts_tenant_email_uniq",
                {"tenant_id", "(coalesce(email_idx, nullif(lower(trim(email)), '')))"})
        // One contact number per workspace (trashed contacts keep theirs): two people creating
        // at the same moment cannot both take the same number.
        .unique("contacts_tenant_contact_no_key", {"tenant_id", "contact_no"})
        .index("contacts_tenant_id_created_at_id_idx", {"tenant_id", "created_at", "id"})
        .feed()
        .access(Who::Staff, Who::Staff, Who::Staff, Who::Admin)
        .check(checkContact)
        .guard(guardContact);
    // clang-format on
    r.add(b.build());
}

}  // namespace corvanta::backend
