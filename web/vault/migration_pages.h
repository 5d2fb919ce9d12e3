// "Encrypt existing data" in Settings → Encryption: the section's state and the action that
// starts or resumes the move (admin, vault open here), over `SealedRows`.
//
//   GET  /_app/vault/encrypt-existing   the section: start, resume after an interruption, done
//   POST /_app/vault/encrypt-existing   runs the move to its end or to an interruption
//
//   vault::installMigrationPages(pages);     // from the vault area's installPages
//
// What the last run in this process found is kept per workspace, so that the section shows
// "Resume" with `ui_vault_mig_interrupted` after an interruption. Threads: the handlers block
// their worker (App::handle runs on a worker pool, never on the GTK main loop).
#pragma once

namespace corvanta::web {
class Pages;
}

namespace corvanta::web::vault {

void installMigrationPages(Pages& pages);

}  // namespace corvanta::web::vault
