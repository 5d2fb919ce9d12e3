// One client per record kind: pages never build backend queries for the main records
// themselves. The client maps camelCase fields to snake_case columns, scopes every read and
// insert to the tenant, reads in windows of 1000 rows, honours soft deletion, leaves
// demonstration rows out of instrument and contact lists, and gives the offline copy, the
// outbox and the vault the seams where they plug in (EntityHooks; none is required).
//
//   auto instruments = EntityClient::forEntity(backend, "Instrument", scope);
//   if (!instruments) return instruments.error();
//   auto rows = instruments->list("-created_date");               // newest first, ≤ 5000
//   auto some = instruments->filter({{"status", {"Showroom", "Workshop"}}}, "stockNo");
//   auto row  = instruments->create({{"maker", "Vuillaume"}, {"status", "Showroom"}});
//   instruments->update(id, {{"priceAmount", 1200}});
//   instruments->remove(id);            // soft-deleted tables set deleted_at
//   instruments->listDeleted("-deleted_at");
//   instruments->restore(id);           // soft-deleted tables only
//
// Records are Json objects with camelCase keys; a list answers a Json array. Fields beginning
// with "_" (display flags such as `_pending`) and discarded (undefined) values are never sent.
// Sort text: an optional leading "-" means descending; `created_date` means `created_at`; no
// sort text means `created_at` descending. Field names in sort text may be camelCase.
// Backend errors pass through unchanged (corvanta::Error with the backend's code); the
// offline cases fail with code "offline" (status 0).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "data/backend_client.h"
#include "data/entities.h"
#include "data/rest_names.h"

namespace corvanta::data {

// ---- seams (implemented by the offline copy, the outbox and the vault) ----

// What a read asks, so that the offline copy can answer it like the backend would.
struct CopyQuery {
    std::string table{};
    const Json* where = nullptr;  // equality conditions in camelCase; lists mean "any of"
    OrderBy order{};
    std::size_t limit = 0;
    bool softDeleted = false;  // leave rows with deleted_at out
    bool snapshot = false;     // a whole-table read at the default limit
};

// Read-through offline copy of the kept tables.
class OfflineCopy {
  public:
    virtual ~OfflineCopy() = default;
    // Running under the desktop shell, mode not off, tenant without the vault.
    virtual bool active() const = 0;
    virtual bool holds(std::string_view table) const = 0;
    virtual bool isOffline() const = 0;
    virtual bool isStale(std::string_view table) const = 0;
    virtual void requestRefresh() = 0;
    // Answers the query from the live read or from the copy, whichever is usable first; rows
    // in backend form (snake_case).
    virtual Result<Json> read(const CopyQuery& query,
                              const std::function<Result<Json>()>& live) = 0;
    // Strict snapshot write of a live read.
    virtual Result<Json> refresh(const CopyQuery& query,
                                 const std::function<Result<Json>()>& live) = 0;
    virtual void remember(std::string_view table, const Json& row) = 0;
    virtual void forget(std::string_view table, std::string_view id) = 0;
};

// The queue of changes waiting to be sent.
class Outbox {
  public:
    virtual ~Outbox() = default;
    virtual bool active() const = 0;
    // A create of this record is still waiting.
    virtual bool isWaitingCreate(RefKind kind, std::string_view id) const = 0;
    // Any change of this row is waiting.
    virtual bool isWaiting(std::string_view table, std::string_view id) const = 0;
    // Queue a create or an update (rows in backend form); answers the row as the interface
    // should show it. `attempted`: the live write may have reached the server.
    virtual Result<Json> queueCreate(const EntityInfo& entity, const Json& row, bool attempted) = 0;
    virtual Result<Json> queueUpdate(const EntityInfo& entity, std::string_view id,
                                     const Json& changes, const Json* base, bool attempted) = 0;
    // Guarded three-way write of `changes` against `base` (the row as the user saw it);
    // answers the written row, or an error with code "conflict" when it must be queued.
    virtual Result<Json> writeGuarded(const EntityInfo& entity, std::string_view id,
                                      const Json& changes, const Json& base) = 0;
};

// Sealing of the encrypted columns for vault tenants (rows in backend form).
class Sealer {
  public:
    virtual ~Sealer() = default;
    virtual bool wraps(const EntityInfo& entity) const = 0;
    virtual Result<Json> seal(const EntityInfo& entity, const Json& row) = 0;
    // Takes the row, so that opening changes it in place.
    virtual Result<Json> open(const EntityInfo& entity, Json row) = 0;
    // After a write: refresh the outsiders' copies where the record kind has them.
    virtual void written(const EntityInfo& entity, const Json& row) = 0;
};

struct EntityHooks {
    std::shared_ptr<OfflineCopy> copy{};
    std::shared_ptr<Outbox> outbox{};
    std::shared_ptr<Sealer> sealer{};
};

// Who the calls are made for.
struct EntityScope {
    std::string tenantId{};    // every read filters on it, every insert sets it
    std::string authUserId{};  // for me()
};

// ---- options ----

struct ListOptions {
    bool lite = false;  // approvals: leave out the four signature-image columns
    // Only these fields (camelCase; "id" always comes), with the sealed companions of those
    // the vault seals now: what a list never shows stays on the server. Empty: every field.
    // (Reads through the offline copy take every field: the copy keeps whole rows.)
    std::vector<std::string> fields{};
    // Windows of 1000 rows read at a time: a long list then waits on the backend, not on
    // one round trip after the other.
    std::size_t parallel = 1;
};

enum class OfflineWrite {
    Fail,   // fail as offline when the connection is down (default)
    Queue,  // queue tables may wait in the outbox
};

struct CreateOptions {
    OfflineWrite offline = OfflineWrite::Fail;
};

struct UpdateOptions {
    OfflineWrite offline = OfflineWrite::Fail;
    const Json* base = nullptr;  // the row as the user saw it (camelCase), for guarded writes
};

class EntityClient {
  public:
    static constexpr std::size_t kListLimit = 5000;
    static constexpr std::size_t kDeletedLimit = 200;

