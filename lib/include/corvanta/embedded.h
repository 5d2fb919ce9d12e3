// Files packed into the program at build time (see cmake/embed.cmake).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::embedded {

struct File {
    const char* path;  // relative to the bundle's base, "/"-separated
    const unsigned char* data;  // Brotli-compressed bytes
    size_t size;
    size_t rawSize;
};

struct Bundle {
    const File* files;
    size_t count;
    const char* sourceDir;  // where the files came from at build time
};

// Looks files up by path and keeps each decompressed file after first use.
// When `diskRoot` is set (development), files are read from that folder on every
// request instead, so edits show without a rebuild. Thread-safe.
class Store {
public:
    explicit Store(const Bundle& bundle, std::optional<std::string> diskRoot = std::nullopt);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The file's bytes, or nullptr when there is none. Leading "/" is ignored;
    // paths with ".." never match.
    std::shared_ptr<const std::string> read(std::string_view path) const;
    bool contains(std::string_view path) const;
    std::vector<std::string> paths() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Content type from the file name's extension ("text/html; charset=utf-8", …).
std::string contentTypeFor(std::string_view path);

}  // namespace corvanta::embedded
