// A second process that sends an offline store's outbox, for the fault tests: it runs the
// outbox until nothing is left to send (or, with --stop-at, stops dead at that point of a
// send and waits to be killed).
//
//   outbox_tool STORE USER TENANT URL APIKEY TOKEN [--stop-at sending|outcome] [--once]
//
// Prints "at <point>" at each point of a send, "stopped at <point>" when it stops there, and
// "done sent=N" at the end.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "data/backend_client.h"
#include "data/offline.h"

using namespace corvanta;
using namespace corvanta::data;

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: outbox_tool STORE USER TENANT URL APIKEY TOKEN [...]\n");
        return 2;
    }
    std::string stopAt;
    bool once = false;
    for (int i = 7; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--stop-at" && i + 1 < argc) stopAt = argv[++i];
        if (a == "--once") once = true;
    }
    auto db = OfflineDb::open(argv[1], Durability::Full);
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
        return 1;
    }
    std::string token = argv[6];
    BackendOptions o;
    o.baseUrl = argv[4];
    o.apikey = argv[5];
    o.token = [token] { return token; };
    OutboxStore outbox({.db = *db,
                        .backend = outboxSender(o),
                        .userId = argv[2],
                        .tenantId = argv[3],
                        .lockPath = std::string(argv[1]) + ".send-lock",
                        .checkpoint = [&](std::string_view point) {
                            std::printf("at %.*s\n", int(point.size()), point.data());
                            std::fflush(stdout);
                            if (point != stopAt) return;
                            std::printf("stopped at %s\n", stopAt.c_str());
                            std::fflush(stdout);
                            for (;;) pause();
                        }});
    int sent = 0;
    for (int round = 0; round < 400; ++round) {
        auto r = outbox.run();
        sent += r.sent;
        if (once) break;
        auto c = outbox.counts();
        if (c && c->waiting() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("done sent=%d\n", sent);
    return 0;
}
