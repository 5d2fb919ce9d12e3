// corvanta-backend: the backend service and its operator commands.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "corvanta/backend/accounts.h"
#include "corvanta/backend/admin.h"
#include "corvanta/backend/service.h"
#include "corvanta/backend/timestamp.h"
#include "corvanta/config.h"
#include "corvanta/http_server.h"
#include "corvanta/log.h"
#include "corvanta/memory.h"

using namespace corvanta;
using namespace corvanta::backend;

namespace {

// Prints the command synopsis to standard error and returns exit code 2. It is used for a missing
// or unknown command and for admin subcommands missing a required option, which keeps these cases
// apart from runtime failures, which exit with 1.
int usage() {
    std::cerr
        << "usage: corvanta-backend serve [--data DIR] [--db postgresql://...] "
           "[--listen HOST:PORT] [--threads N] [--pool N] [--storage DIR]\n"
           "       corvanta-backend keys [--data DIR]\n"
           "       corvanta-backend tsa [--data DIR] [--listen HOST:PORT]   (local time-stamping "
           "authority)\n"
           "       corvanta-backend admin create-tenant --slug S --name N [--data DIR] [--db URL]\n"
           "       corvanta-backend admin create-user --tenant S --email E --role "
           "Admin|Staff|Owner|Client [--name N]   (password on standard input)\n"
           "       corvanta-backend admin token --email E [--ttl SECONDS]\n"
           "       corvanta-backend seed-demo [--data DIR] [--db URL]\n"
           "       corvanta-backend mail [--data DIR] [--limit N]   (latest sent mail)\n";
    return 2;
}

// Reads a named option as a count from 1 to 256 and returns the fallback when the option is
// absent, not numeric, or out of range. For example, "0" gives the fallback, and so does "300".
// "-1" wraps to a huge unsigned value under stoul, so it also gives the fallback. "12abc" gives
// 12, because stoul stops at the first non-digit.
unsigned count(const Config& cfg, const char* name, unsigned fallback) {
    auto v = cfg.get(name);
    if (!v) return fallback;
    try {
        unsigned long n = std::stoul(*v);
        return n >= 1 && n <= 256 ? static_cast<unsigned>(n) : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// Logs the failure under the given label and turns it into exit code 1.
int fail(const std::string& what, const Error& e) {
    logFailure(what, e);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    corvanta::keepFreedMemoryForReuse();
    auto cfg = Config::parse(argc, argv);
    if (!cfg) return fail("corvanta-backend arguments", cfg.error());
    const auto& pos = cfg->positionals();
    if (pos.empty()) return usage();
    AdminOptions ao;
    // Every command shares the data directory and the database URL through ao. The directory comes
    // from --data or CORVANTA_BACKEND_DATA, and defaultDataDir() is used otherwise.
    ao.dataDir = cfg->get("data", defaultDataDir(), "CORVANTA_BACKEND_DATA");
    // Stays empty when neither --db nor CORVANTA_BACKEND_DB is given.
    ao.postgresUrl = cfg->get("db", std::string(), "CORVANTA_BACKEND_DB");
    const std::string& cmd = pos[0];

    // The steps run in order: open the service, resolve the listen address, start the server,
    // block until a signal, then shut the service down. Any failure before the server runs exits
    // with 1.
    if (cmd == "serve") {
        ServiceOptions so;
        so.dataDir = ao.dataDir;
        so.postgresUrl = ao.postgresUrl;
        so.storageDir = cfg->get("storage", std::string(), "CORVANTA_BACKEND_STORAGE");
        // The database pool defaults to 16 and is bounded to 1..256 by count().
        so.poolSize = count(*cfg, "pool", 16);
        auto service = Service::open(so);
        if (!service) return fail("backend start", service.error());
        auto hp = parseHostPort(cfg->get("listen", "127.0.0.1:54321", "CORVANTA_BACKEND_LISTEN"));
        if (!hp) return fail("backend start", hp.error());
        // Starts from the shared serverOptions() defaults and overrides only the address and the
        // worker count.
        http::ServerOptions opts = serverOptions();
        opts.host = hp->host;
        opts.port = hp->port;
        // Handlers wait on the database, so there are more workers than cores.
        opts.threads = count(*cfg, "threads", 16);
        // The handler captures a raw pointer. This holds because service is declared before
        // server, so the service outlives every request the server can run.
        Service* s = service->get();
        http::Server server(opts, [s](const http::Request& r) { return s->handle(r); });
        auto port = server.start();
        if (!port) return fail("backend start", port.error());
        http::announceListening(server);
        server.runUntilSignalled();
        (*service)->shutdown();
        return 0;
    }
    if (cmd == "tsa") {
        // A local RFC 3161 authority for the demonstration and the tests; its CA is
        // DIR/tsa/ca.pem (CORVANTA_TSA_CA_FILE of the service).
        auto tsa = timestamp::Authority::open(ao.dataDir);
        if (!tsa) return fail("tsa start", tsa.error());
        auto hp = parseHostPort(cfg->get("listen", "127.0.0.1:54330", "CORVANTA_TSA_LISTEN"));
        if (!hp) return fail("tsa start", hp.error());
        // Uses plain ServerOptions rather than serverOptions(). It has two workers and a 64 KiB
        // body cap, because a time-stamp request is small.
        http::ServerOptions opts;
        opts.host = hp->host;
        opts.port = hp->port;
        opts.threads = 2;
        opts.maxBodyBytes = 64 * 1024;
        timestamp::Authority* a = tsa->get();
        http::Server server(opts, [a](const http::Request& r) { return a->handle(r); });
        auto port = server.start();
        if (!port) return fail("tsa start", port.error());
        http::announceListening(server);
        server.runUntilSignalled();
        return 0;
    }
    if (cmd == "keys") {
        auto keys = loadOrCreateKeys(ao.dataDir);
        if (!keys) return fail("keys", keys.error());
        // Prints only the publishable key to standard output, so the output can be captured by a
        // script.
        std::cout << keys->publishableKey << std::endl;
        return 0;
    }
    if (cmd == "seed-demo") {
        // The tenant seed and the portal-account seed run in this order. If the second one fails,
        // the output of the first has already been printed.
        auto r = seedDemo(ao);
        if (!r) return fail("seed-demo", r.error());
        std::cout << *r;
        auto portal = seedDemoPortalAccounts(ao);
        if (!portal) return fail("seed-demo", portal.error());
        std::cout << *portal;
        return 0;
    }
    if (cmd == "mail") {
        // std::atoi gives 0 for text that is not a number. The value is passed on without a range
        // check.
        auto r = latestMail(ao, std::atoi(cfg->get("limit", std::string("5")).c_str()));
        if (!r) return fail("mail", r.error());
        std::cout << *r;
        return 0;
    }
    // "admin" with no subcommand, or with an unknown one, falls through to the usage message at
    // the end.
    if (cmd == "admin" && pos.size() >= 2) {
        const std::string& sub = pos[1];
        if (sub == "create-tenant") {
            auto slug = cfg->get("slug"), name = cfg->get("name");
            if (!slug || !name) return usage();
            auto r = createTenant(ao, *slug, *name);
            if (!r) return fail("create-tenant", r.error());
            std::cout << *r << std::endl;
            return 0;
        }
        if (sub == "create-user") {
            auto tenant = cfg->get("tenant"), email = cfg->get("email"), role = cfg->get("role");
            if (!tenant || !email || !role) return usage();
            std::string password;
            // Only the first line of standard input is read as the password, so it never appears
            // in the argument list. Empty input gives an empty string.
            std::getline(std::cin, password);
            auto r =
                createUser(ao, *tenant, *email, *role, password, cfg->get("name", std::string()));
            if (!r) return fail("create-user", r.error());
            std::cout << *r << std::endl;
            return 0;
        }
        if (sub == "token") {
            auto email = cfg->get("email");
            if (!email) return usage();
            // count() supplies 3600 only when --ttl is absent. When it is present, stoll replaces
            // that value without the 1..256 bound. "60s" gives 60, while text with no leading
            // number prints the usage message.
            long long ttl = count(*cfg, "ttl", 3600);
            if (auto t = cfg->get("ttl")) {
                try {
                    ttl = std::stoll(*t);
                } catch (const std::exception&) {
                    return usage();
                }
            }
            auto r = issueToken(ao, *email, ttl);
            if (!r) return fail("token", r.error());
            std::cout << *r << std::endl;
            return 0;
        }
    }
    // Any other command, including "admin" alone, ends here with exit code 2.
    return usage();
}
