// The signing links' table, the kinds of documents that can be signed, and the check of a
// signature image.
#include <cstdint>

#include "corvanta/backend/schema.h"
#include "signing.h"

namespace corvanta::backend {
namespace {

// The list of signable kinds, built on first use as a function-local static so it exists before
// any addSignableKind call; it starts with the consignment kind.
std::vector<SignableKind>& kinds() {
    static std::vector<SignableKind> list{consignmentSigning()};
    return list;
}

// Reads four bytes from `at` as an unsigned big-endian number, the byte order PNG uses for lengths
// and sizes; the caller keeps at + 4 within the view, e.g. bytes 0, 0, 0, 13 give 13.
std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

Error badImage(const std::string& why) {
    return Error{"22023", "signature: " + why, 400};
}

}  // namespace

void registerSigningTables(Registry& r) {
    using T = ColumnType;
    // clang-format off
    // Signing links: the SHA-256 of each token (never the token), the document it opens and
    // until when. Written only by the signing procedures.
    r.add(TableBuilder("sign_tokens")
              .uuidKey()
              .tenant()
              .col("kind", T::Text).notNull()
              .col("document_id", T::Uuid).notNull()
              .col("token_hash", T::Text).notNull()
              .col("created_ms", T::Integer).notNull()
              .col("expires_ms", T::Integer).notNull()
              .col("revoked_ms", T::Integer)
              .unique("sign_tokens_token_hash_key", {"token_hash"})
              .index("sign_tokens_document_idx", {"kind", "document_id"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

// A kind registered twice keeps one entry, the later one; a new kind name is appended.
void addSignableKind(SignableKind kind) {
    for (auto& k : kinds()) {
        if (k.kind == kind.kind) {
            k = std::move(kind);
            return;
        }
    }
    kinds().push_back(std::move(kind));
}

// The pointer points into the static list and stays valid only until addSignableKind next appends.
const SignableKind* findSignableKind(std::string_view kind) {
    for (const auto& k : kinds())
        if (k.kind == kind) return &k;
    return nullptr;
}

// Exactly 64 lower-case hexadecimal characters, the length of a hex SHA-256; upper-case letters
// are refused.
bool wellFormedSignToken(std::string_view token) {
    if (token.size() != 64) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Only the header and the tail are checked, not the pixel data.
Status checkSignatureImage(std::string_view bytes) {
    if (bytes.size() > kMaxSignatureBytes)
        return Error{"PGRST413", "signature: larger than 1 MB", 413};
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Signature, then the IHDR chunk: length 13, type, width, height, depth, colour type…
    if (bytes.size() < 8 + 8 + 13 + 4) return badImage("not a PNG image");
    // The 33-byte minimum (8 signature bytes, IHDR length and type, its 13 data bytes and CRC)
    // keeps every fixed offset read below inside the view.
    for (int i = 0; i < 8; ++i)
        if (static_cast<unsigned char>(bytes[i]) != kPng[i]) return badImage("not a PNG image");
    // The first chunk must be IHDR: its length sits at byte 8 and its type at byte 12.
    if (bigEndian32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR")
        return badImage("not a PNG image");
    // Width and height open the IHDR data, at bytes 16 and 20.
    std::uint32_t width = bigEndian32(bytes, 16), height = bigEndian32(bytes, 20);
    if (width < kMinSignatureSide || height < kMinSignatureSide ||
        width > static_cast<std::uint32_t>(kMaxSignatureWidth) ||
        height > static_cast<std::uint32_t>(kMaxSignatureHeight))
        return badImage("dimensions out of range");
    // A file ends with the IEND chunk's type and its 4-byte CRC, so the type sits 8 bytes before
    // the end.
    if (bytes.substr(bytes.size() - 8, 4) != "IEND") return badImage("not a complete PNG image");
    return {};
}

}  // namespace corvanta::backend
