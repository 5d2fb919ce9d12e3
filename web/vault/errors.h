// The vault's errors: a `corvanta::Error` whose code callers branch on ("decrypt-failed",
// "bad-kdf", …) and whose message is the fixed German text of that code (the code itself where
// there is none). Errors of sealed values carry details "seal", the vault's own "vault".
//
//   if (!record.contains("iter")) return vaultError("bad-kdf");
//   return sealError("not-sealed", kNotSealedFile);
//
// Messages never carry a key, a passphrase or a plaintext.
#pragma once

#include <string_view>

#include "corvanta/error.h"

namespace corvanta::web::vault {

// Texts of codes that have more than one.
inline constexpr std::string_view kNotEncryptedFile = "Die Datei ist keine Tresor-Datei.";
inline constexpr std::string_view kNotSealedFile = "Die Datei ist nicht versiegelt.";
inline constexpr std::string_view kBadPasskeySecret = "Das Passkey-Geheimnis muss 32 Bytes haben.";
inline constexpr std::string_view kNotPassphraseKind =
    "Dieser Schluessel ist nicht durch ein Tresor-Passwort geschuetzt.";
inline constexpr std::string_view kNotPasskeyKind =
    "Dieser Schluessel ist nicht durch einen Passkey geschuetzt.";
inline constexpr std::string_view kWrongMemberKey =
    "Der Mandantenschluessel gehoert nicht zu diesem Mitglied.";

// `message` empty: the code's usual text.
Error vaultError(std::string_view code, std::string_view message = {});
Error sealError(std::string_view code, std::string_view message = {});
// "<part> fehlt." for a missing part of a context ("tenantId", "table", "rowId", "column").
Error missingPart(std::string_view part);

bool isSealError(const Error& e);

}  // namespace corvanta::web::vault
