// What the Encryption page says about a vault error: the catalogue key of each code the vault
// names (wrong passphrase, stale key, a key this device does not trust, …), and whether the
// unlock form then offers the vault-code field.
//
//   UserVaultText text = vaultErrorText(error);            // {"ui_vault_wrong_pass", false}
//   if (text.key.empty()) show(userErrorText(error));       // not a vault error: the shared rule
//   bool askCode = vaultErrorText(error).offersVaultCode;   // key-untrusted, key-needs-code, …
//
// Plain logic, no threads of its own.
#pragma once

#include <string>

#include "corvanta/error.h"

namespace corvanta::web::vault {

struct UserVaultText {
    std::string key;               // catalogue key; "" when the shared error-text rule applies
    bool offersVaultCode = false;  // the unlock form asks for the vault code of another device
};

// `duringRecovery`: "key-untrusted" raised while restoring with the recovery key.
UserVaultText vaultErrorText(const Error& error, bool duringRecovery = false);

}  // namespace corvanta::web::vault
