// A second process that encrypts a workspace's existing rows, for the fault tests: it unlocks
// the vault with the passphrase and runs the move to its end, or (with --stop-after N) stops
// dead once N rows were written and waits to be killed.
//
//   vault_seal_tool URL APIKEY TOKEN TENANT USER PASSPHRASE [--stop-after N]
//
// Prints "written <n>" after each page that wrote rows, "stopped" when it stops, and
// "done rows=<n> plain=<n> unreadable=<n>" at the end.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "data/backend_client.h"
#include "vault/client.h"
#include "vault/sealed_rows.h"

using namespace corvanta;
using namespace corvanta::web::vault;

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: vault_seal_tool URL APIKEY TOKEN TENANT USER PASS [...]\n");
        return 2;
    }
    long long stopAfter = -1;
    for (int i = 7; i < argc; ++i)
        if (std::string(argv[i]) == "--stop-after" && i + 1 < argc)
            stopAfter = std::atoll(argv[++i]);
    data::BackendOptions o;
    o.baseUrl = argv[1];
    o.apikey = argv[2];
    std::string token = argv[3];
    o.token = [token] { return token; };
    auto backend = data::BackendClient::create(std::move(o));
    VaultClient vault(backend, argv[4], argv[5], std::make_shared<TrustBook>(),
                      VaultClient::Options{200000});
    if (auto u = vault.unlock(argv[6]); !u) {
        std::fprintf(stderr, "unlock: %s\n", u.error().code.c_str());
        return 1;
    }
    SealedRows rows(backend, vault, argv[4]);
    long long written = 0;
    auto done = rows.encryptExisting({.progress = [&](const SealProgress& p) -> Status {
        if (p.step != "rows" || p.rowsWritten == written) return {};
        written = p.rowsWritten;
        std::printf("written %lld\n", written);
        std::fflush(stdout);
        if (stopAfter >= 0 && written >= stopAfter) {
            std::printf("stopped\n");
            std::fflush(stdout);
            for (;;) pause();
        }
        return {};
    }});
    if (!done) {
        std::fprintf(stderr, "encrypt: %s %s\n", done.error().code.c_str(),
                     done.error().message.c_str());
        return 1;
    }
    std::printf("done rows=%lld plain=%lld unreadable=%lld\n", done->rows, done->plainLeft,
                done->unreadable);
    return 0;
}
