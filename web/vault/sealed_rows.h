// The workspace's stored rows brought under the vault's current key: "Encrypt existing data"
// seals every row of the plan's tables that still holds plain values, and the end of a
// rotation re-seals the rows sealed under an older key and marks those keys swept. Both walk
// a table by id in pages of 200 rows and write only the rows that need it, so running again
// after an interruption (a time-out, a killed process) goes on where the last run stopped:
// rows already sealed are skipped and nothing is lost.
//
//   SealedRows rows(backend, vault, tenantId);            // vault: unlocked, admin key holder
//   auto done = rows.encryptExisting({.progress = show});   // lists the tables, seals, checks
//   if (done && done->clean()) …                           // every row sealed and opening
//   auto swept = rows.finishRotation();                     // after VaultClient::rotate
//
// A row is written in one statement with its sealed columns, the placeholders in the plain
// columns and its blind indexes (a merging upsert on `id`, batches starting at 50 rows, at
// most 200, halved on a statement time-out 57014). Before a row is written its sealed values
// are opened again and compared with what they hold; a value that opens with no key is left
// out of the write (never written back as empty) and counted as unreadable.
//
// Threads: blocking, on a page handler's worker (the backend and the vault's key walk); one
// run per workspace at a time is the caller's concern.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/error.h"
#include "vault/client.h"

namespace corvanta::data {
class BackendClient;
}

namespace corvanta::web::vault {

struct SealProgress {
    std::string step{};  // "switch", "rows", "verify", "sweep"
    std::string table{};
    long long rowsSeen = 0;
    long long rowsTotal = 0;
    long long rowsWritten = 0;
};

// What a check of the tables found.
struct SealCheck {
    long long rows = 0;
    long long plainLeft = 0;   // rows still holding a plain value in a sealed column
    long long olderKey = 0;    // rows with values sealed under an older key
    long long unreadable = 0;  // rows with a value that opens with no key
    bool clean() const { return plainLeft == 0 && olderKey == 0 && unreadable == 0; }
};

struct SealStatus {
    struct Table {
        std::string name{};
        bool listed = false;
    };
    std::vector<Table> tables{};
    bool allListed = false;
};

struct SealOptions {
    int maxBatch = 200;
    // Told after every written batch and every page; an error stops the run with it.
    std::function<Status(const SealProgress&)> progress{};
};

class SealedRows {
  public:
    SealedRows(std::shared_ptr<data::BackendClient> backend, VaultClient& vault,
               std::string tenantId);

    // Which of the plan's tables are listed in `encrypted_tables`.
    Result<SealStatus> status();
    // Lists every table of the plan, seals the rows still plain (and those under an older
    // key), then checks every row again.
    Result<SealCheck> encryptExisting(const SealOptions& options = {});
    // Re-seals the rows sealed under an older key and, when every row then opens with the
    // current one, marks each older epoch swept (`vault_mark_swept`).
    Result<SealCheck> finishRotation(const SealOptions& options = {});
    // Reads every row of the listed tables and counts what is not sealed under the current key.
    Result<SealCheck> check();

  private:
    Result<SealCheck> sealTables(const SealOptions& options);

    std::shared_ptr<data::BackendClient> backend_;
    VaultClient& vault_;
    std::string tenantId_;
};

}  // namespace corvanta::web::vault
