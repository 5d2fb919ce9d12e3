// Downloads: every file the interface saves lands in the user's Downloads folder
// under a name that never overwrites an existing file.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/shell/platform.h"

namespace corvanta::shell {

// Longest file name we create, in bytes (the extension is kept when cutting).
inline constexpr size_t kMaxFileNameBytes = 200;

// Reduces a proposed name to a safe base name: only the last path component (both "/"
// and "\" separate), control characters and invalid UTF-8 dropped, leading dots and
// blanks and trailing dots and blanks removed, cut to kMaxFileNameBytes keeping the
// extension. "" when nothing usable is left.
std::string safeFileName(std::string_view name);

// The name a download is saved under: the proposed name when there is one, else the
// last segment of the address's path, else "download"; always a safe base name.
std::string suggestedDownloadName(std::optional<std::string_view> proposedName,
                                  std::string_view url);

// "Invoice 2026.pdf" → {"Invoice 2026", ".pdf"}; "archive.tar.gz" → {"archive.tar", ".gz"};
// ".profile" → {".profile", ""}; "README" → {"README", ""}.
struct NameParts {
    std::string stem;
    std::string extension;
};
NameParts splitFileName(std::string_view name);

// Creates a new empty file in `folder` for `name` (already safe): `name`, else
// "stem 2.ext", "stem 3.ext", … up to 999. The file is created exclusively, so an
// existing file is never touched, even by a race. Returns the path of the new file.
Result<std::string> createFreeFile(const std::string& folder, const std::string& name);

// The file name of a Content-Disposition header when it says "attachment"
// (filename* in UTF-8 preferred over filename); nullopt otherwise. The name may be "".
std::optional<std::string> attachmentFileName(std::string_view contentDisposition);

// The user's Downloads folder: XDG's download directory, else ~/Downloads, else the
// temporary folder (given by the platform layer).
struct DownloadFolders {
    std::optional<std::string> xdgDownload;
    std::optional<std::string> home;
    std::string temporary = "/tmp";
};
std::string downloadsFolder(const DownloadFolders& folders);

// What the interface hears about a download ("ks-download" event on window).
struct DownloadNotice {
    std::string state;  // "saved" or "failed"
    std::string name;   // file name as saved (base name only), or the proposed one
};

// The download register and the two ways a file arrives: a download the web view runs
// (requested → finished) and bytes the shell already holds (saveBytes).
class Downloads {
  public:
    Downloads(std::function<std::string()> folder, Opener& opener,
              std::function<void(const DownloadNotice&)> notify);

    // A web view download asks for its destination: reserves a free file and records it.
    Result<std::string> requested(const std::string& url, std::optional<std::string> proposedName);
    // The web view download ended. Reveals the file on success; removes the reserved
    // file again when the download failed before writing anything. The same address may be
    // downloading more than once at a time: `finalPath` names which one ended (else the
    // oldest of that address).
    void finished(const std::string& url, std::optional<std::string> finalPath, bool ok);
    // Saves bytes the shell received itself (an app: answer marked as attachment).
    Result<std::string> saveBytes(std::string_view url, std::optional<std::string> proposedName,
                                  std::string_view bytes);

    size_t pending() const;

  private:
    std::function<std::string()> folder_;
    Opener& opener_;
    std::function<void(const DownloadNotice&)> notify_;
    mutable std::mutex mutex_;
    std::multimap<std::string, std::string> register_;  // address → reserved path
};

}  // namespace corvanta::shell
