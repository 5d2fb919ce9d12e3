/*
 * Turns stored file references into a bucket and a decoded path, and builds names and paths for
 * uploads. parseStorageRef strips an address down to the part after a storage marker, or takes
 * plain "bucket/path" text. It splits at the first slash, percent-decodes the path and refuses
 * unsafe forms. storedFileName and randomBase36 supply the parts that uploadPath joins.
 */
#include "data/storage_ref.h"

#include <optional>
#include <random>

namespace corvanta::data {
namespace {

constexpr std::string_view kMarkers[] = {"/object/public/", "/object/sign/",
                                         "/object/authenticated/"};

Error refused(std::string_view why) {
    return Error("bad-storage-ref", std::string(why), 400);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%" must be followed by two hex digits, so "Mein%20Foto" gives "Mein Foto" while a "%4" at
// the end gives nullopt. Decoded bytes are not checked as UTF-8.
std::optional<std::string> percentDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return std::nullopt;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

Result<StorageRef> parseStorageRef(std::string_view text) {
    std::string_view rest;
    bool found = false;
    // The markers are tried in array order, and the first one found anywhere in the text wins.
    for (auto marker : kMarkers) {
        if (auto at = text.find(marker); at != std::string_view::npos) {
            rest = text.substr(at + marker.size());
            if (auto q = rest.find_first_of("?#"); q != std::string_view::npos)
                rest = rest.substr(0, q);
            found = true;
            break;
        }
    }
    if (!found) {
        // Without a marker, only a relative "bucket/path" text is accepted.
        if (text.find("://") != std::string_view::npos || text.starts_with("/"))
            return refused("not a storage address");
        rest = text;
    }
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return refused("no bucket");
    std::string bucket(rest.substr(0, slash));
    std::string_view rawPath = rest.substr(slash + 1);
    if (rawPath.empty()) return refused("no path");
    auto path = percentDecode(rawPath);
    if (!path) return refused("bad escape in path");
    for (char c : bucket)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
            return refused("bad bucket name");
    // Both forms are checked, because "%2e%2e" only turns into ".." after decoding.
    if (bucket.find("..") != std::string::npos || path->find("..") != std::string::npos ||
        rawPath.find("..") != std::string_view::npos)
        return refused("path contains \"..\"");
    // This is checked after decoding, so "b/%2Fx" is refused here even though the raw path did not
    // start with "/".
    if (path->empty() || path->front() == '/') return refused("bad path");
    // Decoded escapes are covered too, for example "%00" or "%0A".
    for (unsigned char c : *path)
        if (c < 0x20 || c == 0x7f) return refused("control character in path");
    return StorageRef{std::move(bucket), std::move(*path)};
}

std::string storagePath(const StorageRef& ref) {
    return ref.bucket + "/" + ref.path;
}

std::string storedFileName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-') {
            out += static_cast<char>(c);
        } else {
            // A byte at 0xC0 or above swallows the continuation bytes after it. A stray
            // continuation byte on its own becomes its own "_".
            out += '_';
            // The continuation bytes of a character are part of the one "_".
            while (c >= 0xC0 && i + 1 < name.size() &&
                   (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80)
                ++i;
        }
    }
    // ".." never appears in a stored path (parseStorageRef refuses it).
    for (auto at = out.find(".."); at != std::string::npos; at = out.find("..", at)) out[at] = '_';
    // Every dot of a run except the last becomes "_"; "a...b" gives "a__.b".
    return out.empty() ? "file" : out;
}

std::string uploadPath(std::string_view tenantId, std::string_view folder, std::string_view name,
                       long long nowMs, std::string_view random) {
    // Only the file name is rewritten; tenant id, folder and `random` are joined exactly as given.
    return std::string(tenantId) + "/" + std::string(folder) + "/" + std::to_string(nowMs) + "-" +
           std::string(random) + "-" + storedFileName(name);
}

std::string randomBase36(std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // A new random_device is opened on each call, and each value is reduced modulo 36.
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += kDigits[device() % 36];
    return out;
}

}  // namespace corvanta::data
