// /storage/v1: buckets of files under the storage folder with their metadata (tenant, type,
// size, SHA-256, owner) in storage_objects. Access follows the object's tenant.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "accounts_store.h"
#include "corvanta/backend/json_input.h"
#include "corvanta/backend/storage_paths.h"
#include "corvanta/image_resize.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "service_impl.h"
#include "sql.h"

namespace corvanta::backend {

namespace {

// instruments: "<tenant>/images/…", "<tenant>/logos/…", and shared folders such as "m/<uuid>.jpg";
// documents: "certificates/…", "contracts/…" with the workspace in metadata;
// avatars: "<account>/…"; report-screenshots: "<account>/<uuid>.jpg", or "<uuid>.jpg" when the
// reporter is not signed in.
constexpr Bucket kBuckets[] = {
    {"instruments", true, 50u * 1024 * 1024, FolderOwner::Tenant, false},
    {"documents", false, 50u * 1024 * 1024, FolderOwner::Tenant, false},
    {"avatars", true, 5u * 1024 * 1024, FolderOwner::Account, true},
    {"report-screenshots", false, 10u * 1024 * 1024, FolderOwner::Account, false},
};

// The same not-found answer is used for missing objects and for objects the caller may not read,
// so an answer does not tell them apart.
Error notFound() {
    return Error{"not_found", "Object not found", 404};
}
// Anonymous callers get 401, and signed-in callers 403.
Error forbidden(const Caller& c) {
    return Error{"42501", "new row violates row-level security policy", c.anonymous ? 401 : 403};
}

// An object's metadata row, with absent values as empty strings; the timestamps are text from both
// engines.
struct ObjectRow {
    std::string id, tenantId, owner, contentType, sha256, createdAt, updatedAt;
    long long size = 0;
};

// The first segment when `name` has a folder and that segment is an id, lower-case.
std::string folderId(std::string_view name) {
    // Only a name with a slash has a folder. "x.jpg" gives an empty string. So does
    // "m/<uuid>.jpg", because "m" is not an id.
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return {};
    std::string first = lowerText(std::string(name.substr(0, slash)));
    return isUuid(first) ? first : std::string();
}

constexpr std::size_t kMaxMetadataBytes = 16 * 1024;   // x-metadata of an upload
constexpr std::size_t kMaxRequestJsonBytes = 1 << 20;  // listing, signing, removal

// The JSON object of a listing, signing or removal request; an empty body is an empty object.
Result<Json> jsonObjectBody(const http::Request& req) {
    // parseJsonBody caps the body at kMaxRequestJsonBytes. A null result is treated as an empty
    // object, and arrays and scalars are refused with PGRST102.
    auto body = parseJsonBody(req, kMaxRequestJsonBytes);
    if (!body) return body.error();
    if (body->is_null()) return Json::object();
    if (!body->is_object())
        return Error{"PGRST102", "Empty or invalid json", 400, "The body is a JSON object"};
    return body;
}

}  // namespace

// Only a workspace-owned bucket reads a tenant from the path; for other buckets the answer is
// empty.
std::string folderTenant(const Bucket& b, std::string_view name) {
    return b.folderOwner == FolderOwner::Tenant ? folderId(name) : std::string();
}

std::string folderAccount(const Bucket& b, std::string_view name) {
    return b.folderOwner == FolderOwner::Account ? folderId(name) : std::string();
}

// Checks the path alone, before any lookup. In tenant buckets, a name without an id folder passes
// unless the bucket requires one, and an id folder must be one of the caller's staff workspaces.
// In account buckets, any foldered name must have the signed-in caller's id as its folder, so
// anonymous callers can write only top-level names.
Status checkWritePath(const Bucket& b, std::string_view name, const Caller& caller) {
    bool ok = true;
    switch (b.folderOwner) {
        case FolderOwner::None:
            break;
        case FolderOwner::Tenant: {
            std::string tenant = folderTenant(b, name);
            ok = !(tenant.empty() && b.folderRequired) &&
                 (tenant.empty() || caller.hasTenant(Who::Staff, tenant));
            break;
        }
        case FolderOwner::Account: {
            std::string account = folderAccount(b, name);
            bool inFolder = name.find('/') != std::string_view::npos;
            ok = !(b.folderRequired && account.empty()) &&
                 (!inFolder || (!caller.anonymous && account == caller.userId));
            break;
        }
    }
    if (ok) return {};
    return forbidden(caller);
}

// Buckets are fixed in kBuckets; an unknown name gives null.
const Bucket* findBucket(std::string_view name) {
    for (const auto& b : kBuckets)
        if (name == b.name) return &b;
    return nullptr;
}

// Accepts 1 to 1024 bytes of valid UTF-8 that do not start with a slash. Every segment must be
// non-empty, must not be . or .., and must hold no control bytes, DEL or backslash. So "a//b",
// "a/" and "../x" fail, and a name joined under a bucket folder cannot name a parent folder.
bool validObjectName(std::string_view name) {
    if (name.empty() || name.size() > 1024 || name.front() == '/' || !validUtf8(name)) return false;
    size_t start = 0;
    // The <= lets a trailing slash produce an empty last segment, which is then refused.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string_view seg = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (char c : seg)
            if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

namespace {

struct StorageCtx {
    Service::Impl& s;
    const Caller& caller;
    Connection& c;
    Dialect d;

    // Makes the placeholder $n, with the cast for t, by padding a throwaway builder with n-1
    // nulls. This serves SQL whose values are passed separately: p(4, Uuid) is "$4::uuid" on
    // PostgreSQL and "$4" on SQLite.
    std::string p(int n, ColumnType t) const {
        SqlBuilder b(d);
        for (int i = 1; i < n; ++i) b.params.push_back(SqlValue::null());
        return b.param(t, SqlValue::null());
    }

    // Looks up the single row for a bucket and name. On PostgreSQL, times are formatted to the
    // same millisecond UTC text that selectExpr gives.
    Result<std::optional<ObjectRow>> find(const std::string& bucket, const std::string& name) {
        auto r = c.query(
            "SELECT id, tenant_id, owner, content_type, size, sha256, " +
                std::string(d == Dialect::Postgres ? "to_char(created_at AT TIME ZONE 'UTC', "
                                                     "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                                                     "to_char(updated_at AT TIME ZONE 'UTC', "
                                                     "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
                                                   : "created_at, updated_at") +
                " FROM storage_objects WHERE bucket_id = $1 AND name = $2",
            {SqlValue::text(bucket), SqlValue::text(name)});
        if (!r) return r.error();
        if (r->rows.empty()) return std::optional<ObjectRow>();
        auto& row = r->rows[0];
        // Result columns 5 to 7 fill sha256, createdAt and updatedAt. The size at index 4 comes
        // last, matching ObjectRow's field order.
        ObjectRow o{row[0].value_or(""), row[1].value_or(""),
                    row[2].value_or(""), row[3].value_or(""),
                    row[5].value_or(""), row[6].value_or(""),
                    row[7].value_or(""), std::stoll(row[4].value_or("0"))};
        return std::optional<ObjectRow>(o);
    }

    // An empty tenant, meaning an object with no workspace, is not staffed by anyone.
    bool staffOf(const std::string& tenant) const {
        return !tenant.empty() && caller.hasTenant(Who::Staff, tenant);
    }
    // An object's folder owner, when its name has one, outranks what its row says: the folder
    // is what the bucket's rules give to a workspace or an account.
    bool ownedByCaller(const Bucket& b, const std::string& name, const ObjectRow& o) const {
        // In account buckets, the folder id, or the row's owner for a top-level name, must equal
        // the signed-in caller. In other buckets, the folder's workspace, or else the row's
        // tenant, must be a staff workspace. So in avatars, "<caller id>/a.png" is the caller's
        // even if its row names another owner.
        if (b.folderOwner == FolderOwner::Account) {
            std::string account = folderAccount(b, name);
            return !caller.anonymous && (account.empty() ? o.owner : account) == caller.userId;
        }
        std::string tenant = folderTenant(b, name);
        return staffOf(tenant.empty() ? o.tenantId : tenant);
    }

    // Who may read an object (authenticated download, signing).
    bool mayRead(const Bucket& b, const std::string& name, const ObjectRow& o) const {
        // Public buckets let every caller read; private ones need ownedByCaller.
        return b.isPublic || ownedByCaller(b, name, o);
    }
    // Who may write or remove an object.
    bool mayWrite(const Bucket& b, const std::string& name, const ObjectRow& o) const {
        return ownedByCaller(b, name, o);
    }
};

// The tenant a new object belongs to: the first path segment when it names a tenant (public
// instrument images), else the tenant named in x-metadata or x-tenant-id, else the caller's
// only workspace.
Result<std::string> tenantForUpload(const http::Request& req, const Caller& caller,
                                    const Bucket& bucket, const std::string& name) {
    std::string folder = folderTenant(bucket, name);
    std::string named;
    if (auto meta = req.headers.get("x-metadata")) {
        auto j = parseJsonText(*meta, kMaxMetadataBytes);
        // x-metadata may be raw JSON or base64url JSON. Standard base64 is also taken: + and / are
        // swapped for - and _, and the = padding is dropped before decoding again. If no decoding
        // works, the first JSON parse error is the answer.
        if (!j) {
            auto decoded = base64UrlDecode(*meta);
            if (!decoded) {
                std::string m = *meta;
                for (auto& ch : m) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
                while (!m.empty() && m.back() == '=') m.pop_back();
                decoded = base64UrlDecode(m);
            }
            if (!decoded) return j.error();
            j = parseJsonText(*decoded, kMaxMetadataBytes);
            if (!j) return j.error();
        }
        // Only a string tenant_id is used; the rest of the metadata is ignored here.
        if (j->is_object() && (*j)["tenant_id"].is_string())
            named = (*j)["tenant_id"].get<std::string>();
    }
    // The x-tenant-id header is used when the metadata names no workspace.
    if (named.empty()) named = req.headers.getOr("x-tenant-id");
    // checkWritePath has made sure the folder is the caller's own.
    if (!folder.empty()) {
        // The folder is already lower-case, so the comparison ignores case. A different workspace
        // in the metadata is a 400, not a silent choice.
        if (!named.empty() && lowerText(named) != folder)
            return Error{"bad-request", "x-metadata names another workspace than the folder", 400};
        return folder;
    }
    if (!named.empty()) {
        named = lowerText(named);
        // Outside a folder, a named workspace must be one of the caller's staff workspaces.
        if (!caller.hasTenant(Who::Staff, named)) return forbidden(caller);
        return named;
    }
    // With no name and no folder, a caller who staffs exactly one workspace gets it. Staffing none
    // or several needs an explicit name.
    auto staff = caller.tenantsFor(Who::Staff);
    if (staff.size() == 1) return staff[0];
    return Error{"bad-request", "name the object's workspace in x-metadata {\"tenant_id\": ...}",
                 400};
}

// Writes to a new file under <root>/.tmp, fsyncs it, then renames it over the target. Readers
// therefore see the old file or the whole new one, never part of either. rename() only moves
// within one filesystem, so the temporary file lives under root. The parent folder is fsynced last
// so the rename itself reaches disk, and a failure there is not reported.
Status writeFileAtomically(const std::filesystem::path& root, const std::filesystem::path& target,
                           const std::string& bytes) {
    std::error_code ec;
    // Errors here are ignored; a missing folder shows up later as the open or the rename failing.
    std::filesystem::create_directories(target.parent_path(), ec);
    std::filesystem::create_directories(root / ".tmp", ec);
    std::string tmp = (root / ".tmp" / newUuid()).string();
    // O_EXCL with a new uuid name refuses an existing file, and mode 0600 leaves the temporary
    // file readable only by the server's user.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error{"io", "cannot write the file", 500};
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop continues until all are written. An
    // error, or a write of zero bytes, removes the temporary file.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return Error{"io", "cannot write the file", 500};
        }
        done += static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return Error{"io", "cannot store the file", 500};
    }
    int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// The url claim is <bucket>/<name>, which the signed download compares with the requested object.
std::string signToken(const std::string& secret, const std::string& url, long long exp) {
    long long iat = exp;  // only exp matters to readers; iat is informational
    return signJwt({{"url", url}, {"exp", exp}, {"iat", iat}}, secret);
}

long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The whole file is read into memory, and a row whose file is missing answers 404. HEAD keeps the
// headers and drops the body. The ETag is the stored SHA-256. nosniff and the sandbox policy tell
// browsers not to guess the type and not to run the file as an active page.
http::Response fileResponse(const std::filesystem::path& path, const ObjectRow& o, bool isPublic,
                            bool head) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errorResponse(notFound());
    std::stringstream ss;
    ss << in.rdbuf();
    http::Response r;
    r.status = 200;
    r.body = head ? std::string() : ss.str();
    r.headers.set("Content-Type", o.contentType);
    r.headers.set("ETag", "\"" + o.sha256 + "\"");
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.headers.set("Cache-Control", isPublic ? "public, max-age=3600" : "private, no-store");
    r.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
    return r;
}

// The metadata row of a new object.
Result<SqlResult> insertObjectRow(Connection& c, Dialect d, const std::string& id,
                                  const std::string& bucket, const std::string& name,
                                  const ObjectRow& meta, const std::string& now) {
    // Builds numbered, cast placeholders the same way StorageCtx::p does, since no StorageCtx
    // exists here.
    auto p = [d](int n, ColumnType t) {
        SqlBuilder b(d);
        for (int i = 1; i < n; ++i) b.params.push_back(SqlValue::null());
        return b.param(t, SqlValue::null());
    };
    // Placeholder 10 serves both created_at and updated_at, so a new object's two times are equal.
    // Metadata is always {}, and an empty tenant or owner binds as NULL.
    return c.query(
        "INSERT INTO storage_objects (id, bucket_id, name, tenant_id, owner, "
        "content_type, size, sha256, metadata, created_at, updated_at) VALUES (" +
            p(1, ColumnType::Uuid) + ", $2, $3, " + p(4, ColumnType::Uuid) + ", " +
            p(5, ColumnType::Uuid) + ", $6, " + p(7, ColumnType::Integer) + ", $8, " +
            p(9, ColumnType::Json) + ", " + p(10, ColumnType::Timestamp) + ", " +
            p(10, ColumnType::Timestamp) + ")",
        {SqlValue::text(id), SqlValue::text(bucket), SqlValue::text(name),
         meta.tenantId.empty() ? SqlValue::null() : SqlValue::text(meta.tenantId),
         meta.owner.empty() ? SqlValue::null() : SqlValue::text(meta.owner),
         SqlValue::text(meta.contentType), SqlValue::integer(meta.size),
         SqlValue::text(meta.sha256), SqlValue::text("{}"), SqlValue::text(now)});
}

}  // namespace

// Dispatches one /storage/v1 request by route prefix and method. Image renders reuse the object
// download, and public and signed GETs run without a caller. Every other request resolves the
// caller on a leased connection, then lists, signs, describes, downloads, removes or uploads. A
// GET of object/sign/... is a token download, while a POST there creates signatures.
http::Response Service::Impl::storage(const http::Request& req, const std::string& route) {
    // route: object/<bucket>/<name>, object/public/..., object/sign/..., object/authenticated/...,
    // object/list/<bucket>, render/image/...
    if (route.rfind("render/image/", 0) == 0) {
        // The same access as the object's own address, then resized.
        if (req.method != "GET" && req.method != "HEAD")
            return errorResponse(Error{"PGRST117", "use GET", 405});
        // The render recurses with GET on the same object address, so every access rule of that
        // address applies. Only a 200 is resized; any other answer is returned as it is.
        http::Request get = req;
        get.method = "GET";
        auto r = storage(get, "object/" + route.substr(13));
        if (r.status != 200) return r;
        ResizeOptions o;
        // Out-of-range numbers are clamped and text that does not parse takes the fallback.
        // width=5000 gives 2500, width=abc gives 0, and a missing quality gives 80.
        auto number = [&](const char* key, int lo, int hi, int fallback) {
            auto v = req.queryParam(key);
            if (!v) return fallback;
            try {
                return std::clamp(std::stoi(*v), lo, hi);
            } catch (const std::exception&) {
                return fallback;
            }
        };
        o.width = number("width", 1, 2500, 0);
        o.height = number("height", 1, 2500, 0);
        o.quality = number("quality", 20, 100, 80);
        o.resize = req.queryParam("resize").value_or("cover");
        auto ct = r.headers.getOr("Content-Type");
        auto img = resizeImage(r.body, ct, o);
        if (!img) return errorResponse(img.error());
        r.body = req.method == "HEAD" ? std::string() : std::move(img->bytes);
        r.headers.set("Content-Type", img->contentType);
        // The ETag held the original file's hash, which no longer matches the resized bytes.
        r.headers.remove("ETag");
        return r;
    }
    if (route.rfind("object/", 0) != 0)
        return errorResponse(Error{"not_found", "No such endpoint", 404});
    std::string rest = route.substr(7);
    std::string mode = "authenticated";
    // The mode is the first recognised segment after object/, and authenticated otherwise.
    // object/public/avatars/a.png gives mode public, bucket avatars and name a.png, while
    // object/avatars/a.png gives mode authenticated.
    for (const char* m : {"public/", "sign/", "authenticated/", "list/", "info/"}) {
        if (rest.rfind(m, 0) == 0) {
            mode = std::string(m, std::strlen(m) - 1);
            rest = rest.substr(std::strlen(m));
            break;
        }
    }
    auto slash = rest.find('/');
    std::string bucketName = rest.substr(0, slash);
    // A route with nothing after the bucket, such as object/list/avatars, leaves the name empty.
    // Listing, batch signing and batch removal use that form.
    std::string name = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    const Bucket* bucket = findBucket(bucketName);
    if (!bucket) return errorResponse(Error{"not_found", "Bucket not found", 404});
    // The name is validated before it is joined into the file path below.
    if (!name.empty() && !validObjectName(name))
        return errorResponse(Error{"invalid_key", "Invalid object name", 400});
    std::filesystem::path root = storageDir;
    std::filesystem::path file = root / bucket->name / name;
    bool head = req.method == "HEAD";

    // Public and signed downloads need no key: the address itself is the permission.
    if ((mode == "public" || (mode == "sign" && req.method == "GET")) &&
        (req.method == "GET" || head)) {
        if (name.empty()) return errorResponse(notFound());
        // A public address on a private bucket answers 404, the same as a missing object.
        if (mode == "public" && !bucket->isPublic) return errorResponse(notFound());
        if (mode == "sign") {
            auto token = req.queryParam("token");
            if (!token) return errorResponse(Error{"invalid_signature", "Missing token", 400});
            // The token must verify with the storage secret and not be expired. Its url claim must
            // equal this bucket and name, so a token for one object opens no other.
            auto claims = verifyJwt(*token, keys.storageSecret, nowSeconds());
            if (!claims)
                return errorResponse(Error{"invalid_signature", claims.error().message, 400});
            if (claims->value("url", "") != bucketName + "/" + name)
                return errorResponse(
                    Error{"invalid_signature", "The token is for another object", 400});
        }
        auto lease = db->acquire();
        if (!lease) return errorResponse(lease.error());
        // The row is found with an anonymous caller. No ownership check follows, because the
        // public bucket or the token already grants access.
        Caller anon;
        StorageCtx ctx{*this, anon, lease->get(), db->dialect()};
        auto o = ctx.find(bucketName, name);
        if (!o) return errorResponse(o.error());
        if (!*o) return errorResponse(notFound());
        return fileResponse(file, **o, bucket->isPublic, head);
    }

    auto lease = db->acquire();
    if (!lease) return errorResponse(lease.error());
    // Every remaining mode needs a resolved caller; resolving may use the leased connection.
    auto caller = resolveCaller(req, &lease->get());
    if (!caller) return errorResponse(caller.error());
    StorageCtx ctx{*this, *caller, lease->get(), db->dialect()};
    Connection& c = lease->get();
    const Dialect d = db->dialect();

    if (mode == "list") {
        if (req.method != "POST") return errorResponse(Error{"PGRST117", "use POST", 405});
        auto parsed = jsonObjectBody(req);
        if (!parsed) return errorResponse(parsed.error());
        const Json& body = *parsed;
        // Trailing slashes are dropped, so "docs/" and "docs" list the same folder.
        std::string prefix = body.value("prefix", "");
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (!prefix.empty() && !validObjectName(prefix))
            return errorResponse(Error{"invalid_key", "Invalid prefix", 400});
        // limit is clamped to 1..1000, so 0 gives 1 and 5000 gives 1000; a negative offset counts
        // as 0.
        long long limit = std::clamp<long long>(body.value("limit", 1000), 1, 1000);
        long long offset = std::max<long long>(0, body.value("offset", 0));
        std::string search = body.value("search", "");
        // Only objects this caller may read are listed: their names are not shown to others.
        SqlBuilder b(d);
        std::string sql =
            "SELECT name, id, tenant_id, owner, content_type, size FROM storage_objects WHERE "
            "bucket_id = " +
            b.param(ColumnType::Text, SqlValue::text(bucketName));
        if (!prefix.empty()) {
            std::string pattern;
            // The prefix is matched literally, with %, _ and backslash escaped. A slash is added,
            // so "docs" matches "docs/a" but not "docs2/a".
            for (char ch : prefix + "/") {
                if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
                pattern += ch;
            }
            sql += " AND name LIKE " + b.param(ColumnType::Text, SqlValue::text(pattern + "%")) +
                   " ESCAPE '\\'";
        }
        // Account buckets list only the caller's own rows by owner. Tenant buckets list rows from
        // the caller's staff workspaces, and a caller with none gets an empty list without a
        // query.
        if (bucket->folderOwner == FolderOwner::Account) {
            if (caller->anonymous) return errorResponse(forbidden(*caller));
            sql += " AND owner = " + b.param(ColumnType::Uuid, SqlValue::text(caller->userId));
        } else {
            auto tenants = caller->tenantsFor(Who::Staff);
            if (tenants.empty()) return jsonResponse(200, Json::array());
            sql += " AND tenant_id IN (";
            for (size_t i = 0; i < tenants.size(); ++i)
                sql += (i ? ", " : "") + b.param(ColumnType::Uuid, SqlValue::text(tenants[i]));
            sql += ")";
        }
        sql += " ORDER BY name";
        // The query has no LIMIT. Folder collapsing, search, offset and limit are applied in the
        // loop below.
        auto r = c.query(sql, b.params);
        if (!r) return errorResponse(r.error());
        // Direct children of the prefix: files, and folders once each.
        Json out = Json::array();
        std::string lastFolder;
        long long index = 0;
        // cut skips the prefix and its slash, so names become relative to the prefix.
        size_t cut = prefix.empty() ? 0 : prefix.size() + 1;
        for (auto& row : r->rows) {
            std::string rel = row[0].value_or("").substr(cut);
            auto s = rel.find('/');
            Json entry;
            // A deeper name collapses to its first folder. A folder entry is added only when it
            // differs from the previous row's folder, relying on ORDER BY name to bring a folder's
            // names together.
            if (s != std::string::npos) {
                std::string folder = rel.substr(0, s);
                if (folder == lastFolder) continue;
                lastFolder = folder;
                entry = {{"name", folder}, {"id", nullptr}, {"metadata", nullptr}};
            } else {
                entry = {{"name", rel},
                         {"id", row[1].value_or("")},
                         {"metadata",
                          {{"size", std::stoll(row[5].value_or("0"))},
                           {"mimetype", row[4].value_or("")}}}};
            }
            // search is a plain substring test on the entry's name. It runs before offset and
            // limit, so the offset counts only matching entries.
            if (!search.empty() &&
                entry["name"].get<std::string>().find(search) == std::string::npos)
                continue;
            // Offset skips matching entries, folders included; the loop stops once limit entries
            // are gathered.
            if (index++ < offset) continue;
            if (static_cast<long long>(out.size()) >= limit) break;
            out.push_back(std::move(entry));
        }
        return jsonResponse(200, out);
    }

    if (mode == "sign") {
        if (req.method != "POST") return errorResponse(Error{"PGRST117", "use POST", 405});
        auto parsed = jsonObjectBody(req);
        if (!parsed) return errorResponse(parsed.error());
        const Json& body = *parsed;
        // expiresIn defaults to one hour and must lie between 1 second and seven days.
        long long expiresIn = body.value("expiresIn", 3600LL);
        if (expiresIn < 1 || expiresIn > 7 * 24 * 3600)
            return errorResponse(Error{"bad-request", "expiresIn is 1 to 604800 seconds", 400});
        // Each name is validated, looked up and checked with mayRead; a missing object and an
        // unreadable one both answer notFound. The returned address percent-encodes each segment
        // separately and joins them with literal slashes.
        auto signOne = [&](const std::string& n) -> Result<std::string> {
            if (!validObjectName(n)) return Error{"invalid_key", "Invalid object name", 400};
            auto o = ctx.find(bucketName, n);
            if (!o) return o.error();
            if (!*o || !ctx.mayRead(*bucket, n, **o)) return notFound();
            std::string token =
                signToken(keys.storageSecret, bucketName + "/" + n, nowSeconds() + expiresIn);
            std::string encoded;
            size_t st = 0;
            while (st <= n.size()) {
                size_t sl = n.find('/', st);
                encoded += (st ? "/" : "") +
                           http::percentEncode(
                               n.substr(st, sl == std::string::npos ? std::string::npos : sl - st));
                if (sl == std::string::npos) break;
                st = sl + 1;
            }
            return "/object/sign/" + bucketName + "/" + encoded + "?token=" + token;
        };
        // Without a name, the body's paths list of up to 1000 entries is signed one by one. A
        // failing entry gets a null URL and its error message, and the rest still succeed. A
        // non-string entry becomes "" and fails name validation.
        if (name.empty()) {
            auto paths = body.find("paths");
            if (paths == body.end() || !paths->is_array() || paths->size() > 1000)
                return errorResponse(
                    Error{"bad-request", "paths is a list of up to 1000 names", 400});
            Json out = Json::array();
            for (const auto& pth : *paths) {
                std::string n = pth.is_string() ? pth.get<std::string>() : "";
                auto s = signOne(n);
                out.push_back({{"path", n},
                               {"signedURL", s ? Json(*s) : Json(nullptr)},
                               {"error", s ? Json(nullptr) : Json(s.error().message)}});
            }
            return jsonResponse(200, out);
        }
        auto s = signOne(name);
        if (!s) return errorResponse(s.error());
        return jsonResponse(200, {{"signedURL", *s}});
    }

    // info always describes the object, and any other GET or HEAD with a name downloads it. Both
    // answer 404 when the row is missing or mayRead fails.
    if (mode == "info" || ((req.method == "GET" || head) && !name.empty())) {
        auto o = ctx.find(bucketName, name);
        if (!o) return errorResponse(o.error());
        if (!*o || !ctx.mayRead(*bucket, name, **o)) return errorResponse(notFound());
        if (mode == "info")
            return jsonResponse(200, {{"name", name},
                                      {"id", (*o)->id},
                                      {"size", (*o)->size},
                                      {"content_type", (*o)->contentType},
                                      {"sha256", (*o)->sha256},
                                      {"created_at", (*o)->createdAt},
                                      {"updated_at", (*o)->updatedAt}});
        return fileResponse(file, **o, bucket->isPublic, head);
    }

    // Every name is validated first, so one bad entry removes nothing. Each object the caller may
    // write then loses its row and its file. Names that are missing or not the caller's are
    // skipped, and the answer lists only removed objects.
    if (req.method == "DELETE" && name.empty()) {
        auto parsed = jsonObjectBody(req);
        if (!parsed) return errorResponse(parsed.error());
        const Json& body = *parsed;
        if (!body.contains("prefixes") || !body["prefixes"].is_array())
            return errorResponse(Error{"PGRST102", "expected {\"prefixes\": [...]}", 400});
        if (body["prefixes"].size() > 100)
            return errorResponse(Error{"bad-request", "at most 100 names a call", 400});
        Json removed = Json::array();
        for (const auto& pth : body["prefixes"]) {
            if (!pth.is_string() || !validObjectName(pth.get<std::string>()))
                return errorResponse(Error{"invalid_key", "Invalid object name", 400});
        }
        for (const auto& pth : body["prefixes"]) {
            std::string n = pth.get<std::string>();
            auto o = ctx.find(bucketName, n);
            if (!o) return errorResponse(o.error());
            if (!*o || !ctx.mayWrite(*bucket, n, **o)) continue;  // others' names stay unknown
            auto r = c.query("DELETE FROM storage_objects WHERE id = " + ctx.p(1, ColumnType::Uuid),
                             {SqlValue::text((*o)->id)});
            if (!r) return errorResponse(r.error());
            std::error_code ec;
            // The row goes before the file, and a failed file removal is ignored.
            std::filesystem::remove(root / bucket->name / n, ec);
            removed.push_back({{"name", n}, {"bucket_id", bucketName}, {"id", (*o)->id}});
        }
        return jsonResponse(200, removed);
    }

    if ((req.method == "POST" || req.method == "PUT") && !name.empty()) {
        // The smaller of the bucket's limit and the server's limit applies, so an avatar over 5
        // MiB is refused with 413 whatever the server allows.
        if (req.body.size() > std::min(bucket->maxBytes, options.maxUploadBytes))
            return errorResponse(
                Error{"payload_too_large", "The object exceeds the size limit", 413});
        // Parameters after ; are cut off and the type is lower-cased. An empty type, or one with
        // line breaks, becomes application/octet-stream before it is stored and later sent as
        // Content-Type.
        std::string contentType = req.headers.getOr("Content-Type", "application/octet-stream");
        std::string ct = lowerText(contentType.substr(0, contentType.find(';')));
        if (ct.empty() || ct.find_first_of("\r\n") != std::string::npos)
            ct = "application/octet-stream";
        std::string bn = bucketName;
        // Public buckets refuse SVG, PDF, HTML and JavaScript types, which a browser may render or
        // run when served from a public address.
        if (bucket->isPublic && (ct == "image/svg+xml" || ct == "application/pdf" ||
                                 ct == "text/html" || ct.find("javascript") != std::string::npos))
            return errorResponse(Error{"invalid_mime_type", "photo_type_not_allowed: " + ct, 415});
        // PUT always overwrites and needs the object to exist; POST overwrites only with x-upsert:
        // true.
        bool upsert = req.method == "PUT" || lowerText(req.headers.getOr("x-upsert")) == "true";
        ObjectRow meta;
        meta.contentType = ct;
        meta.size = static_cast<long long>(req.body.size());
        meta.sha256 = sha256Hex(req.body);
        meta.owner = caller->anonymous ? "" : caller->userId;
        // The folder first, before the name is looked up: the answer for another workspace's
        // or account's folder does not depend on what it holds.
        if (auto s = checkWritePath(*bucket, name, *caller); !s) return errorResponse(s.error());
        // report-screenshots is the only bucket that takes anonymous uploads. Tenant buckets need
        // a signed-in caller and a workspace from tenantForUpload.
        if (bucket->folderOwner == FolderOwner::Account) {
            if (caller->anonymous && bn != "report-screenshots")
                return errorResponse(forbidden(*caller));
        } else {
            if (caller->anonymous) return errorResponse(forbidden(*caller));
            auto tenant = tenantForUpload(req, *caller, *bucket, name);
            if (!tenant) return errorResponse(tenant.error());
            meta.tenantId = *tenant;
        }
        // Screenshots are never overwritten, and anonymous uploads are rate limited per client
        // address.
        if (bn == "report-screenshots") {
            if (upsert) return errorResponse(forbidden(*caller));
            if (caller->anonymous &&
                !limiter.allow("upload:" + bn + "|" + caller->clientAddress, RateLimit{10, 0.05}))
                return errorResponse(Error{"PT429", "too many requests", 429});
        }
        // One time is taken for the whole upload, and it is used for both created_at and
        // updated_at.
        std::string now = formatIso8601(nowUtc());
        // The lookup runs in the same transaction as the write, so the existence check and the
        // insert or update see the same state. An insert that still meets a duplicate name gets
        // 23505, which becomes the same 409.
        auto result = inTransaction(c, true, [&]() -> Result<std::string> {
            auto existing = ctx.find(bucketName, name);
            if (!existing) return existing.error();
            std::string id;
            if (*existing) {
                // Someone else's object is refused alike with and without upsert.
                if (!ctx.mayWrite(*bucket, name, **existing)) return forbidden(*caller);
                // Without upsert, an existing name is a conflict.
                if (!upsert) return Error{"Duplicate", "The resource already exists", 409};
                id = (*existing)->id;
                // The writer's workspace and account replace the old ones (a row left in the
                // folder by someone else becomes the folder owner's).
                auto r = c.query(
                    "UPDATE storage_objects SET content_type = $1, size = " +
                        ctx.p(2, ColumnType::Integer) +
                        ", sha256 = $3, updated_at = " + ctx.p(4, ColumnType::Timestamp) +
                        ", tenant_id = " + ctx.p(5, ColumnType::Uuid) + ", owner = " +
                        ctx.p(6, ColumnType::Uuid) + " WHERE id = " + ctx.p(7, ColumnType::Uuid),
                    {SqlValue::text(meta.contentType), SqlValue::integer(meta.size),
                     SqlValue::text(meta.sha256), SqlValue::text(now),
                     meta.tenantId.empty() ? SqlValue::null() : SqlValue::text(meta.tenantId),
                     meta.owner.empty() ? SqlValue::null() : SqlValue::text(meta.owner),
                     SqlValue::text(id)});
                if (!r) return r.error();
            } else {
                // PUT only replaces: a missing object answers 404 and nothing is written.
                if (req.method == "PUT") return notFound();
                id = newUuid();
                auto r = insertObjectRow(c, d, id, bucketName, name, meta, now);
                if (!r) {
                    if (r.error().code == "23505")
                        return Error{"Duplicate", "The resource already exists", 409};
                    return r.error();
                }
            }
            // The file is in place before the metadata commits.
            if (auto s = writeFileAtomically(root, file, req.body); !s) return s.error();
            return id;
        });
        if (!result) return errorResponse(result.error());
        // Key is bucket/name as given; Id is the row's id, which is kept across overwrites.
        return jsonResponse(200, {{"Key", bucketName + "/" + name}, {"Id", *result}});
    }
    return errorResponse(Error{"PGRST117", "Unsupported HTTP method: " + req.method, 405});
}

// Stores bytes for server-side code on the given connection. It applies no caller checks and no
// size or type rules, and it records no owner. The row is inserted with this object's time, and
// then the file is written.
Status FunctionContext::storeObject(Connection& c, const std::string& bucket,
                                    const std::string& name, const std::string& tenantId,
                                    const std::string& contentType,
                                    const std::string& bytes) const {
    const Bucket* b = findBucket(bucket);
    if (!b || !validObjectName(name)) return Error{"invalid_key", "Invalid object name", 400};
    ObjectRow meta;
    meta.tenantId = tenantId;
    meta.contentType = contentType;
    meta.size = static_cast<long long>(bytes.size());
    meta.sha256 = sha256Hex(bytes);
    auto r = insertObjectRow(c, database.dialect(), newUuid(), bucket, name, meta,
                             formatIso8601(now));
    if (!r) return r.error();
    std::filesystem::path root = storageDir;
    return writeFileAtomically(root, root / b->name / name, bytes);
}

}  // namespace corvanta::backend
