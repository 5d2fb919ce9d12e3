/*
 * Builds the full data export ZIP. It reads every archive table from the source. A Planner assigns
 * each distinct stored document and instrument photo a ZIP path, and the rows are rewritten to
 * point at those paths. The planned files are then downloaded with three threads into a temporary
 * folder beside the destination. Finally libzip packs a CSV and JSON file per table, the
 * downloaded files, a README and a manifest, and the result is renamed into place. ArchiveProgress
 * is updated at each stage, cancel is checked between stages and inside zip_close, and a failed
 * download is listed in the manifest's missing list instead of failing the export.
 */
#include "exports/archive.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "exports/csv.h"

namespace corvanta::web::exports {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kParallelDownloads = 3;
// Failure reasons are cut to this many bytes.
constexpr std::size_t kReasonMax = 200;

// An empty ref.bucket means the file cannot be downloaded; an empty tempPath after downloading
// means the file is not packed.
struct PlannedFile {
    data::StorageRef ref;
    std::string zipPath;
    std::string shownAs;  // for the manifest's missing list
    bool photo = false;
    std::string tempPath;  // where the download landed
};

struct Plan {
    std::vector<PlannedFile> files;
    // Documents are keyed by their storage path and photos by "photo:" plus the address without
    // its query, so a file reached twice gets one ZIP entry.
    std::map<std::string, std::size_t> byStored;  // "bucket/path" → files index
};

bool isWebAddress(std::string_view s) {
    return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

// A bare path with no http(s) scheme counts as a storage address; a web address counts only if it
// contains the storage object segment.
bool isStorageAddress(std::string_view s) {
    return s.find("/storage/v1/object/") != std::string_view::npos || !isWebAddress(s);
}

std::string withoutQuery(std::string_view s) {
    return std::string(s.substr(0, s.find_first_of("?#")));
}

// "a/B.PDF?x=1" gives "pdf"; ".env" (dot first), "file." (dot last), an extension longer than max,
// or one with a non-alphanumeric character gives "".
std::string extensionOf(std::string_view name, std::size_t max) {
    std::string n = withoutQuery(name);
    auto slash = n.find_last_of('/');
    if (slash != std::string::npos) n = n.substr(slash + 1);
    auto dot = n.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == n.size()) return {};
    std::string ext = n.substr(dot + 1);
    if (ext.size() > max) return {};
    for (char& c : ext) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

// The documents bucket only; never ID photos or anything climbing out of its folder.
std::optional<data::StorageRef> copyableDocument(std::string_view reference) {
    if (reference.empty() || !isStorageAddress(reference)) return std::nullopt;
    // Any ".." is refused before parsing, whatever its position.
    if (reference.find("..") != std::string_view::npos) return std::nullopt;
    auto ref = data::parseStorageRef(reference);
    if (!ref || ref->bucket != "documents" || ref->path.rfind("id-photos/", 0) == 0)
        return std::nullopt;
    return *ref;
}

// Takes the first string among url, path, fileRef and ref; anything else gives "".
std::string fileReference(const Json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    if (entry.is_object())
        for (const char* k : {"url", "path", "fileRef", "ref"})
            if (entry.value(k, Json()).is_string()) return entry[k].get<std::string>();
    return {};
}

// Only plan is public; writeArchive reads plan.files once every row has been planned.
class Planner {
  public:
    Planner(std::string top, bool documents) : top_(std::move(top)), documents_(documents) {}

    // A stored document of `row` (folder documents/<table>/<label>/): its ZIP path, or "".
    std::string document(const std::string& table, const std::string& label,
                         std::string_view reference, std::string_view name) {
        // With documents off, every call answers "", so list entries keep only their name and
        // link.
        if (!documents_) return {};
        auto ref = copyableDocument(reference);
        if (!ref) return {};
        std::string key = data::storagePath(*ref);
        // A file referenced from a second row keeps the ZIP path, and therefore the folder, of the
        // first row.
        if (auto it = plan.byStored.find(key); it != plan.byStored.end())
            return plan.files[it->second].zipPath;
        std::string folder = table + "/" + label;
        std::string stored = name.empty() ? storedFileName(reference) : std::string(name);
        // File names are chosen through one FileNames per folder, keyed by table and label.
        std::string file = names_[folder].name(stored, extensionOf(ref->path, 10));
        PlannedFile f{*ref, top_ + "/documents/" + folder + "/" + file, key, false, {}};
        plan.byStored[key] = plan.files.size();
        plan.files.push_back(std::move(f));
        return plan.files.back().zipPath;
    }

    // Not gated by an option here; writeArchive calls it only for instruments when photos are
    // wanted.
    std::string photo(const std::string& label, std::size_t position, std::string_view address) {
        std::string key = "photo:" + withoutQuery(address);
        if (auto it = plan.byStored.find(key); it != plan.byStored.end())
            return plan.files[it->second].zipPath;
        std::string ext = extensionOf(address, 5);
        if (ext.empty()) ext = "jpg";
        char pos[8];
        // Positions start at 1 and are padded to two digits: 3 gives "03", and 123 stays "123".
        std::snprintf(pos, sizeof pos, "%02zu", position);
        PlannedFile f;
        f.zipPath = top_ + "/photos/" + label + "/" + label + "-" + pos + "." + ext;
        f.shownAs = withoutQuery(address);
        f.photo = true;
        // A photo on a web address outside storage keeps an empty ref and is later reported as
        // "not a stored file".
        if (auto ref = data::parseStorageRef(address); ref && isStorageAddress(address))
            f.ref = *ref;
        plan.byStored[key] = plan.files.size();
        plan.files.push_back(std::move(f));
        return plan.files.back().zipPath;
    }

    Plan plan;

  private:
    std::string top_;
    bool documents_;
    std::map<std::string, FileNames> names_;
};

// A list of stored files as the archive's data shows it.
Json listEntries(Planner& planner, const std::string& table, const std::string& label,
                 const Json& list) {
    Json out = Json::array();
    for (const auto& entry : list) {
        std::string ref = fileReference(entry);
        // The name is the entry's own name when it has one, otherwise the stored file name.
        std::string name = entry.is_object() ? entry.value("name", std::string()) : std::string();
        if (name.empty()) name = storedFileName(ref);
        Json e = {{"name", name}};
        if (entry.is_object())
            for (const char* k : {"category", "uploadedAt", "size", "type"})
                if (entry.contains(k)) e[k] = entry[k];
        std::string path = planner.document(table, label, ref, name);
        // file is null when the document is not copied into the archive.
        e["file"] = path.empty() ? Json() : Json(path);
        // The original link is kept only for web addresses outside storage.
        if (path.empty() && isWebAddress(ref) && !isStorageAddress(ref)) e["link"] = ref;
        out.push_back(std::move(e));
    }
    return out;
}

// Downloads the planned files of one kind, three at a time, into `dir`.
void download(const ArchiveSource& source, std::vector<PlannedFile*>& files, const fs::path& dir,
              ArchiveProgress& progress, const std::atomic<bool>& cancel, Json& missing,
              std::mutex& missingMutex) {
    // Counts are reset on each call, so documents and photos each count up from 0.
    progress.filesDone = 0;
    progress.filesTotal = files.size();
    // The shared atomic index gives each file to exactly one thread.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            std::size_t i = next++;
            // Cancel is checked once per file; downloads already running finish first.
            if (i >= files.size() || cancel) return;
            PlannedFile& f = *files[i];
            auto fail = [&](std::string reason) {
                if (reason.size() > kReasonMax) reason.resize(kReasonMax);
                // missing is shared by all threads of both calls, hence the mutex.
                std::lock_guard lock(missingMutex);
                missing.push_back({{"kind", f.photo ? "photo" : "document"},
                                   {"file", f.photo ? f.shownAs : f.zipPath},
                                   {"reason", reason}});
            };
            if (f.ref.bucket.empty()) {
                fail("not a stored file");
            } else if (auto bytes = source.file(f.ref); !bytes) {
                // Uses the error message, or the error code when the message is empty.
                fail(bytes.error().message.empty() ? bytes.error().code : bytes.error().message);
            } else {
                fs::path temp = dir / std::to_string(i);
                std::ofstream out(temp, std::ios::binary);
                out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
                if (out.good())
                    f.tempPath = temp.string();
                else
                    fail("could not be written to the temporary folder");
            }
            // Counted whether the file succeeded or failed, so filesDone reaches filesTotal.
            ++progress.filesDone;
        }
    };
    std::vector<std::thread> threads;
    // All three threads start even when there are fewer files; the extra ones return at once.
    for (std::size_t t = 0; t < kParallelDownloads; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
}

struct ZipWriter {
    // The handle is owned by the ZipGuard in writeArchive, not by this writer.
    zip_t* zip = nullptr;
    Status addBytes(const std::string& name, std::string bytes, bool compress) {
        // Allocates at least one byte so an empty entry still has a buffer; the final 1 passed to
        // zip_source_buffer tells libzip to free the copy together with its source.
        void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
        if (!copy) return Error{"out-of-memory", "archive entry"};
        std::memcpy(copy, bytes.data(), bytes.size());
        zip_source_t* src = zip_source_buffer(zip, copy, bytes.size(), 1);
        if (!src) {
            // No source was created, so the copy is still ours to free.
            std::free(copy);
            return zipError("archive entry");
        }
        return add(name, src, compress);
    }
    Status addFile(const std::string& name, const std::string& path) {
        // libzip reads the file only when the archive is closed, so the temporary folder must
        // still exist at zip_close.
        zip_source_t* src = zip_source_file(zip, path.c_str(), 0, -1);
        if (!src) return zipError("archive file");
        return add(name, src, false);
    }
    Error zipError(const char* what) {
        return Error{"zip", std::string(what) + ": " + zip_strerror(zip)};
    }

