// Tables of the catalogue: the instrument record.
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

#include "corvanta/backend/schema.h"
#include "corvanta/provenance_file.h"
#include "sealed_columns.h"

namespace corvanta::backend {
namespace {

bool blank(const Json& v) {
    if (!v.is_string()) return false;
    for (char c : v.get<std::string>())
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

// A stock number is never blank: an insert must carry one, an update may not clear it.
Status checkInstrument(const Caller&, WriteKind kind, const Json& row) {
    if (kind == WriteKind::Delete || !row.is_object()) return {};
    auto it = row.find("stock_no");
    bool missing = it == row.end() ? kind == WriteKind::Insert : it->is_null() || blank(*it);
    if (missing)
        return Error{"23502", "stock_no: a stock number is required", 400, "",
                     "Give the instrument a stock number."};
    return {};
}

Error refused(std::string column, std::string hint) {
    return Error{"23514", column + ": value not allowed", 400, "", std::move(hint)};
}

bool oneOf(const Json& v, std::initializer_list<std::string_view> allowed) {
    if (!v.is_string()) return false;
    for (auto a : allowed)
        if (v.get_ref<const std::string&>() == a) return true;
    return false;
}

// Characters of UTF-8 text (continuation bytes do not count).
std::size_t characters(const Json& v) {
    if (!v.is_string()) return 0;
    std::size_t n = 0;
    for (unsigned char c : v.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
    return n;
}

// Value entries: a known kind, an amount above zero and below 10^12, one of the five
// currencies ("XXX" while sealed), source and note within their lengths.
Status checkValuation(const Caller&, WriteKind kind, const Json& row) {
    if (kind == WriteKind::Delete || !row.is_object()) return {};
    if (auto it = row.find("kind");
        it != row.end() && !oneOf(*it, {"purchase", "appraisal", "insurance"}))
        return refused("kind", "Use purchase, appraisal or insurance.");
    if (auto it = row.find("amount"); it != row.end() && !it->is_null()) {
        if (!it->is_number() || it->get<double>() <= 0 || it->get<double>() >= 1e12)
            return refused("amount", "An amount is greater than zero and below 10^12.");
    }
    if (auto it = row.find("currency"); it != row.end() && !it->is_null() &&
                                        !oneOf(*it, {"GBP", "EUR", "USD", "CHF", "JPY", "XXX"}))
        return refused("currency", "Use GBP, EUR, USD, CHF or JPY.");
    if (auto it = row.find("source"); it != row.end() && characters(*it) > 200)
        return refused("source", "At most 200 characters.");
    if (auto it = row.find("note"); it != row.end() && characters(*it) > 2000)
        return refused("note", "At most 2000 characters.");
    return {};
}

// Provenance entries: a known kind, a real event date ("0000" while sealed), and owners are
// never public.
Status checkProvenance(const Caller&, WriteKind kind, const Json& row) {
    if (kind == WriteKind::Delete || !row.is_object()) return {};
    auto k = row.find("kind");
    if (k != row.end() &&
        !oneOf(*k, {"owner", "appraisal", "restoration", "exhibition", "publication"}))
        return refused("kind", "Use owner, appraisal, restoration, exhibition or publication.");
    if (auto it = row.find("event_date"); it != row.end() && !it->is_null()) {
        bool sealed = oneOf(*it, {"0000"});
        // Stored as the form writes it: YYYY, YYYY-MM or YYYY-MM-DD with two-digit parts.
        if (!sealed && (!it->is_string() || provenance::normalizeDate(it->get<std::string>()) !=
                                                it->get<std::string>()))
            return refused("event_date", "YYYY, YYYY-MM or YYYY-MM-DD, a real date.");
    }
    if (k != row.end() && oneOf(*k, {"owner"})) {
        if (auto p = row.find("is_public"); p != row.end() && p->is_boolean() && p->get<bool>())
            return refused("is_public", "Owners are never shown on the public page.");
    }
    return {};
}

}  // namespace

void registerInventoryTables(Registry& r) {
    using T = ColumnType;

    // One row per instrument (or bow) a dealer holds, has held or records. Only the admins and
    // staff of the tenant read and write it; owners and clients see published copies.
    TableBuilder b("instruments");
    b.uuidKey().tenant();
    // The fields the vault may seal, each with its `_enc` companion, and the blind index of
    // the stock number, written while the stock number is sealed.
    sealedColumns(b, *sealed::tablePlan("instruments"), [&](std::string_view column) {
        if (column == "stock_no") b.notNull();
    });
    // clang-format off
    b.col("ai_matches_at", T::Timestamp)
        .col("listed_on_marketplace", T::Boolean).notNull().def("false")
        .col("public_share_enabled", T::Boolean).notNull().def("false")
        .col("condition_sketches", T::Json)
        .col("hidden_timeline_events", T::TextArray).notNull().def("[]")
        .col("is_demo", T::Boolean).notNull().def("false")
        .timestamps()
        .softDeleted()
        // One stock number per tenant. While the vault seals it the plain column holds the
        // lock sign for every row, so the key then compares the blind index instead.
        .unique("instruments_tenant_id_stock_no_key",
                {"tenant_id", "(coalesce(stock_no_idx, stock_no))"})
        // Newest first with the id as tie-break, the order of whole-stock reads: windows deep
        // into the stock are read from the index instead of sorting the stock for each.
        .index("instruments_tenant_id_created_at_id_idx", {"tenant_id", "created_at DESC", "id"})
        .feed()
        .access(Who::Staff, Who::Staff, Who::Staff, Who::Admin)
        .check(checkInstrument)
        .guard(refusePlainInSealed);
    // clang-format on
    r.add(b.build());

    // clang-format off

    // Value entries: one value of one instrument on one date (purchase, appraisal, insurance).
    // Entries are never edited: a correction is a delete and a new entry. They are the team's
    // own knowledge, so only admins and staff read them. Amount, currency, source and note may
    // be sealed into their `_enc` companions (the plain currency then holds "XXX").
    r.add(TableBuilder("instrument_valuations")
              .uuidKey()
              .tenant()
              .col("instrument_id", T::Uuid).notNull().fixedAfterInsert()
              .col("kind", T::Text).notNull()
              .col("amount", T::Number)
              .col("currency", T::Text)
              .col("valued_at", T::Date).notNull()
              .col("source", T::Text)
              .col("note", T::Text)
              .col("amount_enc", T::Text)
              .col("currency_enc", T::Text)
              .col("source_enc", T::Text)
              .col("note_enc", T::Text)
              .col("deleted_at", T::Timestamp)
              .timestamps()
              .index("instrument_valuations_tenant_instrument_idx", {"tenant_id", "instrument_id"})
              .feed()
              .access(Who::Staff, Who::Staff, Who::Nobody, Who::Staff)
              .check(checkValuation)
              .build());

    // The provenance file: owners, appraisals, restorations, exhibitions and publications of
    // one instrument. Event date, title, party, note and document may be sealed (the plain
    // date then holds "0000", the title the lock sign).
    r.add(TableBuilder("instrument_provenance")
              .uuidKey()
              .tenant()
              .col("instrument_id", T::Uuid).notNull().fixedAfterInsert()
              .col("kind", T::Text).notNull()
              .col("event_date", T::Text)
              .col("title", T::Text)
              .col("party", T::Text)
              .col("note", T::Text)
              .col("document_url", T::Text)
              .col("is_public", T::Boolean).notNull().def("false")
              .col("event_date_enc", T::Text)
              .col("title_enc", T::Text)
              .col("party_enc", T::Text)
              .col("note_enc", T::Text)
              .col("document_url_enc", T::Text)
              .timestamps()
              .index("instrument_provenance_tenant_instrument_idx", {"tenant_id", "instrument_id"})
              .feed()
              .access(Who::Staff, Who::Staff, Who::Staff, Who::Staff)
              .check(checkProvenance)
              .build());
    // clang-format on
    r.addMigration({2026121501, "instruments: the newest-first index also orders by id",
                    "DROP INDEX IF EXISTS \"instruments_tenant_id_created_at_idx\"",
                    "DROP INDEX IF EXISTS \"instruments_tenant_id_created_at_idx\""});
}

}  // namespace corvanta::backend
