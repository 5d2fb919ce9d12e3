/*
 * Connects the vault to the desktop shell's passkey commands and checks every reply before its
 * secret is used. `shellPasskeyCommands` wraps the shell's text-in, text-out call as
 * `PasskeyCommands`, parsing each reply as JSON. `PasskeyBridge` builds each request with a fresh
 * random challenge and the bytes as number arrays, and refuses any relying party but its service
 * domain before a command runs. Replies are turned back into a base64url credential id and a
 * 32-byte `SecretBytes`, and shell error texts are mapped to vault codes by `passkeyError`. Salt
 * and user handle are SHA-256 digests of fixed prefixes and ids, so every client derives the same
 * values.
 */
#include "vault/passkey.h"

#include <nlohmann/json.hpp>

#include "vault/errors.h"

namespace corvanta::web::vault {
namespace {

// Each byte becomes a JSON number from 0 to 255, the form in which the shell commands take bytes.
Json byteArray(ByteView bytes) {
    Json out = Json::array();
    for (unsigned char b : bytes) out.push_back(static_cast<int>(b));
    return out;
}

// A JSON array of numbers 0–255 as bytes; nothing when it is anything else.
std::optional<Bytes> bytesOf(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    Bytes out;
    out.reserve(value.size());
    for (const auto& v : value) {
        // One bad element rejects the whole array: 1.5, "7", -1 or 256 all give nullopt.
        if (!v.is_number_integer()) return std::nullopt;
        long long n = v.get<long long>();
        if (n < 0 || n > 255) return std::nullopt;
        out.push_back(static_cast<unsigned char>(n));
    }
    return out;
}

// The reply's `secret`: exactly 32 numbers, else "prf-unsupported".
Result<SecretBytes> secretOf(const Json& reply) {
    // A missing secret, a malformed one or a wrong length (for example 31 numbers) all give
    // "prf-unsupported". A plain copy of the wrong size is wiped before returning, and a good one
    // is wiped once it has been copied into SecretBytes.
    if (!reply.is_object() || !reply.contains("secret")) return vaultError("prf-unsupported");
    auto bytes = bytesOf(reply["secret"]);
    if (!bytes || bytes->size() != 32) {
        if (bytes) wipe(*bytes);
        return vaultError("prf-unsupported");
    }
    SecretBytes secret(ByteView{bytes->data(), bytes->size()});
    wipe(*bytes);
    return secret;
}

// The 32-byte SHA-256 of the text's bytes, copied into Bytes.
Bytes digestOf(std::string_view text) {
    Digest d = sha256(asBytes(text));
    return Bytes(d.begin(), d.end());
}

Bytes challenge() {
    auto bytes = randomBytes(32);
    return bytes ? std::move(*bytes) : Bytes{};
}

class ShellCommands final : public PasskeyCommands {
  public:
    explicit ShellCommands(ShellCommand call) : call_(std::move(call)) {}
    // The arguments go out as JSON text, and the reply is parsed without exceptions; unparsable
    // text becomes Error{"failed", "failed:reply"}. Errors from the shell pass through unchanged,
    // so passkeyError can read their message.
    Result<Json> run(std::string_view command, const Json& args) override {
        auto reply = call_(std::string(command), args.dump());
        if (!reply) return reply.error();
        Json out = Json::parse(*reply, nullptr, false);
        if (out.is_discarded()) return Error{"failed", "failed:reply"};
        return out;
    }

