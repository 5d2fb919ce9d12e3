/*
 * Implements EntityClient, which turns calls about one record kind into backend table queries and
 * turns the backend's rows back into camelCase fields. Reads start in planRead (tenant,
 * soft-delete and equality filters), go either through the offline copy when it holds the table or
 * straight to the backend, and then through the sealer to open encrypted columns. Conditions and
 * sorts on sealed fields are applied locally after opening. Writes convert the fields to a row,
 * add the tenant and an id, seal it, and either write live or, for queue tables with an active
 * outbox, hand the change to the outbox. The approval column list is cached once per process
 * behind a mutex.
 */
#include "data/entity_client.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvanta/sealed_plan.h"
#include "corvanta/uuid.h"
#include "data/collation.h"
#include "data/sealed_fields.h"

namespace corvanta::data {

namespace {

// Table names compared with e.table: approvals get the lite column selection, loan_requests
// inserts are not read back, and me() reads the members table.
constexpr std::string_view kApprovals = "approvals";
constexpr std::string_view kLoanRequests = "loan_requests";
constexpr std::string_view kZeltoUsers = "zelto_users";

// A 404 error for a read-back or a write that matched no row by id, for example an update of an id
// that belongs to another tenant.
Error notFound(std::string_view table, std::string_view id) {
    return Error{"PGRST116",
                 "No row of " + std::string(table) + " with id " + std::string(id) + " is visible",
                 404};
}

// A 400 error from listDeleted and restore on tables whose remove deletes the row outright.
Error notSoftDeleted(std::string_view table) {
    return Error{"not-soft-deleted",
                 "Rows of " + std::string(table) + " are deleted for good; nothing to restore",
                 400};
}

// Rows of a read converted to fields, demonstration rows dropped where the list hides them.
Json toFieldList(Json rows, bool hideDemo) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(rows.size());
    for (auto& row : rows) {
        // Only a JSON boolean true in is_demo hides a row; a missing flag or a non-boolean value
        // keeps it.
        if (hideDemo && row.is_object()) {
            auto it = row.find("is_demo");
            if (it != row.end() && it->is_boolean() && it->get<bool>()) continue;
        }
        out.push_back(rowToFields(std::move(row)));
    }
    return out;
}

// The approval columns learned from one row, for `lite` reads that name every column but the
// signature images. Shared by every client of the process (the table is the same for all).
struct LiteColumns {
    // Guards columns; readers copy the vector under the lock and never hold it during a backend
    // call.
    std::mutex m;
    std::vector<std::string> columns;
};

LiteColumns& approvalColumnCache() {
    // A function-local static, so it is initialised once even when first reached from several
    // threads.
    static LiteColumns cache;
    return cache;
}

}  // namespace

// Status 0 is not an HTTP status, so offline failures cannot be confused with backend answers.
Error offlineError(std::string_view message) {
    return Error{"offline", std::string(message), 0};
}

EntityClient::EntityClient(std::shared_ptr<BackendClient> backend, const EntityInfo& entity,
                           EntityScope scope, EntityHooks hooks)
    : backend_(std::move(backend)),
      entity_(&entity),
      scope_(std::move(scope)),
      hooks_(std::move(hooks)) {}

// The client keeps the address of the EntityInfo that findEntity returns, not a copy. An unknown
// name is reported before a missing backend.
Result<EntityClient> EntityClient::forEntity(std::shared_ptr<BackendClient> backend,
                                             std::string_view entity, EntityScope scope,
                                             EntityHooks hooks) {
    const EntityInfo* info = findEntity(entity);
    if (!info) return Error{"unknown-entity", "No record kind named " + std::string(entity), 400};
    if (!backend) return Error{"no-backend", "No backend client", 500};
    return EntityClient(std::move(backend), *info, std::move(scope), std::move(hooks));
}

// ---- helpers ----

namespace {

// Keeps the parsed order beside the query because reads through the offline copy need it
// separately in CopyQuery.
struct Plan {
    TableQuery query;
    OrderBy order;
};

}  // namespace

