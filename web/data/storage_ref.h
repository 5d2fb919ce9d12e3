// References to files in the backend's storage. A stored reference is either an address
// containing "/object/public/", "/object/sign/" or "/object/authenticated/" followed by
// bucket and path (a query such as the signing token is dropped), or plain "bucket/path".
//
//   parseStorageRef(text)   bucket + URL-decoded path; refuses empty parts, bad %-escapes,
//                           any ".." in the path, a leading "/" and control characters
//   storagePath(ref)        "bucket/path" as stored in records
//   uploadPath("t1", "email-images", "Mein Foto.png", 1765843200000, "k3x9q2ab")
//                           "t1/email-images/1765843200000-k3x9q2ab-Mein_Foto.png": the path of
//                           a file uploaded to a workspace's folder (no overwrite)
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

// A file name as stored: A–Z, a–z, 0–9, "." and "-" kept, every other character (each code
// point of a UTF-8 text) becomes "_"; "file" when nothing is left.
std::string storedFileName(std::string_view name);
// tenant id, "/", folder, "/", the time in milliseconds, "-", `random` (base-36 text), "-" and
// the stored file name.
std::string uploadPath(std::string_view tenantId, std::string_view folder, std::string_view name,
                       long long nowMs, std::string_view random);
// `length` random base-36 characters (lower case) from the system's random source.
std::string randomBase36(std::size_t length);

}  // namespace corvanta::data
