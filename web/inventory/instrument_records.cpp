/*
 * Turns typed instrument forms into backend writes and checks what may block a delete. Create
 * validates the form and compares any typed stock number with every stock number of the tenant. It
 * then inserts in a loop that picks a new number each time the backend's unique key refuses one.
 * Edit validates, keeps only the fields that differ from the base record, and hands them to
 * updateInstrument, which appends a history entry on a status change and sends the base with the
 * update. Trashing first asks deleteBlockers about open loans and active consignments, then
 * withdraws any market listing, and only then removes the record.
 */
#include "inventory/instrument_records.h"

#include <nlohmann/json.hpp>

#include "corvanta/time.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "data/offline.h"
#include "data/unique_key.h"
#include "inventory/instrument.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// An empty day means the caller gave none, so the local day of the current UTC time is used
// instead.
std::string todayOr(std::string_view today) {
    return today.empty() ? localDay(nowUtc()) : std::string(today);
}

// "in.(…)" operand of ids (UUIDs need no quoting; anything else is quoted).
std::string inList(std::span<const std::string> ids) {
    // Every id is wrapped in double quotes and the ids are joined by commas: ids a and b give
    // in.("a","b"), and an empty span gives in.().
    std::string s = "in.(";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) s += ",";
        s += "\"" + ids[i] + "\"";
    }
    return s + ")";
}

