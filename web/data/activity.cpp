/*
 * Builds an activity record from an entry and writes it through the entity client, queueing it
 * when offline. When the vault refuses the write, it tries once more with the description emptied.
 */
#include "data/activity.h"

#include <nlohmann/json.hpp>

#include "corvanta/log.h"
#include "data/entity_client.h"

namespace corvanta::data {

Json activityFields(const ActivityEntry& entry, SystemTime now) {
    // A missing timestamp takes the `now` the caller passes in.
    return Json{{"timestamp", formatIso8601(entry.timestamp.value_or(now))},
                {"userName", entry.userName},
                {"action", entry.action},
                {"entityType", entry.entityType},
                {"entityId", entry.entityId},
                {"description", entry.description}};
}

bool isVaultLocked(const Error& error) {
    return error.code == "vault-locked";
}

Status logActivity(const EntityClient& activities, const ActivityEntry& entry) {
    Json fields = activityFields(entry, activities.backend().now());
    auto written = activities.create(fields, {.offline = OfflineWrite::Queue});
    // Retries only when there is description text to drop; an empty description that fails the
    // same way goes straight to logging.
    if (!written && isVaultLocked(written.error()) && !entry.description.empty()) {
        // The entry still counts without its text when the vault cannot seal it.
        fields["description"] = "";
        written = activities.create(fields, {.offline = OfflineWrite::Queue});
    }
    if (!written) {
        logFailure("activity log", written.error());
        return written.error();
    }
    return {};
}

}  // namespace corvanta::data
