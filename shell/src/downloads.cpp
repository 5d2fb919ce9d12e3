/*
 * Turns downloads from the web view into files in the user's downloads folder without overwriting
 * existing files. Names pass through safeFileName, which keeps only the last path component, valid
 * UTF-8 without control characters, and at most kMaxFileNameBytes bytes. createFreeFile then
 * reserves a fresh empty file under that name or a numbered variant. Downloads keeps a register
 * from url to reserved path under a mutex: requested reserves and records a file, and finished
 * later takes the entry back, reveals the file through the Opener and reports through the notify
 * callback. saveBytes does the whole cycle at once for content already in memory.
 */
#include "corvanta/shell/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "corvanta/http.h"
#include "corvanta/log.h"

namespace corvanta::shell {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4,
    // while continuation bytes or 11111xxx give 0. A sequence that runs past the end is also
    // invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
    }
    // The remaining checks refuse longer encodings of small values, UTF-16 surrogate halves, and
    // values above U+10FFFF. For example, 0xC0 0x80 gives 0 and 0xC3 0xA9 gives 2.
    if (n == 2 && c < 0xc2) return 0;                       // overlong
    if (n == 3 && c == 0xe0 && b(i + 1) < 0xa0) return 0;   // overlong
    if (n == 3 && c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogates
    if (n == 4 && c == 0xf0 && b(i + 1) < 0x90) return 0;   // overlong
    if (n == 4 && (c > 0xf4 || (c == 0xf4 && b(i + 1) >= 0x90))) return 0;
    return n;
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string_view s, size_t max) {
    // Walks whole sequences and stops before the one that would pass max. With max 5 and "abcd"
    // followed by a two-byte character, the result is "abcd". It also stops at the first invalid
    // byte, so callers pass text that is already validated.
    if (s.size() <= max) return std::string(s);
    size_t end = 0;
    while (end < s.size()) {
        size_t n = utf8Length(s, end);
        if (n == 0 || end + n > max) break;
        end += n;
    }
    return std::string(s.substr(0, end));
}

bool isBlankOrDot(char c) {
    return c == ' ' || c == '.';
}

}  // namespace

// Keeps what follows the last '/' or '\', so "../../x.txt" becomes "x.txt" and C:\a\b.pdf becomes
// "b.pdf".
std::string safeFileName(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string clean;
    for (size_t i = 0; i < name.size();) {
        size_t n = utf8Length(name, i);
        // Invalid bytes are removed rather than replaced, so the result is always valid UTF-8.
        if (n == 0) {
            ++i;  // invalid byte: dropped
            continue;
        }
        auto c = static_cast<unsigned char>(name[i]);
        // Controls are U+0000 to U+001F, DEL, and the C1 range U+0080 to U+009F, whose two-byte
        // form is 0xC2 followed by 0x80 to 0x9F.
        bool control = (n == 1 && (c < 0x20 || c == 0x7f)) ||
                       (n == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0);
        if (!control) clean.append(name.substr(i, n));
        i += n;
    }
    // Leading and trailing spaces and dots are removed, so " .hidden. " becomes "hidden" and a
    // name made only of dots becomes empty.
    size_t start = 0;
    while (start < clean.size() && isBlankOrDot(clean[start])) ++start;
    size_t end = clean.size();
    while (end > start && isBlankOrDot(clean[end - 1])) --end;
    clean = clean.substr(start, end - start);
    if (clean.size() <= kMaxFileNameBytes) return clean;

    // Over the limit, the extension is kept and the stem is shortened. A suffix longer than 16
    // bytes is treated as part of the stem, so it does not take up the byte budget.
    NameParts parts = splitFileName(clean);
    if (parts.extension.size() > 16) {
        parts.stem = clean;
        parts.extension.clear();
    }
    std::string stem = cutUtf8(parts.stem, kMaxFileNameBytes - parts.extension.size());
    while (!stem.empty() && isBlankOrDot(stem.back())) stem.pop_back();
    // The cut can end on a space or dot, so those are trimmed again before the extension is
    // appended.
    return stem + parts.extension;
}