// Filters are added in a fixed order: tenant, then deleted_at, then the caller's conditions. A bad
// sort fails before any filter is built, and a tenant-scoped table with an empty tenant id fails
// with "tenant-not-found". The deleted flag picks deleted_at "not.is.null" or "is.null" and is
// ignored for tables that are not soft-deleted. tieById makes rows with equal sort values come
// back in a stable order.
static Result<Plan> planRead(const EntityInfo& e, const EntityScope& scope, const Json& where,
                             std::string_view sort, bool deleted) {
    auto order = parseSort(sort);
    if (!order) return order.error();
    Plan p;
    p.order = *order;
    p.query.table = std::string(e.table);
    p.query.order = *order;
    p.query.tieById = true;
    if (e.tenantScoped) {
        if (scope.tenantId.empty())
            return Error{"tenant-not-found", "No workspace to read records of", 400};
        p.query.filters.emplace_back("tenant_id", "eq." + scope.tenantId);
    }
    if (e.softDeleted)
        p.query.filters.emplace_back("deleted_at", deleted ? "not.is.null" : "is.null");
    auto conditions = whereParams(where);
    if (!conditions) return conditions.error();
    for (auto& c : *conditions) p.query.filters.push_back(std::move(c));
    return p;
}

// False when there is no copy or it is inactive, so without a copy every write is treated as
// online.
static bool copyOffline(const EntityHooks& h) {
    return h.copy && h.copy->active() && h.copy->isOffline();
}

static bool copyStale(const EntityHooks& h, std::string_view table) {
    return h.copy && h.copy->active() && h.copy->isStale(table);
}

// Without a sealer, or for a kind it does not wrap, the rows pass unchanged; the first row that
// fails to open fails the whole read.
static Result<Json> openRows(const EntityHooks& h, const EntityInfo& e, Json rows) {
    if (!h.sealer || !h.sealer->wraps(e)) return rows;
    for (auto& row : rows) {
        auto opened = h.sealer->open(e, row);
        if (!opened) return opened.error();
        row = std::move(*opened);
    }
    return rows;
}

// A written row as the caller sees it: remembered in the offline copy, told to the sealer,
// opened and in field names.
static Result<Json> storedToFields(const EntityHooks& h, const EntityInfo& e, Json stored) {
    // The copy and the sealer see the row in stored (sealed, snake_case) form before it is opened
    // for the caller.
    if (h.copy && h.copy->active()) h.copy->remember(e.table, stored);
    if (h.sealer && h.sealer->wraps(e)) h.sealer->written(e, stored);
    auto opened = openRows(h, e, Json::array({std::move(stored)}));
    if (!opened) return opened.error();
    return rowToFields(opened->front());
}

// A write that goes straight to the backend needs the connection and a current copy.
static Status onlineWrite(const EntityHooks& h, const EntityInfo& e) {
    // A stale copy asks for a refresh and fails this write with the offline code, so a later try
    // can go through once the copy is current.
    if (copyOffline(h)) return offlineError();
    if (copyStale(h, e.table)) {
        h.copy->requestRefresh();
        return offlineError("The copy of " + std::string(e.table) + " is out of date");
    }
    return {};
}

// ---- queries on sealed fields ----
//
// The backend cannot compare sealed values: a read that names sealed fields asks with the
// plain conditions only, opens the rows and applies the sealed conditions to them (e-mail
// fields trimmed and lower-cased; a list means "any of"; scalars compared as text), and a
// sort by a sealed field orders the opened rows with the collator.

