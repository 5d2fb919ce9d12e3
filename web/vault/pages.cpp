// Settings → Encryption and the unlock prompt. Thin: the vault's rules are the client's
// (client.h); this file reads the forms, calls the session's client and renders the section
// `#vault-section`, which every form of the page replaces with the answer.
#include "vault/pages.h"

#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/pages.h"
#include "app/storage.h"
#include "app/texts.h"
#include "app/toast.h"
#include "corvanta/log.h"
#include "data/backend_client.h"
#include "vault/migration_pages.h"
#include "vault/record_plan.h"
#include "vault/sealed_rows.h"
#include "vault/session_vault.h"
#include "vault/texts.h"

namespace corvanta::web::vault {
namespace {

// Passed as the cap to every passphrase field read on this page: the current, the new and the
// repeated passphrase alike.
constexpr std::size_t kPassphraseCap = 1024;
constexpr const char* kPagePath = "/settings/encryption";

// False when nobody is signed in; otherwise true only for the Admin role. It decides both the
// "admin" flag of the view and whether the recovery key and the members are loaded at all.
bool isAdmin(const PageContext& c) {
    return c.signIn.user && c.signIn.user->role == Role::Admin;
}

// What an action leaves to show: an inline error, a success note, the vault-code field.
struct Outcome {
    // The inline error text; empty means nothing went wrong, which is how sectionView tells
    // whether an action already set an error.
    std::string error;
    // Copied from the error text's offersVaultCode, so the section shows the vault-code field
    // again after a failure that needs it.
    bool askCode = false;
};

// Turns a client error into inline text. Only errors with no specific key, or with the generic
// "ui_vault_error", are logged under `area`, since a known key already explains itself. An error
// with no key falls back to the general user error text. `recovering` is passed on to
// vaultErrorText, which may word the same error differently during recovery.
Outcome failed(const Error& e, std::string_view area, bool recovering = false) {
    UserVaultText text = vaultErrorText(e, recovering);
    if (text.key.empty() || text.key == "ui_vault_error") logFailure(area, e);
    Outcome o;
    // The passkey-failed text links back to this page, so its {url} placeholder is filled with
    // kPagePath.
    if (text.key == "ui_vault_passkey_failed")
        o.error = fill(t(text.key), {{"url", kPagePath}});
    else
        o.error = text.key.empty() ? userErrorText(e) : t(text.key);
    o.askCode = text.offersVaultCode;
    return o;
}

// Names of the workspace's members by account (the members list shows who is who).
std::map<std::string, std::string> memberNames(PageContext& c, const std::string& tenantId) {
    // Builds account id → display name for the members list. Rows without a string auth_user_id
    // are skipped, and an empty or missing full_name falls back to the e-mail. If the query fails
    // or returns something other than an array, the map is empty and every member is shown by id.
    // When ids repeat, the last row wins.
    std::map<std::string, std::string> names;
    data::TableQuery q;
    q.table = "zelto_users";
    q.select = "auth_user_id,full_name,email";
    q.filters = {{"tenant_id", "eq." + tenantId}};
    auto rows = backendClient(c)->selectPaged(q, 5000);
    if (!rows || !rows->is_array()) return names;
    for (const auto& r : *rows) {
        if (!r["auth_user_id"].is_string()) continue;
        std::string name = r["full_name"].is_string() ? r["full_name"].get<std::string>() : "";
        if (name.empty() && r["email"].is_string()) name = r["email"].get<std::string>();
        names[r["auth_user_id"].get<std::string>()] = name;
    }
    return names;
}

// Builds the view of `#vault-section`. `status` holds the status name, and a boolean key for that
// status lets the template test it directly. Everything past the passkey flags needs an unlocked
// vault. The recovery key and members are loaded only for admins, and each of these reads can fail
// without hiding the rest.
Json sectionView(PageContext& c, VaultClient& vault, const Result<VaultState>& loaded,
                 const Outcome& outcome) {
    const bool admin = isAdmin(c);
    Json v = {{"admin", admin}, {"error", outcome.error}, {"askCode", outcome.askCode}};
    if (!loaded) {
        v["status"] = "unknown";
        v["unknown"] = true;
        // An error from the action wins; the load error is shown only when no action error is set.
        if (outcome.error.empty()) v["error"] = failed(loaded.error(), "vault state").error;
        return v;
    }
    const VaultState& s = *loaded;
    static const std::map<VaultStatus, const char*> flags = {
        {VaultStatus::Unknown, "unknown"},     {VaultStatus::None, "none"},
        {VaultStatus::NotMember, "notMember"}, {VaultStatus::Pending, "pending"},
        {VaultStatus::Locked, "locked"},       {VaultStatus::Unlocked, "unlocked"}};
    v["status"] = statusName(s.status);
    // Example: Locked gives "status" its name and also sets "locked": true.
    v[flags.at(s.status)] = true;
    v["securityCode"] = s.securityCode;
    v["vaultCode"] = s.vaultCode;
    v["epoch"] = s.keyEpoch;
    // Passkey choices only where this device can make and use passkeys.
    const bool passkeys = vault.canUsePasskey();
    v["passkeys"] = passkeys;
    v["method"] = s.method;
    if (s.method == "passkey") v["passkey"] = true;
    // A passkey vault on a device without passkeys gets "passkeyElsewhere"; a passphrase vault on
    // a device with passkeys is offered the switch through "mayUsePasskey".
    if (s.method == "passkey" && !passkeys) v["passkeyElsewhere"] = true;
    if (passkeys && s.method == "passphrase") v["mayUsePasskey"] = true;
    if (s.status != VaultStatus::Unlocked) return v;
    // A failed read of the pending key is only logged, so the section still renders. A successful
    // read with no pending key leaves "recovery" out.
    if (admin && s.recoveryPending) {
        auto pending = vault.pendingRecoveryKey();
        if (pending && *pending)
            v["recovery"] = {{"key", (*pending)->recoveryKey}, {"epoch", (*pending)->keyEpoch}};
        else if (!pending)
            logFailure("vault recovery key", pending.error());
    }
    if (!admin) return v;
    auto members = vault.members();
    // A failed members read shows membersError in its place, and "members" and "removable" are
    // both left out.
    if (!members) {
        v["membersError"] = failed(members.error(), "vault members").error;
        return v;
    }
    auto scope = entityScope(c);
    // Without an entity scope no names are queried, so each member is shown by user id.
    auto names = scope ? memberNames(c, scope->tenantId) : std::map<std::string, std::string>{};
    const std::string self = c.accountId();
    Json list = Json::array(), removable = Json::array();
    for (const auto& m : *members) {
        auto n = names.find(m.userId);
        std::string name = n != names.end() && !n->second.empty() ? n->second : m.userId;
        bool me = m.userId == self;
        // Only "verified" and "self" pins count as confirmed. "verified" is shown only for other
        // members, and "confirmable" only for others who hold the key but are not confirmed yet. A
        // member without the key is marked pending.
        bool confirmed = m.pin == "verified" || m.pin == "self";
        list.push_back({{"userId", m.userId},
                        {"name", name},
                        {"self", me},
                        {"securityCode", m.securityCode},
                        {"holdsKey", m.holdsKey},
                        {"pending", !m.holdsKey},
                        {"changed", m.pin == "changed"},
                        {"verified", !me && confirmed},
                        {"confirmable", !me && m.holdsKey && !confirmed}});
        // The current account is never offered for removal, and neither are members still waiting
        // for the key.
        if (m.holdsKey && !me) removable.push_back({{"userId", m.userId}, {"name", name}});
    }
    v["members"] = std::move(list);
    v["removable"] = std::move(removable);
    return v;
}

// The fragment every form swaps in. It fails before rendering when the session has no vault
// client. The toast is attached only when the render succeeded.
Result<PageResult> section(PageContext& c, const Outcome& outcome = {},
                           std::optional<Toast> toast = std::nullopt) {
    auto vault = sessionVault(c);
    if (!vault) return vault.error();
    auto loaded = readyVault(c);
    auto r = c.fragment("vault/encryption_section", sectionView(c, **vault, loaded, outcome));
    if (r && toast) r->toast(std::move(*toast));
    return r;
}

// Runs a step of the client and answers the section: its error inline, else `done` as a toast.
template <class Step>
Result<PageResult> act(PageContext& c, std::string_view area, Step step,
                       std::optional<std::string> doneKey = std::nullopt, bool recovering = false) {
    // The step runs first, then followVault, then the section is rendered, so the section shows
    // the state the step left. followVault runs after a failed step too. A failure shows inline
    // with no toast; success shows a toast only when `doneKey` is given.
    auto vault = sessionVault(c);
    if (!vault) return vault.error();
    Status s = step(**vault);
    followVault(c, **vault);
    if (!s) return section(c, failed(s.error(), area, recovering));
    std::optional<Toast> toast;
    if (doneKey) toast = Toast::success(t(*doneKey));
    return section(c, {}, std::move(toast));
}

// Drops the value of a Result and keeps its error, so steps with different result types fit act's
// Status-returning lambda.
template <class R>
Status statusOf(const Result<R>& r) {
    if (!r) return r.error();
    return {};
}

Result<PageResult> showPage(PageContext& c) {
    auto vault = sessionVault(c);
    if (!vault) return vault.error();
    // The full page nests the same view under "section" with an empty outcome. Unlike the
    // fragment, it passes true to readyVault.
    auto loaded = readyVault(c, true);
    Json view = {{"section", sectionView(c, **vault, loaded, {})}};
    return c.render("vault/encryption", view, t("ui_vault_title"));
}

// A new passphrase typed twice; "" when it may be used, else the text to show.
std::string passphraseProblem(const std::string& passphrase, const std::string& repeated) {
    // Only checks that the two fields match; every other rule on a passphrase is left to the
    // client.
    if (passphrase != repeated) return t("ui_vault_pass_differ");
    return {};
}

Result<PageResult> setupAction(PageContext& c) {
    std::string pass = c.form("passphrase", kPassphraseCap).value;
    // On a mismatch the section is re-rendered with the text as its inline error (Outcome{p}), and
    // the client is never called.
    if (auto p = passphraseProblem(pass, c.form("repeat", kPassphraseCap).value); !p.empty())
        return section(c, {p});
    return act(
        c, "vault setup",
        [&](VaultClient& v) -> Status {
            auto made = v.setup(pass);
            // The device remembers the vault only after one was actually made.
            if (made) markVaultSeen(c);
            return statusOf(made);
        },
        "ui_vault_setup_done");
}

// Same flow as setupAction with no typed passphrase, and it also marks the vault seen on success.
Result<PageResult> setupPasskeyAction(PageContext& c) {
    return act(
        c, "vault setup",
        [&](VaultClient& v) -> Status {
            auto made = v.setupWithPasskey();
            if (made) markVaultSeen(c);
            return statusOf(made);
        },
        "ui_vault_setup_done");
}

// Joining has no done key, so success shows only the refreshed section.
Result<PageResult> joinPasskeyAction(PageContext& c) {
    return act(c, "vault join", [](VaultClient& v) { return statusOf(v.joinWithPasskey()); });
}

Result<PageResult> unlockPasskeyAction(PageContext& c) {
    std::string code = c.form("vaultCode", 64).value;
    return act(c, "vault unlock",
               [&](VaultClient& v) { return statusOf(v.unlockWithPasskey(code)); });
}

Result<PageResult> recoverPasskeyAction(PageContext& c) {
    std::string key = c.form("recoveryKey", 200).value;
    // Only the exact value "1" counts as a request to replace.
    bool replace = c.form("replace", 4).value == "1";
    return act(
        c, "vault recover",
        [&](VaultClient& v) { return statusOf(v.recoverWithPasskey(key, replace)); }, std::nullopt,
        true);
}

// The current passphrase is read and sent with the switch; there is no repeat field.
Result<PageResult> switchPasskeyAction(PageContext& c) {
    std::string pass = c.form("current", kPassphraseCap).value;
    return act(
        c, "vault switch to passkey",
        [&](VaultClient& v) { return statusOf(v.switchToPasskey(pass)); },
        "ui_vault_passkey_switched");
}

Result<PageResult> joinAction(PageContext& c) {
    std::string pass = c.form("passphrase", kPassphraseCap).value;
    if (auto p = passphraseProblem(pass, c.form("repeat", kPassphraseCap).value); !p.empty())
        return section(c, {p});
    // No done toast; the section shows the new membership state.
    return act(c, "vault join", [&](VaultClient& v) { return statusOf(v.join(pass)); });
}

Result<PageResult> unlockAction(PageContext& c) {
    std::string pass = c.form("passphrase", kPassphraseCap).value;
    std::string code = c.form("vaultCode", 64).value;
    // Unlock takes no repeat field, because the passphrase is not being set.
    return act(c, "vault unlock", [&](VaultClient& v) { return statusOf(v.unlock(pass, code)); });
}

Result<PageResult> recoverAction(PageContext& c) {
    std::string key = c.form("recoveryKey", 200).value;
    std::string pass = c.form("passphrase", kPassphraseCap).value;
    // The repeat check on the new passphrase happens before `replace` is read or the client is
    // called.
    if (auto p = passphraseProblem(pass, c.form("repeat", kPassphraseCap).value); !p.empty())
        return section(c, {p});
    bool replace = c.form("replace", 4).value == "1";
    return act(
        c, "vault recover", [&](VaultClient& v) { return statusOf(v.recover(key, pass, replace)); },
        std::nullopt, true);
}

Result<PageResult> lockAction(PageContext& c) {
    // lock and forgetDevice return nothing, so the step always reports success and the section is
    // simply re-rendered.
    return act(c, "vault lock", [](VaultClient& v) -> Status {
        v.lock();
        return {};
    });
}

Result<PageResult> forgetAction(PageContext& c) {
    return act(c, "vault forget device", [](VaultClient& v) -> Status {
        v.forgetDevice();
        return {};
    });
}

Result<PageResult> passphraseAction(PageContext& c) {
    std::string old = c.form("current", kPassphraseCap).value;
    std::string pass = c.form("passphrase", kPassphraseCap).value;
    // The current passphrase is not part of the repeat check; only the new one must be typed
    // twice.
    if (auto p = passphraseProblem(pass, c.form("repeat", kPassphraseCap).value); !p.empty())
        return section(c, {p});
    return act(
        c, "vault change passphrase",
        [&](VaultClient& v) { return statusOf(v.changePassphrase(old, pass)); },
        "ui_vault_pass_changed");
}

// Approval and confirmation of a member: the code the two people compared, and whether the
// person confirmed a key that changed since this device pinned it.
using MemberStep = Result<VaultState> (VaultClient::*)(const std::string&, const std::string&,
                                                       bool);
// Approve and confirm share this form (userId, code, replace), and the pointer-to-member picks
// which client call runs. Both always pass a done key, so success shows a toast.
Result<PageResult> memberAction(PageContext& c, std::string_view area, MemberStep step,
                                const char* doneKey) {
    std::string user = c.form("userId", 64).value;
    std::string code = c.form("code", 64).value;
    bool replace = c.form("replace", 4).value == "1";
    return act(
        c, area, [&](VaultClient& v) { return statusOf((v.*step)(user, code, replace)); },
        std::string(doneKey));
}

Result<PageResult> approveAction(PageContext& c) {
    return memberAction(c, "vault approve", &VaultClient::approve, "ui_vault_approved");
}

Result<PageResult> confirmMemberAction(PageContext& c) {
    return memberAction(c, "vault confirm member", &VaultClient::confirmMember,
                        "ui_vault_confirmed");
}

Result<PageResult> withdrawAction(PageContext& c) {
    std::string user = c.form("userId", 64).value;
    // Only the user id is read; there is no code or replace field.
    return act(c, "vault withdraw", [&](VaultClient& v) { return statusOf(v.withdraw(user)); });
}

Result<PageResult> rotateAction(PageContext& c) {
    std::string remove = c.form("remove", 64).value;
    return act(
        c, "vault rotate",
        [&](VaultClient& v) -> Status {
            // The stored rows are moved only after the rotation itself succeeded.
            auto rotated = statusOf(v.rotate(remove));
            if (!rotated) return rotated;
            // Move the stored rows to the new key now; what a failure leaves is re-sealed the
            // next time (older epochs stay listed until swept).
            auto scope = entityScope(c);
            // Without an entity scope the rows are left as they are, and the rotation still counts
            // as done.
            if (!scope) return {};
            if (auto moved = SealedRows(backendClient(c), v, scope->tenantId).finishRotation();
                !moved)
                logFailure("vault rotation finish", moved.error());
            return {};
        },
        "ui_vault_rotated");
}

Result<PageResult> confirmRecoveryAction(PageContext& c) {
    // Unless the acknowledgement checkbox sent exactly "1", the section asks for it and the client
    // is not called.
    if (c.form("ack", 4).value != "1") return section(c, {t("ui_vault_recovery_ack_needed")});
    return act(c, "vault confirm recovery",
               [](VaultClient& v) { return statusOf(v.confirmRecovery()); });
}

// The pending recovery key as a text file to keep outside the computer.
Result<PageResult> recoveryFileAction(PageContext& c) {
    // Answers a download, not the section. A failed read becomes a failure toast, and no pending
    // key becomes a not-found error. The file is the title line, then the slug line when there is
    // a slug, then a blank line, then the key. For example, slug "north" gives
    // "corvanta-recovery-key-north.txt", and an empty slug gives "corvanta-recovery-key.txt".
    auto vault = sessionVault(c);
    if (!vault) return vault.error();
    auto pending = (*vault)->pendingRecoveryKey();
    if (!pending)
        return PageResult::outcome(Toast::failure(pending.error(), "vault recovery file"));
    if (!*pending) return notFoundError("ui_vault_recovery_none");
    std::string text = t("ui_vault_recovery_title") + "\n" + (c.slug.empty() ? "" : c.slug + "\n") +
                       "\n" + (*pending)->recoveryKey + "\n";
    return PageResult::download(
        std::move(text), "text/plain; charset=utf-8",
        "corvanta-recovery-key" + (c.slug.empty() ? "" : "-" + c.slug) + ".txt");
}

// Before a dealer page: the vault's state read again when due, the session's entity clients
// following it, and the unlock prompt for pages that need sealed data while the key is closed.
std::optional<Result<PageResult>> unlockFirst(PageContext& c) {
    // Returning nullopt lets the page render normally. The encryption page itself is never
    // replaced, so the unlock form stays reachable.
    if (c.route.pageId == "settings-encryption") return std::nullopt;
    bool seen = vaultSeenOnDevice(c.device, c.slug);
    // A workspace with no vault, and none seen on this device, skips the state read entirely.
    if (!seen && !workspaceHasVault(c)) return std::nullopt;
    // The state is read before the table check, so once a vault is known the read runs even for
    // pages without sealed data.
    auto state = readyVault(c);
    std::string table = sealedTableOfPage(c.route.pageId);
    if (table.empty()) return std::nullopt;
    Json view = {{"href", kPagePath}};
    if (!state) {
        const std::string& code = state.error().code;
        // Only a missing or tampered vault shows a prompt (marked refused); other read errors let
        // the page through.
        if (code != "vault-missing" && code != "vault-tampered") return std::nullopt;
        view["text"] = t(vaultErrorText(state.error()).key);
        view["refused"] = true;
        return c.render("vault/unlock_prompt", view, t("ui_vault_title"));
    }
    if (state->status == VaultStatus::None || state->status == VaultStatus::Unlocked)
        return std::nullopt;
    const TablePlan* plan = tablePlan(table);
    std::set<std::string> listed(state->encryptedTables.begin(), state->encryptedTables.end());
    // The prompt appears only when the page's table has fields in force among the tables the vault
    // lists as encrypted. A table with no plan, or with no listed fields, passes.
    if (!plan || fieldsInForce(*plan, listed).empty()) return std::nullopt;
    // A member still waiting for approval sees the pending text instead of being asked to unlock.
    view["text"] =
        t(state->status == VaultStatus::Pending ? "ui_vault_pending" : "ui_vault_unlock_prompt");
    return c.render("vault/unlock_prompt", view, t("ui_vault_title"));
}

}  // namespace

// Example: "dashboard" → "instruments" and "contact" → "contacts"; any other page id gives "", so
// no prompt.
std::string sealedTableOfPage(std::string_view pageId) {
    if (pageId == "inventory" || pageId == "instrument" || pageId == "dashboard")
        return "instruments";
    if (pageId == "contacts" || pageId == "contact") return "contacts";
    return {};
}

// The migration pages are installed first. The Admin guard covers setup (both kinds), approve,
// confirm-member, withdraw, rotate and both recovery routes; every other action only needs Dealer.
// The recovery file is the only GET. unlockFirst runs before every page, and vaultSignedOut runs
// at sign-out.
void installPages(Pages& pages, const AppSettings&) {
    installMigrationPages(pages);
    pages.add("settings-encryption", showPage);
    pages.action("POST", "/_app/vault/setup", setupAction, Guard::Admin);
    pages.action("POST", "/_app/vault/join", joinAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/unlock", unlockAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/recover", recoverAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/lock", lockAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/forget", forgetAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/passphrase", passphraseAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/approve", approveAction, Guard::Admin);
    pages.action("POST", "/_app/vault/confirm-member", confirmMemberAction, Guard::Admin);
    pages.action("POST", "/_app/vault/setup-passkey", setupPasskeyAction, Guard::Admin);
    pages.action("POST", "/_app/vault/join-passkey", joinPasskeyAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/unlock-passkey", unlockPasskeyAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/recover-passkey", recoverPasskeyAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/switch-passkey", switchPasskeyAction, Guard::Dealer);
    pages.action("POST", "/_app/vault/withdraw", withdrawAction, Guard::Admin);
    pages.action("POST", "/_app/vault/rotate", rotateAction, Guard::Admin);
    pages.action("POST", "/_app/vault/recovery/confirm", confirmRecoveryAction, Guard::Admin);
    pages.action("GET", "/_app/vault/recovery/file", recoveryFileAction, Guard::Admin);
    pages.beforePage(unlockFirst);
    pages.onSignOut(vaultSignedOut);
}

}  // namespace corvanta::web::vault