  private:
    ShellCommand call_;
};

}  // namespace

std::shared_ptr<PasskeyCommands> shellPasskeyCommands(ShellCommand call) {
    // An empty call, as in browser mode, gives null commands. A bridge built on null makes
    // available() false and refuses every request.
    if (!call) return nullptr;
    return std::make_shared<ShellCommands>(std::move(call));
}

Error passkeyError(const Error& failure) {
    const std::string& text = failure.message;
    // Example: "timeout" → "passkey-cancelled". An unknown text such as "bad-request: salt" →
    // "passkey-failed" carrying it, and an empty message carries the code instead.
    if (text == "cancelled" || text == "timeout") return vaultError("passkey-cancelled");
    if (text == "unsupported") return vaultError("prf-unsupported");
    return vaultError("passkey-failed", text.empty() ? failure.code : text);
}

PasskeyBridge::PasskeyBridge(std::shared_ptr<PasskeyCommands> commands, std::string serviceDomain)
    : commands_(std::move(commands)), serviceDomain_(std::move(serviceDomain)) {}

bool PasskeyBridge::available() {
    if (!commands_) return false;
    auto r = commands_->run("passkey_available", Json::object());
    // Anything but a boolean true, including a failed command, means no passkeys.
    return r && r->is_boolean() && r->get<bool>();
}

Result<Json> PasskeyBridge::run(std::string_view command, const Json& request) {
    // Only the service's own domain: a passkey of another party must never open a key here.
    if (!request.is_object() || request.value("rpId", "") != serviceDomain_ ||
        serviceDomain_.empty() || !commands_)
        return vaultError("prf-unsupported");
    // The request is sent wrapped as {"req": request}.
    auto r = commands_->run(command, Json{{"req", request}});
    if (!r) return passkeyError(r.error());
    return r;
}

Result<PasskeySecret> PasskeyBridge::create(const PasskeyCreateRequest& request) {
    // Each call gets a fresh random challenge, and every byte field goes out as a number array.
    Json req = {{"rpId", request.rpId},
                {"challenge", byteArray(challenge())},
                {"userId", byteArray(request.userHandle)},
                {"userName", request.userName},
                {"salt", byteArray(request.salt)}};
    auto made = run("passkey_create", req);
    if (!made) return made.error();
    auto id = made->is_object() ? bytesOf((*made)["credentialId"]) : std::nullopt;
    // Checks run in order: a non-empty credential id ("passkey-failed"), then PRF support
    // ("prf-unsupported"), then the secret.
    if (!id || id->empty()) return vaultError("passkey-failed", "failed:credential");
    if (!(*made)["prfSupported"].is_boolean() || !(*made)["prfSupported"].get<bool>())
        return vaultError("prf-unsupported");
    std::string credentialId = base64url(*id);
    // A null secret costs a second prompt, a passkey_get with the new credential and the same
    // salt; any other value is validated by secretOf.
    if ((*made)["secret"].is_null()) {
        // The authenticator made the passkey but gave no output yet: ask it once more.
        auto secret = getSecret({request.rpId, credentialId, request.salt});
        if (!secret) return secret.error();
        return PasskeySecret{std::move(credentialId), std::move(*secret)};
    }
    auto secret = secretOf(*made);
    if (!secret) return secret.error();
    return PasskeySecret{std::move(credentialId), std::move(*secret)};
}

Result<SecretBytes> PasskeyBridge::getSecret(const PasskeyGetRequest& request) {
    auto id = fromBase64url(request.credentialId);
    // A credential id that does not decode, or decodes to nothing, fails before the person is
    // prompted.
    if (!id || id->empty()) return vaultError("passkey-failed", "bad-request: credential");
    Json req = {{"rpId", request.rpId},
                {"challenge", byteArray(challenge())},
                {"credentialId", byteArray(*id)},
                {"salt", byteArray(request.salt)}};
    auto got = run("passkey_get", req);
    if (!got) return got.error();
    return secretOf(*got);
}

Bytes passkeySalt(std::string_view tenantId) {
    // The same tenant id always gives the same 32 bytes, so the secret can be reproduced on any
    // device.
    return digestOf("ks/prf/v1|" + std::string(tenantId));
}

Bytes passkeyUserHandle(std::string_view tenantId, std::string_view userId) {
    return digestOf("ks/user/v1|" + std::string(tenantId) + "|" + std::string(userId));
}

std::string passkeyUserName(std::string_view emailOrId, std::string_view slug) {
    // Example: "u42" and slug "north" → "u42 (north)".
    return std::string(emailOrId) + " (" + std::string(slug) + ")";
}

}  // namespace corvanta::web::vault
