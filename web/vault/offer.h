// Whether a workspace is offered the vault (`isAllowed`) and whether it may set one up here
// (`mayEnable`): offered at once to the built-in pilot workspaces (the build setting
// CORVANTA_VAULT_PILOTS) and to a workspace this run has already seen with a vault; otherwise
// by the workspace's `vault_enabled`, with the device's memory of a vault it has seen
// ("corvo.vault.seen.<slug>") deciding when the answer cannot be read. A negative answer is
// kept for the run until a fresh question.
//
//   VaultOffer offer;                                   // one per interface run (session)
//   auto offered = offer.isAllowed(slug, facts, device, /*fresh=*/false);
//   if (offered && !*offered) …                          // the vault's state is "none"
//   if (!offer.mayEnable(slug, tenantRow)) …             // set-up fails with "not-allowed"
//
// Threads: any; the run's memory is guarded by a mutex, the facts are asked on the caller's
// thread (reading the tenant row may block on the backend).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web {
class KeyValueStore;
}

namespace corvanta::web::vault {

// The built-in pilot workspaces (slugs).
const std::vector<std::string>& pilotWorkspaces();

// What the offer asks of the running interface.
class OfferFacts {
  public:
    virtual ~OfferFacts() = default;
    virtual bool signedIn() = 0;
    // Whether the workspace's tenant row has been read in this run.
    virtual bool tenantRowRead() = 0;
    virtual bool offlineCopyOn() = 0;
    virtual bool networkDown() = 0;
    virtual Result<Json> tenantRow() = 0;
    // `vault_enabled` of the workspace, read by its slug at this moment.
    virtual Result<bool> vaultEnabledBySlug() = 0;
};

class VaultOffer {
  public:
    explicit VaultOffer(std::vector<std::string> pilots = pilotWorkspaces());

    // Offered or not; fails with the offline error (no network, the row never read, the
    // device has seen a vault) or with the tenant row's error when the device has seen one.
    Result<bool> isAllowed(const std::string& slug, OfferFacts& facts, KeyValueStore& device,
                           bool fresh);
    // A pilot workspace, or one whose tenant row has a `vault_enabled` column at all.
    bool mayEnable(const std::string& slug, const Json& tenantRow) const;
    // Remembers that the workspace has a vault, for the run and on the device.
    void markSeen(const std::string& slug, KeyValueStore& device);

  private:
    std::vector<std::string> pilots_;
    std::mutex mutex_;
    std::set<std::string> seen_, refused_;
};

}  // namespace corvanta::web::vault
