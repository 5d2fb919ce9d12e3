#include "app/data_access.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/pages.h"
#include "app/storage.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "data/backend_errors.h"
#include "i18n/formats.h"

namespace corvanta::web {
namespace {

// Per session: the backend client and the hooks of the offline copy, outbox and vault.
struct DataSlot {
    std::mutex m;
    std::shared_ptr<data::BackendClient> backend;
    data::EntityHooks hooks;
};

// The outbox sender's hold on a session's sign-in (`data::SenderSignIn`). It keeps neither
// the session nor the provider alive between sends and holds both only while one token is
// read; `end` (sign-out, another account, workspace or mode) waits for a read in progress and
// refuses every later one. A sender still running after the window closed or its user signed
// out thus neither touches a freed session nor sends with whoever's token comes next.
class SessionSignIn {
  public:
    SessionSignIn(Session& session, SignInStateProvider& provider)
        : session_(session.weak_from_this()), provider_(provider.weak_from_this()) {}

    std::optional<std::string> token() {
        std::lock_guard lock(m_);
        auto provider = provider_.lock();
        auto session = session_.lock();
        if (!provider || !session) return std::nullopt;
        std::string token = provider->accessToken(*session);
        if (token.empty()) return std::nullopt;  // signed out by now
        return token;
    }
    void end() {
        std::lock_guard lock(m_);
        session_.reset();
        provider_.reset();
    }

