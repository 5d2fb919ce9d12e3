// The workspace archive: one ZIP with every table as CSV and JSON, the stored documents and
// the photos, a README and a manifest. Written to a temporary file beside the destination and
// renamed only when complete, so a cancelled or failed archive leaves nothing behind.
//
//   ArchiveSource source{.rows = …, .file = …};   // how tables and stored files are read
//   ArchiveOptions options{.company = "Geigenbau Meier", .day = "2026-12-15", .language = "de",
//                          .destination = "/tmp/x/corvanta-geigenbau-meier-2026-12-15.zip"};
//   ArchiveProgress progress;                      // read by another thread while it runs
//   std::atomic<bool> cancel{false};               // set by another thread to stop
//   auto result = writeArchive(source, options, progress, cancel);
//
// Tables whose backend table does not exist give no rows. Single files that cannot be read
// are listed in the manifest as missing and do not stop the archive; any other failure does
// (Error). Cancelling answers Error{"cancelled"}. Sealed companions, key material and ID
// photos are never written. Runs on the caller's thread (three file downloads at a time).
#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "data/storage_ref.h"
#include "exports/export_tables.h"

namespace corvanta::web::exports {

struct ArchiveSource {
    // The table's live rows in its order, or nullopt when the backend has no such table.
    std::function<Result<std::optional<std::vector<Json>>>(const ExportTable&)> rows;
    // The bytes of a stored file.
    std::function<Result<std::string>(const data::StorageRef&)> file;
};

struct ArchiveOptions {
    bool documents = true;
    bool photos = true;
    std::string company;      // "" when unknown
    std::string day;          // local day, yyyy-MM-dd
    std::string language;     // interface language: the CSV separator and the README
    std::string exportedAt;   // ISO time for the manifest
    std::string destination;  // path of the finished ZIP
    // Texts of the README in the interface language, by catalogue key.
    std::function<std::string(std::string_view key)> text;
};

enum class ArchiveStage { Reading, Documents, Photos, Packing, Done };

// Written by the archive, read by anyone: where it stands.
struct ArchiveProgress {
    std::atomic<ArchiveStage> stage{ArchiveStage::Reading};
    std::atomic<std::size_t> table{0};  // tables read so far
    std::atomic<std::size_t> tables{0};
    std::atomic<std::size_t> rows{0};       // rows read so far
    std::atomic<std::size_t> filesDone{0};  // of the current stage (documents or photos)
    std::atomic<std::size_t> filesTotal{0};
    std::atomic<int> packPercent{0};
};

struct ArchiveResult {
    std::string path;         // the finished ZIP (options.destination)
    std::size_t missing = 0;  // files that could not be included
    Json manifest;
};

Result<ArchiveResult> writeArchive(const ArchiveSource& source, const ArchiveOptions& options,
                                   ArchiveProgress& progress, const std::atomic<bool>& cancel);

}  // namespace corvanta::web::exports
