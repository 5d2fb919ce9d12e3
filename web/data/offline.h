// The offline copy and the outbox of one workspace and user, opened together on the device's
// offline store (`offline_db.h`) and handed to the entity client as its hooks.
//
//   auto parts = openOffline({.dir = dataDir + "/offline", .workspace = slug,
//                             .userId = authUserId, .tenantId = tenantId,
//                             .backend = client, .write = true});
//   EntityHooks hooks = parts.hooks();   // empty when the store could not be opened:
//                                        // every read then goes live, nothing is queued
//
// A store that cannot be opened (corrupt, of a newer program, no space) is reported once
// ("offline store unavailable") and leaves the hooks empty; it never fails a page.
//
// When it is active: under the desktop shell, or in browser mode with `corvanta-web
// --offline-copy MODE` (the browser tests), with the mode (`corvo.offline.mode`: off, read
// or write; unset means read) not off, and no vault seen for the workspace
// (`corvo.vault.seen.<slug>` = "1"). The outbox needs mode write.
//
// Threads: the parts are thread-safe; open once per session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/entity_client.h"
#include "data/offline_copy.h"
#include "data/outbox.h"

namespace corvanta::data {

enum class OfflineMode { Off, Read, Write };

// `corvo.offline.mode` as stored: "off", "write", else read.
OfflineMode offlineModeFrom(std::string_view stored);

struct OfflineSetup {
    std::string dir{};        // folder of the stores
    std::string workspace{};  // slug
    std::string userId{};     // account id
    std::string tenantId{};
    std::shared_ptr<BackendClient> backend{};  // the session's client (reads, health probe)
    std::shared_ptr<BackendClient> sender{};   // the outbox's (outboxSender); none: backend
    bool write = false;                        // mode write: the outbox too
    std::function<bool()> enabled{};           // false once the workspace's vault is seen
};

struct OfflineParts {
    std::shared_ptr<ConnectionMonitor> monitor{};
    std::shared_ptr<OfflineCopyStore> copy{};
    std::shared_ptr<OutboxStore> outbox{};
    EntityHooks hooks() const;
};

// Opens the store and its parts; empty parts (and a logged failure) when it cannot be opened.
OfflineParts openOffline(const OfflineSetup& setup);

// Every text of `column` over the tenant's rows (numbers in use: stock and contact numbers),
// read live by id; when the backend cannot be reached, the client's list instead (the offline
// copy with the waiting creates, where it keeps the table); values the vault seals are read
// opened through the client as well. The outbox renumbers a taken number when it sends.
Result<std::vector<std::string>> tenantTexts(const EntityClient& client, std::string_view column);

// Every live row of the client's table as fields, demonstration rows included, read as the
// client reads (offline: from the copy, with the waiting changes applied). The stock page's
// instruments when the backend cannot be reached.
Result<std::vector<Json>> everyRow(const EntityClient& client, std::string_view sort,
                                   std::size_t limit);

// Deletes the store of a workspace and user from the device (the copy and the outbox with
// it), as when the workspace's vault is seen.
void removeOfflineStore(const std::string& dir, std::string_view workspace,
                        std::string_view userId);
// Changes of that user in the store never sent (waiting, being sent or waiting for a
// decision); 0 without a store (or one that cannot be read).
int unsentInStore(const std::string& dir, std::string_view workspace, std::string_view userId);

// Who the outbox sends as: the access token of the session that opened the store while that
// session lasts; nullopt once it ended (signed out, its window closed, another account signed
// in). A send is then refused before it leaves (code "signed-out", status 401: the entry
// waits for its user's next sign-in), never made with no token or with somebody else's.
using SenderSignIn = std::function<std::optional<std::string>()>;

// The sender's client: the session's address and key, no retries of its own (the outbox
// decides), the send time-out (45 s) as its deadline. Its token is `signIn`'s when given (the
// interface), else `session.token` (tools and benchmarks signed in for their whole run).
std::shared_ptr<BackendClient> outboxSender(const BackendOptions& session,
                                            SenderSignIn signIn = {});

}  // namespace corvanta::data