  private:
    Status add(const std::string& name, zip_source_t* src, bool compress) {
        zip_int64_t index =
            zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // When zip_file_add fails the source is still ours, so it is freed here.
            zip_source_free(src);
            return zipError("archive entry");
        }
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                 compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, compress ? 6 : 0);
        return {};
    }
};

std::string readme(const ArchiveOptions& o, const CsvFormat& format, std::size_t missing) {
    // Without a text callback the keys themselves appear in the README.
    auto text = [&](std::string_view key) { return o.text ? o.text(key) : std::string(key); };
    std::string out = "CORVANTA";
    if (!o.company.empty()) out += " - " + o.company;
    out += " - " + o.day + "\n\n";
    out += text("export_all_inc_tables") + "\n";
    if (o.documents) out += text("export_all_inc_documents") + "\n";
    if (o.photos) out += text("export_all_inc_photos") + "\n";
    out += "\n" + text("export_all_not_included") + "\n\n";
    std::string files = text("export_all_readme_files");
    auto at = files.find("{delimiter}");
    // Only the first "{delimiter}" (11 characters) is replaced with the CSV separator; the same
    // applies to "{n}" (3 characters) below.
    if (at != std::string::npos) files.replace(at, 11, std::string(1, format.separator));
    out += files + "\n";
    if (missing > 0) {
        std::string m = text("export_all_readme_missing");
        auto n = m.find("{n}");
        if (n != std::string::npos) m.replace(n, 3, std::to_string(missing));
        out += "\n" + m + "\n";
    }
    return out;
}

}  // namespace

