/*
 * Draws random bytes from the kernel's getrandom call and shapes them into version 4 UUID text and
 * URL-safe tokens, while isUuid checks only the textual layout. secureRandomBytes is the single
 * source for both generators, and it ends the process instead of returning fewer or weaker bytes.
 */
#include "corvanta/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace corvanta {

// Loops because one getrandom call may fill fewer bytes than asked. With flags 0 it reads the
// kernel's main pool; an interrupted call retries, and any other error aborts.
std::string secureRandomBytes(size_t bytes) {
    std::string out(bytes, '\0');
    size_t filled = 0;
    while (filled < bytes) {
        const ssize_t n = ::getrandom(out.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without a secure source nothing that needs randomness may go on.
            std::abort();
        }
        filled += static_cast<size_t>(n);
    }
    return out;
}

std::string newUuid() {
    std::string raw = secureRandomBytes(16);
    // Keeps the low nibble of byte 6 and sets the high nibble to 4; byte 8 keeps its low six bits
    // and gets the top bits 10.
    raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0f) | 0x40);  // version 4
    raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3f) | 0x80);  // RFC variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 lowercase hex
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const auto b = static_cast<unsigned char>(raw[i]);
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

// Accepts either letter case and does not check the version or variant bits, so any 36-character
// hex text with dashes in the right places passes.
bool isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Base64url without padding: each 3 bytes become 4 characters, and a trailing 1 or 2 bytes become
// 2 or 3. For 16 bytes that is 5 groups (20 characters) plus 2, giving 22, which equals the
// reserve (16*4+2)/3.
std::string randomToken(size_t bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string raw = secureRandomBytes(bytes);
    std::string out;
    out.reserve((bytes * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= raw.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                           (static_cast<unsigned char>(raw[i + 1]) << 8) |
                           static_cast<unsigned char>(raw[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = raw.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(raw[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                           (static_cast<unsigned char>(raw[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace corvanta
