// The downloadable record of a provenance seal: a ZIP that anyone can check with standard
// tools, holding exactly
//   provenance-file.json   the canonical provenance file that was sealed
//   seal.tsr               the authority's RFC 3161 answer (DER)
//   tsa-certificate.pem    every certificate the answer carries, PEM
//   seal.json              the seal's facts, pretty-printed
//   README.txt             what the seal proves and the OpenSSL commands that check it
//
//   provenance::SealRecord r{.file = canonical, .response = der, .digest = row.digest, …,
//                            .texts = {t("seal_readme_title"), …}};
//   auto zip = provenance::sealRecordZip(r);                  // Result<std::string>
//   auto name = provenance::sealRecordFileName("V-100 Strad", "2026-12-15");
//   // "seal-V-100-Strad-2026-12-15.zip"
//
// Plain functions without state, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::provenance {

// The README's sentences in the reader's language (catalogue texts seal_readme_*).
struct SealRecordTexts {
    std::string title{}, confidential{}, proves{}, trust{}, steps{}, ca{};
};

struct SealRecord {
    std::string file{};      // the canonical provenance file, as sealed
    std::string response{};  // the time-stamp answer, DER (the seal's token decoded)
    std::string digest{};    // lower-case hex SHA-256 of `file`
    long long entries = 0;
    std::string sealedAt{};  // the time stamp's time, ISO-8601
    std::string authority{}, authorityHost{}, serial{}, policy{};
    bool containsOwners = false;  // the file names previous owners
    SealRecordTexts texts{};
};

// The ZIP's bytes. Error "invalid" when `file` does not have `digest` or the answer holds no
// signed token.
Result<std::string> sealRecordZip(const SealRecord& record);

// Every certificate in a time-stamp answer's token, as PEM blocks (Base64 in lines of 64).
Result<std::string> tokenCertificatesPem(std::string_view response);

// "seal-" + the stock number reduced to A–Z, a–z, 0–9, ".", "_", "-" (NFKD first, other runs
// become "-", at most 40 characters) + "-" + the seal day + ".zip"; empty parts are left out
// with their hyphen.
std::string sealRecordFileName(std::string_view stockNo, std::string_view sealDay);

}  // namespace corvanta::provenance
