// The vectors of the independent implementation (make_vectors.py), read once per test binary.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "vault/crypto.h"

namespace corvanta::web::vault::testing {

inline const Json& vectors() {
    static const Json doc = [] {
        std::ifstream in(CORVANTA_VAULT_VECTORS);
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }();
    return doc;
}

// Base64url text of the vectors as bytes (the vectors are well-formed).
inline Bytes bytesOf(const Json& text) {
    return fromBase64url(text.get<std::string>()).value();
}

}  // namespace corvanta::web::vault::testing
