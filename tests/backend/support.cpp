/*
 * Builds the shared fixture for backend tests. World makes a temporary data folder (plus a fresh
 * PostgreSQL database when asked), two tenants and four accounts with one-hour tokens, then
 * launches the server process and sends authenticated HTTP requests to it. setUp must succeed
 * before call is used, because call reads the server address, publishable key and tokens that
 * setUp stores; restart relaunches the server on the same data. Subscriber streams a change feed
 * on its own thread into a buffer guarded by a mutex, and waiters block on a condition variable
 * until text arrives or the stream ends.
 */
#include "support.h"

#include "postgres_db.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "corvanta/backend/admin.h"
#include "corvanta/backend/auth.h"
#include "corvanta/backend/db.h"
#include "corvanta/uuid.h"

extern char** environ;

namespace corvanta::backend::test {

// Gives each parameterised instance a readable suffix, so the two engines show up as .../sqlite
// and .../postgres.
std::string engineName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "postgres" : "sqlite";
}

std::string testServerBinary() {
    return CORVANTA_TEST_BACKEND_BIN;
}

std::string postgresServerUrl() {
    return corvanta::test::postgresServerUrl();
}

// Turns the helper's error result into a std::runtime_error carrying its message, so callers get
// either a plain URL or an exception.
std::string freshPostgresDatabase() {
    auto url = corvanta::test::freshPostgresDatabase();
    if (!url) throw std::runtime_error(url.error().message);
    return *url;
}

// The false argument stops parse from throwing: a body that is not JSON yields a discarded value,
// so tests can still inspect error replies.
Json Reply::json() const {
    return Json::parse(body, nullptr, false);
}
// Looks up the exact key, and call stores names lower-cased, so callers must pass lower-case
// names; a missing header gives "".
std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

bool World::setUp(bool postgres) {
    // A fresh UUID in the folder name keeps repeated or parallel runs from sharing data.
    dataDir = (std::filesystem::temp_directory_path() / ("corvanta-bt-" + newUuid())).string();
    // postgresUrl stays empty for SQLite, which makes restart pass no --db flag.
    if (postgres) postgresUrl = freshPostgresDatabase();
    AdminOptions o{dataDir, postgresUrl};
    auto a = createTenant(o, "alpha", "Alpha Strings");
    auto b = createTenant(o, "beta", "Beta Bows");
    // If either tenant fails, setup stops before any account exists and the server is never
    // started.
    if (!a || !b) return false;
    tenantA = *a;
    tenantB = *b;
    struct Account {
        const char* name;
        const char* tenant;
        const char* email;
        const char* role;
        const char* fullName;
    };
    const Account accounts[] = {{"adminA", "alpha", "admin@alpha.test", "Admin", "Ada Admin"},
                                {"staffA", "alpha", "staff@alpha.test", "Staff", "Sam Staff"},
                                {"clientA", "alpha", "client@alpha.test", "Client", "Cleo Client"},
                                {"adminB", "beta", "admin@beta.test", "Admin", "Bea Admin"}};
    // Each account's id and 3600-second token are filed under its short name (adminA, ...), which
    // call's `as` argument later looks up; the first failure ends setup.
    for (const auto& acc : accounts) {
        auto id = createUser(o, acc.tenant, acc.email, acc.role, "", acc.fullName);
        if (!id) return false;
        userIds[acc.name] = *id;
        auto t = issueToken(o, acc.email, 3600);
        if (!t) return false;
        tokens[acc.name] = *t;
    }
    // The keys come from the data folder the server is started on, so apikey and jwtSecret match
    // what it checks.
    auto keys = loadOrCreateKeys(dataDir);
    if (!keys) return false;
    apikey = keys->publishableKey;
    jwtSecret = keys->jwtSecret;
    return restart();
}

