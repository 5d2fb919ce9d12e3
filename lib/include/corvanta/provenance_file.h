// The canonical provenance file of an instrument: one exact byte string per set of provenance
// entries, so that a digest of it can be time-stamped and later re-checked by anyone. Texts are
// normalised (NFC, line ends, trailing blanks, trim), dates written in full-width form,
// document references reduced to the part that names the file, entries sorted, and the JSON
// written compactly with sorted keys. Fields that do not change what the file says (the public
// flag, ids, creation times) are not part of it.
//
//   std::vector<provenance::Entry> entries{{.kind = "owner", .date = "1890-2", .title = "A"}};
//   auto file = provenance::canonicalFile(instrumentId, entries);   // Result<std::string>
//   if (file) digest = provenance::sha256Hex(*file);                 // 64 lower-case hex digits
//
// Plain functions without state, safe on any thread; the backend (sealing) and the interface
// (the seal's state on the detail page) both call them, so they always agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::provenance {

inline constexpr std::string_view kFormat = "corvanta-provenance/1";
inline constexpr std::size_t kMaxEntries = 2000;
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// One provenance entry as stored. `locked`: a sealed value of the entry is still closed (the
// vault is locked or an encrypted companion value is present).
struct Entry {
    std::string kind{};
    std::optional<std::string> date{}, title{}, party{}, note{}, document{};
    bool locked = false;
};

// The canonical file (compact JSON, UTF-8), or an Error whose code is "empty" (no entries),
// "too_large" (over kMaxEntries entries or kMaxFileBytes bytes), "locked" (a sealed value is
// still closed, the title is the lock sign or the date "0000") or "invalid" (instrument id not
// a UUID, unknown kind, bad date, empty title). Status 422.
Result<std::string> canonicalFile(std::string_view instrumentId, const std::vector<Entry>& entries);

// Lower-case hexadecimal SHA-256 of `bytes` (also the backend's general digest of tokens).
std::string sha256Hex(std::string_view bytes);

// The normalisation applied to title, party and note: NFC, CR LF and lone CR to LF, U+FEFF
// removed, trailing spaces, tabs, U+00A0 and U+3000 removed from every line, the whole trimmed;
// nullopt when nothing is left.
std::optional<std::string> normalizeText(std::string_view text);
// A document reference as the file carries it: normalised, cut at "#" and "?", a storage
// address reduced to bucket and path, percent-decoded when valid, normalised again.
std::optional<std::string> normalizeDocument(std::string_view text);
// An event date as YYYY, YYYY-MM or YYYY-MM-DD (month and day may be given with one digit);
// nullopt when it is not a real date or the year is 0000.
std::optional<std::string> normalizeDate(std::string_view text);

}  // namespace corvanta::provenance