std::string suggestedDownloadName(std::optional<std::string_view> proposedName,
                                  std::string_view url) {
    // The proposed name wins unless sanitizing leaves nothing of it.
    if (proposedName) {
        std::string name = safeFileName(*proposedName);
        if (!name.empty()) return name;
    }
    std::string_view rest = url;
    if (auto scheme = rest.find(':'); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto pathStart = rest.find('/');
        rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find_last_of('/');
    std::string segment(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    std::string name = safeFileName(segment);
    return name.empty() ? "download" : name;
}

// Splits at the last dot, but a dot in the first position does not start an extension. "a.tar.gz"
// gives "a.tar" and ".gz", ".profile" gives ".profile" and "", and "notes" gives "notes" and "".
NameParts splitFileName(std::string_view name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Only names that safeFileName leaves unchanged are accepted, so no separator or control byte
// reaches the path. It tries the name itself, then "stem 2.ext" up to "stem 999.ext". O_EXCL makes
// each attempt an atomic claim, even against other processes, and O_NOFOLLOW refuses a symbolic
// link at the final component. The created file is closed empty, and its path is the reservation;
// any error other than EEXIST ends the search.
Result<std::string> createFreeFile(const std::string& folder, const std::string& name) {
    if (name.empty() || name != safeFileName(name)) {
        return Error{"bad-request", "unsafe file name", 400};
    }
    NameParts parts = splitFileName(name);
    if (parts.stem.empty()) parts.stem = "download";
    for (int k = 1; k <= 999; ++k) {
        std::string candidate =
            k == 1 ? name : parts.stem + " " + std::to_string(k) + parts.extension;
        std::string path = folder + "/" + candidate;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno == EEXIST) continue;
        return Error{"io", "cannot create " + path + ": " + std::strerror(errno)};
    }
    // Reached only when all 999 candidates already exist.
    return Error{"exists", "no free file name for " + name + " in " + folder, 409};
}

// Returns nullopt unless the disposition type is "attachment" in any case. Otherwise it returns
// filename* in preference to filename, or an empty string when neither gives a name. For:
// attachment; filename="x.txt"; filename*=UTF-8''a%20b.txt the result is "a b.txt". Values are
// returned as sent, with no sanitizing.
std::optional<std::string> attachmentFileName(std::string_view header) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    auto lowerOf = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    size_t semi = header.find(';');
    if (lowerOf(trim(header.substr(0, semi))) != "attachment") return std::nullopt;
    std::optional<std::string> plain, extended;
    size_t pos = semi;
    // Each round reads one key=value pair and leaves pos on the next ';' or at npos; a segment
    // without '=' ends the parse.
    while (pos != std::string_view::npos && pos < header.size()) {
        ++pos;  // past ';'
        size_t eq = header.find('=', pos);
        if (eq == std::string_view::npos) break;
        std::string key = lowerOf(trim(header.substr(pos, eq - pos)));
        size_t v = eq + 1;
        while (v < header.size() && header[v] == ' ') ++v;
        std::string value;
        // A quoted value honours backslash escapes. An unterminated quote runs to the end of the
        // header.
        if (v < header.size() && header[v] == '"') {
            size_t i = v + 1;
            for (; i < header.size() && header[i] != '"'; ++i) {
                if (header[i] == '\\' && i + 1 < header.size()) ++i;
                value += header[i];
            }
            pos = header.find(';', i);
        } else {
            size_t end = header.find(';', v);
            value =
                std::string(trim(header.substr(v, end == std::string_view::npos ? end : end - v)));
            pos = end;
        }
        if (key == "filename") {
            plain = value;
        } else if (key == "filename*") {
            // charset'language'percent-encoded; only UTF-8 (and ASCII) are understood.
            auto q1 = value.find('\'');
            // A value without two apostrophes, with another charset, or with a failing decode
            // leaves extended unset, so plain is used instead. A later duplicate of either key
            // overwrites an earlier one.
            auto q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
            if (q2 != std::string::npos) {
                std::string charset = lowerOf(value.substr(0, q1));
                if (charset == "utf-8" || charset == "us-ascii") {
                    if (auto decoded = http::percentDecode(value.substr(q2 + 1)))
                        extended = *decoded;
                }
            }
        }
    }
    if (extended) return extended;
    if (plain) return plain;
    return std::string();
}

// Prefers the XDG download folder, then the Downloads folder under home, creating either if it is
// missing. A candidate counts only if it is a directory afterwards. folders.temporary is returned
// unchecked, and filesystem errors collected in ec are not reported.
std::string downloadsFolder(const DownloadFolders& folders) {
    std::error_code ec;
    auto usable = [&](const std::string& dir) {
        if (dir.empty()) return false;
        std::filesystem::create_directories(dir, ec);
        return std::filesystem::is_directory(dir, ec);
    };
    if (folders.xdgDownload && usable(*folders.xdgDownload)) return *folders.xdgDownload;
    if (folders.home && !folders.home->empty() && usable(*folders.home + "/Downloads")) {
        return *folders.home + "/Downloads";
    }
    return folders.temporary;
}

// folder is called again for every new file, so a changed downloads folder applies to the next
// download.
Downloads::Downloads(std::function<std::string()> folder, Opener& opener,
                     std::function<void(const DownloadNotice&)> notify)
    : folder_(std::move(folder)), opener_(opener), notify_(std::move(notify)) {}

// Reserves the file before the web view writes it, and records url to path so that finished can
// find it. A failure is reported through notify under the suggested name and returned, and nothing
// is registered.
Result<std::string> Downloads::requested(const std::string& url,
                                         std::optional<std::string> proposedName) {
    std::string name = suggestedDownloadName(
        proposedName ? std::optional<std::string_view>(*proposedName) : std::nullopt, url);
    auto path = createFreeFile(folder_(), name);
    if (!path) {
        notify_({"failed", name});
        return path.error();
    }
    std::lock_guard lock(mutex_);
    register_.emplace(url, *path);
    return *path;
}

// When several downloads share a url, the entry whose path equals finalPath is taken, otherwise
// the first one. The lock covers only the register, so the reveal and notify calls run after it is
// released.
void Downloads::finished(const std::string& url, std::optional<std::string> finalPath, bool ok) {
    std::optional<std::string> reserved;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = register_.equal_range(url);
        auto it = first;
        if (finalPath) {
            auto named =
                std::find_if(first, last, [&](const auto& e) { return e.second == *finalPath; });
            if (named != last) it = named;
        }
        if (it != last) {
            reserved = it->second;
            register_.erase(it);
        }
    }
    // The final path wins unless it is absent or empty; in that case the reserved path is used.
    std::optional<std::string> path = finalPath && !finalPath->empty() ? finalPath : reserved;
    if (!ok) {
        // Only the empty file we reserved goes away; anything with content stays.
        struct stat st {};
        if (reserved && ::stat(reserved->c_str(), &st) == 0 && st.st_size == 0) {
            ::unlink(reserved->c_str());
        }
        // The notice carries only the file name, or an empty string when no path is known at all.
        notify_({"failed", path ? std::filesystem::path(*path).filename().string() : ""});
        return;
    }
    // Success with neither a final nor a reserved path ends silently, without a notice.
    if (!path) return;
    // A failed reveal is only logged; the download is still reported as saved.
    if (auto revealed = opener_.revealItem(*path); !revealed) {
        logFailure("reveal download", revealed.error());
    }
    notify_({"saved", std::filesystem::path(*path).filename().string()});
}