    EntityClient(std::shared_ptr<BackendClient> backend, const EntityInfo& entity,
                 EntityScope scope, EntityHooks hooks = {});
    // By entity name ("Instrument"); fails with "unknown-entity".
    static Result<EntityClient> forEntity(std::shared_ptr<BackendClient> backend,
                                          std::string_view entity, EntityScope scope,
                                          EntityHooks hooks = {});

    const EntityInfo& info() const { return *entity_; }
    const EntityScope& scope() const { return scope_; }
    BackendClient& backend() const { return *backend_; }

    // All live rows of the tenant, sorted; read in windows of 1000 until a window is short
    // or `limit` rows were read.
    Result<Json> list(std::string_view sort = {}, std::size_t limit = kListLimit,
                      const ListOptions& options = {}) const;
    // The same with equality conditions (camelCase keys; a list value means "any of"; null
    // values are ignored).
    Result<Json> filter(const Json& where, std::string_view sort = {},
                        std::size_t limit = kListLimit, const ListOptions& options = {}) const;
    // As list(), for a record kind whose table may not be deployed: nullopt when it is not
    // (remembered by the backend client, so later calls do not ask again).
    Result<std::optional<Json>> listIfDeployed(std::string_view sort = {},
                                               std::size_t limit = kListLimit) const;
    // One row by id, or nullopt (deleted rows of soft-deleted tables included); read through
    // the offline copy where it holds the table.
    Result<std::optional<Json>> get(std::string_view id) const;
    // Exact number of live rows matching the conditions (demonstration rows counted only
    // where a list would show them).
    Result<long long> count(const Json& where) const;

    // Inserts with tenant_id; answers the stored row (for loan_requests the given fields and
    // the tenant id, since that row is not read back).
    Result<Json> create(const Json& fields, const CreateOptions& options = {}) const;
    // Updates by id; answers the stored row.
    Result<Json> update(std::string_view id, const Json& changes,
                        const UpdateOptions& options = {}) const;
    // Deletes by id: soft-deleted tables set deleted_at to now, others delete the row.
    // (The record kind's `delete`.)
    Status remove(std::string_view id) const;
    // Clears deleted_at; fails with "not-soft-deleted" on other tables.
    Status restore(std::string_view id) const;
    // Rows with deleted_at set (soft-deleted tables only).
    Result<Json> listDeleted(std::string_view sort = {}, std::size_t limit = kDeletedLimit) const;
    // Insert or merge on the conflict fields (camelCase); tenant_id is set.
    Result<Json> upsert(const Json& fields, const std::vector<std::string>& conflictFields) const;
    // Asks the offline copy to refresh its snapshot of this table (nothing without a copy).
    Status refreshOfflineCopy(std::string_view sort = {}, std::size_t limit = kListLimit) const;

    // The signed-in member from zelto_users (by auth_user_id and tenant): id, email,
    // full_name, role, avatarUrl, linkedContactId, ownedInstrumentIds, invitedInstrumentIds;
    // nullopt when there is no row or it is inactive.
    Result<std::optional<Json>> me() const;

    // Fails with code "not-sent" when the fields point at an instrument or contact whose
    // create is still waiting in the outbox (details: the record's id, hint: its kind).
    Status assertSent(const Json& fields) const;

  private:
    std::string fieldSelect(const EntityInfo& e, const std::vector<std::string>& fields) const;

    std::shared_ptr<BackendClient> backend_;
    const EntityInfo* entity_;
    EntityScope scope_;
    EntityHooks hooks_;
};

// The offline error of this module: code "offline", status 0.
Error offlineError(std::string_view message = "The connection is down");

}  // namespace corvanta::data
