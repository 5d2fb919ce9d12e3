/*
 * Decides what a caller may reach. roleSatisfies tests one membership role against a required
 * level, and tenantsFor gathers the distinct tenants where some membership qualifies. hasTenant
 * checks a single tenant, and mayCall asks whether any tenant, or no tenant at all, would do.
 * Anyone and Authenticated never need a membership.
 */
#include "corvanta/backend/caller.h"

#include <algorithm>

namespace corvanta::backend {

std::string normaliseRole(const std::string& role) {
    // Only the exact lowercase spelling is mapped; every other value passes through, and
    // roleSatisfies compares case exactly.
    return role == "admin" ? "Admin" : role;
}

bool roleSatisfies(const std::string& role, Who who) {
    switch (who) {
        case Who::Member:
            return role == "Admin" || role == "Staff" || role == "Owner" || role == "Client";
        case Who::Staff:
            return role == "Admin" || role == "Staff";
        case Who::Admin:
            return role == "Admin";
        // Anyone, Authenticated and Nobody land here, so tenant lookups never match them.
        default:
            return false;
    }
}

std::vector<std::string> Caller::tenantsFor(Who who) const {
    std::vector<std::string> out;
    if (anonymous) return out;
    // The linear find keeps first-seen order and drops a tenant listed by two qualifying
    // memberships.
    for (const auto& m : memberships)
        if (roleSatisfies(m.role, who) &&
            std::find(out.begin(), out.end(), m.tenantId) == out.end())
            out.push_back(m.tenantId);
    return out;
}

bool Caller::satisfiesWithoutTenant(Who who) const {
    return who == Who::Anyone || (who == Who::Authenticated && !anonymous);
}

bool Caller::hasTenant(Who who, const std::string& tenantId) const {
    if (satisfiesWithoutTenant(who)) return true;
    for (const auto& m : memberships)
        if (m.tenantId == tenantId && roleSatisfies(m.role, who)) return true;
    return false;
}

bool Caller::mayCall(Who who) const {
    if (who == Who::Nobody) return false;
    // Nobody is refused before the tenant-free check.
    return satisfiesWithoutTenant(who) || !tenantsFor(who).empty();
}

}  // namespace corvanta::backend
