/*
 * Holds the fixed entity table and the pure rules over it. Lookups by entity or table name scan
 * the table in order, mappedColumns derives column names from an entity's flags, and liteSelect
 * drops the approvals' signature columns. hidesDemoRows decides the demo filter from a where
 * object. collectReferences gathers instrument and contact ids from a write's fields, compared in
 * column form through toColumn and kept once for each kind and id.
 */
#include "data/entities.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "data/rest_names.h"

namespace corvanta::data {
namespace {

// entity, table, soft-deleted, queue, sealed, demo rows, tenant-scoped, kept offline
constexpr EntityInfo kEntities[] = {
    {"Instrument", "instruments", true, true, true, true, true, true},
    {"Contact", "contacts", true, true, true, true, true, true},
    {"Approval", "approvals", true, false, true, false, true, true},
    {"ConsignmentAgreement", "consignment_agreements", true, false, true, false, true, true},
    {"LoanRequest", "loan_requests", true, false, true, false, true, true},
    {"Reservation", "reservations", true, false, false, false, true, true},
    {"EmailTemplate", "email_templates", true, false, false, false, true, false},
    {"Activity", "activities", false, true, false, false, true, true},
    {"ZeltoUser", "zelto_users", false, false, false, false, true, false},
    {"Sale", "sales", true, false, false, false, true, true},
    {"InstrumentValuation", "instrument_valuations", false, false, false, false, true, true},
    {"InstrumentProvenance", "instrument_provenance", false, false, true, false, true, true},
    {"InstrumentSoundClip", "instrument_sound_clips", false, false, false, false, true, false},
    {"Assignment", "assignments", false, false, false, false, true, false},
    {"RepairOrder", "repair_orders", true, false, false, false, true, false},
    {"MarketDealer", "market_dealers", false, false, false, false, true, false},
    {"MarketListing", "market_listings", true, false, false, false, true, false},
    {"Conversation", "conversations", true, false, true, false, true, false},
    {"Message", "messages", true, false, false, false, true, false},
    {"SharedInstrument", "instruments_shared", false, false, false, false, false, false},
    {"SharedContact", "contacts_shared", false, false, false, false, false, false},
    {"SharedApproval", "approvals_shared", false, false, false, false, false, false},
    {"SharedConsignment", "consignments_shared", false, false, false, false, false, false},
    {"SharedLoanRequest", "loan_requests_shared", false, false, false, false, false, false},
};

// mappedColumns appends these in this order, and liteSelect removes any of them from an approvals
// select.
constexpr std::string_view kSignatureColumns[] = {"dealer_signature", "dealer_signature_enc",
                                                  "client_signature", "client_signature_enc"};

// One stands for a single-id field and Many for a list field; addIds reads both shapes the same
// way.
enum class Match { None, One, Many };

Match instrumentField(std::string_view c) {
    if (c == "instrument_id" || c.ends_with("_instrument_id")) return Match::One;
    if (c == "instrument_ids" || c.ends_with("_instrument_ids")) return Match::Many;
    return Match::None;
}

bool contactField(std::string_view c) {
    return c == "contact_id" || c.ends_with("_contact_id");
}

void addIds(std::vector<Reference>& out, RefKind kind, const std::string& field, const Json& v) {
    auto addOne = [&](const Json& item) {
        if (!item.is_string()) return;
        const auto& id = item.get_ref<const std::string&>();
        // Skips empty and whitespace-only ids, since find_first_not_of returns npos for both.
        if (id.find_first_not_of(" \t\r\n") == std::string::npos) return;
        // Ids are kept once per kind across all fields by a linear search, and the field of the
        // first sighting is the one recorded.
        bool seen = std::any_of(out.begin(), out.end(),
                                [&](const Reference& r) { return r.kind == kind && r.id == id; });
        if (!seen) out.push_back({kind, id, field});
    };
    if (v.is_array())
        for (const auto& item : v) addOne(item);
    else
        addOne(v);
}

}  // namespace

// A span over the static array, so it stays valid for the whole run.
std::span<const EntityInfo> entities() {
    return kEntities;
}

const EntityInfo* findEntity(std::string_view entity) {
    for (const auto& e : kEntities)
        if (e.entity == entity) return &e;
    return nullptr;
}

const EntityInfo* findEntityByTable(std::string_view table) {
    for (const auto& e : kEntities)
        if (e.table == table) return &e;
    return nullptr;
}

// Instrument gives id, created_at, tenant_id, deleted_at and is_demo; Approval gives id,
// created_at, tenant_id and deleted_at plus the four signature columns; SharedContact gives only
// id and created_at.
std::vector<std::string_view> mappedColumns(const EntityInfo& e) {
    std::vector<std::string_view> out = {"id", "created_at"};
    if (e.tenantScoped) out.push_back("tenant_id");
    if (e.softDeleted) out.push_back("deleted_at");
    if (e.hasDemoRows) out.push_back("is_demo");
    if (e.table == "approvals")
        out.insert(out.end(), std::begin(kSignatureColumns), std::end(kSignatureColumns));
    return out;
}

std::span<const std::string_view> approvalSignatureColumns() {
    return kSignatureColumns;
}

std::string liteSelect(std::string_view table, std::span<const std::string> columns) {
    // An empty column list also yields "*" for approvals.
    if (table != "approvals" || columns.empty()) return "*";
    std::string out;
    for (const auto& c : columns) {
        if (std::find(std::begin(kSignatureColumns), std::end(kSignatureColumns), c) !=
            std::end(kSignatureColumns))
            continue;
        if (!out.empty()) out += ',';
        out += c;
    }
    return out;
}

// Tables that are unknown or have no demo rows are never filtered, and a where that is not an
// object is filtered. Keys with null or discarded values do not count: {"is_demo": null} still
// hides demo rows, while {"id": "x"} shows them.
bool hidesDemoRows(std::string_view table, const Json& where) {
    const EntityInfo* e = findEntityByTable(table);
    if (!e || !e->hasDemoRows) return false;
    if (!where.is_object()) return true;
    for (auto it = where.begin(); it != where.end(); ++it) {
        if (it.value().is_null() || it.value().is_discarded()) continue;
        auto column = toColumn(it.key());
        if (column == "id" || column == "is_demo") return false;
    }
    return true;
}

std::vector<Reference> collectReferences(std::string_view table, const Json& fields) {
    std::vector<Reference> out;
    if (!fields.is_object()) return out;
    // The record's own id counts only for these two tables; in any other table id is not a
    // reference.
    if (table == "instruments" || table == "contacts") {
        if (auto it = fields.find("id"); it != fields.end())
            addIds(out, table == "instruments" ? RefKind::Instrument : RefKind::Contact, "id", *it);
    }
    // Each key is matched in column form but reported under its key as written, such as
    // ownerContactId.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        auto column = toColumn(it.key());
        if (instrumentField(column) != Match::None)
            addIds(out, RefKind::Instrument, it.key(), it.value());
        else if (contactField(column))
            addIds(out, RefKind::Contact, it.key(), it.value());
    }
    return out;
}

// Returns the first match in collection order, so for instruments and contacts the record's own id
// is checked first.
std::optional<Reference> firstUnsent(
    const std::vector<Reference>& refs,
    const std::function<bool(RefKind kind, std::string_view id)>& isWaitingCreate) {
    for (const auto& r : refs)
        if (isWaitingCreate(r.kind, r.id)) return r;
    return std::nullopt;
}

}  // namespace corvanta::data