  private:
    std::mutex m_;
    std::weak_ptr<Session> session_;
    std::weak_ptr<SignInStateProvider> provider_;
};

// Per session: the offline store's parts, for the workspace, user and mode they were opened
// for, and the sign-in their sender uses.
struct OfflineSlot {
    std::mutex m;
    std::string key;
    data::OfflineParts parts;
    std::shared_ptr<SessionSignIn> signIn;
    // Closes the parts (under `m`): a sender still running sends nothing more.
    void close() {
        if (signIn) signIn->end();
        signIn.reset();
        parts = {};
        key.clear();
    }
    std::shared_ptr<std::atomic<bool>> sending = std::make_shared<std::atomic<bool>>(false);
    // Runs ended by the network in a row, and when the next may start (ms since the epoch).
    std::shared_ptr<std::atomic<int>> failedRuns = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<long long>> nextAttemptMs =
        std::make_shared<std::atomic<long long>>(0);
    std::shared_ptr<std::atomic<bool>> refreshing = std::make_shared<std::atomic<bool>>(false);
};

constexpr long long kFullRefreshMs = 15 * 60 * 1000;

data::BackendOptions sessionOptions(PageContext& c) {
    // The provider outlives every session, and the session owns the client: both pointers
    // stay valid for as long as the client can be called.
    SignInStateProvider* provider = &c.signInProvider;
    Session* session = &c.session;
    return {.baseUrl = c.settings.backendUrl,
            .apikey = c.settings.apikey,
            .token = [provider, session] { return provider->accessToken(*session); }};
}

std::string offlineDir(const AppSettings& settings) {
    return settings.dataDir + "/offline";
}

// Who last opened the workspace's offline store on this device (kept past sign-out: their
// changes wait for them).
std::string lastUserKey(std::string_view slug) {
    return "corvo.offline.lastUser." + std::string(slug);
}

}  // namespace

std::shared_ptr<data::BackendClient> backendClient(PageContext& c) {
    auto slot = c.session.slot<DataSlot>("data.backend");
    std::lock_guard lock(slot->m);
    if (!slot->backend) slot->backend = data::BackendClient::create(sessionOptions(c));
    return slot->backend;
}

Result<data::EntityScope> entityScope(PageContext& c) {
    data::EntityScope scope;
    if (c.signIn.user) {
        scope.tenantId = c.signIn.user->tenantId;
        scope.authUserId = c.signIn.user->authUserId;
    }
    if (scope.tenantId.empty()) {
        auto id = c.signInProvider.tenantId(c.session);
        if (!id) return id.error();
        scope.tenantId = *id;
    }
    return scope;
}

Result<data::EntityClient> entities(PageContext& c, std::string_view entity) {
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    auto backend = backendClient(c);
    data::EntityHooks hooks;
    {
        auto slot = c.session.slot<DataSlot>("data.backend");
        std::lock_guard lock(slot->m);
        hooks = slot->hooks;
    }
    if (!hooks.copy || !hooks.outbox) {
        auto offline = offlineParts(c);
        if (!hooks.copy) hooks.copy = offline.copy;
        if (!hooks.outbox) hooks.outbox = offline.outbox;
        if (offline.outbox) triggerOutbox(c);
    }
    return data::EntityClient::forEntity(std::move(backend), entity, std::move(*scope),
                                         std::move(hooks));
}

void logActivity(PageContext& c, data::ActivityEntry entry) {
    if (entry.userName.empty() && c.signIn.user) entry.userName = c.signIn.user->fullName;
    auto activities = entities(c, "Activity");
    if (!activities) {
        logFailure("activity log", activities.error());
        return;
    }
    (void)data::logActivity(*activities, entry);
}

data::EntityHooks entityHooks(Session& session) {
    auto slot = session.slot<DataSlot>("data.backend");
    std::lock_guard lock(slot->m);
    return slot->hooks;
}

void setEntityHooks(Session& session, data::EntityHooks hooks) {
    auto slot = session.slot<DataSlot>("data.backend");
    std::lock_guard lock(slot->m);
    slot->hooks = std::move(hooks);
}

data::OfflineMode offlineMode(const PageContext& c) {
    return data::offlineModeFrom(c.device.get("corvo.offline.mode").value_or(""));
}

bool offlineCopyOn(const PageContext& c) {
    return (c.settings.desktop || c.settings.offlineCopy) &&
           offlineMode(c) != data::OfflineMode::Off && !vaultSeenOnDevice(c.device, c.slug);
}

int changesWaitingForSignIn(const PageContext& c) {
    if (c.slug.empty() || !offlineCopyOn(c)) return 0;
    auto last = c.device.get(lastUserKey(c.slug));
    if (!last || last->empty()) return 0;
    return data::unsentInStore(offlineDir(c.settings), c.slug, *last);
}

data::OfflineParts offlineParts(PageContext& c) {
    if (!c.settings.desktop && !c.settings.offlineCopy) return {};
    // Not active (any more) for this session: the parts it had opened are closed.
    auto inactive = [&] {
        auto slot = c.session.slot<OfflineSlot>("data.offline");
        std::lock_guard lock(slot->m);
        slot->close();
        return data::OfflineParts{};
    };
    if (!c.signIn.user || c.slug.empty() || c.signIn.user->authUserId.empty()) return inactive();
    const std::string userId = c.signIn.user->authUserId;
    if (vaultSeenOnDevice(c.device, c.slug)) {
        // No readable copy of sealed data stays on the device; changes never sent keep the
        // store until the user decides (`vaultHeldChanges`).
        inactive();
        if (data::unsentInStore(offlineDir(c.settings), c.slug, userId) == 0)
            data::removeOfflineStore(offlineDir(c.settings), c.slug, userId);
        return {};
    }
    auto mode = offlineMode(c);
    if (mode == data::OfflineMode::Off) return inactive();
    auto scope = entityScope(c);
    if (!scope) return {};
    const bool write = mode == data::OfflineMode::Write;
    const std::string key = c.slug + "\n" + userId + "\n" + (write ? "w" : "r");
    auto slot = c.session.slot<OfflineSlot>("data.offline");
    std::lock_guard lock(slot->m);
    if (slot->key != key) {
        slot->close();
        auto signIn = std::make_shared<SessionSignIn>(c.session, c.signInProvider);
        slot->parts = data::openOffline(
            {.dir = offlineDir(c.settings),
             .workspace = c.slug,
             .userId = userId,
             .tenantId = scope->tenantId,
             .backend = backendClient(c),
             .sender = data::outboxSender(sessionOptions(c), [signIn] { return signIn->token(); }),
             .write = write});
        slot->signIn = std::move(signIn);
        slot->key = key;
        if (slot->parts.copy)
            if (auto st = c.device.set(lastUserKey(c.slug), userId); !st)
                logFailure("offline store", st.error());
        // Old discarded changes and notes of the device's other accounts and workspaces go.
        if (slot->parts.outbox)
            data::purgeOtherOutboxes(
                offlineDir(c.settings),
                data::OfflineDb::pathFor(offlineDir(c.settings), c.slug, userId),
                toMillis(nowUtc()));
    }
    return slot->parts;
}

int vaultHeldChanges(PageContext& c) {
    if (!c.settings.desktop && !c.settings.offlineCopy) return 0;
    if (!c.signIn.user || c.slug.empty() || c.signIn.user->authUserId.empty()) return 0;
    if (!vaultSeenOnDevice(c.device, c.slug)) return 0;
    return data::unsentInStore(offlineDir(c.settings), c.slug, c.signIn.user->authUserId);
}

void dropVaultHeldStore(PageContext& c) {
    if (vaultHeldChanges(c) == 0) return;
    data::removeOfflineStore(offlineDir(c.settings), c.slug, c.signIn.user->authUserId);
}

void closeOffline(Session& session) {
    auto slot = session.slot<OfflineSlot>("data.offline");
    std::lock_guard lock(slot->m);
    slot->close();
}

bool offlineCopyActive(Session& session) {
    auto slot = session.slot<OfflineSlot>("data.offline");
    std::lock_guard lock(slot->m);
    return slot->parts.copy && slot->parts.copy->active();
}

void triggerOutbox(PageContext& c, bool reset) {
    auto parts = offlineParts(c);
    if (!parts.outbox || parts.monitor->isOffline()) return;
    auto slot = c.session.slot<OfflineSlot>("data.offline");
    if (reset) {
        *slot->failedRuns = 0;
        *slot->nextAttemptMs = 0;
    } else if (toMillis(nowUtc()) < *slot->nextAttemptMs) {
        return;  // backing off after a failed run
    }
    // Anything to send, log entries included (the counts leave them out).
    auto queued = parts.outbox->entries();
    if (!queued || std::none_of(queued->begin(), queued->end(), [](const Json& e) {
            return e.value("state", "") == "pending";
        }))
        return;
    auto sending = slot->sending;
    if (sending->exchange(true)) return;
    std::thread([outbox = parts.outbox, monitor = parts.monitor, sending, failed = slot->failedRuns,
                 next = slot->nextAttemptMs] {
        auto run = outbox->run();
        if (run.stoppedBy && data::isNetworkError(*run.stoppedBy)) {
            monitor->reportNetworkError();
            *next = toMillis(nowUtc()) + data::outboxBackoff(++*failed).count();
        } else if (!run.skipped) {
            *failed = 0;
            *next = 0;
        }
        *sending = false;
    }).detach();
}

void refreshOfflineCopyWhenDue(PageContext& c) {
    auto parts = offlineParts(c);
    if (!parts.copy || parts.monitor->isOffline()) return;
    const long long now = toMillis(nowUtc());
    if (now - parts.copy->lastFullRefreshMs() < kFullRefreshMs) return;
    auto refreshing = c.session.slot<OfflineSlot>("data.offline")->refreshing;
    if (refreshing->exchange(true)) return;
    // On the asking request's thread: the clients borrow the session's sign-in, which a
    // thread of their own could outlive.
    bool stopped = false;
    for (const auto& e : data::entities()) {
        if (!e.offlineKept) continue;
        auto client = entities(c, e.entity);
        if (!client) continue;
        // The activity log: the newest 50 only.
        auto st = e.table == "activities" ? client->refreshOfflineCopy("-timestamp", 50)
                                          : client->refreshOfflineCopy();
        if (st) continue;
        if (data::isNetworkError(st.error())) {
            stopped = true;  // the rest waits for the next time
            break;
        }
        logFailure("offline copy refresh", st.error());  // (a table not deployed, …)
    }
    if (!stopped) parts.copy->markFullRefresh(now);
    *refreshing = false;
}

std::optional<long long> outboxNextAttemptMs(PageContext& c) {
    auto slot = c.session.slot<OfflineSlot>("data.offline");
    const long long next = *slot->nextAttemptMs;
    if (next <= toMillis(nowUtc())) return std::nullopt;
    return next;
}

namespace {

class AccountMetadataClient final : public data::AccountMetadata {
  public:
    explicit AccountMetadataClient(std::shared_ptr<data::BackendClient> backend)
        : backend_(std::move(backend)) {}
    Result<Json> update(const Json& keys) override {
        data::BackendClient::Call call;
        call.method = "PUT";
        call.path = "/auth/v1/user";
        call.body = Json{{"data", keys}}.dump();
        call.retry = false;
        auto a = backend_->call(call);
        if (!a) return a.error();
        Json user = Json::parse(a->body, nullptr, false);
        if (!user.is_object()) return Error{"bad-answer", "account answer is not an object"};
        return user.value("user_metadata", Json::object());
    }
    Result<Account> current() override {
        data::BackendClient::Call call;
        call.path = "/auth/v1/user";
        auto a = backend_->call(call);
        if (!a) return a.error();
        Json user = Json::parse(a->body, nullptr, false);
        if (!user.is_object()) return Error{"bad-answer", "account answer is not an object"};
        return Account{user.value("id", ""), user.value("user_metadata", Json::object()).dump()};
    }

