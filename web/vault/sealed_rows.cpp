/*
 * Brings a tenant's stored rows in line with the sealed-field plan: sealed fields still holding
 * plain values, or values sealed under an older key, are sealed again with the current key and
 * written back. sealTables walks each table with fields in force by id in pages of 200; examine
 * classifies each row, sealedWrite builds and verifies its sealed form, and writeSealed upserts
 * the writes in shrinking batches. check makes the same walk without writing and counts what is
 * left. encryptExisting first lists every planned table as encrypted; finishRotation marks older
 * key epochs swept once a check is clean.
 */
#include "vault/sealed_rows.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/sealed_plan.h"
#include "data/backend_client.h"
#include "data/backend_errors.h"
#include "data/batch_size.h"
#include "data/change_watch.h"
#include "data/entities.h"
#include "data/rest_names.h"
#include "vault/errors.h"
#include "vault/record_plan.h"

namespace corvanta::web::vault {
namespace {

constexpr std::size_t kPage = 200;

// What one stored row needs: the values to seal again (plain ones, and those sealed under an
// older key, opened), and whether a value opens with no key.
struct Finding {
    // plain: a sealed column holds a value instead of its placeholder; older: a value opens only
    // with an older key; unreadable: a value opens with no key.
    bool plain = false;
    bool older = false;
    bool unreadable = false;
    Json values = Json::object();
    // Unreadable values alone never cause a write; they stay as stored.
    bool needsWrite() const { return plain || older; }
};

Finding examine(const TablePlan& plan, const std::vector<const SealedField*>& fields,
                const Json& row, KeyRing& ring, const std::string& tenantId) {
    Finding f;
    std::string id = row.value("id", "");
    for (const SealedField* field : fields) {
        std::string column(field->column);
        const Json plainValue = row.contains(column) ? row[column] : Json();
        const Json enc = row.contains(field->encColumn()) ? row[field->encColumn()] : Json();
        // A plain column not holding its placeholder is sealed from that value, whatever the _enc
        // column holds.
        if (!sealed::holdsPlaceholder(column, plainValue)) {
            f.values[column] = plainValue;
            f.plain = true;
            continue;
        }
        // A placeholder without a sealed value needs nothing.
        if (!hasPrefixedValue(enc, kFieldPrefix)) continue;
        Context where{tenantId, std::string(plan.table), id, data::toField(column)};
        // A value that opens with the current key is up to date; others are opened through the
        // whole ring, making them older-key values or, when nothing opens them, unreadable.
        if (ring.current().decryptField(where, enc)) continue;
        auto opened = ring.decryptField(where, enc);
        if (opened) {
            f.values[column] = std::move(*opened);
            f.older = true;
        } else {
            f.unreadable = true;
        }
    }
    return f;
}

// The write of one row: its sealed form, checked to open back to what it holds. Columns a
// new row could not do without (the stock number, a contact's name) keep their stored
// placeholder when they are not sealed again, so that the merging upsert passes the checks.
Result<Json> sealedWrite(const TablePlan& plan, RecordSealer& sealer, KeyRing& ring,
                         const data::EntityInfo& entity, const Json& row, const Finding& f,
                         const std::string& tenantId) {
    // Only the values to seal again go to the sealer, with id and tenant_id for the context; the
    // row's other sealed columns stay out of the upsert.
    Json input = f.values;
    input["id"] = row["id"];
    input["tenant_id"] = tenantId;
    auto out = sealer.seal(entity, input);
    if (!out) return out.error();
    for (const auto& field : plan.fields) {
        std::string column(field.column);
        if (field.placeholder == Placeholder::Lock && !out->contains(column) &&
            row.contains(column))
            (*out)[column] = row[column];
    }
    // Each new ciphertext is opened with the current key and compared with its source before
    // anything is written, so a seal that does not round-trip stops the run with seal-mismatch.
    for (auto it = f.values.begin(); it != f.values.end(); ++it) {
        const Json& enc = (*out)[it.key() + "_enc"];
        if (enc.is_null()) continue;  // an empty value
        Context where{tenantId, std::string(plan.table), row.value("id", ""),
                      data::toField(it.key())};
        auto back = ring.current().decryptField(where, enc);
        if (!back || *back != it.value())
            return Error{"seal-mismatch", "A sealed value did not open to what it holds", 500,
                         "seal"};
    }
    return out;
}

// A plan sealing only a column name gives "id,tenant_id,name,name_enc"; blind index columns are
// not read.
std::string selectOf(const std::vector<const SealedField*>& fields) {
    std::string select = "id,tenant_id";
    for (const SealedField* f : fields)
        select += "," + std::string(f->column) + "," + f->encColumn();
    return select;
}

// Writes sealed rows as merging upserts on `id`, in batches of the sizer's size; a statement
// time-out halves the batch (the sizer lives as long as the run, so it stays halved).
Status writeSealed(const data::BackendClient& backend, std::string_view table, const Json& rows,
                   data::BatchSizer& sizer) {
    std::size_t next = 0;
    while (next < rows.size()) {
        // A batch takes at most the sizer's size, e.g. 450 rows at 200 go as 200, 200 and 50.
        std::size_t n = std::min(rows.size() - next, static_cast<std::size_t>(sizer.size()));
        Json batch = Json::array();
        for (std::size_t i = next; i < next + n; ++i) batch.push_back(rows[i]);
        data::BackendClient::Call call;
        call.method = "POST";
        call.path = "/rest/v1/" + std::string(table);
        call.query = {{"on_conflict", "id"}};
        call.headers = {{"Prefer", "resolution=merge-duplicates,return=minimal"}};
        call.body = batch.dump();
        // The client does not retry time-outs itself; this loop handles them by shrinking the
        // batch.
        call.retryStatementTimeout = false;
        auto r = backend.call(call);
        if (!r) {
            // On a statement time-out the sizer decides whether to go on; if so the same rows are
            // retried with its new size, since next does not move. Any other error ends the write.
            if (!data::isStatementTimeout(r.error().code) || !sizer.failed(r.error().code))
                return r.error();
            continue;
        }
        sizer.succeeded();
        // Only a written batch advances next.
        next += n;
    }
    return {};
}

data::TableQuery tenantRows(std::string_view table, const std::string& tenantId) {
    data::TableQuery q;
    q.table = std::string(table);
    // PostgREST-style filter: tenant_id equal to the tenant.
    q.filters = {{"tenant_id", "eq." + tenantId}};
    return q;
}

std::set<std::string> listed(const VaultState& state) {
    return {state.encryptedTables.begin(), state.encryptedTables.end()};
}

}  // namespace

SealedRows::SealedRows(std::shared_ptr<data::BackendClient> backend, VaultClient& vault,
                       std::string tenantId)
    : backend_(std::move(backend)), vault_(vault), tenantId_(std::move(tenantId)) {}

Result<SealStatus> SealedRows::status() {
    auto state = vault_.load();
    if (!state) return state.error();
    auto tables = listed(*state);
    SealStatus out;
    // Starts true and is cleared by any planned table not listed; with no plans it stays true.
    out.allListed = true;
    for (const auto& plan : sealed::tablePlans()) {
        bool on = tables.count(std::string(plan.table)) > 0;
        out.tables.push_back({std::string(plan.table), on});
        out.allListed = out.allListed && on;
    }
    return out;
}

Result<SealCheck> SealedRows::encryptExisting(const SealOptions& options) {
    auto state = vault_.load();
    if (!state) return state.error();
    auto tables = listed(*state);
    std::vector<std::string> missing;
    for (const auto& plan : sealed::tablePlans())
        if (!tables.count(std::string(plan.table))) missing.emplace_back(plan.table);
    // Missing tables are listed before sealing so that sealTables, reloading the state, has their
    // fields in force; the progress callback can abort first by returning an error.
    if (!missing.empty()) {
        if (options.progress)
            if (auto s = options.progress({.step = "switch"}); !s) return s.error();
        auto added = vault_.addEncryptedTables(missing);
        if (!added) return added.error();
    }
    auto sealedAll = sealTables(options);
    if (!sealedAll) return sealedAll.error();
    if (options.progress)
        if (auto s = options.progress({.step = "verify"}); !s) return s.error();
    // The result is a fresh check, not the counts of the sealing walk.
    return check();
}

Result<SealCheck> SealedRows::finishRotation(const SealOptions& options) {
    auto sealedAll = sealTables(options);
    if (!sealedAll) return sealedAll.error();
    auto found = check();
    if (!found) return found.error();
    // Older epochs are swept only after a clean check; otherwise its counts are returned and
    // nothing is marked.
    if (!found->clean()) return found;
    if (options.progress)
        if (auto s = options.progress({.step = "sweep"}); !s) return s.error();
    data::TableQuery q = tenantRows("vault_key_history", tenantId_);
    q.select = "epoch,swept_at";
    q.filters.emplace_back("swept_at", "is.null");
    auto history = backend_->selectPaged(q, 10000);
    if (!history) return history.error();
    long long current = vault_.state().keyEpoch;
    for (const auto& h : *history) {
        long long epoch = h.value("epoch", 0LL);
        // Only epochs below the vault's current one are marked; the current epoch and values up to
        // 0 stay.
        if (epoch <= 0 || epoch >= current) continue;
        auto marked = backend_->rpc("vault_mark_swept", {{"p_epoch", epoch}});
        if (!marked) return marked.error();
    }
    return found;
}

Result<SealCheck> SealedRows::sealTables(const SealOptions& options) {
    auto state = vault_.load();
    if (!state) return state.error();
    auto ring = vault_.ring();
    // A locked vault fails before any row is counted or read.
    if (!ring) return vaultError("vault-locked");
    auto tables = listed(*state);
    RecordSealer sealer(ring, tables);

    long long total = 0;
    std::vector<std::pair<const TablePlan*, std::vector<const SealedField*>>> work;
    for (const auto& plan : sealed::tablePlans()) {
        // Tables without fields in force are skipped; the rest are counted up front for rowsTotal,
        // e.g. 120 and 80 rows give 200.
        auto fields = fieldsInForce(plan, tables);
        if (fields.empty()) continue;
        auto n = backend_->count(tenantRows(plan.table, tenantId_));
        if (!n) return n.error();
        total += *n;
        work.emplace_back(&plan, std::move(fields));
    }

    SealProgress progress{.step = "rows", .rowsTotal = total};
    SealCheck seen;
    // One sizer for the whole run, so a batch shrunk on one table stays shrunk for the next.
    data::BatchSizer sizer(options.maxBatch);
    for (const auto& [plan, fields] : work) {
        const data::EntityInfo* entity = data::findEntityByTable(plan->table);
        // The sealer works per entity, so every sealed table must map to one.
        if (!entity) return Error{"unknown-entity", "No record kind for a sealed table", 500};
        progress.table = std::string(plan->table);
        data::TableQuery q = tenantRows(plan->table, tenantId_);
        q.select = selectOf(fields);
        bool wrote = false;
        auto walked = backend_->walkById(
            q,
            [&](const Json& rows) -> Status {
                Json writes = Json::array();
                // A page's writes go out in one writeSealed call; a failed seal or write ends the
                // walk with that error.
                for (const auto& row : rows) {
                    Finding f = examine(*plan, fields, row, *ring, tenantId_);
                    ++seen.rows;
                    if (f.unreadable) ++seen.unreadable;
                    if (!f.needsWrite()) continue;
                    auto w = sealedWrite(*plan, sealer, *ring, *entity, row, f, tenantId_);
                    if (!w) return w.error();
                    writes.push_back(std::move(*w));
                }
                if (!writes.empty()) {
                    if (auto w = writeSealed(*backend_, plan->table, writes, sizer); !w)
                        return w.error();
                    progress.rowsWritten += static_cast<long long>(writes.size());
                    wrote = true;
                }
                progress.rowsSeen += static_cast<long long>(rows.size());
                // The callback sees each page and can stop the run by returning an error.
                if (options.progress) return options.progress(progress);
                return {};
            },
            kPage);
        if (!walked) return walked.error();
        // Lists kept by the change watch read the table again.
        if (wrote)
            data::ChangeWatch::shared().bump(
                data::WatchKey::tenantRows(std::string(plan->table), tenantId_));
    }
    // Only rows and unreadable are counted here; plainLeft and olderKey keep their defaults.
    return seen;
}

Result<SealCheck> SealedRows::check() {
    auto state = vault_.load();
    if (!state) return state.error();
    auto ring = vault_.ring();
    if (!ring) return vaultError("vault-locked");
    auto tables = listed(*state);
    SealCheck out;
    for (const auto& plan : sealed::tablePlans()) {
        auto fields = fieldsInForce(plan, tables);
        if (fields.empty()) continue;
        data::TableQuery q = tenantRows(plan.table, tenantId_);
        q.select = selectOf(fields);
        auto walked = backend_->walkById(
            q,
            [&](const Json& rows) -> Status {
                for (const auto& row : rows) {
                    Finding f = examine(plan, fields, row, *ring, tenantId_);
                    ++out.rows;
                    // A row adds at most one to each count, however many of its fields are
                    // affected.
                    out.plainLeft += f.plain;
                    out.olderKey += f.older;
                    out.unreadable += f.unreadable;
                }
                return {};
            },
            kPage);
        if (!walked) return walked.error();
    }
    return out;
}

}  // namespace corvanta::web::vault