// Collects the string entries of an array field; a missing or non-array field gives an empty list,
// and non-string entries are skipped.
std::vector<std::string> idsOf(const Json& record, std::string_view field) {
    std::vector<std::string> out;
    auto it = record.find(field);
    if (it == record.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

// Errors from reading the texts pass through unchanged; otherwise the texts become the set used
// both for the taken check and for generating numbers.
Result<StockNumbers> tenantStockNumbers(const data::EntityClient& instruments) {
    auto texts = data::tenantTexts(instruments, "stock_no");
    if (!texts) return texts.error();
    return StockNumbers(texts->begin(), texts->end());
}

bool isStockNumberTaken(const Error& error) {
    return data::violatesUniqueKey(error, kStockNoUniqueKey);
}

// A key counts as unchanged when the base holds an equal value, or when the base lacks the key and
// the new value is null. A non-object base makes every non-null field a change, and a non-object
// form gives an empty object.
Json changedFields(const Json& fields, const Json& base) {
    Json out = Json::object();
    if (!fields.is_object()) return out;
    for (const auto& [k, v] : fields.items()) {
        auto it = base.is_object() ? base.find(k) : base.end();
        bool same = it != base.end() ? *it == v : v.is_null();
        // Numbers read back as 1200.0 equal 1200.
        if (!same && it != base.end() && it->is_number() && v.is_number())
            same = it->get<double>() == v.get<double>();
        if (!same) out[k] = v;
    }
    return out;
}

// The by key is written only when a name was given, so entries written without a user name carry
// no by key.
Json statusHistoryEntry(std::string_view status, std::string_view contact, std::string_view date,
                        std::string_view by) {
    Json e = {{"date", std::string(date)},
              {"event", historyStatusEvent(status)},
              {"contact", std::string(contact)},
              {"notes", ""}};
    if (!by.empty()) e["by"] = std::string(by);
    return e;
}

Json soldFields(const Json& record, std::string_view event, std::string_view buyer,
                std::string_view day, std::optional<double> price, std::string_view currency,
                std::string_view priceNote) {
    // The history is copied from the record, and a non-array value is replaced by an empty array,
    // so the sale entry is always appended to a list.
    Json history = record.value("history", Json::array());
    if (!history.is_array()) history = Json::array();
    history.push_back({{"date", std::string(day)},
                       {"event", std::string(event)},
                       {"contact", std::string(buyer)},
                       {"notes", std::string(priceNote)}});
    // An empty buyer and a missing price are stored as null, not as empty text or zero.
    return {{"status", "Sold"},
            {"statusContact", buyer.empty() ? Json() : Json(std::string(buyer))},
            {"soldAt", std::string(day)},
            {"soldPrice", price ? Json(*price) : Json()},
            {"soldPriceCurrency", std::string(currency)},
            {"history", std::move(history)}};
}

// Field errors come back with nothing written when the form is invalid or a typed number is taken;
// an error Result means a read or a write failed.
Result<CreateOutcome> createInstrument(const data::EntityClient& instruments,
                                       const InstrumentDefaults& defaults, const Json& form,
                                       Json& stored, LengthUnit unit) {
    CreateOutcome out;
    Json fields;
    out.errors = prepareNewInstrument(form, defaults, fields, unit);
    if (!out.errors.empty()) return out;

    auto existing = tenantStockNumbers(instruments);
    if (!existing) return existing.error();
    const std::string typed = typedStockNumber(fields);
    if (!typed.empty() && existing->contains(typed)) {
        out.errors.push_back({"stockNo", "stock_no_taken"});
        return out;
    }
    const Json basis = fields;  // the generated number depends on type, maker and year
    // With no typed number, one is generated from the tenant's numbers; a typed number is used
    // exactly as given.
    std::string number = typed.empty() ? stockNumberForCreate(defaults, basis, *existing) : typed;
    const std::string first = number;
    // Each pass inserts once. With kStockRetries at 20, a generated number refused 20 times
    // returns the 20th insert's error, so at most 20 inserts happen.
    for (int attempt = 1;; ++attempt) {
        fields["stockNo"] = number;
        data::CreateOptions options;
        options.offline = data::OfflineWrite::Queue;  // waits in the outbox when offline
        auto row = instruments.create(fields, options);
        if (row) {
            stored = std::move(*row);
            // firstStockNo reports the first generated number only when a retry moved on to
            // another one.
            if (number != first) out.firstStockNo = first;
            return out;
        }
        // Only a refusal by the stock-number key is retried; any other failure returns at once.
        if (!isStockNumberTaken(row.error())) return row.error();
        // A typed number is never replaced, so its refusal becomes a field error instead of a
        // retry.
        if (!typed.empty()) {
            out.errors.push_back({"stockNo", "stock_no_taken"});
            return out;
        }
        if (attempt >= kStockRetries) return row.error();
        // Someone took it meanwhile: read the numbers again and take the next free one.
        auto fresh = tenantStockNumbers(instruments);
        if (!fresh) return fresh.error();
        // The refused number is passed along so the next choice comes after it; when no next
        // number exists, the insert's error is returned.
        auto next = nextAfterCollision(defaults, basis, std::move(*fresh), number);
        if (!next) return row.error();
        number = *next;
    }
}

// Changes are computed against base, so an unchanged form reaches updateInstrument as an empty
// object and nothing is written.
Result<EditOutcome> editInstrument(const data::EntityClient& instruments, const Json& base,
                                   const Json& form, Json& stored, LengthUnit unit,
                                   std::string_view userName, std::string_view today) {
    EditOutcome out;
    Json fields;
    out.errors = prepareInstrumentEdit(form, base, fields, unit);
    if (!out.errors.empty()) return out;
    auto written =
        updateInstrument(instruments, base, changedFields(fields, base), stored, userName, today);
    if (!written) return written.error();
    out.changed = written->changed;
    out.statusChanged = written->statusChanged;
    return out;
}

Result<EditOutcome> updateInstrument(const data::EntityClient& instruments, const Json& base,
                                     Json changes, Json& stored, std::string_view userName,
                                     std::string_view today) {
    EditOutcome out;
    std::string id = textField(base, "id");
    // With nothing to write, the base is handed back as the stored row and both flags stay false.
    if (changes.empty()) {
        stored = base;
        return out;
    }
    std::string oldStatus = textField(base, "status");
    // Only a status that differs from the base's adds a history entry; sending the same status
    // again adds none.
    if (changes.contains("status") && textField(changes, "status") != oldStatus) {
        out.statusChanged = true;
        // The history comes from the base, not from the changes, so the new entry follows the
        // entries the form was opened with.
        Json history = base.is_object() && base.contains("history") && base["history"].is_array()
                           ? base["history"]
                           : Json::array();
        // A contact in the changes wins over the base's, so a status and a contact changed
        // together record the new contact.
        std::string contact = changes.contains("statusContact")
                                  ? textField(changes, "statusContact")
                                  : textField(base, "statusContact");
        history.push_back(
            statusHistoryEntry(textField(changes, "status"), contact, todayOr(today), userName));
        changes["history"] = std::move(history);
    }
    data::UpdateOptions options;
    options.offline = data::OfflineWrite::Queue;
    // options keeps a pointer to the caller's base, which must stay alive until the update call
    // returns.
    options.base = &base;
    auto row = instruments.update(id, changes, options);
    if (!row) return row.error();
    stored = std::move(*row);
    out.changed = true;
    return out;
}

// Example: status Active with returnedAt set to "" and no deletedAt is open, because empty text
// counts as unset; the same record with returned_at set is not. Both camelCase and snake_case
// names are checked.
bool loanIsOpen(const Json& approval) {
    if (!approval.is_object()) return false;
    auto set = [&](const char* k) {
        auto it = approval.find(k);
        return it != approval.end() && !it->is_null() &&
               !(it->is_string() && it->get_ref<const std::string&>().empty());
    };
    if (set("deletedAt") || set("deleted_at") || set("returnedAt") || set("returned_at"))
        return false;
    std::string status = textField(approval, "status");
    return status != "Returned" && status != "Transferred";
}

bool consignmentIsActive(const Json& agreement, std::span<const Json> itsInstruments) {
    if (!agreement.is_object()) return false;
    if (agreement.contains("deletedAt") && !agreement["deletedAt"].is_null()) return false;
    if (agreement.contains("deleted_at") && !agreement["deleted_at"].is_null()) return false;
    // The status is trimmed first, so " Active " counts as Active and text of spaces only counts
    // as empty, which is treated as active.
    std::string status = std::string(detail::trim(textField(agreement, "status")));
    if (!status.empty() && status != "Active") return false;
    // With no instruments found the agreement stays active; otherwise one instrument in stock is
    // enough.
    if (itsInstruments.empty()) return true;
    for (const auto& r : itsInstruments)
        if (isInStock(r)) return true;
    return false;
}

// The instrument is matched with an array-contains filter on instrument_ids. Each table is read
// with a limit of 1000 rows, and a table that is not deployed leaves its flag false.
Result<DeleteBlockers> deleteBlockers(const data::EntityClient& instruments,
                                      std::string_view instrumentId) {
    DeleteBlockers out;
    const auto& backend = instruments.backend();
    const std::string tenant = "eq." + instruments.scope().tenantId;
    const std::string contains = "cs.{" + std::string(instrumentId) + "}";

    data::TableQuery loans;
    loans.table = "approvals";
    loans.select = "id,status,returned_at,deleted_at,instrument_ids";
    loans.filters = {
        {"tenant_id", tenant}, {"instrument_ids", contains}, {"deleted_at", "is.null"}};
    auto l = backend.selectIfDeployed(loans, 1000);
    if (!l) return l.error();
    // An empty optional means the approvals table is not deployed; otherwise any open loan among
    // the rows sets openLoan.
    if (*l)
        for (const auto& a : **l) out.openLoan = out.openLoan || loanIsOpen(a);

    data::TableQuery agreements;
    agreements.table = "consignment_agreements";
    agreements.select = "id,status,deleted_at,instrument_ids";
    agreements.filters = {
        {"tenant_id", tenant}, {"instrument_ids", contains}, {"deleted_at", "is.null"}};
    auto g = backend.selectIfDeployed(agreements, 1000);
    if (!g) return g.error();
    if (*g)
        for (const auto& a : **g) {
            // Each agreement's instruments are fetched by id, live rows only, so the activity
            // check sees their current status; an agreement with no ids is judged with an empty
            // list.
            auto ids = idsOf(a, "instrument_ids");
            std::vector<Json> listed;
            if (!ids.empty()) {
                data::TableQuery q;
                q.table = instruments.info().table;
                q.select = "id,status,is_demo,deleted_at";
                q.filters = {{"tenant_id", tenant}, {"id", inList(ids)}, {"deleted_at", "is.null"}};
                auto rows = backend.selectPaged(q, ids.size());
                if (!rows) return rows.error();
                for (const auto& r : *rows) listed.push_back(data::rowToFields(r));
            }
            if (consignmentIsActive(a, listed)) out.activeConsignment = true;
        }
    return out;
}

// The refusal is checked before anything is written, so a blocked delete leaves both the listing
// and the record as they were.
Status trashInstrument(const data::EntityClient& instruments, const Json& record) {
    std::string id = textField(record, "id");
    auto blockers = deleteBlockers(instruments, id);
    if (!blockers) return blockers.error();
    if (deleteBlocked(textField(record, "status"), blockers->openLoan, blockers->activeConsignment))
        return Error{std::string(kDeleteBlockedKey),
                     "Finish the current loan or consignment first.", 409};
    // value() with a false default makes a missing flag count as unlisted; the object check comes
    // first because value() is only called on an object.
    bool listed = record.is_object() && record.value("listedOnMarketplace", false);
    if (listed) {
        const auto& backend = instruments.backend();
        std::string now = formatIso8601(backend.now());
        // The listing row is looked up by the instrument's id within the tenant. It is
        // soft-deleted only when the table exists and the row is found, but the flag is cleared in
        // every case.
        data::TableQuery probe;
        probe.table = "market_listings";
        probe.select = "id";
        probe.filters = {{"tenant_id", "eq." + instruments.scope().tenantId}, {"id", "eq." + id}};
        auto found = backend.selectIfDeployed(probe, 1);
        if (!found) return found.error();
        if (*found && !(*found)->empty()) {
            auto w = backend.update(
                "market_listings",
                {{"tenant_id", "eq." + instruments.scope().tenantId}, {"id", "eq." + id}},
                Json{{"deleted_at", now}});
            if (!w) return w.error();
        }
        auto u = instruments.update(id, Json{{"listedOnMarketplace", false}});
        if (!u) return u.error();
    }
    // The record is removed only after any market withdrawal has succeeded.
    return instruments.remove(id);
}

Status restoreInstrument(const data::EntityClient& instruments, std::string_view id) {
    return instruments.restore(id);
}

// Example: stock number A-12 and title line Violin give "A-12 Violin"; when either part is empty,
// the other is returned alone with no space.
std::string instrumentActivityDescription(const Json& record) {
    std::string stock = textField(record, "stockNo");
    std::string title = titleLine(record);
    if (stock.empty()) return title;
    if (title.empty()) return stock;
    return stock + " " + title;
}

}  // namespace corvanta::web::inventory
