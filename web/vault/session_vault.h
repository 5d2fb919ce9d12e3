// The vault of a session: one `VaultClient` per session (window), made on first use for the
// signed-in member's workspace and made again when another account signs in; and the entity
// clients of that session sealing and opening through the vault while it is open.
//
//   auto vault = sessionVault(c);                       // PageContext& c
//   if (!vault) return vault.error();
//   auto opened = (*vault)->unlock(passphrase);         // PBKDF2: runs where c runs
//   followVault(c, **vault);                            // entities(c, …) now seal and open
//
// What a device trusts about a workspace's key (`TrustBook`) is kept per workspace and account
// for the life of the program, shared by its windows.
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

}  // namespace corvanta::web::vault
