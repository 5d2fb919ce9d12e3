// The vault of a session: one `VaultClient` per session (window), made on first use for the
// signed-in member's workspace and made again when another account signs in; and the entity
// clients of that session sealing and opening through the vault while it is open.
//
//   auto vault = sessionVault(c);                       // PageContext& c
//   if (!vault) return vault.error();
//   auto opened = (*vault)->unlock(passphrase);         // PBKDF2: runs where c runs
//   followVault(c, **vault);                            // entities(c, …) now seal and open
//
// What a device trusts about a workspace's key (`TrustBook`) is kept per workspace and account,
// shared by the program's windows and kept in device storage ("corvo.vault.trust.<tenant>|<user>",
// the accepted table list in "corvo.vault.tables.<slug>"), so a restart keeps it. An opened key
// is remembered on the desktop for 30 days (`DeviceKeys`); sign-out forgets every such key.
//
//   auto state = readyVault(c);                         // before a page: read at most every 30 s
//   if (!state) …                                       // "vault-missing", "vault-tampered": the
//                                                       //   sealer now refuses sealed writes
//
// Threads: called from page handlers, which `App::handle` runs on the desktop shell's worker
// pool (never the GTK main loop) and on the HTTP server's workers; the slow steps of the vault
// (PBKDF2, the backend) block only that worker.
#pragma once

#include <memory>

#include "corvanta/error.h"
#include "vault/client.h"

namespace corvanta::web {
struct PageContext;
}

namespace corvanta::web::vault {

Result<std::shared_ptr<VaultClient>> sessionVault(PageContext& c);

// Sets the session's sealer from the vault's state: the record plan over the open key ring
// while unlocked, nothing otherwise (the backend then refuses plain values in sealed columns).
void followVault(PageContext& c, const VaultClient& vault);

// The session's vault state, read again at most every 30 s, with the device's mark that it
// has seen a vault for the workspace ("corvo.vault.seen.<slug>") and the entity clients
// following it. When the vault is missing or was tampered with, the session's sealer refuses
// every write of a sealed table, so nothing is saved in plain form.
// `fresh`: read now (the Encryption page shows what the server says at this moment).
Result<VaultState> readyVault(PageContext& c, bool fresh = false);

// Whether the workspace is offered the vault in this session (offer.h); `fresh` reads
// `vault_enabled` again where an earlier answer was no.
Result<bool> vaultOffered(PageContext& c, bool fresh = false);
// Remembers for the session and on the device ("corvo.vault.seen.<slug>") that the workspace
// has a vault.
void markVaultSeen(PageContext& c);

// Sign-out: the session's client is dropped and every key remembered on this device forgotten
// (what the device trusts stays).
void vaultSignedOut(PageContext& c);

}  // namespace corvanta::web::vault
