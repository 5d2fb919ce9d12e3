/*
 * Opens the offline store of one workspace and user and wires its parts: a read copy, an optional
 * outbox on a second connection to the same file, and a connection monitor that probes the
 * backend. openOffline opens the copy database, then the outbox database, then builds the monitor
 * and the copy store, which overlays the outbox's pending changes on its rows; a failed open
 * returns empty parts. outboxSender builds the client the outbox sends with, looking up the token
 * on every request. Other helpers read tenant values live with a fallback to the client's list,
 * list every row, count unsent entries and delete the store files.
 */
#include "data/offline.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "corvanta/http.h"
#include "corvanta/http_client.h"
#include "corvanta/log.h"
#include "corvanta/sealed_plan.h"
#include "data/backend_errors.h"
#include "data/rest_names.h"

namespace corvanta::data {

// Anything other than "off" or "write", including "", reads as Read.
OfflineMode offlineModeFrom(std::string_view stored) {
    if (stored == "off") return OfflineMode::Off;
    if (stored == "write") return OfflineMode::Write;
    return OfflineMode::Read;
}

EntityHooks OfflineParts::hooks() const {
    EntityHooks h;
    h.copy = copy;
    h.outbox = outbox;
    return h;
}

std::shared_ptr<BackendClient> outboxSender(const BackendOptions& session, SenderSignIn signIn) {
    BackendOptions o = session;
    // A single try; the outbox schedules its own retries.
    o.retry.maxTries = 1;
    o.timeout = std::chrono::milliseconds(45000);
    if (signIn) {
        // The token is read where the request leaves, so no request goes out after the
        // session ended, whatever the client asked before.
        Transport send = o.transport;
        // With no transport in the session, a private http::Client is made and captured by the
        // lambda, which keeps it alive as long as the sender's client.
        if (!send) {
            auto client = std::make_shared<http::Client>();
            send = [client](const http::ClientRequest& r) { return client->send(r); };
        }
        // Cleared so the only Authorization header is the one set per request below; without
        // signIn, session.token stays.
        o.token = {};
        o.transport = [send = std::move(send), signIn = std::move(signIn)](
                          const http::ClientRequest& r) -> Result<http::ClientResponse> {
            auto token = signIn();
            // Returned as an Error before anything is sent.
            if (!token)
                return Error{"signed-out", "The session that queued the change has ended", 401};
            // A copy, so the caller's request stays unchanged.
            http::ClientRequest signed_ = r;
            signed_.headers.set("Authorization", "Bearer " + *token);
            return send(signed_);
        };
    }
    return BackendClient::create(std::move(o));
}

OfflineParts openOffline(const OfflineSetup& s) {
    OfflineParts parts;
    const std::string path = OfflineDb::pathFor(s.dir, s.workspace, s.userId);
    // The copy uses Durability::Normal; the outbox below gets its own connection to the same path
    // with Durability::Full.
    auto copyDb = OfflineDb::open(path, Durability::Normal);
    if (!copyDb) {
        logFailure("offline store unavailable", copyDb.error());
        return parts;
    }
    std::shared_ptr<OutboxStore> outbox;
    if (s.write) {
        auto outboxDb = OfflineDb::open(path, Durability::Full);
        // If the outbox connection fails, the already opened copy connection is dropped too: there
        // is no read-only result.
        if (!outboxDb) {
            logFailure("offline store unavailable", outboxDb.error());
            return parts;
        }
        outbox = std::make_shared<OutboxStore>(OutboxStore::Settings{
            .db = *outboxDb,
            .backend = s.sender ? s.sender : s.backend,
            .userId = s.userId,
            .tenantId = s.tenantId,
            .lockPath = path + ".send-lock",
        });
    }
    // Held weakly so the monitor does not keep the backend client alive; once that client is gone,
    // the probe reports offline.
    std::weak_ptr<BackendClient> backend = s.backend;
    auto monitor = std::make_shared<ConnectionMonitor>([backend] {
        auto b = backend.lock();
        if (!b) return false;
        BackendClient::Call probe{.path = "/auth/v1/health", .retry = false};
        auto r = b->call(probe);
        // Any answer with a status from 1 to 499 counts as reachable, even 401 or 404; only a
        // status of 0 or less, or 500 and above, counts as down.
        return r.ok() || (r.error().status > 0 && r.error().status < 500);
    });
    OfflineCopyStore::Options options;
    options.enabled = s.enabled;
    if (outbox)
        options.overlay = [weak = std::weak_ptr<OutboxStore>(outbox)](std::string_view table,
                                                                      Json rows) {
            auto o = weak.lock();
            return o ? o->overlay(table, std::move(rows)) : rows;
        };
    parts.monitor = monitor;
    parts.copy = std::make_shared<OfflineCopyStore>(*copyDb, monitor, std::move(options));
    parts.outbox = std::move(outbox);
    return parts;
}

}  // namespace corvanta::data

