/*
 * Speaks HTTP to a PostgREST-style backend, its functions endpoint and its storage API. Every
 * request goes through call(), which builds the URL, adds the key and a freshly asked bearer
 * token, turns non-2xx answers into Errors, and retries transient failures with waits from the
 * retry policy. Table reads and writes, RPC, functions and storage each build a Call and read its
 * Answer. selectPaged reads large tables in windows, optionally on several threads, and drops rows
 * repeated by shifting windows. Names found missing on the server are remembered in a
 * mutex-guarded set, so later calls skip them.
 */
#include "data/backend_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_set>

#include "corvanta/http.h"
#include "corvanta/http_client.h"
#include "data/batch_size.h"
#include "data/paging.h"

namespace corvanta::data {

namespace {

// Answers an empty string for a non-object, a missing key or a non-string value, so reading
// details from any body cannot throw.
std::string jsonText(const Json& value, const char* key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The column a PGRST204/42703 answer names: "Could not find the 'x' column of …" or
// "column t.x does not exist".
std::string missingColumnName(const Error& e) {
    // Examples: "Could not find the 'price' column of 'items'" gives price, the first quoted span,
    // and "column i.price does not exist" gives price, the part after the last dot. Any other
    // message gives "", which insertRows treats as a column it cannot drop.
    const std::string& m = e.message;
    auto open = m.find('\'');
    if (open != std::string::npos) {
        auto close = m.find('\'', open + 1);
        if (close != std::string::npos) return m.substr(open + 1, close - open - 1);
    }
    const std::string prefix = "column ";
    if (m.rfind(prefix, 0) == 0) {
        auto end = m.find(' ', prefix.size());
        std::string name = m.substr(prefix.size(), end - prefix.size());
        auto dot = name.rfind('.');
        if (dot != std::string::npos) name = name.substr(dot + 1);
        return name;
    }
    return {};
}

// Rows of an answer body: an array, a single object, or nothing.
Result<Json> rowsOf(const std::string& body) {
    // An empty body, as with return=minimal, means no rows rather than an error. A single object
    // is wrapped so callers always get an array.
    if (body.empty()) return Json::array();
    auto parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return Error{"bad-response", "The backend's answer is not JSON", 502};
    if (parsed.is_object()) return Json::array({parsed});
    if (!parsed.is_array()) return Error{"bad-response", "The backend answered no rows", 502};
    return parsed;
}

}  // namespace

// The code comes from the REST body when it has one, else http-<status>, e.g. http-503. A body
// that is not JSON parses as discarded, so details and hint stay empty. The message falls back to
// the status's reason phrase.
Error errorFromAnswer(int status, std::string_view body) {
    CallError ce = fromRestBody(status, body);
    Error e(ce.code.empty() ? "http-" + std::to_string(status) : ce.code, ce.message, status);
    auto parsed = Json::parse(body, nullptr, false);
    e.details = jsonText(parsed, "details");
    e.hint = jsonText(parsed, "hint");
    if (e.message.empty()) e.message = std::string(http::reasonPhrase(status));
    return e;
}

// Takes the text after the last slash: "0-24/3573" gives 3573. An unknown total ("*"), an empty or
// non-digit tail, or more than 18 digits gives nullopt, and the 18-digit cap keeps n below the
// long long limit.
std::optional<long long> totalFromContentRange(std::string_view header) {
    auto slash = header.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto total = header.substr(slash + 1);
    if (total.empty() || total.size() > 18 ||
        !std::all_of(total.begin(), total.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long n = 0;
    for (char c : total) n = n * 10 + (c - '0');
    return n;
}

// missing uses std::less<> so featureMissing can look up a string_view directly. missingMutex
// guards it because one client serves several threads, selectPaged's readers among them.
struct BackendClient::Impl {
    BackendOptions options;
    std::unique_ptr<http::Client> http;
    mutable std::mutex missingMutex;
    std::set<std::string, std::less<>> missing;

    void markMissing(const std::string& name) {
        std::lock_guard lock(missingMutex);
        missing.insert(name);
    }
};

// The constructor is reached only through create, so every client is owned by a shared_ptr.
std::shared_ptr<BackendClient> BackendClient::create(BackendOptions options) {
    return std::shared_ptr<BackendClient>(new BackendClient(std::move(options)));
}

BackendClient::BackendClient(BackendOptions options) : impl_(std::make_unique<Impl>()) {
    while (!options.baseUrl.empty() && options.baseUrl.back() == '/') options.baseUrl.pop_back();
    if (!options.sleep)
        options.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    if (!options.clock) options.clock = [] { return nowUtc(); };
    // Without a transport, the client owns an http::Client in impl_ and the lambda captures its
    // raw pointer; both live as long as impl_.
    if (!options.transport) {
        impl_->http = std::make_unique<http::Client>();
        http::Client* client = impl_->http.get();
        options.transport = [client](const http::ClientRequest& r) { return client->send(r); };
    }
    impl_->options = std::move(options);
}

BackendClient::~BackendClient() = default;

const std::string& BackendClient::baseUrl() const {
    return impl_->options.baseUrl;
}

SystemTime BackendClient::now() const {
    return impl_->options.clock();
}

Result<BackendClient::Answer> BackendClient::call(const Call& c) const {
    const BackendOptions& o = impl_->options;
    // Each query pair is percent-encoded on both sides and appended in the given order. The URL is
    // built once and reused by every attempt.
    std::string url = o.baseUrl + c.path;
    for (std::size_t i = 0; i < c.query.size(); ++i)
        url += (i ? "&" : "?") + http::percentEncode(c.query[i].first) + "=" +
               http::percentEncode(c.query[i].second);
    auto once = [&](int /*attempt*/) -> Result<Answer> {
        http::ClientRequest req;
        req.method = c.method;
        req.url = url;
        req.timeout = o.timeout;
        req.headers.set("apikey", o.apikey);
        // Asked on every try: a token refreshed since the last try is the one sent.
        std::string token = o.token ? o.token() : std::string();
        if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
        req.headers.set("Accept", "application/json");
        // The JSON content type is set only when there is a body. Caller headers are applied after
        // these defaults, as storage uploads do with their own Content-Type.
        if (!c.body.empty()) req.headers.set("Content-Type", "application/json");
        for (const auto& [name, value] : c.headers) req.headers.set(name, value);
        req.body = c.body;
        auto res = o.transport(req);
        if (!res) return res.error();
        // Any status outside 200–299 becomes an Error built from the body, so the retry decision
        // sees the backend's own code.
        if (res->status < 200 || res->status >= 300) return errorFromAnswer(res->status, res->body);
        Answer a;
        a.status = res->status;
        a.body = std::move(res->body);
        a.contentRange = res->headers.getOr("Content-Range");
        return a;
    };
    // The loop ends on success, when the call asks for no retry, after maxTries attempts, or on an
    // error that is not transient. The wait passed is for the attempt about to start: a failed
    // attempt 1 waits waitBefore(2).
    for (int attempt = 1;; ++attempt) {
        auto r = once(attempt);
        if (r || !c.retry || attempt >= o.retry.maxTries || !isTransientError(r.error())) return r;
        // A statement time-out that would otherwise be retried ends the loop unless the call
        // allows retrying it.
        if (!c.retryStatementTimeout && isStatementTimeout(r.error().code)) return r;
        o.sleep(o.retry.waitBefore(attempt + 1));
    }
}

// ---- tables ----

namespace {

// select defaults to "*". withOrder false leaves the order out, as count() does, since a count
// needs none.
QueryParams readParams(const TableQuery& q, bool withOrder) {
    QueryParams params;
    params.emplace_back("select", q.select.empty() ? "*" : q.select);
    for (const auto& f : q.filters) params.push_back(f);
    if (withOrder && q.order) params.emplace_back("order", orderParam(*q.order, q.tieById));
    return params;
}

}  // namespace

Result<Page> BackendClient::selectWindow(const TableQuery& query, std::size_t offset,
                                         std::size_t count, bool exactCount) const {
    // A zero count returns an empty page with no request and no total.
    if (count == 0) return Page{};
    Call c;
    c.path = "/rest/v1/" + query.table;
    c.query = readParams(query, true);
    c.headers.emplace_back("Range-Unit", "items");
    // The window goes in a Range header with unit items. exactCount adds Prefer count=exact so
    // that Content-Range carries the total.
    c.headers.emplace_back("Range", Window{offset, count}.rangeHeader());
    if (exactCount) c.headers.emplace_back("Prefer", "count=exact");
    auto a = call(c);
    if (!a) return a.error();
    auto rows = rowsOf(a->body);
    if (!rows) return rows.error();
    Page page;
    page.rows.reserve(rows->size());
    for (auto& r : *rows) page.rows.push_back(std::move(r));
    if (exactCount) page.total = totalFromContentRange(a->contentRange);
    return page;
}

// Reads up to limit rows in windows of kWindow. prepare runs on each window's rows before they are
// kept, and a failure from it fails the whole read.
Result<Json> BackendClient::selectPaged(const TableQuery& query, std::size_t limit,
                                        std::size_t parallel, const WindowPrepare& prepare) const {
    auto readWindow = [&](std::size_t offset, std::size_t count) -> Result<Page> {
        auto page = selectWindow(query, offset, count);
        if (page && prepare)
            if (auto s = prepare(page->rows); !s) return s.error();
        return page;
    };
    Json all = Json::array();
    // A row written while the windows are read shifts the later windows by one; the same row
    // must not be listed twice.
    std::unordered_set<std::string> seen;
    // Rows without a string id are always kept; for a repeated id only the first copy is kept.
    auto keep = [&](std::vector<Json>& rows) {
        for (auto& r : rows) {
            auto id = r.is_object() ? r.find("id") : r.end();
            if (id != r.end() && id->is_string() && !seen.insert(id->get<std::string>()).second)
                continue;
            all.push_back(std::move(r));
        }
    };
    Pager pager(limit, kWindow);
    // The parallel path is taken only for more than one reader and a limit above one window.
    if (parallel > 1 && limit > kWindow) {
        // The first window is read while the count is asked, so that the later windows need
        // not wait for the first one's rows; then `parallel` readers share the rest.
        std::optional<Result<Page>> first;
        std::thread firstReader([&] { first = readWindow(0, kWindow); });
        // The count runs on this thread while firstReader fetches window 0. Both capture by
        // reference, so firstReader is joined before `first` is read.
        auto total = count(query);
        std::vector<Window> windows;
        if (total) {
            // wanted is the smaller of limit and the counted total, and the later windows cover
            // kWindow up to wanted. Example for a window of 1000, limit 5000 and total 2500:
            // windows {1000, 1000} and {2000, 500}.
            std::size_t wanted =
                std::min<std::size_t>(limit, static_cast<std::size_t>(std::max(0LL, *total)));
            for (std::size_t off = kWindow; off < wanted; off += kWindow)
                windows.push_back({off, std::min(kWindow, wanted - off)});
        }
        // Each window has its own slot, so the threads write without a lock; next hands out the
        // indices atomically.
        std::vector<std::optional<Result<Page>>> pages(windows.size());
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < windows.size();)
                pages[i] = readWindow(windows[i].offset, windows[i].count);
        };
        std::vector<std::thread> helpers;
        // This thread works too and firstReader already runs, so helpers start at n = 2. With
        // parallel 4 and 5 later windows, two helpers start and four threads read at once.
        for (std::size_t n = 2; n < std::min(parallel, windows.size() + 1); ++n)
            helpers.emplace_back(work);
        work();
        for (auto& t : helpers) t.join();
        firstReader.join();
        // Errors are reported only after every thread has joined, and an error in the first window
        // wins over errors in later ones.
        if (!*first) return first->error();
        keep((*first)->rows);
        // When the count failed, windows is empty, and reading goes on below one window at a time.
        if (total) {
            for (auto& page : pages) {
                if (!*page) return page->error();
                keep((*page)->rows);
            }
            // Rows added while reading, beyond the total counted, follow in order.
            if (windows.empty()) return all;
            std::size_t read = windows.back().offset + windows.back().count;
            // The tail is read only if limit allows more rows and the last window came back full,
            // which shows that rows were added after counting.
            if (read >= limit || (*pages.back())->rows.size() < windows.back().count) return all;
            pager = Pager(limit - read, kWindow);
            while (auto w = pager.next()) {
                // The new pager's offsets start at zero, so read is added to each of them.
                auto page = readWindow(read + w->offset, w->count);
                if (!page) return page.error();
                pager.received(page->rows.size());
                keep(page->rows);
            }
            return all;
        }
        // No count: the rest one window at a time.
        pager.received((*first)->rows.size());
    }
    while (auto w = pager.next()) {
        auto page = readWindow(w->offset, w->count);
        if (!page) return page.error();
        pager.received(page->rows.size());
        keep(page->rows);
    }
    return all;
}

// Reads a one-row window and answers nullopt when no row matches; with an order in the query it is
// the first row by that order.
Result<std::optional<Json>> BackendClient::selectOne(const TableQuery& query) const {
    auto page = selectWindow(query, 0, 1);
    if (!page) return page.error();
    if (page->rows.empty()) return std::optional<Json>();
    return std::optional<Json>(std::move(page->rows.front()));
}

// A HEAD request with Range 0-0 and count=exact moves no rows; the total comes from Content-Range.
// Only id is selected and the order is left out. An answer without a readable total is a
// bad-response 502.
Result<long long> BackendClient::count(const TableQuery& query) const {
    Call c;
    c.method = "HEAD";
    c.path = "/rest/v1/" + query.table;
    TableQuery q = query;
    q.select = "id";
    c.query = readParams(q, false);
    c.headers.emplace_back("Range-Unit", "items");
    c.headers.emplace_back("Range", "0-0");
    c.headers.emplace_back("Prefer", "count=exact");
    auto a = call(c);
    if (!a) return a.error();
    auto total = totalFromContentRange(a->contentRange);
    if (!total) return Error{"bad-response", "The backend answered no count", 502};
    return *total;
}

// A keyset walk: each page is ordered by id and filtered past the last id seen, so rows written
// meanwhile do not shift later pages as offsets would. It stops on an empty page, a page shorter
// than the window, or an error from onPage. Example with window 100: a full page ending at id m
// asks next for ids past m; a page of 37 ends the walk after onPage sees it.
Status BackendClient::walkById(const TableQuery& query,
                               const std::function<Status(const Json& rows)>& onPage,
                               std::size_t window) const {
    // A window of 0 becomes 1 so that each request can move the walk forward.
    window = std::max<std::size_t>(1, window);
    std::string lastId;
    for (;;) {
        TableQuery q = query;
        q.order = OrderBy{"id", false};
        q.tieById = false;
        if (!lastId.empty()) q.filters.emplace_back("id", walkAfterParam(lastId));
        auto page = selectWindow(q, 0, window);
        if (!page) return page.error();
        if (page->rows.empty()) return {};
        const Json& last = page->rows.back();
        auto id = last.is_object() ? last.find("id") : last.end();
        // Without an id on the last row the next filter cannot be built, so the walk fails rather
        // than repeating pages.
        if (id == last.end() || !id->is_string())
            return Error{"bad-response", "A walk by id needs the id column", 502};
        std::string nextId = id->get<std::string>();
        std::size_t n = page->rows.size();
        Json rows(std::move(page->rows));
        if (auto st = onPage(rows); !st) return st;
        // A short page is the last, which saves one request that would come back empty.
        if (n < window) return {};
        lastId = std::move(nextId);
    }
}

Result<Json> BackendClient::insert(const std::string& table, const Json& rows,
                                   const InsertOptions& options) const {
    // Plain inserts allow retrying statement time-outs; insertBatched passes false because it
    // answers a time-out by shrinking the batch.
    return insertRows(table, rows, options, true);
}

Result<Json> BackendClient::insertRows(const std::string& table, const Json& rows,
                                       const InsertOptions& options,
                                       bool retryStatementTimeout) const {
    Json payload = rows;
    for (int dropped = 0;; ++dropped) {
        Call c;
        c.method = "POST";
        c.path = "/rest/v1/" + table;
        // Example: onConflict {a, b} with ignoreDuplicates false sends on_conflict=a,b and Prefer
        // return=minimal,resolution=merge-duplicates.
        std::string prefer = options.returnRows ? "return=representation" : "return=minimal";
        if (!options.onConflict.empty()) {
            std::string cols;
            for (const auto& col : options.onConflict) cols += (cols.empty() ? "" : ",") + col;
            c.query.emplace_back("on_conflict", cols);
            prefer += options.ignoreDuplicates ? ",resolution=ignore-duplicates"
                                               : ",resolution=merge-duplicates";
        } else if (options.ignoreDuplicates) {
            prefer += ",resolution=ignore-duplicates";
        }
        c.headers.emplace_back("Prefer", prefer);
        c.body = payload.dump();
        c.retryStatementTimeout = retryStatementTimeout;
        auto a = call(c);
        if (a) {
            // With return=minimal the body is not read, and an empty array stands for success.
            if (!options.returnRows) return Json::array();
            return rowsOf(a->body);
        }
        // A column the backend does not know yet: write again without it.
        if (!options.dropMissingColumns || !isColumnMissing(a.error().code) || dropped >= 16)
            return a.error();
        std::string column = missingColumnName(a.error());
        bool removed = false;
        auto drop = [&](Json& row) {
            if (row.is_object() && row.erase(column) > 0) removed = true;
        };
        if (payload.is_array())
            for (auto& row : payload) drop(row);
        else
            drop(payload);
        // If no column could be named or no row held it, writing again would meet the same error,
        // so it is returned.
        if (column.empty() || !removed) return a.error();
    }
}

// Input that is not an array is one plain insert. Each batch takes the sizer's current size. On a
// statement time-out the sizer is told, and when it answers true the same rows are tried again at
// its new size, since continue does not advance next. A success feeds the sizer and advances next
// by n. Rows returned by the batches are gathered in input order.
Result<Json> BackendClient::insertBatched(const std::string& table, const Json& rows,
                                          const InsertOptions& options, int maxBatch) const {
    if (!rows.is_array()) return insert(table, rows, options);
    Json written = Json::array();
    BatchSizer sizer(maxBatch);
    std::size_t next = 0;
    while (next < rows.size()) {
        std::size_t n = std::min(rows.size() - next, static_cast<std::size_t>(sizer.size()));
        Json batch = Json::array();
        for (std::size_t i = next; i < next + n; ++i) batch.push_back(rows[i]);
        auto r = insertRows(table, batch, options, false);
        if (!r) {
            // Only a statement time-out is answered with a smaller batch; other failures
            // were already tried again where that helps.
            if (!isStatementTimeout(r.error().code) || !sizer.failed(r.error().code))
                return r.error();
            continue;
        }
        sizer.succeeded();
        // With returnRows false each batch returns an empty array, so the result stays empty.
        for (auto& row : *r) written.push_back(std::move(row));
        next += n;
    }
    return written;
}

Result<Json> BackendClient::update(const std::string& table, const QueryParams& filters,
                                   const Json& fields) const {
    // Refusing an empty filter list keeps a PATCH from reaching every row of the table.
    if (filters.empty()) return Error{"bad-filter", "An update names the rows it changes", 400};
    Call c;
    c.method = "PATCH";
    c.path = "/rest/v1/" + table;
    c.query = filters;
    c.headers.emplace_back("Prefer", "return=representation");
    c.body = fields.dump();
    auto a = call(c);
    if (!a) return a.error();
    return rowsOf(a->body);
}

Result<Json> BackendClient::remove(const std::string& table, const QueryParams& filters) const {
    // Refusing an empty filter list keeps a DELETE from reaching every row of the table.
    if (filters.empty()) return Error{"bad-filter", "A delete names the rows it removes", 400};
    Call c;
    c.method = "DELETE";
    c.path = "/rest/v1/" + table;
    c.query = filters;
    c.headers.emplace_back("Prefer", "return=representation");
    auto a = call(c);
    if (!a) return a.error();
    return rowsOf(a->body);
}

// ---- procedures, functions, storage ----

Result<Json> BackendClient::rpc(const std::string& name, const Json& args, bool retry) const {
    Call c;
    c.retry = retry;
    c.method = "POST";
    c.path = "/rest/v1/rpc/" + http::percentEncode(name);
    // Null args are sent as {}. An empty answer body is returned as JSON null, and a body that is
    // not JSON is a bad-response 502.
    c.body = args.is_null() ? std::string("{}") : args.dump();
    auto a = call(c);
    if (!a) return a.error();
    if (a->body.empty()) return Json(nullptr);
    auto parsed = Json::parse(a->body, nullptr, false);
    if (parsed.is_discarded())
        return Error{"bad-response", "The backend's answer is not JSON", 502};
    return parsed;
}

Result<Json> BackendClient::function(const std::string& name, const Json& body, bool retry) const {
    Call c;
    c.retry = retry;
    c.method = "POST";
    c.path = "/functions/v1/" + http::percentEncode(name);
    // Null body is sent as {}. An empty answer is JSON null, and retry reaches call() as
    // Call::retry.
    c.body = body.is_null() ? std::string("{}") : body.dump();
    auto a = call(c);
    if (!a) return a.error();
    if (a->body.empty()) return Json(nullptr);
    auto parsed = Json::parse(a->body, nullptr, false);
    if (parsed.is_discarded())
        return Error{"bad-response", "The function's answer is not JSON", 502};
    return parsed;
}

namespace {

// bucket/path for the storage API: each segment percent-encoded, the slashes kept.
std::string objectPath(const std::string& bucket, std::string_view path) {
    // Each segment is encoded on its own and the slashes are kept between them. Bucket b with path
    // x/y gives b/x/y; an empty path gives b/ and a trailing slash leaves an empty last segment.
    std::string out = http::percentEncode(bucket);
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        out += '/';
        out += http::percentEncode(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

}  // namespace

Status BackendClient::uploadFile(const std::string& bucket, std::string_view path,
                                 std::string bytes, const std::string& contentType,
                                 bool upsert) const {
    Call c;
    c.method = "POST";
    c.path = "/storage/v1/object/" + objectPath(bucket, path);
    c.headers = {{"Content-Type", contentType}};
    // x-upsert true lets an upload overwrite an existing object at that path.
    if (upsert) c.headers.emplace_back("x-upsert", "true");
    c.body = std::move(bytes);
    auto a = call(c);
    if (!a) return a.error();
    return {};
}

Result<std::string> BackendClient::downloadFile(const std::string& bucket,
                                                std::string_view path) const {
    Call c;
    // Reads through the authenticated route, so the bearer token that call() adds decides access.
    c.path = "/storage/v1/object/authenticated/" + objectPath(bucket, path);
    auto a = call(c);
    if (!a) return a.error();
    return std::move(a->body);
}

std::string BackendClient::publicFileUrl(const std::string& bucket, std::string_view path) const {
    std::string base = baseUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Builds the URL for the public route without sending any request.
    return base + "/storage/v1/object/public/" + objectPath(bucket, path);
}

Status BackendClient::removeFiles(const std::string& bucket,
                                  const std::vector<std::string>& paths) const {
    // Paths are deleted in groups of kRemoveBatch. A failing group stops the loop, and the groups
    // before it are already removed.
    for (std::size_t start = 0; start < paths.size(); start += kRemoveBatch) {
        Json prefixes = Json::array();
        for (std::size_t i = start; i < std::min(paths.size(), start + kRemoveBatch); ++i)
            prefixes.push_back(paths[i]);
        Call c;
        c.method = "DELETE";
        c.path = "/storage/v1/object/" + http::percentEncode(bucket);
        c.body = Json{{"prefixes", prefixes}}.dump();
        auto a = call(c);
        if (!a) return a.error();
    }
    return {};
}

// ---- features that may not be deployed ----

bool BackendClient::featureMissing(std::string_view name) const {
    std::lock_guard lock(impl_->missingMutex);
    // Table names and procedure names share this one set.
    return impl_->missing.find(name) != impl_->missing.end();
}

void BackendClient::noteMissing(const std::string& name) const { impl_->markMissing(name); }

Result<std::optional<Json>> BackendClient::rpcIfDeployed(const std::string& name,
                                                         const Json& args) const {
    // A name marked missing answers nullopt with no request for as long as the client lives. Only
    // a missing-procedure error marks it; other errors are returned and leave the name unmarked.
    if (featureMissing(name)) return std::optional<Json>();
    auto r = rpc(name, args);
    if (r) return std::optional<Json>(std::move(*r));
    if (isProcedureMissing(r.error().code)) {
        impl_->markMissing(name);
        return std::optional<Json>();
    }
    return r.error();
}

Result<std::optional<Json>> BackendClient::selectIfDeployed(const TableQuery& query,
                                                            std::size_t limit) const {
    // A table marked missing answers nullopt with no request. Only a missing-table error marks it,
    // and other read errors are returned as they are.
    if (featureMissing(query.table)) return std::optional<Json>();
    auto r = selectPaged(query, limit);
    if (r) return std::optional<Json>(std::move(*r));
    if (isTableMissing(r.error().code)) {
        impl_->markMissing(query.table);
        return std::optional<Json>();
    }
    return r.error();
}

}  // namespace corvanta::data
