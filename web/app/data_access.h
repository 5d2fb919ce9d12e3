// Reading and writing records from a page. Every page reads and writes business records
// through the entity client of its record kind; the client for the signed-in session carries
// the publishable key, the session's access token (refreshed as needed) and the workspace's
// tenant id, so a handler only names the record kind:
//
//   #include "app/data_access.h"
//   #include <nlohmann/json.hpp>
//
//   pages.add("stock", [](PageContext& c) -> Result<PageResult> {
//       auto instruments = entities(c, "Instrument");
//       if (!instruments) return instruments.error();
//       auto rows = instruments->filter({{"status", {"Showroom", "Workshop"}}}, "-created_date");
//       if (!rows) return rows.error();              // shown to the user as a clean text
//       …
//   });
//
//   auto saved = instruments->update(id, {{"priceAmount", 1200}});
//   logActivity(c, {.action = "instrument_edited", .entityType = "Instrument",
//                   .entityId = id, .description = stockNo});
//
// Fields are camelCase; lists and single rows are Json. Other backend calls (procedures,
// server functions) go through backendClient(c). Without a signed-in session the calls go
// with the publishable key alone and the backend's row rules answer accordingly.
//
// The offline copy, the outbox and the vault plug in per session with setEntityHooks(); until
// they do, every call goes to the backend directly.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "corvanta/error.h"
#include "data/activity.h"
#include "data/backend_client.h"
#include "data/entity_client.h"
#include "data/fx_rates.h"
#include "data/offline.h"
#include "data/saved_views.h"

namespace corvanta::web {

struct PageContext;
class Session;

// The session's backend client (one per session, created on first use).
std::shared_ptr<data::BackendClient> backendClient(PageContext& c);

// The scope of the signed-in member: tenant id (from the member record, else the workspace's
// public record) and the account id. Fails with "tenant-not-found" when neither is known.
Result<data::EntityScope> entityScope(PageContext& c);

// The entity client of a record kind ("Instrument", "Contact", "Activity", …) for the
// signed-in member. Fails with "unknown-entity" or the scope's error.
Result<data::EntityClient> entities(PageContext& c, std::string_view entity);

// Writes an activity entry as the signed-in member (user name filled in when not given).
// Never fails the caller: failures are logged.
void logActivity(PageContext& c, data::ActivityEntry entry);

// The signed-in account's metadata (/auth/v1/user): per-user preferences that follow the
// user to other devices (saved views, dashboard tiles). Calls go out when used.
std::unique_ptr<data::AccountMetadata> accountMetadata(PageContext& c);

// The workspace's display currency (its regional style's, else EUR) and the EUR-based rates
// for totals across currencies: the device's set when fetched today, else the backend's
// `fx-rates` (never failing: cached, then built-in rates, marked as such). `force` asks
// the backend even when today's set is there (the refresh button).
std::string displayCurrency();
data::ShownRates totalsRates(PageContext& c, bool force = false);

// Whether the current workspace has switched its vault on (`vault_enabled` of the window's
// tenant record). A record that cannot be read counts as "no vault".
bool workspaceHasVault(PageContext& c);

// Installs the offline copy, outbox and vault hooks of a session's entity clients.
void setEntityHooks(Session& session, data::EntityHooks hooks);
// The hooks in force for the session (to change one of them and set them again).
data::EntityHooks entityHooks(Session& session);

// The session's offline copy and outbox (data/offline.h), opened on first use where they
// are active (desktop shell or `--offline-copy`, signed in, `corvo.offline.mode` not off,
// no vault seen for the workspace); empty parts elsewhere. A workspace whose vault was seen
// has its store deleted from the device. The entity clients of `entities()` use them.
data::OfflineParts offlineParts(PageContext& c);
// The device's offline mode as chosen (`corvo.offline.mode`), and whether the copy is on for
// the current workspace (desktop shell or `--offline-copy`, mode not off, no vault seen).
// Neither needs a sign-in.
data::OfflineMode offlineMode(const PageContext& c);
bool offlineCopyOn(const PageContext& c);
// For the sign-in screen: changes never sent that wait in the store of the workspace's last
// user on this device (0 when the copy is off or nothing waits).
int changesWaitingForSignIn(const PageContext& c);
// Once the workspace's vault is seen its offline store leaves the device, but changes in it
// that were never sent keep it until the user decides: how many (0: nothing held), and the
// decision to drop them with the store.
int vaultHeldChanges(PageContext& c);
void dropVaultHeldStore(PageContext& c);
// Closes the session's offline parts (sign-out): a send in progress finishes, and its sender
// sends nothing more, not even with the next account's sign-in; the changes still waiting go
// with their user's next sign-in.
void closeOffline(Session& session);
// Whether the session's offline copy is open and active (what `offlineParts` last opened):
// a network failure then reads "Needs a connection" rather than "No connection".
bool offlineCopyActive(Session& session);

// Sends what waits in the session's outbox on a thread of its own (one run at a time per
// session; across windows and processes the store's lock decides) when the backend can be
// reached. Called on every entity client handed out, and by the header's status. A run that
// the network ended backs off (`data::outboxBackoff`: 5 s, 15 s, 60 s, then 5 minutes) until
// a trigger with `reset` (the user's "Send now", a retry).
void triggerOutbox(PageContext& c, bool reset = false);
// Refreshes every kept table of the session's offline copy when the last full refresh is 15
// minutes old or more (the header's status asks every few seconds); a network failure stops
// it until the next time.
void refreshOfflineCopyWhenDue(PageContext& c);
// When the next run may start while backing off (ms since the epoch); none otherwise.
std::optional<long long> outboxNextAttemptMs(PageContext& c);

}  // namespace corvanta::web
