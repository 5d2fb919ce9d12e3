// The buckets the service keeps, checks on stored-file names, and whose folder a name is in.
//
// A bucket's rules may give the first path segment an owner: a workspace ("<tenant id>/images/
// 1-x.jpg" in `instruments`) or an account ("<account id>/avatar.png" in `avatars`). Such a
// segment must be the caller's own on every write (upload, upsert; the target of any later move
// or copy), and the check runs before the name is looked up, so that the answer for another
// workspace's folder is the same whether or not something is stored there.
//
//   const Bucket* b = findBucket("instruments");
//   if (auto s = checkWritePath(*b, name, caller); !s) return errorResponse(s.error());
//   std::string tenant = folderTenant(*b, name);   // "" when the folder names no workspace
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/schema.h"
#include "corvanta/error.h"

namespace corvanta::backend {

// What a bucket's first path segment names.
enum class FolderOwner {
    None,     // folders are plain names ("certificates/…"); the workspace comes from metadata
    Tenant,   // a first segment that is an id names the workspace, whose staff may write there
    Account,  // a first segment names the uploading account; only that account writes there
};

struct Bucket {
    const char* name;
    bool isPublic;
    size_t maxBytes;
    FolderOwner folderOwner = FolderOwner::None;
    // Every name must sit in an owner's folder (avatars); otherwise top-level names such as
    // "<uuid>.jpg" are allowed and belong to nobody's folder.
    bool folderRequired = false;
};
const Bucket* findBucket(std::string_view name);

// A relative "/"-separated name without "..", ".", empty segments, NUL, backslashes or
// control characters, valid UTF-8, at most 1024 bytes.
bool validObjectName(std::string_view name);

// The workspace whose folder holds `name` (lower-case id), "" when the bucket's folders name no
// workspace or the first segment is not an id.
std::string folderTenant(const Bucket& bucket, std::string_view name);
// The account whose folder holds `name` (lower-case id), "" when there is none.
std::string folderAccount(const Bucket& bucket, std::string_view name);

// Whether `caller` may create or replace an object at `name`: a folder owned by a workspace
// needs an Admin or Staff member of it, a folder owned by an account needs that account.
// Refusals are 42501 (401 anonymous, 403 signed in).
Status checkWritePath(const Bucket& bucket, std::string_view name, const Caller& caller);

}  // namespace corvanta::backend
