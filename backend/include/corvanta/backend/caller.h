// Who is calling: anonymous (publishable key only) or a signed-in account with its
// memberships in tenants (from zelto_users, active rows only).
#pragma once

#include <string>
#include <vector>

#include "corvanta/backend/schema.h"

namespace corvanta::backend {

struct Membership {
    std::string tenantId;
    std::string zeltoUserId;
    std::string role;  // normalised: "admin" → "Admin"
};

struct Caller {
    bool anonymous = true;
    std::string userId;  // token "sub"
    std::string email;
    std::string aal;
    std::string sessionId;
    long long expiresAt = 0;  // token "exp", seconds since the epoch
    std::string clientAddress;
    std::vector<Membership> memberships;

    // Tenants in which this caller satisfies `who` (empty for Anyone/Authenticated/Nobody).
    std::vector<std::string> tenantsFor(Who who) const;
    bool satisfiesWithoutTenant(Who who) const;  // Anyone, or Authenticated when signed in
    bool hasTenant(Who who, const std::string& tenantId) const;
    // The gate of procedures and server functions: Anyone; Authenticated when signed in;
    // Member, Staff or Admin when that role is held in at least one workspace; never Nobody.
    bool mayCall(Who who) const;
};

std::string normaliseRole(const std::string& role);
bool roleSatisfies(const std::string& role, Who who);

}  // namespace corvanta::backend
