/*
 * Turns stored provenance rows into the canonical file, hashes it and compares the hash with the
 * newest seal, and maps sealing failures to catalogue keys. Calls flow provenanceFile →
 * provenanceDigest → sealState; the digest passed to sealState must come from the current rows for
 * the comparison to mean anything.
 */
#include "inventory/seal_state.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "corvanta/provenance_file.h"
#include "inventory/instrument.h"

namespace corvanta::web::inventory {
namespace {

// Only string values count; a missing key, null or a number all give nullopt.
std::optional<std::string> optionalText(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Any non-null encrypted column marks the entry locked, even when its plain column is also set.
bool hasSealedValue(const Json& row) {
    for (const char* k : {"eventDateEnc", "titleEnc", "partyEnc", "noteEnc", "documentUrlEnc"})
        if (auto it = row.find(k); it != row.end() && !it->is_null()) return true;
    return false;
}

}  // namespace

std::optional<std::string> provenanceFile(std::string_view instrumentId, const Json& rows) {
    std::vector<provenance::Entry> entries;
    if (rows.is_array())
        for (const auto& r : rows) {
            if (!r.is_object()) continue;
            entries.push_back({.kind = textField(r, "kind"),
                               .date = optionalText(r, "eventDate"),
                               .title = optionalText(r, "title"),
                               .party = optionalText(r, "party"),
                               .note = optionalText(r, "note"),
                               .document = optionalText(r, "documentUrl"),
                               .locked = hasSealedValue(r)});
        }
    auto file = provenance::canonicalFile(instrumentId, entries);
    if (!file) return std::nullopt;
    return std::move(*file);
}

std::optional<std::string> provenanceDigest(std::string_view instrumentId, const Json& rows) {
    auto file = provenanceFile(instrumentId, rows);
    if (!file) return std::nullopt;
    return provenance::sha256Hex(*file);
}

// A seal with no digest reads Changed; Unchanged needs both the current format and an equal
// digest, so a seal made under another format reads Changed.
SealState sealState(const Json& seal, const std::optional<std::string>& digest) {
    if (!seal.is_object()) return SealState::None;
    if (digest && textField(seal, "format") == provenance::kFormat &&
        textField(seal, "digest") == *digest)
        return SealState::Unchanged;
    return SealState::Changed;
}

std::string sealErrorKey(std::string_view code, std::string_view message) {
    static const std::pair<std::string_view, std::string_view> keys[] = {
        {"tsa_unreachable", "seal_err_tsa"},
        {"tsa_rejected", "seal_err_rejected"},
        {"tsa_invalid", "seal_err_invalid"},
        {"tsa_not_configured", "seal_err_config"},
        {"seals_missing", "seal_err_config"},
        {"rate_limited", "seal_err_limit"},
        {"vault", "seal_vault"},
        {"empty", "seal_empty_hint"},
        {"mfa_required", "seal_err_mfa"},
    };
    // The code is matched against every key before the message is tried: code "x" with message
    // "rate_limited" gives "seal_err_limit"; no match gives the generic key.
    for (std::string_view candidate : {code, message})
        for (const auto& [c, key] : keys)
            if (candidate == c) return std::string(key);
    return "seal_err_generic";
}

}  // namespace corvanta::web::inventory
