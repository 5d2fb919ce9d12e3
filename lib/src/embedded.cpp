/*
 * Serves packed files either from a compiled-in bundle of Brotli-compressed files or, when a disk
 * folder is given, from that folder instead, and maps file extensions to Content-Type values.
 * Every lookup first goes through cleanPath. Bundle reads then go through a path index built once
 * in the constructor and a mutex-guarded cache of unpacked contents. Disk reads are not cached, so
 * each call shows the folder as it is then.
 */
#include "corvanta/embedded.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "corvanta/log.h"

namespace corvanta::embedded {
namespace {

// Strips leading "/" and refuses anything that could leave the base folder or that no
// packed file can have: "..", ".", empty segments, NUL and backslashes.
std::optional<std::string> cleanPath(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // After the leading slashes are stripped, "" and "/" name nothing and are refused.
    if (path.empty()) return std::nullopt;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    size_t start = 0;
    // The "<=" makes a trailing "/" yield a final empty segment, which is refused: "a/b/" and
    // "a//b" fail, "a/b" passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        start = end + 1;
    }
    return std::string(path);
}

}  // namespace

struct Store::Impl {
    // This is a reference, not a copy, so the bundle must outlive the Store.
    const Bundle& bundle;
    std::optional<std::filesystem::path> diskRoot;
    // Maps each packed path to its entry; if a path appears twice, emplace keeps the first entry.
    std::unordered_map<std::string, const File*> index;
    mutable std::mutex mutex;
    // Holds the unpacked bytes shared with callers through shared_ptr, so readers keep their data
    // alive. It is mutable because read is const.
    mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> cache;

    Impl(const Bundle& b, std::optional<std::string> root) : bundle(b) {
        if (root) diskRoot = std::filesystem::path(*root);
        for (size_t i = 0; i < bundle.count; ++i)
            index.emplace(bundle.files[i].path, &bundle.files[i]);
    }

    // A regular file under the disk root; links that lead outside it do not count.
    std::optional<std::filesystem::path> diskFile(const std::string& rel) const {
        std::error_code ec;
        // The root and the target are both resolved through symbolic links before they are
        // compared. A link that points outside the root gives a relative path starting with "..",
        // and that path is refused. A missing file makes canonical fail and also gives nullopt.
        const auto root = std::filesystem::canonical(*diskRoot, ec);
        if (ec) return std::nullopt;
        const auto full = std::filesystem::canonical(root / rel, ec);
        if (ec || !std::filesystem::is_regular_file(full, ec)) return std::nullopt;
        const auto inside = full.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..") return std::nullopt;
        return full;
    }

    std::shared_ptr<const std::string> readDisk(const std::string& rel) const {
        const auto full = diskFile(rel);
        if (!full) return nullptr;
        std::ifstream in(*full, std::ios::binary);
        if (!in) return nullptr;
        std::ostringstream out;
        out << in.rdbuf();
        return std::make_shared<const std::string>(out.str());
    }

    std::shared_ptr<const std::string> decompress(const File& file) const {
        // The buffer is sized to the recorded unpacked size. A decoder error, or a written size
        // that differs from that size, is logged and returns null rather than partial data.
        auto out = std::make_shared<std::string>(file.rawSize, '\0');
        if (file.rawSize == 0) return out;
        size_t size = file.rawSize;
        const auto rc = BrotliDecoderDecompress(file.size, file.data, &size,
                                                reinterpret_cast<uint8_t*>(out->data()));
        if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.rawSize) {
            logFailure("embedded file", std::string("cannot unpack ") + file.path);
            return nullptr;
        }
        return out;
    }
};

Store::Store(const Bundle& bundle, std::optional<std::string> diskRoot)
    : impl_(std::make_unique<Impl>(bundle, std::move(diskRoot))) {}

Store::~Store() = default;

std::shared_ptr<const std::string> Store::read(std::string_view path) const {
    const auto rel = cleanPath(path);
    if (!rel) return nullptr;
    // With a disk root the bundle is ignored entirely, and disk reads are neither indexed nor
    // cached.
    if (impl_->diskRoot) return impl_->readDisk(*rel);
    const auto it = impl_->index.find(*rel);
    if (it == impl_->index.end()) return nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (auto c = impl_->cache.find(*rel); c != impl_->cache.end()) return c->second;
    }
    auto data = impl_->decompress(*it->second);
    if (!data) return nullptr;
    std::lock_guard lock(impl_->mutex);
    return impl_->cache.emplace(*rel, std::move(data)).first->second;  // first one wins
}

bool Store::contains(std::string_view path) const {
    const auto rel = cleanPath(path);
    if (!rel) return false;
    // Same rule as read: with a disk root, only files that pass diskFile count, and bundle entries
    // do not.
    if (impl_->diskRoot) {
        return impl_->diskFile(*rel).has_value();
    }
    return impl_->index.count(*rel) != 0;
}

std::vector<std::string> Store::paths() const {
    std::vector<std::string> out;
    if (impl_->diskRoot) {
        std::error_code ec;
        // An iteration error ends the walk quietly with whatever was found so far. Each candidate
        // is checked again through diskFile, so files reached through links leading outside the
        // root are left out.
        for (auto it = std::filesystem::recursive_directory_iterator(*impl_->diskRoot, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            auto rel = std::filesystem::relative(it->path(), *impl_->diskRoot, ec).generic_string();
            if (impl_->diskFile(rel)) out.push_back(std::move(rel));
        }
    } else {
        for (size_t i = 0; i < impl_->bundle.count; ++i)
            out.emplace_back(impl_->bundle.files[i].path);
    }
    // Sorted in both modes, so callers get a stable order.
    std::sort(out.begin(), out.end());
    return out;
}

std::string contentTypeFor(std::string_view path) {
    static const std::unordered_map<std::string, std::string> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"xml", "application/xml"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"pdf", "application/pdf"},
        {"wasm", "application/wasm"},
        {"zip", "application/zip"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"webm", "audio/webm"},
        {"mp4", "video/mp4"},
    };
    // Only the extension of the last path segment matters: "a.d/file" and "x." give
    // application/octet-stream, and "Logo.PNG" gives image/png once lower-cased.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = kTypes.find(ext);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace corvanta::embedded