namespace {

// Rows a read with sealed conditions or sort looks through (the whole table of a workspace).
constexpr std::size_t kSealedScanLimit = 100000;

// any() is true when there are sealed conditions or a sort by a sealed field, which switches
// filter() to the wide scan and local filtering.
struct SealedQuery {
    Json plainWhere;               // what the backend is asked
    Json sealedWhere;              // applied to the opened rows (backend column names)
    std::optional<OrderBy> order;  // a sort by a sealed field
    std::string plainSort;         // what the backend sorts by meanwhile
    bool any() const { return !sealedWhere.empty() || order.has_value(); }
};

Result<SealedQuery> splitSealed(const EntityHooks& h, const EntityInfo& e, const Json& where,
                                std::string_view sort) {
    SealedQuery q{where, Json::object(), std::nullopt, std::string(sort)};
    const SealedFields* sealed = sealedFields(h.sealer);
    if (!sealed || !h.sealer->wraps(e)) return q;
    if (where.is_object()) {
        q.plainWhere = Json::object();
        for (auto it = where.begin(); it != where.end(); ++it) {
            std::string column = toColumn(it.key());
            if (sealed->sealedField(e, column)) {
                if (!it.value().is_null() && !isUndefined(it.value()))
                    q.sealedWhere[column] = it.value();
            } else {
                q.plainWhere[it.key()] = it.value();
            }
        }
    }
    auto order = parseSort(sort);
    if (!order) return order.error();
    // A sealed sort column clears plainSort, so the backend falls back to its default order until
    // sortOpened reorders the rows.
    if (sealed->sealedField(e, order->column)) {
        q.order = *order;
        q.plainSort.clear();
    }
    return q;
}

// Strings are compared as they are, null as the empty text, and anything else as its JSON text (5
// becomes "5", true becomes "true"); e-mail values go through comparableEmail.
std::string comparable(const Json& v, bool email) {
    std::string s = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
    return email ? sealed::comparableEmail(s) : s;
}

// E-mail handling is chosen by the column name containing "email", and a column missing from the
// row compares as empty text. For a list, any non-null element that is equal matches, so an empty
// list matches no row. Example: {"status":["A","B"]} keeps a row whose status is "B". Every
// condition must hold.
bool matchesSealed(const Json& row, const Json& sealedWhere) {
    for (auto it = sealedWhere.begin(); it != sealedWhere.end(); ++it) {
        bool email = it.key().find("email") != std::string::npos;
        std::string have = comparable(row.contains(it.key()) ? row[it.key()] : Json(), email);
        bool found = false;
        if (it.value().is_array()) {
            for (const auto& want : it.value())
                if (!want.is_null() && comparable(want, email) == have) found = true;
        } else {
            found = comparable(it.value(), email) == have;
        }
        if (!found) return false;
    }
    return true;
}

// Orders opened rows by a sealed field: numbers as numbers, texts by the collator, empty
// values last; the id breaks ties.
void sortOpened(Json& rows, const OrderBy& order) {
    struct Keyed {
        bool empty;
        bool number;
        double n;
        std::string text, id;
        Json row;
    };
    Collation collation;
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) {
        const Json v = row.contains(order.column) ? row[order.column] : Json();
        bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
        keyed.push_back({empty, v.is_number(), v.is_number() ? v.get<double>() : 0.0,
                         v.is_string() ? collation.key(v.get<std::string>()) : v.dump(),
                         row.value("id", ""), std::move(row)});
    }
    // Empty values go last in both directions, and descending flips only the value comparison, not
    // the id tie-break. Two values are compared as numbers only when both are numbers. For
    // example, 9 and 10 sort 9 before 10, while the texts "10" and "9" sort "10" first.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.empty != b.empty) return b.empty;
        if (!a.empty) {
            bool less = a.number && b.number ? a.n < b.n : a.text < b.text;
            bool more = a.number && b.number ? b.n < a.n : b.text < a.text;
            if (less || more) return order.descending ? more : less;
        }
        return a.id < b.id;
    });
    Json out = Json::array();
    for (auto& k : keyed) out.push_back(std::move(k.row));
    rows = std::move(out);
}

}  // namespace

// The sealed row is a separate value; callers keep the plain row for answers that are not read
// back.
static Result<Json> sealRow(const EntityHooks& h, const EntityInfo& e, Json row) {
    if (!h.sealer || !h.sealer->wraps(e)) return row;
    return h.sealer->seal(e, row);
}

// ---- reads ----

