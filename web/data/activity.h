// The activity log: one short line per notable action (log in, instrument added, status
// changed, contract signed, …), kept in table `activities`.
//
//   logActivity(activities, {.action = "instrument_status_changed",
//                            .entityType = "Instrument", .entityId = id,
//                            .description = "V-12 → Sold", .userName = user.fullName});
//
// Writing never blocks the action it records: the entry is created with queueing allowed when
// offline; a create refused because the vault is locked is tried once more with an empty
// description; any further failure is logged ("activity log failed: …") and dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "corvanta/time.h"

namespace corvanta::data {

class EntityClient;

struct ActivityEntry {
    std::string action{};      // login, instrument_added, instrument_edited, …
    std::string entityType{};  // "Instrument", "Approval", …
    std::string entityId{};
    std::string description{};              // short text, e.g. stock number, arrow and new status
    std::string userName{};                 // the acting user's display name ("" when unknown)
    std::optional<SystemTime> timestamp{};  // default: now
};

// The record as the entity client writes it (camelCase fields; tenant added by the client).
Json activityFields(const ActivityEntry& entry, SystemTime now);

// Writes the entry through the `Activity` entity client; answers the outcome for callers that
// want it (tests), but callers may ignore it: failures are already logged.
Status logActivity(const EntityClient& activities, const ActivityEntry& entry);

// A failure caused by the locked vault ("vault-locked"): the retry without description.
bool isVaultLocked(const Error& error);

}  // namespace corvanta::data
