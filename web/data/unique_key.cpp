/*
 * A write error counts as a refusal by `key` only when its code is a unique violation and the
 * key's name appears in its message, details or hint.
 */
#include "data/unique_key.h"

#include "data/backend_errors.h"

namespace corvanta::data {

bool violatesUniqueKey(const Error& e, std::string_view key) {
    return isUniqueViolation(e.code) &&
           (e.message.find(key) != std::string::npos || e.details.find(key) != std::string::npos ||
            e.hint.find(key) != std::string::npos);
}

}  // namespace corvanta::data
