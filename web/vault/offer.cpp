/*
 * Decides whether a workspace may use the vault: pilot slugs named at build time always may. Other
 * slugs are decided from the tenant row and a per-device "seen" flag. Slugs that pass are
 * remembered in `seen_` and on the device; refusals are cached in `refused_` until a fresh check.
 * Both sets are guarded by `mutex_`.
 */
#include "vault/offer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/error_text.h"
#include "app/storage.h"

#ifndef CORVANTA_VAULT_PILOTS
#define CORVANTA_VAULT_PILOTS "demo"
#endif

namespace corvanta::web::vault {
// Splits the build-time list on ',' or ';' and drops empty pieces: "a,,b;" gives {"a","b"}, and
// the default gives {"demo"}.
const std::vector<std::string>& pilotWorkspaces() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        std::string all = CORVANTA_VAULT_PILOTS;
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find_first_of(",;", start);
            if (end == std::string::npos) end = all.size();
            if (end > start) out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }();
    return list;
}

VaultOffer::VaultOffer(std::vector<std::string> pilots) : pilots_(std::move(pilots)) {}

void VaultOffer::markSeen(const std::string& slug, KeyValueStore& device) {
    {
        std::lock_guard lock(mutex_);
        seen_.insert(slug);
        refused_.erase(slug);
    }
    // An empty slug still enters the in-memory set but is never written to the device; the store's
    // result is ignored.
    if (!slug.empty()) (void)device.set(vaultSeenKey(slug), "1");
}

bool VaultOffer::mayEnable(const std::string& slug, const Json& tenantRow) const {
    if (std::find(pilots_.begin(), pilots_.end(), slug) != pilots_.end()) return true;
    // The member's presence is enough, whatever its value, including false.
    return tenantRow.is_object() && tenantRow.contains("vault_enabled");
}

Result<bool> VaultOffer::isAllowed(const std::string& slug, OfferFacts& facts,
                                   KeyValueStore& device, bool fresh) {
    {
        std::lock_guard lock(mutex_);
        // Pilot and already-seen slugs pass without consulting any facts, even offline.
        if (std::find(pilots_.begin(), pilots_.end(), slug) != pilots_.end() || seen_.count(slug))
            return true;
        if (refused_.count(slug) && !fresh) return false;
    }
    if (!facts.signedIn()) return false;
    const bool seenHere = vaultSeenOnDevice(device, slug);
    // Offline with neither a read row nor an offline copy: a device that has seen the vault gets
    // an error instead of a silent refusal.
    if (!facts.tenantRowRead() && !facts.offlineCopyOn() && facts.networkDown()) {
        if (seenHere) return offlineError();
        return false;
    }
    auto row = facts.tenantRow();
    if (!row) {
        if (seenHere) return row.error();
        return false;
    }
    if (row->is_object() && row->value("vault_enabled", false) == true) {
        markSeen(slug, device);
        return true;
    }
    // Only on a fresh check, with the member present but not true, is a second lookup by slug
    // tried.
    if (fresh && row->is_object() && row->contains("vault_enabled")) {
        auto enabled = facts.vaultEnabledBySlug();
        if (enabled && *enabled) {
            markSeen(slug, device);
            return true;
        }
    }
    // Passes on the device flag alone, without adding to `seen_`, so later calls check again.
    if (seenHere) return true;
    std::lock_guard lock(mutex_);
    refused_.insert(slug);
    return false;
}

}  // namespace corvanta::web::vault
