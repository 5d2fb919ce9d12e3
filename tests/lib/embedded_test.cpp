// The packed-file store, on a small bundle made from tests/lib/fixtures/site at build time.
#include "corvanta/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <atomic>

// Bundle shared by every Store in this file; the listing test below expects it to hold exactly the
// five fixture files named there.
const corvanta::embedded::Bundle& libTestBundle();

namespace corvanta::embedded {
namespace {

namespace fs = std::filesystem;

// Reads the fixture straight from disk in binary mode, so the bytes compare exactly with what the
// store unpacks. A missing file gives an empty string rather than an error, so it shows up as a
// failed comparison.
std::string readFixture(const std::string& rel) {
    std::ifstream in(std::string(CORVANTA_TEST_FIXTURES) + "/" + rel, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(EmbeddedStore, UnpacksFilesByPathAndKeepsThem) {
    Store store(libTestBundle());
    // The expected list is sorted and includes an empty file and a nested path, so both the
    // ordering and the nested name are checked.
    EXPECT_EQ(store.paths(), (std::vector<std::string>{"app.js", "empty.txt", "index.html",
                                                       "nested/data.json", "style.css"}));
    auto index = store.read("index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, readFixture("index.html"));
    // Comparing raw pointers rather than contents shows the second read returns the very buffer
    // the first read unpacked, even though the path is spelled with a slash.
    EXPECT_EQ(store.read("/index.html").get(), index.get());  // cached, leading "/" ignored
    ASSERT_TRUE(store.read("nested/data.json"));
    EXPECT_EQ(*store.read("nested/data.json"), readFixture("nested/data.json"));
    // An empty file must come back as a non-null pointer to an empty string, so callers can tell
    // present-but-empty from missing (nullptr).
    auto empty = store.read("empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Several leading slashes are dropped as well, while a doubled slash inside the path is
    // refused in the next test.
    EXPECT_TRUE(store.contains("//style.css"));
    EXPECT_FALSE(store.contains("missing.css"));
}

TEST(EmbeddedStore, RefusesPathsThatCouldLeaveTheBase) {
    Store store(libTestBundle());
    // The explicit length 12 keeps the NUL and the trailing x in the string; built from the
    // literal alone it would stop at the NUL and name a valid file.
    const std::string nul("index.html\0x", 12);
    // Each entry is refused rather than normalised: parent steps, a dot segment, an empty segment,
    // a backslash, an embedded NUL, the empty path, the bare root and a directory with a trailing
    // slash.
    for (const std::string& bad :
         {std::string("../index.html"), std::string("nested/../index.html"),
          std::string("./index.html"), std::string("nested//data.json"),
          std::string("nested\\data.json"), nul, std::string(""), std::string("/"),
          std::string("nested/")}) {
        EXPECT_EQ(store.read(bad), nullptr) << bad;
        EXPECT_FALSE(store.contains(bad)) << bad;
    }
}

// 8 threads times 50 reads gives 400 reads of one file, many of them racing the first unpack into
// the cache; each must see the full content, so good must reach exactly 400.
TEST(EmbeddedStore, ManyThreadsReadTheSameFile) {
    Store store(libTestBundle());
    const std::string expected = readFixture("app.js");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                auto data = store.read("app.js");
                if (data && *data == expected) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 400);
}

TEST(EmbeddedStore, DiskModeReadsEditsAndStaysInsideItsRoot) {
    // The process id in the folder name keeps concurrent test processes apart, and the remove_all
    // below clears anything a crashed earlier run left behind.
    const fs::path root =
        fs::temp_directory_path() / ("corvanta-embedded-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "site");
    std::ofstream(root / "site" / "page.html") << "one";
    std::ofstream(root / "secret.txt") << "outside";
    // link.txt sits inside the root but points at a file outside it, so the store must judge where
    // a name resolves to, not just how it is spelled.
    fs::create_symlink(root / "secret.txt", root / "site" / "link.txt");

    // Giving a folder switches the store to disk mode: the bundle no longer answers reads or
    // listings, as the index.html and paths() checks below show.
    Store store(libTestBundle(), (root / "site").string());
    ASSERT_TRUE(store.read("page.html"));
    EXPECT_EQ(*store.read("page.html"), "one");
    // Rewriting the file between two reads proves disk mode reads on every call; a cached copy
    // would still return "one".
    std::ofstream(root / "site" / "page.html", std::ios::trunc) << "two";
    EXPECT_EQ(*store.read("/page.html"), "two");  // no rebuild, no cache
    EXPECT_EQ(store.read("../secret.txt"), nullptr);
    EXPECT_EQ(store.read("link.txt"), nullptr);    // leads outside the root
    EXPECT_EQ(store.read("index.html"), nullptr);  // only the folder counts
    // The listing holds only page.html; link.txt is left out along with the file it points to.
    EXPECT_EQ(store.paths(), (std::vector<std::string>{"page.html"}));
    fs::remove_all(root);
}

TEST(ContentType, ComesFromTheExtension) {
    // The cases cover case-insensitive matching (.CSS), only the last extension counting
    // (.js.map), a dot in a directory name not counting, and a trailing dot counting as no
    // extension. Unknown or missing extensions fall back to application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"a/b/style.CSS", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"mod.mjs", "text/javascript; charset=utf-8"},
        {"data.json", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"photo.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.webp", "image/webp"},
        {"font.woff2", "font/woff2"},
        {"font.ttf", "font/ttf"},
        {"favicon.ico", "image/x-icon"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"doc.pdf", "application/pdf"},
        {"mod.wasm", "application/wasm"},
        {"app.js.map", "application/json"},
        {"noext", "application/octet-stream"},
        {"dir.d/noext", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(contentTypeFor(path), type) << path;
}

}  // namespace
}  // namespace corvanta::embedded
