// The record kinds the entity client serves, and the pure rules that go with them.
//
//   entities()                    every entity with its table and flags, in a fixed order
//   findEntity("Instrument")      by entity name; findEntityByTable("instruments") by table
//   mappedColumns(entity)         the columns the entity client names for a kind: id and
//                                 created_at, tenant_id (tenant-scoped), deleted_at (soft-
//                                 deleted), is_demo (demo rows), the approvals' signatures;
//                                 the backend's table registry must have every one (a test
//                                 holds the two declarations together)
//   approvalSignatureColumns()    the four image columns a `lite` read of approvals leaves out
//   liteSelect(table, columns)    "*" for every table but approvals; for approvals the given
//                                 column names minus the signature ones, comma-joined
//   hidesDemoRows(table, where)   instruments/contacts lists leave out isDemo rows unless
//                                 the conditions name `id` or `isDemo`
//   collectReferences(table, fields)
//                                 instrument and contact ids a write points at (see below)
//   firstUnsent(refs, isWaiting)  the first of them that is still a create in the outbox
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::data {

struct EntityInfo {
    std::string_view entity;  // "Instrument"
    std::string_view table;   // "instruments"
    bool softDeleted;         // `deleted_at` marks a deleted row; restore/listDeleted allowed
    bool queueTable;          // creates and updates may wait in the outbox
    bool sealedForVault;      // wrapped to seal/open encrypted columns for vault tenants
    bool hasDemoRows;         // isDemo rows are left out of lists
    bool tenantScoped;        // false only for the outsiders' copies read by token
    // Kept in the offline copy (data/offline_copy.h): lists read from it without a network.
    bool offlineKept = false;
};

std::span<const EntityInfo> entities();
const EntityInfo* findEntity(std::string_view entity);
const EntityInfo* findEntityByTable(std::string_view table);
std::vector<std::string_view> mappedColumns(const EntityInfo& entity);

std::span<const std::string_view> approvalSignatureColumns();
std::string liteSelect(std::string_view table, std::span<const std::string> columns);

bool hidesDemoRows(std::string_view table, const Json& where);

enum class RefKind { Instrument, Contact };

struct Reference {
    RefKind kind;
    std::string id;
    std::string field;  // where it was found ("instrumentId", "id", …)

    bool operator==(const Reference&) const = default;
};

// Instrument ids come from fields named instrument_id / instrument_ids or ending in
// _instrument_id / _instrument_ids; contact ids from contact_id or fields ending in
// _contact_id (names compared in column form, so `ownerContactId` counts). For the tables
// `instruments` and `contacts` the record's own `id` is included. Text values and lists of
// texts are read; blanks are skipped; each id is reported once.
std::vector<Reference> collectReferences(std::string_view table, const Json& fields);

std::optional<Reference> firstUnsent(
    const std::vector<Reference>& refs,
    const std::function<bool(RefKind kind, std::string_view id)>& isWaitingCreate);

}  // namespace corvanta::data
