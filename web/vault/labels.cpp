/*
 * Parses and checks the embedded label file into one `Labels` value, once per process.
 * `parseLabels` walks `kRules` in order. For each rule it reads the member of that name and checks
 * its characters, length, version prefix and trailing slash. It then refuses a text already taken
 * by an earlier rule and stores the text through `slot`. `labels()` runs `parseLabels` under
 * `call_once` and keeps the `Result`, so every caller shares one parsed value or one error.
 */
#include "vault/labels.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/embedded.h"
#include "corvanta/json.h"

const corvanta::embedded::Bundle& corvantaVaultLabels();

namespace corvanta::web::vault {
namespace {

// Lengths include the 5-character version prefix: tenantSalt at 10 leaves five more characters,
// the last of which must be '/'.
constexpr LabelRule kRules[] = {{"tenantSalt", 10, true}, {"field", 12, true},
                                {"fileKek", 14, false},   {"blindIndex", 12, true},
                                {"attest", 19, false},    {"tablesTag", 16, false},
                                {"keyId", 12, false},     {"seal", 12, false},
                                {"wrap", 13, false},      {"passkey", 17, false}};

constexpr std::string_view kVersion = "ksv1:";

// Each name in `kRules` has a case here, so the dereference in `parseLabels` never meets nullptr.
std::string* slot(Labels& l, std::string_view name) {
    if (name == "tenantSalt") return &l.tenantSalt;
    if (name == "field") return &l.field;
    if (name == "fileKek") return &l.fileKek;
    if (name == "blindIndex") return &l.blindIndex;
    if (name == "attest") return &l.attest;
    if (name == "tablesTag") return &l.tablesTag;
    if (name == "keyId") return &l.keyId;
    if (name == "seal") return &l.seal;
    if (name == "wrap") return &l.wrap;
    if (name == "passkey") return &l.passkey;
    return nullptr;
}

Error bad(std::string_view what) {
    return Error("bad-labels", "vault labels: " + std::string(what), 500);
}

}  // namespace

std::span<const LabelRule> labelRules() {
    return kRules;
}

Result<Labels> parseLabels(std::string_view json) {
    Json doc = Json::parse(json, nullptr, false);
    if (!doc.is_object()) return bad("not a JSON object");
    // With the per-rule presence check below, an equal count means no member outside `kRules` can
    // slip through.
    if (doc.size() != std::size(kRules)) return bad("unexpected members");
    Labels out;
    std::set<std::string> seen;
    for (const LabelRule& rule : kRules) {
        if (!doc.contains(rule.name) || !doc[rule.name].is_string()) {
            return bad(std::string(rule.name) + " missing");
        }
        const auto& text = doc[rule.name].get_ref<const std::string&>();
        bool ascii = true;
        // Printable ASCII only: space (0x20), control bytes and every byte of a multi-byte UTF-8
        // character fail.
        for (unsigned char c : text) ascii = ascii && c >= 0x21 && c <= 0x7e;
        if (!ascii || text.size() != rule.length || !text.starts_with(kVersion) ||
            text.ends_with('/') != rule.endsWithSlash) {
            return bad(std::string(rule.name) + " malformed");
        }
        if (!seen.insert(text).second) return bad(std::string(rule.name) + " not distinct");
        *slot(out, rule.name) = text;
    }
    return out;
}

Result<const Labels*> labels() {
    static std::once_flag once;
    // A failure is cached like a success: once the file is missing or malformed, every later call
    // returns that same error without reading it again.
    static Result<Labels> parsed = bad("not read");
    std::call_once(once, [] {
        embedded::Store store(corvantaVaultLabels());
        auto file = store.read("labels.json");
        parsed = file ? parseLabels(*file) : bad("file missing");
    });
    if (!parsed) return parsed.error();
    return &parsed.value();
}

}  // namespace corvanta::web::vault