Result<ArchiveResult> writeArchive(const ArchiveSource& source, const ArchiveOptions& options,
                                   ArchiveProgress& progress, const std::atomic<bool>& cancel) {
    // The 499 status lets a caller tell cancellation apart from a failure.
    const Error cancelled{"cancelled", "the archive was cancelled", 499};
    const CsvFormat format = csvFormatFor(options.language);
    const std::string top = archiveFolderName(options.company, options.day);
    auto tables = archiveTables();
    progress.tables = tables.size();

    // 1. The tables, without what is never exported.
    std::vector<std::vector<Json>> rows(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t) {
        // Cancel is checked before each table is read.
        if (cancel) return cancelled;
        progress.stage = ArchiveStage::Reading;
        progress.table = t;
        auto read = source.rows(tables[t]);
        if (!read) return read.error();
        // An empty optional counts as a table with no rows.
        if (*read)
            for (auto& r : **read) rows[t].push_back(exportableRow(&tables[t], r));
        progress.rows += rows[t].size();
    }
    // Setting table to tables.size() marks reading as finished.
    progress.table = tables.size();

    // 2. Plan the files: documents by row label, photos by instrument; rewrite the data.
    Planner planner(top, options.documents);
    std::vector<Json> jsonRows(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const ExportTable& table = tables[t];
        const std::string key(table.key);
        // One RowLabels per table.
        RowLabels labels;
        jsonRows[t] = Json::array();
        for (std::size_t i = 0; i < rows[t].size(); ++i) {
            Json row = rows[t][i];
            std::string wanted;
            // The first non-empty string among the table's label fields is the wanted label;
            // labels.label also gets the row id and the row's 1-based position.
            for (auto f : table.labelFields) {
                auto v = row.value(std::string(f), Json());
                if (v.is_string() && !v.get<std::string>().empty()) {
                    wanted = v.get<std::string>();
                    break;
                }
            }
            std::string label = labels.label(wanted, row.value("id", std::string()), i + 1);
            for (auto f : table.listFiles) {
                auto it = row.find(std::string(f));
                if (it != row.end() && it->is_array()) *it = listEntries(planner, key, label, *it);
            }
            for (auto f : table.singleFiles) {
                auto it = row.find(std::string(f));
                if (it == row.end() || !it->is_string()) continue;
                std::string ref = it->get<std::string>();
                std::string path = planner.document(key, label, ref, {});
                *it = path.empty() ? Json(storedFileName(ref)) : Json(path);
            }
            if (key == "instruments" && options.photos) {
                auto images = row.find("images");
                if (images != row.end() && images->is_array()) {
                    Json paths = Json::array();
                    std::map<std::string, std::string> renamed;
                    std::size_t position = 0;
                    for (const auto& img : *images) {
                        std::string address = fileReference(img);
                        // An empty reference does not advance the position, so photo numbers stay
                        // contiguous.
                        if (address.empty()) continue;  // sealed and unreadable: dropped
                        std::string path = planner.photo(label, ++position, address);
                        // Maps each original address to its ZIP path so the captions can be
                        // re-keyed below.
                        renamed[address] = path;
                        paths.push_back(path);
                    }
                    *images = paths;
                    auto captions = row.find("imageCaptions");
                    // Captions whose address is not among the kept images are dropped.
                    if (captions != row.end() && captions->is_object()) {
                        Json rekeyed = Json::object();
                        for (auto c = captions->begin(); c != captions->end(); ++c)
                            if (auto r = renamed.find(c.key()); r != renamed.end())
                                rekeyed[r->second] = c.value();
                        *captions = rekeyed;
                    }
                }
            }
            jsonRows[t].push_back(std::move(row));
        }
    }

    // 3–4. Documents, then photos, into a temporary folder beside the destination.
    fs::path destination(options.destination);
    std::error_code ec;
    // Errors are ignored here; mkdtemp fails next if the folder is still missing.
    fs::create_directories(destination.parent_path(), ec);
    // The temporary folder sits beside the destination so the final rename stays on one
    // filesystem.
    std::string pattern = (destination.parent_path() / ".corvanta-export-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Error{"io", "no temporary folder for the archive"};
    fs::path tempDir(pattern);
    // Removes the temporary folder on every return, including success, after the rename has moved
    // the archive out.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } cleanup{tempDir};

    Json missing = Json::array();
    std::mutex missingMutex;
    std::vector<PlannedFile*> documents, photos;
    // Plan order is kept within each kind; all documents are downloaded before any photo.
    for (auto& f : planner.plan.files) (f.photo ? photos : documents).push_back(&f);
    progress.stage = ArchiveStage::Documents;
    download(source, documents, tempDir, progress, cancel, missing, missingMutex);
    if (cancel) return cancelled;
    progress.stage = ArchiveStage::Photos;
    download(source, photos, tempDir, progress, cancel, missing, missingMutex);
    if (cancel) return cancelled;

    // 5. Pack: data, README and manifest compressed, files stored as they are.
    progress.stage = ArchiveStage::Packing;
    std::string part = (tempDir / "archive.zip").string();
    int zerr = 0;
    ZipWriter zw;
    zw.zip = zip_open(part.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!zw.zip) return Error{"zip", "the archive could not be created"};
    // Holds a reference to zw.zip, so nulling it after a successful close stops the guard from
    // discarding.
    struct ZipGuard {
        zip_t*& z;
        ~ZipGuard() {
            if (z) zip_discard(z);
        }
    } guard{zw.zip};

    Json counts = Json::object();
    std::size_t docSaved = 0, photoSaved = 0;
    // A file counts as saved only if its download landed in the temporary folder.
    for (const auto& f : planner.plan.files)
        if (!f.tempPath.empty()) ++(f.photo ? photoSaved : docSaved);
    for (std::size_t t = 0; t < tables.size(); ++t) {
        std::string key(tables[t].key);
        // counts records rows as read, before any rewriting.
        counts[key] = rows[t].size();
        // The spreadsheet shows the data as the JSON file does (files by their ZIP paths).
        std::vector<Json> csvRows(jsonRows[t].begin(), jsonRows[t].end());
        if (auto s = zw.addBytes(top + "/data/" + key + ".csv",
                                 tableCsv(tables[t], csvRows, format), true);
            !s)
            return s.error();
        if (auto s = zw.addBytes(top + "/data/" + key + ".json", jsonRows[t].dump(2) + "\n", true);
            !s)
            return s.error();
    }
    // Only files whose download succeeded are added.
    for (const auto& f : planner.plan.files)
        if (!f.tempPath.empty())
            if (auto s = zw.addFile(f.zipPath, f.tempPath); !s) return s.error();

    // total counts the planned files of each kind and saved counts the downloaded ones; missing
    // holds one entry per failed file.
    Json manifest = {
        {"app", "CORVANTA"},
        {"exportedAt", options.exportedAt},
        {"company", options.company.empty() ? Json() : Json(options.company)},
        {"language", options.language},
        {"csvDelimiter", std::string(1, format.separator)},
        {"included", {{"documents", options.documents}, {"photos", options.photos}}},
        {"tables", counts},
        {"documents", {{"total", documents.size()}, {"saved", docSaved}}},
        {"photos", {{"total", photos.size()}, {"saved", photoSaved}}},
        {"missing", missing},
    };
    if (auto s = zw.addBytes(top + "/README.txt", readme(options, format, missing.size()), true);
        !s)
        return s.error();
    if (auto s = zw.addBytes(top + "/manifest.json", manifest.dump(2) + "\n", true); !s)
        return s.error();

    // During zip_close, libzip calls this about every 1% with a share from 0 to 1, which becomes a
    // packPercent of 0 to 100.
    zip_register_progress_callback_with_state(
        zw.zip, 0.01,
        [](zip_t*, double share, void* state) {
            static_cast<ArchiveProgress*>(state)->packPercent = static_cast<int>(share * 100);
        },
        nullptr, &progress);
    // When this callback answers 1, zip_close stops; the const_cast only serves the void* state,
    // since the callback just loads the flag.
    zip_register_cancel_callback_with_state(
        zw.zip,
        [](zip_t*, void* state) {
            return static_cast<const std::atomic<bool>*>(state)->load() ? 1 : 0;
        },
        nullptr, const_cast<std::atomic<bool>*>(&cancel));
    if (zip_close(zw.zip) != 0) {
        Error e = cancel ? cancelled : zw.zipError("the archive could not be written");
        return e;  // the guard discards it; the temporary folder goes with the cleanup
    }
    // A successful zip_close frees the handle, so it is nulled to keep the guard from discarding a
    // freed archive.
    zw.zip = nullptr;
    // A cancel that arrives after packing still wins; the written part goes with the temporary
    // folder.
    if (cancel) return cancelled;
    // The archive moves from the temporary folder to the destination only after packing has fully
    // succeeded.
    fs::rename(part, destination, ec);
    if (ec) return Error{"io", "the archive could not be moved into place: " + ec.message()};
    progress.stage = ArchiveStage::Done;
    progress.packPercent = 100;
    return ArchiveResult{destination.string(), missing.size(), manifest};
}

}  // namespace corvanta::web::exports