Result<Json> EntityClient::filter(const Json& whereGiven, std::string_view sortGiven,
                                  std::size_t limitGiven, const ListOptions& options) const {
    const EntityInfo& e = *entity_;
    // The sealed split comes first because its plain part is what planRead, the copy and the demo
    // check see.
    auto sealedQuery = splitSealed(hooks_, e, whereGiven, sortGiven);
    if (!sealedQuery) return sealedQuery.error();
    const Json& where = sealedQuery->plainWhere;
    std::string_view sort = sealedQuery->plainSort;
    // With any sealed part, up to kSealedScanLimit rows are fetched and the caller's limit is
    // applied only after local filtering and sorting. For example, limit 50 with a sealed e-mail
    // condition scans the workspace, keeps the matches, sorts them and cuts the result to 50.
    std::size_t limit = sealedQuery->any() ? kSealedScanLimit : limitGiven;
    auto plan = planRead(e, scope_, where, sort, false);
    if (!plan) return plan.error();
    TableQuery query = std::move(plan->query);

    if (options.lite && e.table == kApprovals) {
        // The column list comes from one row of the table (learned once per process); without
        // any row there is nothing heavy to leave out.
        auto& cache = approvalColumnCache();
        std::vector<std::string> columns;
        {
            // Two threads can both find the cache empty and both probe; each stores the list it
            // read.
            std::lock_guard lock(cache.m);
            columns = cache.columns;
        }
        if (columns.empty()) {
            // The probe keeps only the first filter planRead added (the tenant filter when the
            // table is tenant-scoped).
            TableQuery probe{.table = query.table, .filters = {query.filters.front()}};
            auto one = backend_->selectOne(probe);
            if (!one) return one.error();
            // With no row, the cache stays empty, the next lite read probes again, and liteSelect
            // gets an empty list.
            if (*one && (*one)->is_object()) {
                for (auto it = (*one)->begin(); it != (*one)->end(); ++it)
                    columns.push_back(it.key());
                std::lock_guard lock(cache.m);
                cache.columns = columns;
            }
        }
        query.select = liteSelect(e.table, columns);
    }

    // The copy may let a slow live read finish after this call returns: it owns its backend.
    auto live = [backend = backend_, query, limit]() -> Result<Json> {
        return backend->selectPaged(query, limit);
    };
    Result<Json> rows = Json::array();
    const auto& copy = hooks_.copy;
    // The where pointer is passed only for object conditions. snapshot is set only for an
    // unconditioned read at kListLimit, which a sealed scan (limit kSealedScanLimit) never is.
    if (copy && copy->active() && copy->holds(e.table)) {
        CopyQuery cq{.table = std::string(e.table),
                     .where = where.is_object() ? &where : nullptr,
                     .order = plan->order,
                     .limit = limit,
                     .softDeleted = e.softDeleted,
                     .snapshot = limit == kListLimit && !where.is_object()};
        rows = copy->read(cq, live);
    } else if (copyOffline(hooks_)) {
        return offlineError();
    } else {
        rows = live();
    }
    if (!rows) return rows.error();
    auto opened = openRows(hooks_, e, std::move(*rows));
    if (!opened) return opened.error();
    if (sealedQuery->any()) {
        Json kept = Json::array();
        for (auto& row : *opened)
            if (matchesSealed(row, sealedQuery->sealedWhere)) kept.push_back(std::move(row));
        if (sealedQuery->order) sortOpened(kept, *sealedQuery->order);
        if (kept.size() > limitGiven) kept.erase(kept.begin() + limitGiven, kept.end());
        *opened = std::move(kept);
    }
    // The demo decision uses the plain conditions only.
    bool hideDemo = hidesDemoRows(e.table, where);
    return toFieldList(std::move(*opened), hideDemo);
}

Result<Json> EntityClient::list(std::string_view sort, std::size_t limit,
                                const ListOptions& options) const {
    return filter(Json(nullptr), sort, limit, options);
}

// Once the backend client has noted the table as missing, no query is sent. The first failure with
// a table-missing code is noted and answers nullopt, while other errors pass through.
Result<std::optional<Json>> EntityClient::listIfDeployed(std::string_view sort,
                                                         std::size_t limit) const {
    const std::string table(entity_->table);
    if (backend_->featureMissing(table)) return std::optional<Json>();
    auto rows = list(sort, limit);
    if (rows) return std::optional<Json>(std::move(*rows));
    if (isTableMissing(rows.error().code)) {
        backend_->noteMissing(table);
        return std::optional<Json>();
    }
    return rows.error();
}

