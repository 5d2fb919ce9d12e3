// Test server: the interface with a fixed sign-in state, so the browser tests can look at
// the status pages before sign-in exists. Not part of the product.
//   corvanta-web-status-preview --state NAME --data DIR [--listen 127.0.0.1:0] [--desktop]
#include <iostream>

#include "app/app.h"
#include "app/pages.h"
#include "corvanta/config.h"
#include "corvanta/http_server.h"

using namespace corvanta;
using namespace corvanta::web;

namespace {

// Every session gets the same state, fixed at construction, and signOut reports success without
// changing it, so the pages stay in the chosen state even after a sign-out.
class FixedSignIn : public SignInStateProvider {
  public:
    explicit FixedSignIn(SignInState s) : state_(std::move(s)) {}
    SignInState state(Session&) override { return state_; }
    Status signOut(Session&) override { return {}; }

  private:
    SignInState state_;
};

// Every preview user has the same email; only a Staff user gets an explicit permission entry, with
// contracts_create set to false.
SignedInUser member(Role role) {
    SignedInUser u;
    u.role = role;
    u.email = "anna.berger@example.com";
    if (role == Role::Staff) u.permissions["contracts_create"] = false;
    return u;
}

// Maps the --state name to a sign-in state; any other name gives nullopt, and main then exits with
// 2.
std::optional<SignInState> stateNamed(const std::string& name) {
    if (name == "signed-out") return SignInState::signedOut();
    if (name == "loading") return SignInState::loading();
    if (name == "access-restricted")
        return SignInState::withProblem(SignInProblem::UserNotRegistered);
    if (name == "load-failed") return SignInState::withProblem(SignInProblem::LoadFailed);
    if (name == "pending") return SignInState::signedIn(member(Role::Other));
    if (name == "no-instruments") return SignInState::signedIn(member(Role::Client));
    if (name == "staff") return SignInState::signedIn(member(Role::Staff));
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    auto cfg = Config::parse(argc, argv);
    if (!cfg) return 2;
    // Without --state the server shows the signed-out state.
    auto state = stateNamed(cfg->get("state", std::string("signed-out")));
    if (!state) {
        std::cerr << "unknown --state\n";
        return 2;
    }
    AppSettings s;
    s.backendUrl = "http://127.0.0.1:9";
    s.apikey = "preview";
    s.dataDir = cfg->get("data", std::string("/tmp/corvanta-status-preview"));
    s.workspace = "preview";
    s.desktop = cfg->flag("desktop");
    // The state is copied into the lambda, so each FixedSignIn it builds holds its own copy of the
    // chosen state.
    s.extraPages = [st = *state](Pages& pages) {
        pages.signIn(std::make_shared<FixedSignIn>(st));
        // A page that fails, to show the error view.
        pages.add("contacts", [](PageContext&) -> Result<PageResult> {
            // The contacts page always returns this error with status 401, so any request for it
            // renders the error view.
            return Error{"PGRST301", "JWT expired while reading contacts", 401};
        });
    };
    auto app = App::create(s);
    if (!app) return 1;
    // Shared ownership lets the request handler below keep the App alive for as long as the server
    // runs.
    std::shared_ptr<App> shared(std::move(*app));
    // Port 0 lets the operating system choose a free port, and announceListening reports the
    // address actually bound.
    auto hp = parseHostPort(cfg->get("listen", std::string("127.0.0.1:0")));
    if (!hp) return 2;
    http::ServerOptions o;
    o.host = hp->host;
    o.port = hp->port;
    // Every request goes to the one App, always with the second argument "one".
    http::Server server(o, [shared](const http::Request& r) { return shared->handle(r, "one"); });
    if (!server.start()) return 1;
    http::announceListening(server);
    // Blocks until a signal arrives, then main returns 0.
    server.runUntilSignalled();
    return 0;
}
