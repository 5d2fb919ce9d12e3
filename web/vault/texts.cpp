/*
 * Maps a vault error to a text-catalogue key for the Encryption page and says whether the unlock
 * form should ask for another device's vault code. The checks run in a fixed order: the recovery
 * special case, the exact code table, substring searches of message and details, then a generic
 * vault key. An error matching none of them keeps an empty key, leaving the text to the shared
 * error rule.
 */
#include "vault/texts.h"

#include <map>
#include <string_view>

namespace corvanta::web::vault {

UserVaultText vaultErrorText(const Error& error, bool duringRecovery) {
    static const std::map<std::string, std::string, std::less<>> keys = {
        {"wrong-passphrase", "ui_vault_wrong_pass"},
        {"wrong-passkey", "ui_vault_wrong_passkey"},
        {"passkey-cancelled", "ui_vault_cancelled"},
        {"prf-unsupported", "ui_vault_prf_unsupported"},
        {"passkey-failed", "ui_vault_passkey_failed"},
        {"wrong-recovery-key", "ui_vault_recover_bad"},
        {"bad-recovery-key", "ui_vault_recover_bad"},
        {"other-members", "ui_vault_recover_others"},
        {"weak-passphrase", "ui_vault_pass_short"},
        {"stale-key", "ui_vault_stale_key"},
        {"vault-missing", "ui_vault_missing"},
        {"vault-tampered", "ui_vault_tampered"},
        {"tables-changed", "ui_vault_tampered"},
        {"key-untrusted", "ui_vault_key_untrusted"},
        {"key-needs-code", "ui_vault_key_needs_code"},
        {"trust-unavailable", "ui_vault_trust_unavailable"},
        {"key-code-mismatch", "ui_vault_key_code_mismatch"},
        {"57014", "ui_vault_mig_interrupted"},
        {"code-mismatch", "ui_vault_code_mismatch"},
        {"not-pending", "ui_vault_not_pending"},
        {"key-changed", "ui_vault_key_changed"},
        {"tampered", "ui_vault_key_changed"},
        {"unverified-members", "ui_vault_unverified"},
        {"cannot-remove-self", "ui_vault_cannot_remove_self"},
        {"already-set-up", "ui_vault_already_set_up"},
        {"not-allowed", "ui_vault_not_allowed"},
        {"not-key-holder", "ui_vault_stale_key"},
    };
    UserVaultText out;
    const std::string& code = error.code;
    // Checked before the table, which would otherwise give "key-untrusted" its ordinary text.
    if (code == "key-untrusted" && duringRecovery) {
        out.key = "ui_vault_recover_untrusted";
    } else if (auto it = keys.find(code); it != keys.end()) {
        out.key = it->second;
    } else if (error.message.find("vault_plain_refused") != std::string::npos ||
               error.details.find("vault_plain_refused") != std::string::npos) {
        out.key = "ui_vault_shell_refused";
    } else if (error.message.find("statement timeout") != std::string::npos) {
        out.key = "ui_vault_mig_interrupted";
    } else if (error.details == "vault" || error.details == "seal") {
        out.key = "ui_vault_error";  // the vault's other codes: their texts are not for users
    }
    // Decided from the code alone, so it holds even when the key came from the recovery branch.
    out.offersVaultCode = code == "key-untrusted" || code == "key-needs-code" ||
                          code == "trust-unavailable" || code == "key-code-mismatch";
    return out;
}

}  // namespace corvanta::web::vault
