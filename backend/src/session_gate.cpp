/*
 * Decides whether a signed-in caller's session still stands, and caches the answer by session id.
 * `admit` answers from the cache while an entry is younger than the ttl; otherwise it calls
 * `load`, which reads the session, its account and its active memberships in one query. `forget`
 * drops entries and bumps a generation counter that `admit` checks before it stores a fresh load,
 * so a read that raced a change is not kept; it then runs the listeners added by `onForget`.
 * `sessionTriggersSql` builds the triggers that revoke sessions when memberships or accounts end,
 * and on PostgreSQL send the notices that `sessionNoticeOf` reads.
 */
#include "session_gate.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "corvanta/uuid.h"

namespace corvanta::backend {
namespace {

// One refusal for every ended case (unknown or revoked session, removed account, another owner),
// so the answer does not tell these cases apart.
Error sessionEnded() {
    return Error{"PGRST303", "JWT session has ended", 401, "",
                 "The session was signed out, revoked, or its membership ended; sign in again."};
}

}  // namespace

Result<SessionGate::Entry> SessionGate::load(const std::string& sessionId, Connection* c) {
    std::optional<Lease> own;
    // The borrowed lease lives in `own` so that it stays held until this method returns, and the
    // query below runs on it.
    if (!c) {
        auto lease = db_.acquire();
        if (!lease) return lease.error();
        own.emplace(std::move(*lease));
        c = &own->get();
    }
    // One statement: the session, whether its account exists, and the active memberships.
    const bool pg = db_.dialect() == Dialect::Postgres;
    // The LEFT JOINs give one row per active membership, or a single row with null z columns when
    // there is none. Columns 0 to 5 are read by index below, so their order matters.
    auto r = c->query(
        std::string("SELECT s.user_id, s.revoked_ms, u.id, z.id, z.tenant_id, z.role "
                    "FROM auth_sessions s LEFT JOIN auth_users u ON u.id = s.user_id "
                    "LEFT JOIN zelto_users z ON z.auth_user_id = s.user_id AND z.active IS TRUE "
                    "WHERE s.id = ") +
            (pg ? "$1::uuid" : "$1"),
        {SqlValue::text(sessionId)});
    if (!r) return r.error();
    Entry e;
    e.at = std::chrono::steady_clock::now();
    // No row means the session id is unknown: the entry stays not live with an empty user id, and
    // `admit` still caches it.
    if (r->rows.empty()) return e;
    const auto& first = r->rows[0];
    e.userId = first[0].value_or("");
    // The session is live only when it is unrevoked (column 1 is null) and its account row still
    // exists (column 2 is set).
    e.live = !first[1].has_value() && first[2].has_value();
    if (!e.live) return e;
    // Rows without a membership (null z.id) are skipped. Each membership is kept as tenant, member
    // id and normalised role.
    for (const auto& row : r->rows)
        if (row[3])
            e.memberships.push_back(
                {row[4].value_or(""), *row[3], normaliseRole(row[5].value_or(""))});
    return e;
}

Status SessionGate::admit(Caller& caller, Connection* c) {
    if (caller.anonymous) return {};
    // A malformed id is refused without a query, which also keeps it away from PostgreSQL's uuid
    // cast.
    if (!isUuid(caller.sessionId)) return sessionEnded();
    auto now = std::chrono::steady_clock::now();
    unsigned long long generation;
    {
        std::lock_guard lock(mutex_);
        auto it = bySession_.find(caller.sessionId);
        // A fresh entry answers without the database. The token's user must match the session's
        // owner, so a session id carried by another account's token is refused.
        if (it != bySession_.end() && now - it->second.at < ttl_) {
            if (!it->second.live || it->second.userId != caller.userId) return sessionEnded();
            caller.memberships = it->second.memberships;
            return {};
        }
        // The generation is noted under the lock, but the load runs outside it, so a slow read
        // does not block other callers.
        generation = generation_;
    }
    auto entry = load(caller.sessionId, c);
    if (!entry) return entry.error();
    bool admitted = entry->live && entry->userId == caller.userId;
    if (admitted) caller.memberships = entry->memberships;
    {
        std::lock_guard lock(mutex_);
        // A forget between the snapshot and this point means the load may predate the change. For
        // example, generation 3 is noted and a forget makes it 4: the entry is not cached, though
        // this call still uses its answer.
        if (generation == generation_) {
            // Past 10000 sessions the whole cache is dropped rather than evicting single entries.
            if (bySession_.size() > 10000) bySession_.clear();
            bySession_[caller.sessionId] = std::move(*entry);
        }
    }
    if (!admitted) return sessionEnded();
    return {};
}

void SessionGate::forget(const std::string& userId) {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        if (userId.empty()) {
            bySession_.clear();
        } else {
            std::erase_if(bySession_, [&](const auto& kv) { return kv.second.userId == userId; });
        }
        // Listeners are copied here and called after the lock is released, so a listener that
        // calls `admit` or `onForget` does not deadlock on the non-recursive mutex.
        listeners = listeners_;
    }
    for (auto& l : listeners) l();
}

