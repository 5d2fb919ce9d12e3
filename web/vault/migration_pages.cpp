/*
 * Serves the admin section that seals a workspace's existing plaintext rows. Both handlers first
 * need the session's vault to be unlocked, and they return nothing otherwise. `runMove` runs
 * `SealedRows::encryptExisting` to its end or to a failure. It records the outcome in a
 * process-wide map keyed by tenant id, guarded by `runsMutex`, and renders it. `showState` renders
 * the last recorded outcome, or a blank one when this process has not run the move for that
 * workspace.
 */
#include "vault/migration_pages.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/pages.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "vault/sealed_rows.h"
#include "vault/session_vault.h"

namespace corvanta::web::vault {
namespace {

constexpr const char* kPath = "/_app/vault/encrypt-existing";

// The outcome of the last run per workspace (this process).
struct LastRun {
    bool interrupted = false;
    bool done = false;
    SealProgress progress{};
    SealCheck check{};
};

std::mutex& runsMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, LastRun>& runs() {
    static std::map<std::string, LastRun> r;
    return r;
}

// Progress text appears only once a total row count is known, and the unreadable count only when
// it is above zero. A blank `LastRun` therefore yields just the two flags.
Json stateView(const LastRun& run) {
    Json view = {{"done", run.done}, {"interrupted", run.interrupted}};
    if (run.progress.rowsTotal > 0)
        view["progress"] = fill(t("ui_vault_mig_progress"),
                                {{"seen", std::to_string(run.progress.rowsSeen)},
                                 {"total", std::to_string(run.progress.rowsTotal)},
                                 {"written", std::to_string(run.progress.rowsWritten)}});
    if (run.check.unreadable > 0)
        view["unreadable"] =
            fill(t("ui_vault_mig_unreadable"), {{"n", std::to_string(run.check.unreadable)}});
    return view;
}

// The open vault of the session, or nothing to show (the page asks to unlock).
std::shared_ptr<VaultClient> openVault(PageContext& c) {
    // Returns null both when the session has no vault and when its vault exists but is not
    // Unlocked.
    auto vault = sessionVault(c);
    if (!vault || (*vault)->state().status != VaultStatus::Unlocked) return nullptr;
    return *vault;
}

Result<PageResult> showState(PageContext& c) {
    auto vault = openVault(c);
    if (!vault) return PageResult::nothing();
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    LastRun run;
    {
        std::lock_guard lock(runsMutex());
        // The entry is copied under the lock so rendering happens without holding it.
        if (auto it = runs().find(scope->tenantId); it != runs().end()) run = it->second;
    }
    return c.fragment("vault/migration_state", stateView(run));
}

Result<PageResult> runMove(PageContext& c) {
    auto vault = openVault(c);
    if (!vault) return PageResult::nothing();
    auto scope = entityScope(c);
    if (!scope) return scope.error();
    SealedRows rows(backendClient(c), *vault, scope->tenantId);
    LastRun run;
    // Only progress of the "rows" step is kept; returning an empty Status lets the run go on.
    auto done = rows.encryptExisting({.progress = [&](const SealProgress& p) -> Status {
        if (p.step == "rows") run.progress = p;
        return {};
    }});
    if (done) {
        run.check = *done;
        // Done only when no plaintext and no row under an older key remain; otherwise the section
        // can offer another run.
        run.done = done->plainLeft == 0 && done->olderKey == 0;
    } else {
        // Whatever was sealed stays sealed; running again goes on from there.
        logFailure("vault encrypt existing", done.error());
        run.interrupted = true;
    }
    // The session's entity clients seal the tables now listed.
    followVault(c, *vault);
    {
        std::lock_guard lock(runsMutex());
        // Written after the run, so two runs for the same workspace race, and the one that
        // finishes last is shown.
        runs()[scope->tenantId] = run;
    }
    return c.fragment("vault/migration_state", stateView(run));
}

}  // namespace

void installMigrationPages(Pages& pages) {
    pages.action("GET", kPath, showState, Guard::Admin);
    pages.action("POST", kPath, runMove, Guard::Admin);
}

}  // namespace corvanta::web::vault
