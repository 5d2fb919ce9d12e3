#include "support.h"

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

std::string testServerBinary() {
    return CORVANTA_TEST_BACKEND_BIN;
}

std::string postgresServerUrl() {
    const char* file = std::getenv("CORVANTA_TEST_PG_STATE");
    if (!file) return {};
    std::ifstream in(file);
    std::string url;
    std::getline(in, url);
    return url;
}

std::string freshPostgresDatabase() {
    std::string server = postgresServerUrl();
    if (server.empty())
        throw std::runtime_error("no PostgreSQL test cluster (CORVANTA_TEST_PG_STATE)");
    DatabaseOptions o;
    o.postgresUrl = server;
    o.poolSize = 1;
    auto db = Database::open(o);
    if (!db) throw std::runtime_error("PostgreSQL test cluster unreachable: " + db.error().message);
    std::string name = "t_" + newUuid().substr(0, 8);
    auto lease = (*db)->acquire();
    if (!lease) throw std::runtime_error(lease.error().message);
    if (auto s = lease->get().execScript("CREATE DATABASE " + name); !s)
        throw std::runtime_error(s.error().message);
    auto slash = server.rfind('/');
    return server.substr(0, slash + 1) + name;
}

ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::start(const std::string& binary, const std::vector<std::string>& args) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        pid_ = -1;
        return false;
    }
    out_ = pipefd[0];
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c;
        ssize_t n = ::read(out_, &c, 1);
        if (n <= 0) break;
        if (c == '\n') {
            const std::string prefix = "listening on ";
            if (line.rfind(prefix, 0) == 0) {
                baseUrl_ = line.substr(prefix.size());
                return true;
            }
            line.clear();
        } else {
            line += c;
        }
    }
    stop();
    return false;
}

void ServerProcess::kill9() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void ServerProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50000);
        }
    }
    kill9();
}

Json Reply::json() const {
    return Json::parse(body, nullptr, false);
}
std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

bool World::setUp(bool postgres) {
    dataDir = (std::filesystem::temp_directory_path() / ("corvanta-bt-" + newUuid())).string();
    if (postgres) postgresUrl = freshPostgresDatabase();
    AdminOptions o{dataDir, postgresUrl};
    auto a = createTenant(o, "alpha", "Alpha Strings");
    auto b = createTenant(o, "beta", "Beta Bows");
    if (!a || !b) return false;
    tenantA = *a;
    tenantB = *b;
    struct Account {
        const char* name;
        const char* tenant;
        const char* email;
        const char* role;
    };
    const Account accounts[] = {{"adminA", "alpha", "admin@alpha.test", "Admin"},
                                {"staffA", "alpha", "staff@alpha.test", "Staff"},
                                {"clientA", "alpha", "client@alpha.test", "Client"},
                                {"adminB", "beta", "admin@beta.test", "Admin"}};
    for (const auto& acc : accounts) {
        auto id = createUser(o, acc.tenant, acc.email, acc.role, "", "");
        if (!id) return false;
        userIds[acc.name] = *id;
        auto t = issueToken(o, acc.email, 3600);
        if (!t) return false;
        tokens[acc.name] = *t;
    }
    auto keys = loadOrCreateKeys(dataDir);
    if (!keys) return false;
    apikey = keys->publishableKey;
    jwtSecret = keys->jwtSecret;
    return restart();
}

bool World::restart() {
    server.stop();
    std::vector<std::string> args{"--data", dataDir, "--listen", "127.0.0.1:0"};
    if (!postgresUrl.empty()) {
        args.push_back("--db");
        args.push_back(postgresUrl);
    }
    return server.start(testServerBinary(), args);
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
    for (const auto& h : headers) {
        auto colon = h.find(':');
        std::string name = h.substr(0, colon);
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "apikey") ownKey = true;
        req.headers.set(name, value);
    }
    if (!ownKey) req.headers.set("apikey", apikey);
    if (as != "anon" && !req.headers.has("Authorization"))
        req.headers.set("Authorization", "Bearer " + tokens.at(as));
    if (!body.empty() && !req.headers.has("Content-Type"))
        req.headers.set("Content-Type", "application/json");
    Reply r;
    auto res = client.send(req);
    if (!res) {
        r.status = -1;
        r.body = res.error().message;
        return r;
    }
    r.status = res->status;
    r.body = res->body;
    for (const auto& [k, v] : res->headers.all()) {
        std::string lk = k;
        for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[lk] = v;
    }
    return r;
}

}  // namespace corvanta::backend::test