namespace corvanta::data {

Result<std::vector<std::string>> tenantTexts(const EntityClient& client, std::string_view column) {
    TableQuery q;
    q.table = client.info().table;
    q.select = "id," + std::string(column);
    q.filters = {{"tenant_id", "eq." + client.scope().tenantId}};
    q.order = OrderBy{"id", false};
    std::vector<std::string> out;
    bool sealedValues = false;
    // Reads page by page by id within the tenant, collecting string values of the column.
    Status s = client.backend().walkById(q, [&](const Json& rows) -> Status {
        for (const auto& r : rows)
            if (auto it = r.find(column); it != r.end() && it->is_string()) {
                // A sealed placeholder only sets the flag here; the live list is then thrown away
                // and read again through the client.
                if (it->get_ref<const std::string&>() == sealed::kLock) sealedValues = true;
                out.push_back(it->get<std::string>());
            }
        return {};
    });
    if (s && !sealedValues) return out;
    // Offline, the copy's rows; under the vault the backend holds only placeholders, so the
    // values are read opened through the entity client (whose sealer opens them).
    if (!s && !isNetworkError(s.error())) return s.error();
    // With sealed values, a very high limit so every row is opened; otherwise the client's usual
    // list limit.
    auto rows = client.list({}, sealedValues ? 1000000 : EntityClient::kListLimit);
    if (!rows) return rows.error();
    // The client's rows use field names, so the column is converted with toField.
    const std::string field = toField(column);
    out.clear();
    for (const auto& r : *rows)
        if (auto it = r.find(field); it != r.end() && it->is_string())
            if (it->get_ref<const std::string&>() != sealed::kLock)
                out.push_back(it->get<std::string>());
    return out;
}

void removeOfflineStore(const std::string& dir, std::string_view workspace,
                        std::string_view userId) {
    const std::string path = OfflineDb::pathFor(dir, workspace, userId);
    std::error_code ec;
    // Removes the database file, its -wal and -shm companions and the send lock; the error_code
    // overload keeps a missing file from throwing.
    for (const char* suffix : {"", "-wal", "-shm", ".send-lock"})
        std::filesystem::remove(path + suffix, ec);
}

Result<std::vector<Json>> everyRow(const EntityClient& client, std::string_view sort,
                                   std::size_t limit) {
    // A condition on the demonstration mark keeps those rows in the list.
    auto rows = client.filter(Json{{"isDemo", Json::array({true, false, nullptr})}}, sort, limit);
    if (!rows) return rows.error();
    std::vector<Json> out;
    out.reserve(rows->size());
    // Moves each row out of the filter result.
    for (auto& r : *rows) out.push_back(std::move(r));
    return out;
}

int unsentInStore(const std::string& dir, std::string_view workspace, std::string_view userId) {
    const std::string path = OfflineDb::pathFor(dir, workspace, userId);
    std::error_code ec;
    // A missing store answers 0 without opening anything.
    if (!std::filesystem::exists(path, ec)) return 0;
    auto db = OfflineDb::open(path, Durability::Normal);
    if (!db) return 0;
    auto r = (*db)->exec(
        "SELECT COUNT(*) FROM outbox WHERE user_id = ?1 AND "
        "state IN ('pending', 'sending', 'needs_decision') AND kind <> 'activity'",
        {std::string(userId)});
    // No row or a null count gives 0; otherwise stoi converts the count text.
    if (!r || r->rows.empty() || !r->rows[0][0]) return 0;
    return std::stoi(*r->rows[0][0]);
}

}  // namespace corvanta::data
