// The data export dialog and its downloads: the stock and contacts spreadsheets, and the
// workspace archive, which runs in the background with progress and can be cancelled. Thin:
// the formats live in csv, export_tables and archive.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/data_access.h"
#include "app/pages.h"
#include "app/texts.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "exports/archive.h"
#include "exports/csv.h"
#include "exports/export_tables.h"
#include "exports/pages.h"

namespace corvanta::web::exports {
namespace {

namespace fs = std::filesystem;

// Row limit per table, passed to listIfDeployed both for the single spreadsheets and for the
// archive.
constexpr std::size_t kExportLimit = 200000;

// The local day of the current UTC time, used in download names and shown in the dialog.
std::string today() {
    return localDay(nowUtc());
}

// The rows of a record kind for an export (all live rows, in the order asked).
Result<std::optional<std::vector<Json>>> readRows(PageContext& c, std::string_view entity,
                                                  std::string_view sort) {
    auto client = entities(c, entity);
    if (!client) return client.error();
    auto rows = client->listIfDeployed(sort, kExportLimit);
    if (!rows) return rows.error();
    // A table the backend does not have answers an empty optional rather than an error.
    if (!*rows) return std::optional<std::vector<Json>>();
    std::vector<Json> out;
    out.reserve((*rows)->size());
    // Passing no table applies only the general never-exported rules to each row.
    for (auto& r : **rows) out.push_back(exportableRow(nullptr, r));
    return std::optional<std::vector<Json>>(std::move(out));
}

Result<PageResult> csvDownload(PageContext& c, std::string_view entity, std::string_view sort,
                               std::string_view name) {
    auto rows = readRows(c, entity, sort);
    if (!rows) return PageResult::outcome(Toast::failure(rows.error(), "export"));
    // A missing table becomes an empty list, so the download is still a spreadsheet with just its
    // header row.
    std::vector<Json> list = *rows ? std::move(**rows) : std::vector<Json>{};
    auto format = csvFormatFor(currentLanguage());
    // Any entity other than "Contact" is laid out as stock.
    std::string file = entity == "Contact" ? contactsCsv(list, format) : stockCsv(list, format);
    return PageResult::download(std::move(file), "text/csv; charset=utf-8",
                                "corvanta-" + std::string(name) + "-" + today() + ".csv");
}

Result<PageResult> stockCsvAction(PageContext& c) {
    return csvDownload(c, "Instrument", "-created_date", "stock");
}
Result<PageResult> contactsCsvAction(PageContext& c) {
    return csvDownload(c, "Contact", "created_date", "contacts");
}

// ---- the archive job ----

struct ArchiveJob {
    std::string id;
    ArchiveProgress progress;
    // Set by cancelArchive and by the destructor; writeArchive watches it.
    std::atomic<bool> cancel{false};
    std::mutex mutex;  // guards the fields below
    // Stays empty while the worker runs; the worker sets it once, under the mutex, as its last
    // step.
    std::optional<Result<ArchiveResult>> outcome;
    std::string fileName;
    std::thread thread;
    // Runs when the last shared_ptr to the job goes. It cancels and waits for the worker, then
    // deletes the ZIP of a successful outcome. After the join no other thread writes the fields,
    // so they are read here without the lock.
    ~ArchiveJob() {
        cancel = true;
        if (thread.joinable()) thread.join();
        if (outcome && *outcome) {
            std::error_code ec;
            fs::remove((**outcome).path, ec);
        }
    }
};

// Per-session registry of archive jobs by id; its mutex guards only the map, and each job guards
// its own outcome.
struct ExportSession {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ArchiveJob>> jobs;
};

std::shared_ptr<ExportSession> exportSession(PageContext& c) {
    return c.session.slot<ExportSession>("exports");
}

std::shared_ptr<ArchiveJob> findJob(PageContext& c, const std::string& id) {
    auto s = exportSession(c);
    std::lock_guard lock(s->mutex);
    auto it = s->jobs.find(id);
    // An unknown or already fetched id gives nullptr, which every caller turns into the
    // ui_exp_failed toast.
    return it == s->jobs.end() ? nullptr : it->second;
}

bool isAdmin(const PageContext& c) {
    // No signed-in user counts as not an admin.
    return c.signIn.user && c.signIn.user->role == Role::Admin;
}

// The workspace's name and whether its vault is on.
struct Workspace {
    std::string name;
    bool vault = false;
};
Workspace workspace(PageContext& c) {
    Workspace w;
    // A tenant record that is missing or not an object leaves the name empty; archiveFolderName
    // then gives a name without a company part.
    if (auto record = c.signInProvider.tenantRecord(c.session); record && record->is_object())
        w.name = record->value("name", std::string());
    w.vault = workspaceHasVault(c);
    return w;
}

// Builds the view for archive_progress. With an outcome it has exactly one of done, cancelled or
// failed; without one it has running plus a text for the current stage. The caller passes a
// pointer into job.outcome and holds job.mutex.
Json progressView(const ArchiveJob& job, Result<ArchiveResult>* outcome) {
    Json v = {{"job", job.id}};
    if (outcome) {
        if (*outcome) {
            v["done"] = true;
            v["file"] = job.fileName;
            v["readyText"] = fill(t("export_ready"), {{"file", job.fileName}});
            if (auto missing = (**outcome).missing; missing > 0)
                v["missingText"] =
                    fill(t("export_all_done_missing"), {{"n", std::to_string(missing)}});
        } else if (outcome->error().code == "cancelled") {
            v["cancelled"] = true;
        } else {
            v["failed"] = true;
        }
        return v;
    }
    v["running"] = true;
    const auto& p = job.progress;
    switch (p.stage.load()) {
        case ArchiveStage::Reading:
            // table counts the tables already read, so it is shown plus one: with 3 of 15 read,
            // the text says 4 of 15.
            v["text"] = fill(t("export_reading"), {{"n", std::to_string(p.table.load() + 1)},
                                                   {"total", std::to_string(p.tables.load())}});
            break;
        case ArchiveStage::Documents:
            v["text"] = fill(t("export_documents_progress"),
                             {{"n", std::to_string(p.filesDone.load())},
                              {"total", std::to_string(p.filesTotal.load())}});
            break;
        case ArchiveStage::Photos:
            v["text"] =
                fill(t("export_photos_progress"), {{"n", std::to_string(p.filesDone.load())},
                                                   {"total", std::to_string(p.filesTotal.load())}});
            break;
        // Covers Packing and Done; both show the packing percentage.
        default:
            v["text"] = fill(t("export_packing"), {{"pct", std::to_string(p.packPercent.load())}});
    }
    return v;
}

Result<PageResult> progressAnswer(PageContext& c, const std::shared_ptr<ArchiveJob>& job) {
    std::unique_lock lock(job->mutex);
    // The view is built before unlocking, so the worker cannot set the outcome while it is being
    // read.
    Result<ArchiveResult>* outcome = job->outcome ? &*job->outcome : nullptr;
    Json view = progressView(*job, outcome);
    lock.unlock();
    auto r = c.fragment("exports/archive_progress", view);
    // The outcome is read again after unlocking; this holds because the worker sets it only once,
    // and failed is reported only when it was already set.
    if (r && view.value("failed", false))
        r->toast(Toast::failure(job->outcome->error(), "export archive"));
    return r;
}

Result<PageResult> startArchive(PageContext& c) {
    // The route guard is Guard::Dealer; this check also requires the Admin role.
    if (!isAdmin(c)) return PageResult::outcome(Toast::error(t("perm_none_title")));
    Workspace ws = workspace(c);
    // With the vault on, the form must carry plainOk=1. Any other value, or none, refuses before
    // any job exists.
    if (ws.vault && c.form("plainOk", 4).value != "1") {
        return PageResult::outcome(Toast::error(t("export_vault_confirm_needed")));
    }
    auto job = std::make_shared<ArchiveJob>();
    job->id = newUuid();
    std::string day = today();
    job->fileName = archiveFolderName(ws.name, day) + ".zip";

    // Everything the worker needs, taken from the request now: the clients carry the
    // session's token; the texts are read in the request's language.
    std::map<std::string, data::EntityClient> clients;
    // A table whose client cannot be made stops the start before the job is registered or a thread
    // runs.
    for (const auto& table : archiveTables()) {
        auto client = entities(c, table.entity);
        if (!client) return PageResult::outcome(Toast::failure(client.error(), "export"));
        // Keyed by table key, which source.rows looks up with at(), so every archive table needs
        // an entry here.
        clients.emplace(std::string(table.key), *client);
    }
    auto backend = backendClient(c);
    std::map<std::string, std::string> texts;
    // Only these keys are read now. options.text answers any other key with the key itself.
    for (const char* k :
         {"export_all_inc_tables", "export_all_inc_documents", "export_all_inc_photos",
          "export_all_not_included", "export_all_readme_files", "export_all_readme_missing"})
        texts[k] = t(k);
    ArchiveOptions options;
    options.documents = c.form("documents", 4).value == "1";
    options.photos = c.form("photos", 4).value == "1";
    options.company = ws.name;
    options.day = day;
    options.language = currentLanguage();
    options.exportedAt = formatIso8601(nowUtc());
    // Each job gets its own directory under dataDir/exports. archiveFile can then remove that
    // directory whole, and installPages clears all of them at start.
    options.destination =
        (fs::path(c.settings.dataDir) / "exports" / job->id / job->fileName).string();
    // The lambda holds a copy of the map, so the worker never calls t() and never touches the
    // request.
    options.text = [texts](std::string_view key) {
        auto it = texts.find(std::string(key));
        return it == texts.end() ? std::string(key) : it->second;
    };
    ArchiveSource source;
    // Rows are passed on as listed, in the table's newestFirst order, without the exportableRow
    // filter that readRows applies.
    source.rows = [clients](const ExportTable& table) -> Result<std::optional<std::vector<Json>>> {
        const auto& client = clients.at(std::string(table.key));
        auto rows = client.listIfDeployed(table.newestFirst ? "-created_date" : "created_date",
                                          kExportLimit);
        if (!rows) return rows.error();
        if (!*rows) return std::optional<std::vector<Json>>();
        std::vector<Json> out;
        for (auto& r : **rows) out.push_back(std::move(r));
        return std::optional<std::vector<Json>>(std::move(out));
    };
    // backend is captured by value, so the worker has its own handle for downloads after the
    // request is over.
    source.file = [backend](const data::StorageRef& ref) -> Result<std::string> {
        return backend->downloadFile(ref.bucket, ref.path);
    };
    {
        auto s = exportSession(c);
        std::lock_guard lock(s->mutex);
        // The job is registered before the thread starts, so a progress poll can find it right
        // away.
        s->jobs[job->id] = job;
    }
    // The worker gets a raw pointer rather than a shared_ptr. ~ArchiveJob joins the thread, so the
    // pointer stays valid as long as the thread runs, and the job can still be destroyed once the
    // session drops it.
    ArchiveJob* raw = job.get();
    raw->thread = std::thread([raw, source, options] {
        auto result = writeArchive(source, options, raw->progress, raw->cancel);
        if (!result && result.error().code != "cancelled")
            logFailure("export archive", result.error());
        std::lock_guard lock(raw->mutex);
        // Once this is set, progress answers switch from running to done, cancelled or failed.
        raw->outcome = std::move(result);
    });
    return progressAnswer(c, job);
}

Result<PageResult> archiveProgress(PageContext& c) {
    auto job = findJob(c, c.query("job", 40).value);
    if (!job) return PageResult::outcome(Toast::error(t("ui_exp_failed")));
    return progressAnswer(c, job);
}

Result<PageResult> cancelArchive(PageContext& c) {
    auto job = findJob(c, c.form("job", 40).value);
    if (!job) return PageResult::outcome(Toast::error(t("ui_exp_failed")));
    job->cancel = true;
    // Joining blocks this request until writeArchive returns after seeing the flag. The answer
    // then already shows cancelled, or done if the archive finished first.
    if (job->thread.joinable()) job->thread.join();
    return progressAnswer(c, job);
}

// The finished archive, once: it is removed from this device as it is handed over.
Result<PageResult> archiveFile(PageContext& c) {
    // Serving the file also forgets the job, so a second request for the same id fails.
    auto id = c.query("job", 40).value;
    auto job = findJob(c, id);
    if (!job) return PageResult::outcome(Toast::error(t("ui_exp_failed")));
    std::string path;
    {
        std::lock_guard lock(job->mutex);
        // No outcome yet, or a failed one, gives the same toast as an unknown job.
        if (!job->outcome || !*job->outcome)
            return PageResult::outcome(Toast::error(t("ui_exp_failed")));
        path = (**job->outcome).path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return PageResult::outcome(Toast::error(t("ui_exp_failed")));
    std::ostringstream bytes;
    // The whole ZIP is read into memory before its files are removed.
    bytes << in.rdbuf();
    {
        auto s = exportSession(c);
        std::lock_guard lock(s->mutex);
        // Erasing drops the session's reference; the local job keeps the object alive until this
        // function returns.
        s->jobs.erase(id);
    }
    std::error_code ec;
    // Removes the job's own directory, dataDir/exports/<id>, with the ZIP in it. The destructor's
    // later attempt to remove the path then finds nothing, and its error code is ignored.
    fs::remove_all(fs::path(path).parent_path(), ec);
    return PageResult::download(bytes.str(), "application/zip", job->fileName);
}

Result<PageResult> exportDialog(PageContext& c) {
    Json view = {{"admin", isAdmin(c)}, {"day", today()}};
    auto contacts = entities(c, "Contact");
    // Contacts are offered only when the Contact client can be made and the backend does not
    // report the contacts feature as missing.
    view["contacts"] = contacts && !backendClient(c)->featureMissing("contacts");
    // vault is put into the view only for admins.
    if (isAdmin(c)) view["vault"] = workspace(c).vault;
    return c.fragment("exports/export_dialog", view);
}

}  // namespace

void installPages(Pages& pages, const AppSettings& settings) {
    // Left-over archives of an earlier run (a crash, a window closed mid-way) are removed.
    std::error_code ec;
    // An empty dataDir skips the cleanup, which would otherwise run on "exports" relative to the
    // working directory.
    if (!settings.dataDir.empty()) fs::remove_all(fs::path(settings.dataDir) / "exports", ec);
    // All routes use Guard::Dealer; startArchive adds its own admin check.
    pages.action("GET", "/_app/export/dialog", exportDialog, Guard::Dealer);
    pages.action("GET", "/_app/export/stock.csv", stockCsvAction, Guard::Dealer);
    pages.action("GET", "/_app/export/contacts.csv", contactsCsvAction, Guard::Dealer);
    pages.action("POST", "/_app/export/archive", startArchive, Guard::Dealer);
    pages.action("GET", "/_app/export/archive/progress", archiveProgress, Guard::Dealer);
    pages.action("POST", "/_app/export/archive/cancel", cancelArchive, Guard::Dealer);
    pages.action("GET", "/_app/export/archive/file", archiveFile, Guard::Dealer);
}

}  // namespace corvanta::web::exports
