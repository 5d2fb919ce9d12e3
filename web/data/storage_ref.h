// References to files in the backend's storage. A stored reference is either an address
// containing "/object/public/", "/object/sign/" or "/object/authenticated/" followed by
// bucket and path (a query such as the signing token is dropped), or plain "bucket/path".
//
//   parseStorageRef(text)   bucket + URL-decoded path; refuses empty parts, bad %-escapes,
//                           any ".." in the path, a leading "/" and control characters
//   storagePath(ref)        "bucket/path" as stored in records
#pragma once

#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::data {

struct StorageRef {
    std::string bucket;
    std::string path;  // decoded, never containing ".."

    bool operator==(const StorageRef&) const = default;
};

// Fails with code "bad-storage-ref" and a message naming the reason.
Result<StorageRef> parseStorageRef(std::string_view text);
std::string storagePath(const StorageRef& ref);

}  // namespace corvanta::data