// No deleted_at filter is added, so soft-deleted rows are found too.
Result<std::optional<Json>> EntityClient::get(std::string_view id) const {
    const EntityInfo& e = *entity_;
    TableQuery q{.table = std::string(e.table)};
    q.filters.emplace_back("id", "eq." + std::string(id));
    if (e.tenantScoped) q.filters.emplace_back("tenant_id", "eq." + scope_.tenantId);
    Json rows = Json::array();
    const auto& copy = hooks_.copy;
    if (copy && copy->active() && copy->holds(e.table)) {
        // Offline (or hanging), the copy answers, with a change still waiting applied.
        Json where = {{"id", std::string(id)}};
        CopyQuery cq{.table = std::string(e.table), .where = &where, .limit = 1};
        auto read = copy->read(cq, [backend = backend_, q]() -> Result<Json> {
            auto one = backend->selectOne(q);
            if (!one) return one.error();
            return *one ? Json::array({**one}) : Json::array();
        });
        if (!read) return read.error();
        rows = std::move(*read);
    } else {
        if (copyOffline(hooks_)) return offlineError();
        auto row = backend_->selectOne(q);
        if (!row) return row.error();
        if (*row) rows.push_back(std::move(**row));
    }
    if (rows.empty()) return std::optional<Json>();
    auto opened = openRows(hooks_, e, std::move(rows));
    if (!opened) return opened.error();
    return std::optional<Json>(rowToFields(opened->front()));
}

Result<long long> EntityClient::count(const Json& where) const {
    // With sealed conditions, the count is the number of opened matches from filter(), which also
    // hides demo rows and stops at kSealedScanLimit.
    auto sealedQuery = splitSealed(hooks_, *entity_, where, {});
    if (!sealedQuery) return sealedQuery.error();
    if (sealedQuery->any()) {
        auto rows = filter(where, {}, kSealedScanLimit);
        if (!rows) return rows.error();
        return static_cast<long long>(rows->size());
    }
    auto plan = planRead(*entity_, scope_, where, {}, false);
    if (!plan) return plan.error();
    // The offline check comes after planning, so a missing tenant is reported before offline;
    // counts never read the copy.
    if (copyOffline(hooks_)) return offlineError();
    // Counted like the lists: demonstration rows only when asked for.
    if (hidesDemoRows(entity_->table, where))
        plan->query.filters.emplace_back("is_demo", "is.false");
    return backend_->count(plan->query);
}

// Always a live read, never through the copy, and demo rows are not hidden.
Result<Json> EntityClient::listDeleted(std::string_view sort, std::size_t limit) const {
    const EntityInfo& e = *entity_;
    if (!e.softDeleted) return notSoftDeleted(e.table);
    auto plan = planRead(e, scope_, Json(nullptr), sort, true);
    if (!plan) return plan.error();
    if (copyOffline(hooks_)) return offlineError();
    auto rows = backend_->selectPaged(plan->query, limit);
    if (!rows) return rows.error();
    auto opened = openRows(hooks_, e, std::move(*rows));
    if (!opened) return opened.error();
    return toFieldList(std::move(*opened), false);
}

Status EntityClient::refreshOfflineCopy(std::string_view sort, std::size_t limit) const {
    const auto& copy = hooks_.copy;
    // Without an active copy there is nothing to refresh, and this counts as success.
    if (!copy || !copy->active()) return {};
    const EntityInfo& e = *entity_;
    auto plan = planRead(e, scope_, Json(nullptr), sort, false);
    if (!plan) return plan.error();
    TableQuery query = plan->query;
    CopyQuery cq{.table = std::string(e.table),
                 .order = plan->order,
                 .limit = limit,
                 .softDeleted = e.softDeleted,
                 .snapshot = true};
    auto r = copy->refresh(
        cq, [this, query, limit]() -> Result<Json> { return backend_->selectPaged(query, limit); });
    if (!r) return r.error();
    return {};
}

