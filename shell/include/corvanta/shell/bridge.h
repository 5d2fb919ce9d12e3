// The command bridge: runs a command the interface sent, after the policy allows it,
// against the platform ports. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "corvanta/error.h"
#include "corvanta/shell/platform.h"

namespace corvanta::shell {

struct BridgeSettings {
    std::string backendUrl;
    std::string productName = "Corvanta";
    std::string version = CORVANTA_VERSION;
    std::string identifier = CORVANTA_APP_ID;
    std::string serviceDomain = CORVANTA_SERVICE_DOMAIN;  // the passkeys' relying party
};

// The reply to one command: JSON text on success ("null" for nothing), else an error
// whose message is the plain text the interface's call fails with.
using BridgeReply = std::function<void(Result<std::string>)>;

class Bridge {
  public:
    Bridge(BridgeSettings settings, Opener& opener, WindowPort& window, ProcessPort& process);

    // `argsJson` is the command's argument object as JSON text ("{}" when none).
    // `reply` is called exactly once, possibly later (printing).
    void invoke(const std::string& command, const std::string& argsJson, BridgeReply reply);

  private:
    BridgeSettings settings_;
    Opener& opener_;
    WindowPort& window_;
    ProcessPort& process_;
    unsigned nextListenerId_ = 1;
};

}  // namespace corvanta::shell
