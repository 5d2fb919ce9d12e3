// A software authenticator for the vault's passkey tests: it answers the shell's passkey
// commands as a platform authenticator with the PRF extension would. Each credential has a
// random id and a random key of its own; its PRF output for a salt is HMAC-SHA-256 under that
// key, so the same passkey always gives the same secret and another passkey a different one.
//
//   auto device = std::make_shared<SoftAuthenticator>("corvanta.app");
//   device->secretOnCreate = false;                  // the caller must ask again with get
//   auto bridge = std::make_shared<PasskeyBridge>(device, "corvanta.app");
//
// Two authenticators stand for two devices: a credential made on one is unknown to the other
// ("failed:credential"). Thread-safe: tests call it from the vault client only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/crypto.h"
#include "vault/passkey.h"

namespace corvanta::web::vault {

class SoftAuthenticator final : public PasskeyCommands {
  public:
    explicit SoftAuthenticator(std::string rpId) : rpId_(std::move(rpId)) {}

    bool secretOnCreate = true;         // false: creation answers `secret` null
    bool prfSupported = true;           // false: creation reports no PRF
    std::string failNext;               // the next command fails with this text
    std::vector<std::string> commands;  // every command asked, in order
    std::vector<Json> requests;         // their `req`

    Result<Json> run(std::string_view command, const Json& args) override {
        std::lock_guard lock(mutex_);
        commands.emplace_back(command);
        if (command == "passkey_available") return Json(true);
        const Json& req = args["req"];
        requests.push_back(req);
        if (!failNext.empty()) {
            std::string text = std::exchange(failNext, "");
            return Error{"failed", text};
        }
        if (req.value("rpId", "") != rpId_) return Error{"unsupported", "unsupported"};
        Bytes salt = req["salt"].get<Bytes>();
        if (command == "passkey_create") {
            auto id = randomBytes(16);
            auto key = randomBytes(32);
            if (!id || !key) return Error{"failed", "failed:prf"};
            std::string name = base64url(*id);
            keys_[name] = *key;
            Json out = {{"credentialId", *id},
                        {"secret", secretOnCreate && prfSupported ? prf(*key, salt) : Json()},
                        {"prfSupported", prfSupported}};
            return out;
        }
        if (command == "passkey_get") {
            Bytes id = req["credentialId"].get<Bytes>();
            auto it = keys_.find(base64url(id));
            if (it == keys_.end()) return Error{"failed", "failed:credential"};
            return Json{
                {"credentialId", id}, {"secret", prf(it->second, salt)}, {"prfSupported", true}};
        }
        return Error{"refused", "refused"};
    }

  private:
    static Json prf(const Bytes& key, const Bytes& salt) {
        auto mac = hmac(ByteView{key.data(), key.size()}, ByteView{salt.data(), salt.size()});
        return mac ? Json(Bytes(mac->begin(), mac->end())) : Json();
    }
    std::mutex mutex_;
    std::string rpId_;
    std::map<std::string, Bytes> keys_;  // credential id (base64url) → its PRF key
};

}  // namespace corvanta::web::vault