  private:
    std::shared_ptr<data::BackendClient> backend_;
};

}  // namespace

std::unique_ptr<data::AccountMetadata> accountMetadata(PageContext& c) {
    return std::make_unique<AccountMetadataClient>(backendClient(c));
}

bool workspaceHasVault(PageContext& c) {
    auto record = c.signInProvider.tenantRecord(c.session);
    return record && record->is_object() && record->value("vault_enabled", false) == true;
}

std::string displayCurrency() {
    if (const auto* r = currentRegional(); r && r->currency) return *r->currency;
    return "EUR";
}

data::ShownRates totalsRates(PageContext& c, bool force) {
    data::RateStore store{[&](std::string_view k) { return c.device.get(k); },
                          [&](std::string_view k, std::string_view v) {
                              if (auto st = c.device.set(k, v); !st)
                                  logFailure("currency rates store", st.error());
                          }};
    auto backend = backendClient(c);
    data::RatesFetcher fetch = [&](std::string_view base) -> Result<Json> {
        data::BackendClient::Call call;
        call.path = "/functions/v1/fx-rates";
        call.query = {{"base", std::string(base)}};
        call.retry = false;
        auto answer = backend->call(call);
        if (!answer) return answer.error();
        Json reply = Json::parse(answer->body, nullptr, false);
        if (reply.is_discarded()) return Error{"bad-reply", "not JSON", 0};
        return reply;
    };
    return data::loadRates(data::eurRates(), store, fetch, localDay(nowUtc()), force);
}

}  // namespace corvanta::web
