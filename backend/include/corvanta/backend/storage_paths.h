// Checks on stored-file names and the buckets the service keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/backend/schema.h"

namespace corvanta::backend {

struct Bucket {
    const char* name;
    bool isPublic;
    size_t maxBytes;
};
const Bucket* findBucket(std::string_view name);

// A relative "/"-separated name without "..", ".", empty segments, NUL, backslashes or
// control characters, valid UTF-8, at most 1024 bytes.
bool validObjectName(std::string_view name);

}  // namespace corvanta::backend
