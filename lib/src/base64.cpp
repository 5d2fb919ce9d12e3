/*
 * Encodes and decodes standard Base64 ("+" and "/", "=" padding) through OpenSSL's block
 * functions. Decoding checks the text itself first, because the block decoder would also take less
 * strict input.
 */
#include "corvanta/base64.h"

#include <openssl/evp.h>

namespace corvanta {

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Unpadded or cut text is refused: "QQ" (length 2) fails, and only "QQ==" decodes.
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // A "=" counts only in the last two places, and in the second-to-last only when another
        // "=" follows: "QQ==" and "QUE=" pass, "Q=Q=" does not.
        bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alnum && c != '+' && c != '/' && !pad) return std::nullopt;
    }
    std::string out(3 * (text.size() / 4), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock keeps the bytes the padding stands for.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    // Example: "QQ==" comes back from the block decoder as three bytes, two of them for the
    // padding, which leaves the single byte "A".
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace corvanta