Result<std::optional<Json>> EntityClient::me() const {
    // Without an auth user id, no query is made.
    if (scope_.authUserId.empty()) return std::optional<Json>();
    TableQuery q{.table = std::string(kZeltoUsers)};
    q.filters.emplace_back("auth_user_id", "eq." + scope_.authUserId);
    if (!scope_.tenantId.empty()) q.filters.emplace_back("tenant_id", "eq." + scope_.tenantId);
    auto row = backend_->selectOne(q);
    if (!row) return row.error();
    if (!*row || !(*row)->is_object()) return std::optional<Json>();
    const Json& r = **row;
    // Only an explicit boolean false marks the member inactive; a missing or non-boolean flag
    // counts as active.
    if (auto a = r.find("active"); a != r.end() && a->is_boolean() && !a->get<bool>())
        return std::optional<Json>();
    // Missing columns become null, and list columns that are not arrays become empty arrays; the
    // keys mix the snake_case and camelCase names as written here.
    auto pick = [&](const char* column) { return r.contains(column) ? r[column] : Json(); };
    auto list = [&](const char* column) {
        Json v = pick(column);
        return v.is_array() ? v : Json::array();
    };
    Json profile = {{"id", pick("id")},
                    {"email", pick("email")},
                    {"full_name", pick("full_name")},
                    {"role", pick("role")},
                    {"avatarUrl", pick("avatar_url")},
                    {"linkedContactId", pick("linked_contact_id")},
                    {"ownedInstrumentIds", list("owned_instrument_ids")},
                    {"invitedInstrumentIds", list("invited_instrument_ids")}};
    return std::optional<Json>(std::move(profile));
}

// ---- writes ----

Status EntityClient::assertSent(const Json& fields) const {
    const auto& outbox = hooks_.outbox;
    // Without an active outbox, nothing can be waiting, so every reference counts as sent.
    if (!outbox || !outbox->active()) return {};
    auto refs = collectReferences(entity_->table, fields);
    // Only the first reference whose create is still waiting is reported, with its id as details
    // and its kind as the hint.
    auto unsent = firstUnsent(
        refs, [&](RefKind kind, std::string_view id) { return outbox->isWaitingCreate(kind, id); });
    if (!unsent) return {};
    return Error{"not-sent",
                 "The record " + unsent->id + " (" + unsent->field + ") has not been sent yet", 409,
                 unsent->id, unsent->kind == RefKind::Instrument ? "Instrument" : "Contact"};
}

Result<Json> EntityClient::create(const Json& fields, const CreateOptions& options) const {
    const EntityInfo& e = *entity_;
    if (!fields.is_object()) return Error{"bad-request", "A record is an object", 400};
    Json row = fieldsToRow(fields);
    if (e.tenantScoped) {
        if (scope_.tenantId.empty())
            return Error{"tenant-not-found", "No workspace to write records to", 400};
        // The scope's tenant overwrites any tenant_id the caller gave.
        row["tenant_id"] = scope_.tenantId;
    }
    // An id made here makes a retried insert safe: a second arrival is a duplicate key.
    bool madeId = false;
    // An id is made when it is missing or null; only then does madeId allow the duplicate-key
    // recovery below.
    if (!row.contains("id") || row["id"].is_null()) {
        row["id"] = newUuid();
        madeId = true;
    }
    // A non-string id is used as its JSON text, so 42 becomes "42" in the filter and the error
    // message.
    const std::string id = row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump();

    auto sealed = sealRow(hooks_, e, row);
    if (!sealed) return sealed.error();

    // loan_requests rows are inserted without asking for them back.
    const bool returns = e.table != kLoanRequests;
    auto insertLive = [&]() -> Result<Json> {
        auto written =
            backend_->insert(std::string(e.table), *sealed, InsertOptions{.returnRows = returns});
        // When the read-back finds the row, the earlier try is taken as the success; if the read
        // fails or finds nothing, the duplicate-key error is returned.
        if (!written && madeId && isUniqueViolation(written.error().code)) {
            // An earlier try may have arrived before its answer was lost.
            TableQuery q{.table = std::string(e.table)};
            q.filters.emplace_back("id", "eq." + id);
            auto again = backend_->selectOne(q);
            if (again && *again) return Json::array({**again});
        }
        return written;
    };
    auto finish = [&](Json stored) { return storedToFields(hooks_, e, std::move(stored)); };

    const auto& outbox = hooks_.outbox;
    // The queue path needs all three: the Queue option, a queue table and an active outbox. It
    // does not call assertSent.
    if (options.offline == OfflineWrite::Queue && e.queueTable && outbox && outbox->active()) {
        bool attempted = false;
        // The live insert is tried only when online with a current copy. Any error other than a
        // network error is returned, while a network error marks the create as attempted before it
        // is queued.
        if (!copyOffline(hooks_) && !copyStale(hooks_, e.table)) {
            auto written = insertLive();
            if (written) {
                if (written->empty()) return notFound(e.table, id);
                return finish(std::move(written->front()));
            }
            if (!isNetworkError(written.error())) return written.error();
            attempted = true;
        }
        auto queued = outbox->queueCreate(e, *sealed, attempted);
        if (!queued) return queued.error();
        return rowToFields(*queued);
    }

    if (auto st = onlineWrite(hooks_, e); !st) return st.error();
    if (auto st = assertSent(fields); !st) return st.error();
    auto written = insertLive();
    if (!written) return written.error();
    // loan_requests answer the plain row sent (with tenant and id), not a stored row.
    if (!returns) return rowToFields(row);
    if (written->empty()) return notFound(e.table, id);
    return finish(std::move(written->front()));
}

