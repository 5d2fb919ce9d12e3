/*
 * Exercises the shell's download helpers, from the pure name functions up to the Downloads object
 * that ties them together. safeFileName, suggestedDownloadName and splitFileName turn an arbitrary
 * name into a single path segment. createFreeFile claims an unused name on disk by numbering, and
 * attachmentFileName reads the name from a Content-Disposition header. Downloads combines these
 * with a folder callback, an Opener and a notice callback: requested reserves a file, finished
 * reveals or removes it, and saveBytes writes bytes the shell already holds.
 */
#include "corvanta/shell/downloads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvanta::shell {
namespace {

namespace fs = std::filesystem;

// Stands in for the platform opener. Each call is appended as "open <url>" or "reveal <path>" and
// always succeeds, so tests can compare the exact order of reveals.
class RecordingOpener : public Opener {
  public:
    Status openUrl(const std::string& url) override {
        lines.push_back("open " + url);
        return {};
    }
    Status revealItem(const std::string& path) override {
        lines.push_back("reveal " + path);
        return {};
    }
    std::vector<std::string> lines;
};

// Makes a fresh, unique folder under the system temp directory with mkdtemp, which fills in the
// trailing XXXXXX in place. The destructor removes the folder with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "corvanta-dl-XXXXXX").string();
        path_ = mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DownloadNames, SafeFileNameTable) {
    // A 300-byte stem, longer than the limit, to force truncation.
    std::string longStem(300, 'a');
    std::string longUtf8;
    // 300 bytes made of a two-byte character, so a cut can land between the two halves.
    for (int i = 0; i < 150; ++i) longUtf8 += "\xc3\xa4";  // ä, two bytes each
    struct Case {
        std::string in;
        std::string out;
    };
    // Each case pairs an input with the exact expected name. Path parts with either separator are
    // reduced to the last segment. Leading dots, surrounding spaces, trailing dots, control
    // characters, embedded NULs and invalid UTF-8 bytes are removed. Over-long names are cut in
    // the stem while the extension is kept. The NUL case passes its length because the literal
    // would otherwise stop at the NUL.
    const Case cases[] = {
        {"Invoice 2026.pdf", "Invoice 2026.pdf"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\Windows\\evil.exe", "evil.exe"},
        {"/abs/path/Stock.csv", "Stock.csv"},
        {"folder/", ""},
        {"..", ""},
        {".", ""},
        {".hidden", "hidden"},
        {"  spaced  ", "spaced"},
        {"trailing.", "trailing"},
        {"tab\there\r\n.csv", "tabhere.csv"},
        {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
        {"bad\xff\xfeutf8.txt", "badutf8.txt"},
        {"c1\xc2\x85"
         "control.txt",
         "c1control.txt"},
        {"Geigen\xc3\xbc"
         "bersicht.pdf",
         "Geigen\xc3\xbc"
         "bersicht.pdf"},
        {longStem + ".pdf", std::string(kMaxFileNameBytes - 4, 'a') + ".pdf"},
        {longStem, std::string(kMaxFileNameBytes, 'a')},
        {longUtf8 + ".csv", longUtf8.substr(0, 196) + ".csv"},
        {longUtf8 + "x.csv", longUtf8.substr(0, 196) + ".csv"},
    };
    // Besides the exact result, every output must fit within kMaxFileNameBytes. The UTF-8 cases
    // pin that limit at 200: 196 stem bytes plus ".csv" make 200, and in the x case the x sits
    // past the cut and is lost.
    for (const auto& c : cases) {
        std::string got = safeFileName(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_LE(got.size(), kMaxFileNameBytes);
    }
    // A cut never splits a character: "a" + ä… cut at an odd boundary drops the half.
    std::string odd = "a" + longUtf8 + ".csv";
    // Worked case: the stem "a" plus 300 bytes may keep 196 bytes. "a" plus 195 bytes of ä would
    // end mid-character, so one more byte goes and "a" plus 194 remain.
    std::string cut = safeFileName(odd);
    EXPECT_EQ(cut, "a" + longUtf8.substr(0, 194) + ".csv");
}

TEST(DownloadNames, SuggestedNameAndSplit) {
    // A name offered by the page wins over the address, even for a blob address.
    EXPECT_EQ(suggestedDownloadName(std::string_view("Stock.csv"), "blob:app://corvanta/1234"),
              "Stock.csv");
    // Without one, the last path segment of the address is used with the query dropped; percent
    // escapes are kept as written, not decoded.
    EXPECT_EQ(
        suggestedDownloadName(std::nullopt, "https://x.example/files/Report%202026.pdf?sig=1"),
        "Report%202026.pdf");
    // When neither the given name nor the address yields anything after cleaning, the result is
    // "download".
    EXPECT_EQ(suggestedDownloadName(std::string_view(""), "https://x.example/dir/"), "download");
    EXPECT_EQ(suggestedDownloadName(std::string_view("../"), "https://x.example/"), "download");
    EXPECT_EQ(suggestedDownloadName(std::nullopt, "https://x.example"), "download");

    // Only the last dot splits stem from extension, and a leading dot does not count, so a dotfile
    // or a name without dots has an empty extension.
    EXPECT_EQ(splitFileName("Invoice 2026.pdf").stem, "Invoice 2026");
    EXPECT_EQ(splitFileName("archive.tar.gz").stem, "archive.tar");
    EXPECT_EQ(splitFileName("archive.tar.gz").extension, ".gz");
    EXPECT_EQ(splitFileName(".profile").stem, ".profile");
    EXPECT_EQ(splitFileName(".profile").extension, "");
    EXPECT_EQ(splitFileName("README").extension, "");
}

TEST(DownloadNames, FreeFileNeverOverwrites) {
    TempDir dir;
    { std::ofstream(dir.path() + "/Stock.csv") << "keep me"; }
    { std::ofstream(dir.path() + "/Stock 3.csv") << "me too"; }
    // Stock.csv and Stock 3.csv exist beforehand. Numbering starts at 2 and goes before the
    // extension after a space. The first call creates Stock 2.csv, so the second finds 2 and 3
    // taken and gets Stock 4.csv.
    auto first = createFreeFile(dir.path(), "Stock.csv");
    auto second = createFreeFile(dir.path(), "Stock.csv");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(*first, dir.path() + "/Stock 2.csv");
    EXPECT_EQ(*second, dir.path() + "/Stock 4.csv");
    // The files that were already there keep their contents.
    EXPECT_EQ(readFile(dir.path() + "/Stock.csv"), "keep me");
    EXPECT_EQ(readFile(dir.path() + "/Stock 3.csv"), "me too");

    auto plain = createFreeFile(dir.path(), "README");
    // Without an extension the number goes at the very end.
    auto plain2 = createFreeFile(dir.path(), "README");
    EXPECT_EQ(*plain, dir.path() + "/README");
    EXPECT_EQ(*plain2, dir.path() + "/README 2");  // no trailing dot

    // A symbolic link at the name counts as taken and is not followed.
    fs::create_symlink("/etc/hostname", dir.path() + "/link.txt");
    auto linked = createFreeFile(dir.path(), "link.txt");
    EXPECT_EQ(*linked, dir.path() + "/link 2.txt");

    // Unlike safeFileName, createFreeFile rejects an empty name or one with a path part instead of
    // cleaning it, so callers clean names first.
    EXPECT_FALSE(createFreeFile(dir.path(), "../escape.txt").ok());
    EXPECT_FALSE(createFreeFile(dir.path(), "").ok());
}

TEST(DownloadNames, SimultaneousClaimsOfOneNameGetDistinctFiles) {
    TempDir dir;
    constexpr int kThreads = 8;
    std::vector<std::string> paths(kThreads);
    std::vector<std::thread> threads;
    // Eight threads race for one name; each writes only its own slot, so the test needs no lock.
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto path = createFreeFile(dir.path(), "Contract.pdf");
            // A failed claim leaves its slot empty, which the checks below catch: two empty slots
            // are duplicates, and an empty path does not exist.
            if (path) paths[i] = *path;
        });
    }
    for (auto& t : threads) t.join();
    // After sorting, adjacent_find returns end only when no two paths are equal.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end())
        << ::testing::PrintToString(paths);
    for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(DownloadNames, AllNumberedNamesTakenIsRefused) {
    TempDir dir;
    { std::ofstream(dir.path() + "/x.txt") << "0"; }
    // The base and every numbered name from 2 through 999 are taken, so the numbering has nowhere
    // left to go.
    for (int k = 2; k <= 999; ++k)
        std::ofstream(dir.path() + "/x " + std::to_string(k) + ".txt") << k;
    auto full = createFreeFile(dir.path(), "x.txt");
    // Running out of numbers is an error with code "exists", and the base file is left untouched.
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().code, "exists");
    EXPECT_EQ(readFile(dir.path() + "/x.txt"), "0");
}

