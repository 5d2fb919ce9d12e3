// The vault's side of passkeys: it asks the desktop shell's commands `passkey_available`,
// `passkey_create` and `passkey_get` for a passkey's PRF secret (32 bytes that only that
// passkey gives for the workspace's salt) and checks every answer before a key is made or
// opened with it. The vault client (client.h) protects a member's private key with that secret.
//
//   PasskeyBridge passkeys(commands, "corvanta.app");   // commands: the shell's, or a test's
//   if (passkeys.available()) {
//       auto made = passkeys.create({rpId, passkeyUserHandle(t, u), name, passkeySalt(t)});
//       // made->credentialId (base64url) and made->secret (32 bytes, wiped when dropped)
//       auto again = passkeys.getSecret({rpId, made->credentialId, passkeySalt(t)});
//   }
//
// Checks of the answers: a secret must be exactly 32 numbers 0–255 ("prf-unsupported"); a new
// credential must carry an id ("passkey-failed") and report PRF support ("prf-unsupported");
// a creation without a secret is followed by one `passkey_get` with the new credential (a
// second prompt). The shell's error texts become the vault's codes: "cancelled" and "timeout"
// → "passkey-cancelled", "unsupported" → "prf-unsupported", any other text → "passkey-failed"
// carrying it. A relying party other than the service domain is refused before any command.
//
// Threads: `create` and `getSecret` block until the person answers the system's prompt (the
// shell gives up after 300 s); the vault client calls them from page handlers on worker
// threads, never on the GTK main loop. The bridge holds no state of its own besides the
// commands, which must be safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "vault/crypto.h"

namespace corvanta::web::vault {

// Where passkey commands go: the desktop shell's bridge, or a test's software authenticator.
// `run` answers the command's JSON reply, or an error whose message is the shell's plain
// error text ("cancelled", "unsupported", "bad-request: salt", …).
class PasskeyCommands {
  public:
    virtual ~PasskeyCommands() = default;
    virtual Result<Json> run(std::string_view command, const Json& args) = 0;
};

// The desktop shell's command call as the application receives it (command name, arguments as
// JSON text → reply as JSON text, or the error text); null in browser mode.
using ShellCommand = std::function<Result<std::string>(const std::string&, const std::string&)>;
std::shared_ptr<PasskeyCommands> shellPasskeyCommands(ShellCommand call);

struct PasskeyCreateRequest {
    std::string rpId;
    Bytes userHandle;  // passkeyUserHandle()
    std::string userName;
    Bytes salt;  // passkeySalt()
};
struct PasskeyGetRequest {
    std::string rpId;
    std::string credentialId;  // base64url, as stored in the protected private key
    Bytes salt;
};
struct PasskeySecret {
    std::string credentialId;  // base64url
    SecretBytes secret;        // 32 bytes
};

class PasskeyBridge {
  public:
    PasskeyBridge(std::shared_ptr<PasskeyCommands> commands, std::string serviceDomain);

    // Whether this device can make and use passkeys with PRF; false when the command fails.
    bool available();
    // A new passkey and its secret.
    Result<PasskeySecret> create(const PasskeyCreateRequest& request);
    // The secret of an existing passkey.
    Result<SecretBytes> getSecret(const PasskeyGetRequest& request);

    const std::string& serviceDomain() const { return serviceDomain_; }

  private:
    Result<Json> run(std::string_view command, const Json& request);
    std::shared_ptr<PasskeyCommands> commands_;
    std::string serviceDomain_;
};

// The PRF input of a workspace: SHA-256 of "ks/prf/v1|" and the tenant id (the same in every
// client, so a passkey made on one device opens on another).
Bytes passkeySalt(std::string_view tenantId);
// The user handle: SHA-256 of "ks/user/v1|", tenant id, "|", user id.
Bytes passkeyUserHandle(std::string_view tenantId, std::string_view userId);
// The passkey's account name: the e-mail (or id) and the workspace slug in brackets.
std::string passkeyUserName(std::string_view emailOrId, std::string_view slug);

// A failed command's text as the vault's error.
Error passkeyError(const Error& failure);

}  // namespace corvanta::web::vault
