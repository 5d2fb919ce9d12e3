// The interface's client of the backend service: every call carries the publishable key in
// `apikey` and the session's access token as bearer `Authorization` (asked for on every call,
// so a refreshed token is picked up at once), transient failures are tried again (at most 4
// tries, waiting 500, 1500, then 4000 ms), and failures come back as corvanta::Error values
// with the backend's code, message and HTTP status (status 0 and code "network"/"timeout"
// when no answer arrived; see backend_errors.h for reading them).
//
//   auto backend = BackendClient::create({.baseUrl = url, .apikey = key,
//                                         .token = [&] { return currentAccessToken(); }});
//   TableQuery q{.table = "activities"};
//   q.filters = {{"tenant_id", "eq." + tenantId}};
//   q.order = {"timestamp", true};
//   auto rows = backend->selectPaged(q, 500);          // windows of 1000 rows
//   auto row  = backend->insert("activities", Json{{"tenant_id", id}, …});
//   auto n    = backend->rpc("get_tenant_public", {{"p_slug", slug}});
//   backend->walkById(q, [](const Json& page) { …; return Status{}; });  // whole table
//
// A feature whose table or procedure is not deployed (42P01/PGRST205, 42883/PGRST202) is hidden
// rather than failed by the *IfDeployed calls: they answer nullopt and remember the name, so
// later calls answer nullopt without asking again (featureMissing(name) reads the mark).
// Inserts with `dropMissingColumns` write again without a column the backend does not know
// (PGRST204/42703). Bulk inserts go in batches sized by BatchSizer (57014 halves the batch).
//
// Rows are Json with the backend's snake_case column names; the entity client (entity_client.h)
// maps them to the interface's camelCase fields. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "corvanta/time.h"
#include "data/backend_errors.h"
#include "data/rest_names.h"

namespace corvanta::http {
class Client;
struct ClientRequest;
struct ClientResponse;
}  // namespace corvanta::http

namespace corvanta::data {

// The current access token, or "" when signed out (calls then go with the publishable key
// alone). Called once per try, so a token refreshed meanwhile is used by the next try.
using TokenSource = std::function<std::string()>;
using Clock = std::function<SystemTime()>;

// Sends one HTTP request. The default sends through lib's http::Client; tests may answer
// from a table instead.
using Transport = std::function<Result<http::ClientResponse>(const http::ClientRequest&)>;

struct BackendOptions {
    std::string baseUrl{};  // "http://127.0.0.1:54321" (no trailing slash needed)
    std::string apikey{};   // publishable key
    TokenSource token{};    // may be empty: publishable key only
    Sleeper sleep{};        // default: blocks the calling thread
    Clock clock{};          // default: nowUtc()
    RetryPolicy retry{};
    Transport transport{};  // default: lib's HTTP client
    std::chrono::milliseconds timeout{30000};
};

// One read of a table. Filters are (column, "op.value") pairs as whereParams() makes them;
// both parts are URL-encoded when sent.
struct TableQuery {
    std::string table{};
    std::string select = "*";        // column list ("id,name") or "*"
    QueryParams filters{};           // e.g. {"tenant_id", "eq.<id>"}, {"deleted_at", "is.null"}
    std::optional<OrderBy> order{};  // none: the backend's order
    bool tieById = false;            // add ",id.asc" to the order (stable paging)
};

// The answer of one window: the rows and, when asked, the exact total.
struct Page {
    std::vector<Json> rows{};
    std::optional<long long> total{};
};

struct InsertOptions {
    bool returnRows = true;                 // Prefer: return=representation
    std::vector<std::string> onConflict{};  // upsert on these columns (merge duplicates)
    bool ignoreDuplicates = false;          // upsert that keeps existing rows
    bool dropMissingColumns = false;        // write again without unknown columns
};

class BackendClient {
  public:
    static constexpr std::size_t kWindow = 1000;      // rows per read window
    static constexpr std::size_t kRemoveBatch = 100;  // storage paths per removal call

    static std::shared_ptr<BackendClient> create(BackendOptions options);
    ~BackendClient();
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    const std::string& baseUrl() const;
    SystemTime now() const;

