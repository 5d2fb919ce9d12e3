// The fixed ASCII labels of the vault's key derivations, each of a set length and carrying the
// version ("ksv1:"). They live in one file, web/public/assets/vault/labels.json, embedded here
// and served to the browser module next to it, so both sides derive the same keys.
//
//   auto l = labels();                         // parsed and checked once
//   if (!l) return l.error();
//   std::string salt = (*l)->tenantSalt + tenantId;
//
// Thread-safe; the file is read on first use.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/error.h"

namespace corvanta::web::vault {

struct Labels {
    std::string tenantSalt;  // salt of every derived key, before the tenant id
    std::string field;       // field keys, before ["table","column"]
    std::string fileKek;     // the key that wraps file keys
    std::string blindIndex;  // blind index keys, before the index label
    std::string attest;      // member attestation key
    std::string tablesTag;   // tables tag key
    std::string keyId;       // key id
    std::string seal;        // salt of sealed values' keys
    std::string wrap;        // salt of wrapped tenant keys
    std::string passkey;     // info of passkey-protected private keys
};

struct LabelRule {
    std::string_view name;  // member of the file
    std::size_t length;
    bool endsWithSlash;  // the label is followed by more text
};
std::span<const LabelRule> labelRules();

// Every rule's member present, printable ASCII of its length, all distinct, each naming the
// version: "bad-labels" otherwise.
Result<Labels> parseLabels(std::string_view json);
// The embedded file, parsed once.
Result<const Labels*> labels();

}  // namespace corvanta::web::vault