bool World::restart() {
    // Stopping first lets the same method serve as the first start and as a relaunch on the same
    // folder.
    server.stop();
    std::vector<std::string> args{"--data", dataDir, "--listen", "127.0.0.1:0"};
    if (!binary.empty()) args.insert(args.begin(), "serve");
    if (!postgresUrl.empty()) {
        args.push_back("--db");
        args.push_back(postgresUrl);
    }
    return server.start(binary.empty() ? testServerBinary() : binary, args);
}

void World::tearDown() {
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
}

Reply World::call(const std::string& method, const std::string& path, const std::string& as,
                  const std::string& body, const std::vector<std::string>& headers) {
    http::ClientRequest req;
    req.method = method;
    req.url = server.baseUrl() + path;
    req.body = body;
    req.timeout = std::chrono::milliseconds(60000);
    bool ownKey = false;
    // Each entry is split at its first colon and leading spaces are trimmed, so "X-Test:  a"
    // becomes name "X-Test" and value "a".
    for (const auto& h : headers) {
        auto colon = h.find(':');
        std::string name = h.substr(0, colon);
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "apikey") ownKey = true;
        req.headers.set(name, value);
    }
    // The world's publishable key is added unless the caller supplied an apikey header, which lets
    // tests send a different key.
    if (!ownKey) req.headers.set("apikey", apikey);
    // "anon" sends no bearer token; any other name must be in tokens, since at throws
    // std::out_of_range for an unknown one. A caller-supplied Authorization header takes
    // precedence.
    if (as != "anon" && !req.headers.has("Authorization"))
        req.headers.set("Authorization", "Bearer " + tokens.at(as));
    if (!body.empty() && !req.headers.has("Content-Type"))
        req.headers.set("Content-Type", "application/json");
    Reply r;
    auto res = client.send(req);
    // A transport failure becomes status -1 with the client's message as body, so tests see a
    // failed assertion rather than an exception.
    if (!res) {
        r.status = -1;
        r.body = res.error().message;
        return r;
    }
    r.status = res->status;
    r.body = res->body;
    // Lower-casing lets header() ignore the server's casing; names differing only in case
    // collapse, and the later one wins.
    for (const auto& [k, v] : res->headers.all()) {
        std::string lk = k;
        for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[lk] = v;
    }
    return r;
}

Subscriber::Subscriber(World& world, const std::string& baseUrl, const std::string& token,
                       const std::string& query) {
    // Shared with the request, so the destructor can stop the long-lived stream from outside the
    // sending thread.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    http::ClientRequest req;
    req.url = baseUrl + "/realtime/v1/changes?" + query;
    req.headers.set("apikey", world.apikey);
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    req.timeout = std::chrono::milliseconds(0);
    req.cancel = cancel_;
    req.onData = [this](std::string_view chunk) {
        std::lock_guard lock(mutex_);
        text_ += chunk;
        cv_.notify_all();
        return true;
    };
    // The request is copied into the thread but world is held by reference, so the World must
    // outlive this Subscriber.
    thread_ = std::thread([this, req, &world] {
        auto r = world.client.send(req);
        std::lock_guard lock(mutex_);
        done_ = true;
        // When no chunk came through onData, the finished reply's body is kept instead, so a
        // refused subscription's error text still reaches text().
        if (r && text_.empty()) text_ = r->body;
        cv_.notify_all();
    });
}

Subscriber::~Subscriber() {
    cancel_->store(true);
    if (thread_.joinable()) thread_.join();
}

// The predicate also ends on done_, so a closed stream returns at once; the second find then makes
// the result false unless the needle really arrived.
bool Subscriber::waitFor(const std::string& needle, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        return text_.find(needle) != std::string::npos || done_;
    }) && text_.find(needle) != std::string::npos;
}

bool Subscriber::waitClosed(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
}

// The copy is taken under the lock, so a reader never sees the buffer while the thread is
// appending to it.
std::string Subscriber::text() {
    std::lock_guard lock(mutex_);
    return text_;
}

}  // namespace corvanta::backend::test