void SessionGate::onForget(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

// Row-change payloads have no string `sessions` key, so they give nullopt.
std::optional<std::string> sessionNoticeOf(const Json& payload) {
    auto it = payload.find("sessions");
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string sessionTriggersSql(Dialect d) {
    // SQLite sends no notice; these triggers only revoke. They stamp revoked_ms in Unix
    // milliseconds (Julian day minus 2440587.5, the Julian day of the Unix epoch, times 86400000)
    // and touch only sessions not yet revoked.
    if (d == Dialect::Sqlite) {
        // Within one process the service forgets its cache itself after the commit.
        const std::string revokeOld =
            " BEGIN UPDATE auth_sessions SET revoked_ms = "
            "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) "
            "WHERE user_id = OLD.auth_user_id AND revoked_ms IS NULL; END;\n";
        // A membership ends when an active linked row becomes inactive, is moved to another
        // account, or is deleted while active.
        return "CREATE TRIGGER IF NOT EXISTS zelto_users_membership_ended "
               "AFTER UPDATE OF active, auth_user_id ON zelto_users "
               "WHEN OLD.auth_user_id IS NOT NULL AND OLD.active "
               "AND (NOT NEW.active OR NEW.auth_user_id IS NOT OLD.auth_user_id)" +
               revokeOld +
               "CREATE TRIGGER IF NOT EXISTS zelto_users_membership_removed "
               "AFTER DELETE ON zelto_users "
               "WHEN OLD.auth_user_id IS NOT NULL AND OLD.active" +
               revokeOld +
               "CREATE TRIGGER IF NOT EXISTS auth_users_removed AFTER DELETE ON auth_users "
               "BEGIN UPDATE auth_sessions SET revoked_ms = "
               "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) "
               "WHERE user_id = OLD.id AND revoked_ms IS NULL; END;\n";
    }
    // Each notice is this prefix, followed by the account-id expression and the closing
    // parentheses.
    const std::string notice =
        std::string("PERFORM pg_notify('") + kChangeChannel + "', json_build_object('sessions', ";
    const std::string nowMs = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";
    // DROP TRIGGER IF EXISTS and CREATE OR REPLACE let the script run again without error. The
    // member trigger notifies both the old and the new linked account, so both refresh.
    return
        // Every revocation, whoever wrote it, reaches every process.
        "CREATE OR REPLACE FUNCTION corvanta_session_revoked() RETURNS trigger "
        "LANGUAGE plpgsql AS $$ BEGIN " +
        notice +
        "NEW.user_id)::text); RETURN NULL; END $$;\n"
        "DROP TRIGGER IF EXISTS auth_sessions_revoked ON auth_sessions;\n"
        "CREATE TRIGGER auth_sessions_revoked AFTER UPDATE OF revoked_ms ON auth_sessions "
        "FOR EACH ROW WHEN (OLD.revoked_ms IS NULL AND NEW.revoked_ms IS NOT NULL) "
        "EXECUTE FUNCTION corvanta_session_revoked();\n"
        // A member row that ends (inactive, removed, unlinked) revokes the account's
        // sessions; any other change of a linked row refreshes its memberships everywhere.
        "CREATE OR REPLACE FUNCTION corvanta_member_changed() RETURNS trigger "
        "LANGUAGE plpgsql AS $$ DECLARE ended boolean := false; BEGIN "
        "IF TG_OP <> 'INSERT' AND OLD.auth_user_id IS NOT NULL THEN "
        "  IF TG_OP = 'DELETE' THEN ended := OLD.active; "
        "  ELSE ended := OLD.active AND (NOT NEW.active OR "
        "    NEW.auth_user_id IS DISTINCT FROM OLD.auth_user_id); END IF; "
        "  IF ended THEN UPDATE auth_sessions SET revoked_ms = " +
        nowMs + "    WHERE user_id = OLD.auth_user_id AND revoked_ms IS NULL; END IF; " + notice +
        "OLD.auth_user_id)::text); "
        "END IF; "
        "IF TG_OP <> 'DELETE' AND NEW.auth_user_id IS NOT NULL THEN " +
        notice +
        "NEW.auth_user_id)::text); END IF; "
        "RETURN NULL; END $$;\n"
        "DROP TRIGGER IF EXISTS zelto_users_sessions ON zelto_users;\n"
        "CREATE TRIGGER zelto_users_sessions AFTER INSERT OR UPDATE OR DELETE ON zelto_users "
        "FOR EACH ROW EXECUTE FUNCTION corvanta_member_changed();\n"
        "CREATE OR REPLACE FUNCTION corvanta_account_removed() RETURNS trigger "
        "LANGUAGE plpgsql AS $$ BEGIN UPDATE auth_sessions SET revoked_ms = " +
        nowMs + " WHERE user_id = OLD.id AND revoked_ms IS NULL; " + notice +
        "OLD.id)::text); RETURN NULL; END $$;\n"
        "DROP TRIGGER IF EXISTS auth_users_removed ON auth_users;\n"
        "CREATE TRIGGER auth_users_removed AFTER DELETE ON auth_users "
        "FOR EACH ROW EXECUTE FUNCTION corvanta_account_removed();\n";
}

}  // namespace corvanta::backend
