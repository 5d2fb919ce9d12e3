#include "data/offline.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "corvanta/log.h"

namespace corvanta::data {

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

std::shared_ptr<BackendClient> outboxSender(const BackendOptions& session) {
    BackendOptions o = session;
    o.retry.maxTries = 1;
    o.timeout = std::chrono::milliseconds(45000);
    return BackendClient::create(std::move(o));
}

OfflineParts openOffline(const OfflineSetup& s) {
    OfflineParts parts;
    const std::string path = OfflineDb::pathFor(s.dir, s.workspace, s.userId);
    auto copyDb = OfflineDb::open(path, Durability::Normal);
    if (!copyDb) {
        logFailure("offline store unavailable", copyDb.error());
        return parts;
    }
    std::shared_ptr<OutboxStore> outbox;
    if (s.write) {
        auto outboxDb = OfflineDb::open(path, Durability::Full);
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
    std::weak_ptr<BackendClient> backend = s.backend;
    auto monitor = std::make_shared<ConnectionMonitor>([backend] {
        auto b = backend.lock();
        if (!b) return false;
        BackendClient::Call probe{.path = "/auth/v1/health", .retry = false};
        auto r = b->call(probe);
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

void removeOfflineStore(const std::string& dir, std::string_view workspace,
                        std::string_view userId) {
    const std::string path = OfflineDb::pathFor(dir, workspace, userId);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", ".send-lock"})
        std::filesystem::remove(path + suffix, ec);
}

}  // namespace corvanta::data