Result<Json> EntityClient::update(std::string_view id, const Json& changes,
                                  const UpdateOptions& options) const {
    const EntityInfo& e = *entity_;
    if (!changes.is_object()) return Error{"bad-request", "Changes are an object", 400};
    if (id.empty()) return Error{"bad-request", "An update names its record", 400};
    Json row = fieldsToRow(changes);
    // Neither the record's id nor its workspace changes through an update.
    row.erase("id");
    row.erase("tenant_id");
    // The sealer binds each value to its row: it sees the id and workspace, the write does not.
    Json placed = row;
    placed["id"] = std::string(id);
    if (e.tenantScoped) placed["tenant_id"] = scope_.tenantId;
    auto sealed = sealRow(hooks_, e, std::move(placed));
    if (!sealed) return sealed.error();
    // Both are removed again after sealing, so the update sets neither column.
    sealed->erase("id");
    sealed->erase("tenant_id");

    QueryParams byId{{"id", "eq." + std::string(id)}};
    if (e.tenantScoped) byId.emplace_back("tenant_id", "eq." + scope_.tenantId);
    auto updateLive = [&]() -> Result<Json> {
        auto written = backend_->update(std::string(e.table), byId, *sealed);
        if (!written) return written.error();
        // Zero updated rows means the id is absent or belongs to another tenant.
        if (written->empty()) return notFound(e.table, id);
        return std::move(written->front());
    };
    auto finish = [&](Json stored) { return storedToFields(hooks_, e, std::move(stored)); };

    const auto& outbox = hooks_.outbox;
    if (options.offline == OfflineWrite::Queue && e.queueTable && outbox && outbox->active()) {
        // base is converted to backend column names, like the changes.
        Json base = options.base ? fieldsToRow(*options.base) : Json();
        const Json* basePtr = options.base ? &base : nullptr;
        bool attempted = false;
        // A row with a change already waiting is not written live, so the new change queues behind
        // the earlier one.
        if (!copyOffline(hooks_) && !copyStale(hooks_, e.table) &&
            !outbox->isWaiting(e.table, id)) {
            Result<Json> written =
                basePtr ? outbox->writeGuarded(e, id, *sealed, base) : updateLive();
            if (written) return finish(std::move(*written));
            const Error& err = written.error();
            bool network = isNetworkError(err);
            // A conflict or a vanished row goes to the outbox, which asks the user.
            bool askUser = err.code == "conflict" || (basePtr && err.code == "PGRST116");
            if (!network && !askUser) return err;
            attempted = network;
        }
        auto queued = outbox->queueUpdate(e, id, *sealed, basePtr, attempted);
        if (!queued) return queued.error();
        return rowToFields(*queued);
    }

    if (auto st = onlineWrite(hooks_, e); !st) return st.error();
    if (auto st = assertSent(changes); !st) return st.error();
    auto written = updateLive();
    if (!written) return written.error();
    return finish(std::move(*written));
}