// Uses the same naming and reservation as requested, but writes the bytes itself and makes no
// register entry. The reopen has no O_CREAT, so it succeeds only on the file that was just
// reserved.
Result<std::string> Downloads::saveBytes(std::string_view url,
                                         std::optional<std::string> proposedName,
                                         std::string_view bytes) {
    std::string name = suggestedDownloadName(
        proposedName ? std::optional<std::string_view>(*proposedName) : std::nullopt, url);
    auto path = createFreeFile(folder_(), name);
    if (!path) {
        notify_({"failed", name});
        return path.error();
    }
    int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    bool written = fd >= 0;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes from done. It retries on EINTR
    // and stops on any other error or a zero return.
    while (written && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            written = false;
        else
            done += static_cast<size_t>(n);
    }
    // A failing close counts as a failed write; a failed write removes the partial file and
    // reports failure.
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        Error error{"io", "cannot write " + *path + ": " + std::strerror(errno)};
        ::unlink(path->c_str());
        notify_({"failed", name});
        return error;
    }
    if (auto revealed = opener_.revealItem(*path); !revealed) {
        logFailure("reveal download", revealed.error());
    }
    notify_({"saved", std::filesystem::path(*path).filename().string()});
    return path;
}

// The number of reserved downloads that finished has not yet taken back.
size_t Downloads::pending() const {
    std::lock_guard lock(mutex_);
    return register_.size();
}

}  // namespace corvanta::shell
