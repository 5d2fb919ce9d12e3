// The seal of an instrument's provenance file as the page shows it: the digest of today's
// canonical file (corvanta/provenance_file.h) compared with the stored seal, and the messages
// for the sealing function's error codes. Plain logic; any thread.
//
//   auto digest = provenanceDigest(instrumentId, rows);      // nullopt: no file to seal
//   sealState(latestSeal, digest);                           // SealState::Unchanged, …
//   sealErrorKey("tsa_invalid");                             // "seal_err_invalid"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json.h"

namespace corvanta::web::inventory {

// The canonical file of the stored entries (camelCase rows), or nullopt when there is no file
// (no entries, a locked or invalid entry, too large).
std::optional<std::string> provenanceFile(std::string_view instrumentId, const Json& rows);

// The SHA-256 (lower-case hex) of provenanceFile, or nullopt when there is no file.
std::optional<std::string> provenanceDigest(std::string_view instrumentId, const Json& rows);

enum class SealState { None, Unchanged, Changed };
// `seal` is the newest `provenance_seals` row (null when none).
SealState sealState(const Json& seal, const std::optional<std::string>& digest);

// The catalogue key of a sealing failure from its code (or, for an answer {error: code},
// from the message that carries it).
std::string sealErrorKey(std::string_view code, std::string_view message = {});

}  // namespace corvanta::web::inventory