Status EntityClient::remove(std::string_view id) const {
    const EntityInfo& e = *entity_;
    if (id.empty()) return Error{"bad-request", "A delete names its record", 400};
    // remove has no queue path: offline or stale always fails.
    if (auto st = onlineWrite(hooks_, e); !st) return st.error();
    if (auto st = assertSent(Json{{"id", std::string(id)}}); !st) return st;
    QueryParams byId{{"id", "eq." + std::string(id)}};
    if (e.tenantScoped) byId.emplace_back("tenant_id", "eq." + scope_.tenantId);
    // The deleted_at time comes from the backend client's clock. There is no deleted_at filter, so
    // removing an already soft-deleted row sets the time again.
    Result<Json> written =
        e.softDeleted ? backend_->update(std::string(e.table), byId,
                                         Json{{"deleted_at", formatIso8601(backend_->now())}})
                      : backend_->remove(std::string(e.table), byId);
    if (!written) return written.error();
    if (written->empty()) return notFound(e.table, id);
    // The copy forgets the row only after the backend confirmed a matched row.
    if (hooks_.copy && hooks_.copy->active()) hooks_.copy->forget(e.table, id);
    return {};
}

Status EntityClient::restore(std::string_view id) const {
    const EntityInfo& e = *entity_;
    // Kind is checked before the id, so a hard-deleted table reports "not-soft-deleted" even for
    // an empty id.
    if (!e.softDeleted) return notSoftDeleted(e.table);
    if (id.empty()) return Error{"bad-request", "A restore names its record", 400};
    if (copyOffline(hooks_)) return offlineError();
    QueryParams byId{{"id", "eq." + std::string(id)}};
    if (e.tenantScoped) byId.emplace_back("tenant_id", "eq." + scope_.tenantId);
    auto written = backend_->update(std::string(e.table), byId, Json{{"deleted_at", nullptr}});
    if (!written) return written.error();
    if (written->empty()) return notFound(e.table, id);
    // The copy keeps the restored row in its stored form.
    if (hooks_.copy && hooks_.copy->active()) hooks_.copy->remember(e.table, written->front());
    return {};
}

Result<Json> EntityClient::upsert(const Json& fields,
                                  const std::vector<std::string>& conflictFields) const {
    const EntityInfo& e = *entity_;
    if (!fields.is_object()) return Error{"bad-request", "A record is an object", 400};
    if (conflictFields.empty())
        return Error{"bad-request", "An upsert names its conflict fields", 400};
    if (copyOffline(hooks_)) return offlineError();
    if (auto st = assertSent(fields); !st) return st.error();
    Json row = fieldsToRow(fields);
    if (e.tenantScoped) {
        if (scope_.tenantId.empty())
            return Error{"tenant-not-found", "No workspace to write records to", 400};
        row["tenant_id"] = scope_.tenantId;
    }
    auto sealed = sealRow(hooks_, e, row);
    if (!sealed) return sealed.error();
    InsertOptions o;
    // Conflict fields are converted to backend column names.
    for (const auto& f : conflictFields) o.onConflict.push_back(toColumn(f));
    auto written = backend_->insert(std::string(e.table), *sealed, o);
    if (!written) return written.error();
    // An empty answer gives the row as sent, unsealed and with the tenant.
    if (written->empty()) return rowToFields(row);
    Json stored = std::move(written->front());
    // Same sequence as storedToFields: remember in the copy, tell the sealer, then open and
    // convert.
    if (hooks_.copy && hooks_.copy->active()) hooks_.copy->remember(e.table, stored);
    if (hooks_.sealer && hooks_.sealer->wraps(e)) hooks_.sealer->written(e, stored);
    auto opened = openRows(hooks_, e, Json::array({std::move(stored)}));
    if (!opened) return opened.error();
    return rowToFields(opened->front());
}

}  // namespace corvanta::data