    // ---- tables (/rest/v1/<table>) ----
    // One window of rows (Range offset-(offset+count-1)); `exactCount` asks for the total.
    Result<Page> selectWindow(const TableQuery& query, std::size_t offset, std::size_t count,
                              bool exactCount = false) const;
    // Windows of 1000 rows until a window comes back short or `limit` rows were read. With
    // `parallel` > 1 the first window also asks for the total and the other windows are read
    // that many at a time; the rows come back in the query's order either way, each id once.
    // `prepare` runs on each window's rows on the thread that read it (so, with `parallel`,
    // on several threads at once), before the rows are joined; it keeps every row and its `id`,
    // and its error stops the read.
    using WindowPrepare = std::function<Status(std::vector<Json>& rows)>;
    Result<Json> selectPaged(const TableQuery& query, std::size_t limit, std::size_t parallel = 1,
                             const WindowPrepare& prepare = {}) const;
    // The first matching row, or nullopt (none is no error).
    Result<std::optional<Json>> selectOne(const TableQuery& query) const;
    // Exact count of matching rows (HEAD request with Prefer: count=exact).
    Result<long long> count(const TableQuery& query) const;
    // Whole-table walk: ordered by `id` ascending, each window continuing after the last id
    // seen (query.order is ignored). `onPage` gets each non-empty window as a Json array; a
    // failure it returns stops the walk and is returned.
    Status walkById(const TableQuery& query, const std::function<Status(const Json& rows)>& onPage,
                    std::size_t window = kWindow) const;

    // Inserts one row (object) or several (array); answers the written rows as an array
    // (empty when returnRows is false).
    Result<Json> insert(const std::string& table, const Json& rows,
                        const InsertOptions& options = {}) const;
    // Inserts many rows in batches (start 50, between 1 and maxBatch, halved on 57014, given
    // up after 4 failures in a row); answers every written row.
    Result<Json> insertBatched(const std::string& table, const Json& rows,
                               const InsertOptions& options = {}, int maxBatch = 200) const;
    // PATCH the rows matching `filters` (at least one filter is required); answers them.
    Result<Json> update(const std::string& table, const QueryParams& filters,
                        const Json& fields) const;
    // DELETE the rows matching `filters` (at least one filter is required); answers them.
    Result<Json> remove(const std::string& table, const QueryParams& filters) const;

    // ---- procedures, functions, storage ----
    // POST /rest/v1/rpc/<name> with the `p_` arguments; the answer is the data. Pass
    // retry = false for a procedure that must not run twice (a number series): a lost answer
    // then comes back as the failure instead of a second call.
    Result<Json> rpc(const std::string& name, const Json& args, bool retry = true) const;
    // POST /functions/v1/<name>, JSON in and out (retry as for rpc).
    Result<Json> function(const std::string& name, const Json& body, bool retry = true) const;
    // Stores `bytes` as bucket/path (each path segment percent-encoded here); with `upsert` an
    // existing file is replaced, else it is a conflict.
    Status uploadFile(const std::string& bucket, std::string_view path, std::string bytes,
                      const std::string& contentType, bool upsert = false) const;
    // The bytes of bucket/path, read with the signed-in member's rights.
    Result<std::string> downloadFile(const std::string& bucket, std::string_view path) const;
    // The address of bucket/path in a public bucket.
    std::string publicFileUrl(const std::string& bucket, std::string_view path) const;
    // Removes files from a bucket, 100 paths a call.
    Status removeFiles(const std::string& bucket, const std::vector<std::string>& paths) const;

    // ---- features that may not be deployed ----
    Result<std::optional<Json>> rpcIfDeployed(const std::string& name, const Json& args) const;
    Result<std::optional<Json>> selectIfDeployed(const TableQuery& query, std::size_t limit) const;
    bool featureMissing(std::string_view tableOrProcedure) const;
    // Remembers that a table or procedure is not deployed (a caller saw its missing code).
    void noteMissing(const std::string& tableOrProcedure) const;

    // ---- low level ----
    // One call with the key, the token and the retry policy. `path` begins with "/";
    // `query` is URL-encoded here. Non-2xx answers become the backend's error.
    struct Call {
        std::string method = "GET";
        std::string path{};
        QueryParams query{};
        std::vector<std::pair<std::string, std::string>> headers{};
        std::string body{};  // JSON text, or empty
        bool retry = true;
        // False where the caller answers a statement time-out itself (smaller batches).
        bool retryStatementTimeout = true;
    };
    struct Answer {
        int status = 0;
        std::string body{};
        std::string contentRange{};
    };
    Result<Answer> call(const Call& call) const;

  private:
    explicit BackendClient(BackendOptions options);
    Result<Json> insertRows(const std::string& table, const Json& rows,
                            const InsertOptions& options, bool retryStatementTimeout) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The error of a non-2xx answer: the backend's {code, message, details, hint} body with the
// HTTP status (see fromRestBody).
Error errorFromAnswer(int status, std::string_view body);

// The total of a Content-Range header ("0-999/4321" → 4321; "*/*" → nullopt).
std::optional<long long> totalFromContentRange(std::string_view header);

}  // namespace corvanta::data
