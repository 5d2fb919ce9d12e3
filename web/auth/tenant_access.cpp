/*
 * Caches the workspace's id and tenant record per TenantAccess, with each lookup run by one caller
 * at a time. The first caller to find an empty slot installs a shared future and performs the
 * request outside the lock, while later callers wait on that future. A failure still reaches
 * everyone already waiting, but it clears the slot so the next call asks again. updateTenantRecord
 * writes through, replaces the cached record and notifies listeners; reset empties both slots.
 */
#include "auth/tenant_access.h"

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvanta/http.h"

namespace corvanta::web::auth {

// Guarded by m. A filled optional means a request is running or has succeeded.
struct TenantAccess::State {
    std::mutex m;
    std::optional<std::shared_future<Result<std::string>>> id;
    std::optional<std::shared_future<Result<Json>>> record;
    std::vector<Listener> listeners;
};

TenantAccess::TenantAccess(AuthApi& api, std::string slug, TokenSource token)
    : api_(api), slug_(std::move(slug)), token_(std::move(token)), st_(std::make_unique<State>()) {}
TenantAccess::~TenantAccess() = default;

Result<std::string> TenantAccess::tenantId() {
    std::shared_future<Result<std::string>> pending;
    std::promise<Result<std::string>> promise;
    bool mine = false;
    {
        std::lock_guard lock(st_->m);
        if (!st_->id) {
            st_->id = promise.get_future().share();
            mine = true;
        }
        pending = *st_->id;
    }
    if (mine) {
        auto run = [&]() -> Result<std::string> {
            // Every rpc failure becomes notFound, so callers cannot tell a network error from a
            // missing workspace. An array answer uses its first row, an empty array counts as no
            // row, and any other value is taken as the row itself.
            auto r = api_.rpc(token_ ? token_() : std::string(), "get_tenant_public",
                              Json{{"p_slug", slug_}});
            if (!r) return notFound();
            const Json* row = r->is_array() ? (r->empty() ? nullptr : &(*r)[0]) : &*r;
            if (!row || !row->is_object() || !row->contains("id") || !(*row)["id"].is_string())
                return notFound();
            return (*row)["id"].get<std::string>();
        };
        Result<std::string> result = run();
        if (!result) {
            std::lock_guard lock(st_->m);
            st_->id.reset();  // the next caller tries again
        }
        // Set only after the slot is cleared on failure, so a waiter that wakes and calls again
        // starts a new request instead of receiving the failed future.
        promise.set_value(result);
    }
    return pending.get();
}

Result<Json> TenantAccess::readTenantRecord() {
    std::shared_future<Result<Json>> pending;
    std::promise<Result<Json>> promise;
    bool mine = false;
    {
        std::lock_guard lock(st_->m);
        if (!st_->record) {
            st_->record = promise.get_future().share();
            mine = true;
        }
        pending = *st_->record;
    }
    if (mine) {
        auto run = [&]() -> Result<Json> {
            std::string token = token_ ? token_() : std::string();
            auto row = api_.selectOne(token, "tenants", "slug=eq." + http::percentEncode(slug_));
            // Only a successful select that yields a row is used; otherwise the reduced procedure
            // is tried with the same token.
            if (row && *row) return **row;
            auto reduced = api_.rpc(token, "get_tenant_for_contract", Json{{"p_slug", slug_}});
            if (reduced) {
                const Json* r =
                    reduced->is_array() ? (reduced->empty() ? nullptr : &(*reduced)[0]) : &*reduced;
                if (r && r->is_object()) return *r;
            }
            return notFound();
        };
        Result<Json> result = run();
        if (!result) {
            std::lock_guard lock(st_->m);
            st_->record.reset();
        }
        promise.set_value(result);
    }
    return pending.get();
}

Result<Json> TenantAccess::updateTenantRecord(const Json& fields) {
    auto r = api_.update(token_ ? token_() : std::string(), "tenants",
                         "slug=eq." + http::percentEncode(slug_), fields);
    if (!r) return r.error();
    // Exactly one object row is required; zero or several rows are reported with code PGRST116 and
    // status 406.
    if (!r->is_array() || r->size() != 1 || !(*r)[0].is_object())
        return Error{"PGRST116", "JSON object requested, multiple (or no) rows returned", 406};
    Json row = (*r)[0];
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(st_->m);
        std::promise<Result<Json>> done;
        done.set_value(row);
        // The cached record becomes an already-completed future holding the new row, so
        // readTenantRecord answers from it without a request.
        st_->record = done.get_future().share();
        listeners = st_->listeners;
    }
    // Listeners run on a copy after the lock is released, so a listener may call back into this
    // object without deadlocking.
    for (const auto& l : listeners) l(row);
    return row;
}

void TenantAccess::onTenantUpdated(Listener listener) {
    std::lock_guard lock(st_->m);
    st_->listeners.push_back(std::move(listener));
}

void TenantAccess::reset() {
    std::lock_guard lock(st_->m);
    st_->id.reset();
    st_->record.reset();
}

std::string tenantUpdatedTrigger(const Json& row) {
    return Json{{"corvo-tenant-updated", row}}.dump();
}

}  // namespace corvanta::web::auth
