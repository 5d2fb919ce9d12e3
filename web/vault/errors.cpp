/*
 * Builds the vault's Error values: a code, a German message for people, HTTP status 400 and a
 * details tag, "seal" or "vault", by which isSealError tells the two families apart.
 */
#include "vault/errors.h"

#include <string>

namespace corvanta::web::vault {
namespace {

// The default message for a code; "decrypt-failed" has a sealed and a vault wording, and an
// unknown code becomes its own text.
std::string_view usualText(std::string_view code, bool sealed) {
    if (code == "decrypt-failed") {
        return sealed
                   ? "Oeffnen fehlgeschlagen (falscher Schluessel, falscher Ort oder veraendert)."
                   : "Entschluesselung fehlgeschlagen (falscher Schluessel, falscher Ort oder "
                     "veraendert).";
    }
    if (code == "not-encrypted") return "Das Feld ist nicht verschluesselt.";
    if (code == "not-sealed") return "Das Feld ist nicht versiegelt.";
    if (code == "bad-key") return "Der Mandantenschluessel muss 32 Bytes haben.";
    if (code == "bad-kdf") return "Ungueltige Rundenzahl im Schluesseldatensatz.";
    if (code == "bad-public-key") return "Kein gueltiger oeffentlicher Schluessel (EC P-256).";
    if (code == "bad-private-key") return "Kein gueltiger privater Schluessel (EC P-256).";
    if (code == "wrong-passphrase") return "Tresor-Passwort stimmt nicht.";
    if (code == "wrong-passkey") return "Der Passkey gehoert nicht zu diesem Tresor.";
    if (code == "bad-recovery-key") return "Wiederherstellungsschluessel unlesbar.";
    if (code == "wrong-recovery-key") return "Wiederherstellungsschluessel stimmt nicht.";
    if (code == "bad-link-key") return "Der Schluessel im Link fehlt oder ist unvollstaendig.";
    return code;
}

Error make(std::string_view code, std::string_view message, bool sealed) {
    // An empty message falls back to the default text for the code.
    std::string text(message.empty() ? usualText(code, sealed) : message);
    return Error(std::string(code), std::move(text), 400, sealed ? "seal" : "vault");
}

}  // namespace

Error vaultError(std::string_view code, std::string_view message) {
    return make(code, message, false);
}

Error sealError(std::string_view code, std::string_view message) {
    return make(code, message, true);
}

Error missingPart(std::string_view part) {
    // The message is the part's name followed by " fehlt.", e.g. "iv fehlt.", under the code
    // "bad-context".
    return vaultError("bad-context", std::string(part) + " fehlt.");
}

bool isSealError(const Error& e) {
    // Only the details tag decides, so a "seal" error is recognised whatever its code.
    return e.details == "seal";
}

}  // namespace corvanta::web::vault