TEST(DownloadNames, ContentDispositionTable) {
    struct Case {
        const char* header;
        std::optional<std::string> name;
    };
    // filename*, percent-encoded with a charset and empty language, wins over filename whichever
    // comes first. The disposition type is matched regardless of case, and backslash escapes in a
    // quoted name are undone. An attachment without a name gives an empty string, while inline or
    // missing headers give nullopt, so callers can tell the two apart.
    const Case cases[] = {
        {"attachment; filename=\"Stock.csv\"", "Stock.csv"},
        {"Attachment; filename=plain.txt", "plain.txt"},
        {"attachment; filename=\"a \\\"q\\\".pdf\"", "a \"q\".pdf"},
        {"attachment; filename=\"x.pdf\"; filename*=UTF-8''Geigen%C3%BCbersicht.pdf",
         "Geigen\xc3\xbc"
         "bersicht.pdf"},
        {"attachment; filename*=utf-8''%E2%82%AC.csv; filename=\"EUR.csv\"", "\xe2\x82\xac.csv"},
        {"attachment", ""},
        {"inline; filename=\"x.pdf\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attachmentFileName(c.header), c.name) << c.header;
}

TEST(Downloads, FolderFallbacks) {
    TempDir dir;
    // The first entry is used as given when present. Without it, a Downloads folder under the
    // second is created and used; with neither, the third is returned.
    EXPECT_EQ(downloadsFolder({dir.path() + "/xdg", dir.path(), "/tmp"}), dir.path() + "/xdg");
    EXPECT_EQ(downloadsFolder({std::nullopt, dir.path(), "/tmp"}), dir.path() + "/Downloads");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/Downloads"));
    EXPECT_EQ(downloadsFolder({std::nullopt, std::nullopt, "/tmp"}), "/tmp");
}

TEST(Downloads, RegisterRevealAndNotices) {
    TempDir dir;
    RecordingOpener opener;
    std::vector<DownloadNotice> notices;
    // The folder callback supplies the target folder; every notice is kept in order for the checks
    // at the end.
    Downloads downloads([&] { return dir.path(); }, opener,
                        [&](const DownloadNotice& n) { notices.push_back(n); });

    // A web view download: three saves of Stock.csv never overwrite each other.
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        std::string url = "blob:app://corvanta/id-" + std::to_string(i);
        // Each request reserves its file at once, so the second and third see the earlier
        // reservations and are numbered.
        auto path = downloads.requested(url, std::string("Stock.csv"));
        ASSERT_TRUE(path.ok());
        std::ofstream(*path) << "row " << i;  // the web view writes the file
        paths.push_back(*path);
    }
    EXPECT_EQ(downloads.pending(), 3u);
    EXPECT_EQ(paths[0], dir.path() + "/Stock.csv");
    EXPECT_EQ(paths[1], dir.path() + "/Stock 2.csv");
    EXPECT_EQ(paths[2], dir.path() + "/Stock 3.csv");
    // Without a path, finished matches the download by address; with one, it picks that
    // reservation. A successful finish reveals the file and drops it from pending, leaving only
    // id-2.
    downloads.finished("blob:app://corvanta/id-0", std::nullopt, true);
    downloads.finished("blob:app://corvanta/id-1", paths[1], true);
    EXPECT_EQ(downloads.pending(), 1u);
    EXPECT_EQ(opener.lines, (std::vector<std::string>{"reveal " + paths[0], "reveal " + paths[1]}));

    // A failed download reveals nothing and leaves no empty reserved file behind.
    auto failing = downloads.requested("https://x.example/a/Report.pdf", std::nullopt);
    ASSERT_TRUE(failing.ok());
    downloads.finished("https://x.example/a/Report.pdf", std::nullopt, false);
    EXPECT_FALSE(fs::exists(*failing));
    EXPECT_EQ(opener.lines.size(), 2u);

    // The same address twice at once: each keeps its own file, and the one that fails
    // removes only its own reservation.
    const std::string same = "https://x.example/contracts/Loan.pdf";
    auto first = downloads.requested(same, std::nullopt);
    auto second = downloads.requested(same, std::nullopt);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    // The failure names its path, so only the second reservation is removed; the later success
    // without a path then falls to the remaining one, the first.
    downloads.finished(same, *second, false);
    EXPECT_TRUE(fs::exists(*first));
    EXPECT_FALSE(fs::exists(*second));
    std::ofstream(*first) << "%PDF";
    downloads.finished(same, std::nullopt, true);
    EXPECT_EQ(opener.lines.back(), "reveal " + *first);
    // id-2 is never finished and stays the one pending.
    EXPECT_EQ(downloads.pending(), 1u);
    // Drops the two Loan notices, leaving saved, saved, failed, so the saveBytes notice becomes
    // the fourth.
    notices.erase(notices.end() - 2, notices.end());

    // Bytes the shell holds itself (an app: attachment) go the same way.
    auto saved =
        downloads.saveBytes("app://corvanta/export.csv", std::string("../Stock.csv"), "a;b\r\n");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, dir.path() + "/Stock 4.csv");
    EXPECT_EQ(readFile(*saved), "a;b\r\n");
    EXPECT_EQ(readFile(paths[0]), "row 0");
    EXPECT_EQ(opener.lines.back(), "reveal " + *saved);

    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0].state, "saved");
    // Notices carry the bare file name, not the folder path.
    EXPECT_EQ(notices[0].name, "Stock.csv");
    EXPECT_EQ(notices[2].state, "failed");
    EXPECT_EQ(notices[3].name, "Stock 4.csv");
}

}  // namespace
}  // namespace corvanta::shell
