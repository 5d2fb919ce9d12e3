/*
 * Serves the backend over HTTP. handle routes each request by path prefix to the REST, RPC,
 * account, storage, server-function and change-feed endpoints, resolving the caller first from the
 * API key and an optional bearer token. Errors go out as JSON bodies holding code, message,
 * details and hint. ChangeHub carries the change feed: /realtime/v1/changes registers a
 * subscription once its stream opens, and committed writes reach deliver either directly or, on
 * Postgres, through pg_notify and LISTEN. A heartbeat thread ends streams whose token has expired
 * or whose session or memberships have changed. Service::open wires keys, database, migrations,
 * session gate and hub in that order.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvanta/backend/accounts.h"
#include "corvanta/backend/json_input.h"
#include "corvanta/backend/migrate.h"
#include "corvanta/config.h"
#include "corvanta/log.h"
#include "corvanta/uuid.h"
#include "row_rule.h"
#include "service_impl.h"
#include "sql.h"

namespace corvanta::backend {

std::string defaultDataDir() {
    return userDataDir() + "/backend";
}

std::string dumpJson(const Json& j) {
    // Indent -1 gives compact output, and the replace handler substitutes invalid UTF-8 instead of
    // throwing, so a bad byte inside a row does not abort a response.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response jsonResponse(int status, const Json& body) {
    return http::Response::json(status, dumpJson(body));
}

namespace {

Json errorBody(const Error& e) {
    // An empty details or hint becomes JSON null, so the body always carries all four keys.
    return {{"code", e.code},
            {"message", e.message},
            {"details", e.details.empty() ? Json(nullptr) : Json(e.details)},
            {"hint", e.hint.empty() ? Json(nullptr) : Json(e.hint)}};
}

}  // namespace

http::Response errorResponse(const Error& e) {
    return jsonResponse(e.status, errorBody(e));
}

http::ServerOptions serverOptions() {
    http::ServerOptions o;
    o.maxHeaderBytes = 16 * 1024;
    o.maxBodyBytes = 64 * 1024 * 1024;  // uploads; JSON bodies have their own, lower limit
    // Shapes the errors for requests refused before routing, using a copy of the limits so the
    // hints quote the configured sizes: a 413 reads "... 67108864 bytes". Statuses below 500 other
    // than 413 and 431 keep bad-request. The CORS header is set here because these responses never
    // pass through Service::handle.
    o.refusal = [limits = o](int status, const std::string& reason) {
        Error e{"bad-request", reason, status};
        if (status == 413) {
            e.code = "PGRST413";
            e.hint =
                "The largest request body is " + std::to_string(limits.maxBodyBytes) + " bytes";
        } else if (status == 431) {
            e.code = "header-too-large";
            e.hint = "The request line and headers together take at most " +
                     std::to_string(limits.maxHeaderBytes) + " bytes";
        } else if (status >= 500) {
            e.code = status == 503 ? "unavailable" : "XX000";
        }
        http::Response r = errorResponse(e);
        r.headers.set("Access-Control-Allow-Origin", "*");
        return r;
    };
    return o;
}

// ---- change feed -------------------------------------------------------------------------

ChangeHub::ChangeHub(const Registry& registry, std::chrono::seconds heartbeat, Admission admitted)
    : registry_(registry), heartbeat_(heartbeat), admitted_(std::move(admitted)) {
    // The thread starts in the constructor and captures this, so the destructor calls stop() to
    // join it before any member is destroyed.
    thread_ = std::thread([this] { heartbeatLoop(); });
}
ChangeHub::~ChangeHub() {
    stop();
}

void ChangeHub::stop() {
    // Subscriptions are swapped out under the lock but closed only after the join and outside the
    // lock, so no close races a heartbeat write. A later call returns early once the thread has
    // been joined.
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        subs.swap(subs_);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& s : subs) s->sink->close();
}

size_t ChangeHub::subscriberCount() {
    std::lock_guard lock(mutex_);
    return subs_.size();
}

void ChangeHub::subscribe(Subscription s) {
    std::lock_guard lock(mutex_);
    // Held through shared_ptr so that deliver and heartbeatLoop can copy the list and write to
    // sinks after releasing the lock.
    subs_.push_back(std::make_shared<Subscription>(std::move(s)));
}

void ChangeHub::recheck() {
    {
        std::lock_guard lock(mutex_);
        // Only sets a flag, so the admission check runs later on the heartbeat thread instead of
        // on the thread that called recheck.
        recheck_ = true;
    }
    cv_.notify_all();
}

namespace {

long long epochMillis() {
    // Wall-clock milliseconds, because expiresAt holds Unix seconds taken from the token's exp.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void endStream(http::StreamSink& sink, const char* code, const char* message) {
    Json payload = {{"code", code}, {"message", message}};
    // Sends a server-sent event named error with a JSON payload and then closes the sink. The
    // heartbeat loop drops closed sinks from subs_ on its next pass.
    sink.write("event: error\ndata: " + dumpJson(payload) + "\n\n");
    sink.close();
}

}  // namespace

void ChangeHub::heartbeatLoop() {
    using Clock = std::chrono::steady_clock;
    // Example: with a 30 s heartbeat and a token that expires in 5 s, the loop wakes after 5 s and
    // ends that stream, and no heartbeat is sent because beat is false. An expiresAt of 0 or less
    // never expires by time.
    auto nextBeat = Clock::now() + heartbeat_;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Wake for the next heartbeat, the earliest token expiry, or a re-check.
        auto wakeAt = nextBeat;
        long long nowMs = epochMillis();
        for (const auto& s : subs_) {
            if (s->caller.expiresAt <= 0) continue;
            // Clamped at zero, so an already-expired token wakes the loop at once.
            std::chrono::milliseconds left(std::max(0LL, s->caller.expiresAt * 1000 - nowMs));
            wakeAt = std::min(wakeAt, Clock::now() + left);
        }
        // Returns on the timeout as well as on the predicate; beat then tells the heartbeat case
        // apart.
        cv_.wait_until(lock, wakeAt, [&] { return stopping_ || recheck_; });
        if (stopping_) break;
        bool beat = Clock::now() >= nextBeat;
        if (beat) nextBeat = Clock::now() + heartbeat_;
        // admitted_ runs only on a heartbeat or after recheck, not on a wake that is only about
        // expiry.
        bool check = beat || recheck_;
        recheck_ = false;
        // The list is copied and the lock released, so sink writes and admitted_ do not block
        // subscribe or deliver.
        auto subs = subs_;
        lock.unlock();
        nowMs = epochMillis();
        for (auto& s : subs) {
            if (s->sink->closed()) continue;
            // Expiry is tested before admission, and anonymous callers skip admission entirely.
            if (s->caller.expiresAt > 0 && s->caller.expiresAt * 1000 <= nowMs)
                endStream(*s->sink, "PGRST303", "JWT expired");
            else if (check && !s->caller.anonymous && !admitted_(s->caller))
                endStream(*s->sink, "PGRST303", "JWT session has ended");
            else if (beat)
                s->sink->write(": heartbeat\n\n");
        }
        lock.lock();
        // Sinks that were closed by the branches above or elsewhere are removed once the lock is
        // held again.
        std::erase_if(subs_, [](const auto& s) { return s->sink->closed(); });
    }
}

void ChangeHub::deliver(const ChangeEvent& e) {
    const Table* t = registry_.find(e.table);
    // An event for a table the registry does not know is dropped. For each subscription the checks
    // run in order: table, event type, row rule, optional filter; then the event is written as an
    // SSE event named after its type.
    if (!t) return;
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard lock(mutex_);
        subs = subs_;
    }
    for (auto& s : subs) {
        if (s->table != e.table || s->sink->closed()) continue;
        bool isInsert = e.type == "INSERT";
        // Any type other than INSERT counts as an update, so a subscriber with only inserts
        // enabled receives no UPDATE.
        if ((isInsert && !s->inserts) || (!isInsert && !s->updates)) continue;
        // The read rule of REST decides what a subscriber may see (row_rule.h).
        if (!rowVisible(*t, s->caller, e.record)) continue;
        // A record that lacks the filter column, as a slimmed event may, is skipped. Each operand
        // is parsed against the column and compared through sameColumnValue, and with "in" any one
        // element that matches is enough.
        if (s->filter) {
            const Column* c = t->column(s->filter->column);
            auto v = e.record.find(s->filter->column);
            if (!c || v == e.record.end()) continue;
            auto matches = [&](const std::string& text) {
                auto operand = operandToJson(*c, text, false);
                return operand && sameColumnValue(*t, *c, *v, *operand);
            };
            bool match = false;
            if (s->filter->op == FilterOp::Eq)
                match = matches(s->filter->value);
            else if (s->filter->op == FilterOp::In)
                for (const auto& x : s->filter->list) match = match || matches(x);
            if (!match) continue;
        }
        Json payload = {{"table", e.table}, {"type", e.type}, {"record", e.record}};
        s->sink->write("event: " + e.type + "\ndata: " + dumpJson(payload) + "\n\n");
    }
}

Status Service::Impl::notifyInTransaction(Connection& c, const std::vector<ChangeEvent>& events) {
    // Runs only on Postgres. The events are sent with pg_notify inside the caller's transaction,
    // so they are delivered only if that transaction commits.
    if (db->dialect() != Dialect::Postgres) return {};
    for (const auto& e : events) {
        Json payload = {{"table", e.table}, {"type", e.type}, {"record", e.record}};
        std::string text = dumpJson(payload);
        // A payload longer than 7500 characters is resent with only ruleColumns, and any missing
        // column becomes null, so rowVisible still decides correctly on the receiving side.
        if (text.size() > 7500) {
            // NOTIFY payloads are limited; subscribers then see the key columns only.
            const Table* t = registry->find(e.table);
            // The columns the row rule reads stay, so that delivery decides as it would on the
            // whole row.
            Json slim = Json::object();
            for (const auto& col : ruleColumns(*t)) slim[col] = e.record.value(col, Json());
            text = dumpJson({{"table", e.table}, {"type", e.type}, {"record", slim}});
        }
        // The payload is bound as a parameter, and only the channel constant is spliced into the
        // SQL.
        auto r = c.query(std::string("SELECT pg_notify('") + kChangeChannel + "', $1::text)",
                         {SqlValue::text(text)});
        if (!r) return r.error();
    }
    return {};
}

void Service::Impl::publishAfterCommit(const std::vector<ChangeEvent>& events) {
    // Other dialects deliver in process after the commit. Postgres events instead come back
    // through the listener that open() registers.
    if (db->dialect() == Dialect::Postgres) return;  // comes back through LISTEN
    for (const auto& e : events) hub->deliver(e);
}

http::Response Service::Impl::changes(const http::Request& req) {
    // Everything is validated before any stream opens: the caller, the table (exposed and with a
    // feed), events and filter. Substrings in events enable each type, and "*" enables both, so
    // "INSERT,UPDATE" sets both flags.
    auto caller = resolveCaller(req, nullptr);
    if (!caller) return errorResponse(caller.error());
    auto tableName = req.queryParam("table");
    const Table* t = tableName ? registry->find(*tableName) : nullptr;
    if (!t || !t->exposed)
        return errorResponse(Error{
            "PGRST205",
            "Could not find the table 'public." + tableName.value_or("") + "' in the schema cache",
            404});
    if (!t->changeFeed)
        return errorResponse(Error{"PGRST100", "table " + t->name + " has no change feed", 400});
    ChangeHub::Subscription s;
    s.table = t->name;
    if (auto ev = req.queryParam("events")) {
        s.inserts = ev->find("INSERT") != std::string::npos || *ev == "*";
        s.updates = ev->find("UPDATE") != std::string::npos || *ev == "*";
    }
    if (auto f = req.queryParam("filter")) {
        // The filter is split at its first '=' into a column and a value for parseFilterValue.
        // Only eq or in is accepted, and without negation.
        auto eq = f->find('=');
        if (eq == std::string::npos)
            return errorResponse(Error{"PGRST100", "\"failed to parse filter\"", 400});
        auto node = parseFilterValue(f->substr(0, eq), f->substr(eq + 1));
        if (!node) return errorResponse(node.error());
        if (node->negate ||
            (node->condition.op != FilterOp::Eq && node->condition.op != FilterOp::In))
            return errorResponse(Error{"PGRST100", "change filters take eq or in", 400});
        if (!t->hasColumn(node->condition.column))
            return errorResponse(unknownColumn(*t, node->condition.column));
        s.filter = node->condition;
    }
    // An anonymous caller is refused up front only when neither the select rule without a tenant
    // nor public rows could admit them. Otherwise rowVisible filters each event.
    if (caller->anonymous && !caller->satisfiesWithoutTenant(t->rule.select) &&
        t->rule.publicWhere.empty())
        return errorResponse(Error{"42501", "permission denied for table " + t->name, 401});
    s.caller = std::move(*caller);
    http::Response r;
    r.status = 200;
    r.headers.set("Content-Type", "text/event-stream");
    r.headers.set("Cache-Control", "no-cache");
    r.headers.set("X-Accel-Buffering", "no");
    ChangeHub* hub = this->hub.get();
    // The subscription is registered only when the server opens the stream and hands over a sink.
    // ": subscribed" is an SSE comment that clients ignore.
    r.stream = [hub, s = std::move(s)](std::shared_ptr<http::StreamSink> sink) mutable {
        s.sink = sink;
        sink->write(": subscribed\n\n");
        hub->subscribe(std::move(s));
    };
    return r;
}

// ---- callers -------------------------------------------------------------------------------

Result<Caller> Service::Impl::resolveCaller(const http::Request& req, Connection* c) {
    Caller caller;
    caller.clientAddress = req.remoteAddress;
    // The API key comes from the header or else the query, and must equal the publishable key in a
    // constant-time comparison.
    auto apikey = req.headers.get("apikey");
    if (!apikey) apikey = req.queryParam("apikey");
    if (!apikey) return Error{"no_api_key", "No API key found in request", 401};
    if (!constantTimeEqual(*apikey, keys.publishableKey))
        return Error{"invalid_api_key", "Invalid API key", 401};
    std::optional<std::string> token;
    if (auto auth = req.headers.get("Authorization")) {
        // size > 7 guarantees a non-empty token after "Bearer ", in either capitalisation. Any
        // other Authorization value is an error and does not fall back to access_token.
        if (auth->size() > 7 && (auth->rfind("Bearer ", 0) == 0 || auth->rfind("bearer ", 0) == 0))
            token = auth->substr(7);
        else
            return Error{"PGRST301", "Authorization is not a bearer token", 401};
    } else if (auto q = req.queryParam("access_token")) {
        token = *q;
    }
    // With no token, or with the publishable key sent as a token, the caller stays anonymous.
    if (!token || *token == keys.publishableKey) return caller;
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto claims = verifyJwt(*token, keys.jwtSecret, now);
    if (!claims) return claims.error();
    // A missing role counts as authenticated, and anon yields an anonymous caller.
    std::string role = claims->value("role", "authenticated");
    if (role == "anon") return caller;
    if (role != "authenticated") return Error{"PGRST301", "JWT role is not accepted", 401};
    auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string() || !isUuid(sub->get<std::string>()))
        return Error{"PGRST301", "JWT has no valid subject", 401};
    caller.anonymous = false;
    caller.userId = sub->get<std::string>();
    // The subject is lower-cased so that comparisons such as the self-column match see one form.
    for (auto& ch : caller.userId)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    caller.email = claims->value("email", "");
    caller.aal = claims->value("aal", "aal1");
    auto sid = claims->find("session_id");
    if (sid == claims->end() || !sid->is_string())
        return Error{"PGRST301", "JWT has no session", 401};
    caller.sessionId = sid->get<std::string>();
    // exp is read as a number and truncated. A missing exp becomes 0, which the hub treats as
    // never expiring.
    caller.expiresAt = static_cast<long long>(claims->value("exp", 0.0));
    // The session still stands and the memberships are current (cached; see session_gate.h).
    if (auto s = sessions->admit(caller, c); !s) return s.error();
    return caller;
}

// ---- procedures and functions --------------------------------------------------------------

namespace {

bool wantsObject(const http::Request& req) {
    auto accept = req.headers.get("Accept");
    return accept && accept->find("application/vnd.pgrst.object+json") != std::string::npos;
}

Error notSingle(size_t n) {
    return Error{"PGRST116", "JSON object requested, multiple (or no) rows returned", 406,
                 "The result contains " + std::to_string(n) + " rows"};
}

// A caller the gate of a procedure or function turns away.
Error notPermitted(const Caller& caller, const std::string& name) {
    // 401 for anonymous callers and 403 for signed-in ones.
    return Error{"42501", "permission denied for function " + name, caller.anonymous ? 401 : 403};
}

// The service's own answers about a server function: the error shape, with `error` too for
// clients that read a function's own refusals.
http::Response functionRefusal(const Error& e) {
    Json body = errorBody(e);
    // Adds the message again under error, next to the usual fields.
    body["error"] = e.message;
    return jsonResponse(e.status, body);
}

}  // namespace

http::Response Service::Impl::rpc(const http::Request& req, const Caller& caller,
                                  const std::string& name) {
    const Procedure* p = procedures->find(name);
    auto notFound = [&](const std::string& args) {
        return errorResponse(Error{
            "PGRST202",
            "Could not find the function public." + name + "(" + args + ") in the schema cache",
            404});
    };
    // A JSON null body means no arguments. For GET and HEAD each query parameter becomes a string
    // argument, except apikey and access_token.
    Json args = Json::object();
    if (req.method == "POST") {
        auto body = parseJsonBody(req, options.maxJsonBodyBytes);
        if (!body) return errorResponse(body.error());
        if (!body->is_null()) {
            if (!body->is_object())
                return errorResponse(Error{"PGRST102", "Empty or invalid json", 400,
                                           "The arguments are a JSON object"});
            args = std::move(*body);
        }
    } else if (req.method == "GET" || req.method == "HEAD") {
        for (auto& [k, v] : req.queryParams()) {
            if (k == "apikey" || k == "access_token") continue;
            if (!validUtf8(k) || !validUtf8(v))
                return errorResponse(Error{"PGRST100", "query text is not valid UTF-8", 400});
            args[k] = v;
        }
    } else {
        return errorResponse(Error{"PGRST117", "Unsupported HTTP method: " + req.method, 405});
    }
    std::string argList;
    // nlohmann's default object keeps its keys sorted, so {"b":1,"a":2} lists as "a, b".
    for (auto it = args.begin(); it != args.end(); ++it)
        argList += (argList.empty() ? "" : ", ") + it.key();
    // An unknown function, an unknown argument and a missing required argument all give the same
    // PGRST202 error, naming the arguments sent.
    if (!p) return notFound(argList);
    if ((req.method == "GET" || req.method == "HEAD") && !p->readOnly)
        return errorResponse(
            Error{"PGRST101", "function " + name + " must be called with POST", 405});
    for (auto it = args.begin(); it != args.end(); ++it)
        if (std::find(p->params.begin(), p->params.end(), it.key()) == p->params.end())
            return notFound(argList);
    for (const auto& r : p->required)
        if (!args.contains(r)) return notFound(argList);
    // Optional parameters the caller left out are passed as null.
    for (const auto& a : p->params)
        if (!args.contains(a)) args[a] = nullptr;
    if (!caller.mayCall(p->who)) return errorResponse(notPermitted(caller, name));
    // The limiter key combines the procedure name with the client address, so each address is
    // counted per procedure.
    if (p->rateLimitPerAddress &&
        !limiter.allow("rpc:" + name + "|" + caller.clientAddress, *p->rateLimitPerAddress))
        return errorResponse(Error{"PT429", "too many requests", 429});
    auto lease = db->acquire();
    if (!lease) return errorResponse(lease.error());
    ProcedureContext ctx{lease->get(), db->dialect(), caller, *registry, now()};
    // Passes whether the procedure writes, taken from readOnly.
    auto result = inTransaction(lease->get(), !p->readOnly, [&] { return p->run(ctx, args); });
    if (!result) return errorResponse(result.error());
    Json out = std::move(*result);
    if (wantsObject(req)) {
        // A one-element array is unwrapped and any other array size gives a 406. A non-array
        // result is returned as it is.
        if (out.is_array()) {
            if (out.size() != 1) return errorResponse(notSingle(out.size()));
            out = out[0];
        }
    }
    auto resp = jsonResponse(200, out);
    // HEAD keeps the status and headers but sends an empty body.
    if (req.method == "HEAD") resp.body.clear();
    return resp;
}

http::Response Service::Impl::function(const http::Request& req, const std::string& name) {
    const ServerFunction* f = functions->find(name);
    if (!f) return functionRefusal(Error{"not_found", "Function not found", 404});
    Caller caller;
    caller.clientAddress = req.remoteAddress;
    // The caller is resolved only when the function needs the API key or an Authorization header
    // is present. Without needsApiKey, a 401 whose code does not start with PGRST, such as
    // invalid_api_key, lets the call go ahead as anonymous. Every other failure is refused with
    // status 401.
    if (f->needsApiKey || req.headers.has("Authorization")) {
        auto c = resolveCaller(req, nullptr);
        if (!c) {
            if (f->needsApiKey || c.error().status != 401 || c.error().code.rfind("PGRST", 0) == 0)
                return functionRefusal(Error{c.error().code, c.error().message, 401});
        } else {
            caller = std::move(*c);
        }
    }
    if (!caller.mayCall(f->who)) return functionRefusal(notPermitted(caller, name));
    if (f->rateLimitPerAddress &&
        !limiter.allow("fn:" + name + "|" + caller.clientAddress, *f->rateLimitPerAddress))
        return functionRefusal(Error{"PT429", "too many requests", 429});
    // A maxBodyBytes of 0 means the service-wide JSON limit.
    auto body = parseJsonBody(req, f->maxBodyBytes ? f->maxBodyBytes : options.maxJsonBodyBytes);
    if (!body) return functionRefusal(body.error());
    FunctionContext ctx{caller, *db, *registry, *body, now(), storageDir};
    return f->run(ctx, req);
}

// ---- routing -------------------------------------------------------------------------------

http::Response Service::Impl::handle(const http::Request& req) {
    const std::string& path = req.path;
    // A preflight for any path is answered without resolving a caller. The origin header is added
    // later by Service::handle.
    if (req.method == "OPTIONS") {
        http::Response r;
        r.status = 204;
        r.headers.set("Access-Control-Allow-Methods",
                      "GET, HEAD, POST, PATCH, PUT, DELETE, OPTIONS");
        r.headers.set("Access-Control-Allow-Headers",
                      "apikey, authorization, content-type, prefer, range, accept, x-upsert, "
                      "x-client-info, cache-control");
        r.headers.set("Access-Control-Max-Age", "600");
        return r;
    }
    // /health answers without an API key, while the other three health paths require one.
    if (path == "/" || path == "/health" || path == "/auth/v1/health" || path == "/rest/v1/") {
        if (path != "/health") {
            auto c = resolveCaller(req, nullptr);
            if (!c) return errorResponse(c.error());
        }
        return jsonResponse(200, {{"status", "ok"}, {"version", CORVANTA_VERSION}});
    }
    if (path.rfind("/rest/v1/", 0) == 0) {
        // 9 is the length of "/rest/v1/", just as 12 and 14 below are the lengths of their
        // prefixes.
        std::string rest = path.substr(9);
        Result<Caller> caller = resolveCaller(req, nullptr);
        if (!caller) return errorResponse(caller.error());
        if (rest.rfind("rpc/", 0) == 0) return rpc(req, *caller, rest.substr(4));
        return this->rest(req, *caller, rest);
    }
    if (path.rfind("/auth/v1/", 0) == 0)
        return accountEndpoint(*db, keys, *sessions, req, path.substr(9));
    if (path.rfind("/storage/v1/", 0) == 0) return storage(req, path.substr(12));
    if (path.rfind("/functions/v1/", 0) == 0) return function(req, path.substr(14));
    if (path == "/realtime/v1/changes") return changes(req);
    return errorResponse(Error{"not_found", "No such endpoint", 404});
}

// ---- service -------------------------------------------------------------------------------

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() {
    // Stops the hub so that its thread and open streams end before Impl is destroyed.
    shutdown();
}

Result<std::unique_ptr<Service>> Service::open(ServiceOptions options) {
    // Each step returns its error at once. The registries default to the standard ones, the
    // database lives at dataDir/corvanta.db, and migrations run before the session gate and the
    // hub exist.
    auto impl = std::make_unique<Impl>();
    impl->registry = options.registry ? options.registry : &Registry::standard();
    impl->procedures = options.procedures ? options.procedures : &ProcedureRegistry::standard();
    impl->functions = options.functions ? options.functions : &FunctionRegistry::standard();
    if (options.dataDir.empty()) options.dataDir = defaultDataDir();
    auto keys = loadOrCreateKeys(options.dataDir);
    if (!keys) return keys.error();
    impl->keys = std::move(*keys);
    impl->storageDir =
        options.storageDir.empty() ? options.dataDir + "/storage" : options.storageDir;
    DatabaseOptions dbo;
    dbo.sqlitePath = options.dataDir + "/corvanta.db";
    dbo.postgresUrl = options.postgresUrl;
    dbo.poolSize = options.poolSize;
    dbo.statementTimeout = options.statementTimeout;
    auto db = Database::open(dbo);
    if (!db) return db.error();
    impl->db = std::move(*db);
    if (auto s = migrate(*impl->db, *impl->registry); !s) return s.error();
    impl->sessions = std::make_unique<SessionGate>(*impl->db, options.sessionCacheTtl);
    SessionGate* sessions = impl->sessions.get();
    // A stream stays open while its session stands with the memberships it was opened with.
    impl->hub = std::make_unique<ChangeHub>(
        *impl->registry, options.heartbeat, [sessions](const Caller& opened) {
            // Re-admits a copy of the opening caller. An error other than 401 keeps the stream
            // open. Any membership the stream opened with that no longer exists, with the same
            // tenant, user and role, ends the stream, so a role change ends it while a new
            // membership does not.
            Caller now = opened;
            auto s = sessions->admit(now, nullptr);
            if (!s) return s.error().status != 401;  // a database hiccup ends no stream
            auto key = [](const Membership& m) {
                return m.tenantId + "|" + m.zeltoUserId + "|" + m.role;
            };
            for (const auto& m : opened.memberships)
                if (std::none_of(now.memberships.begin(), now.memberships.end(),
                                 [&](const Membership& n) { return key(n) == key(m); }))
                    return false;
            return true;
        });
    ChangeHub* hub = impl->hub.get();
    // When a session is forgotten, the hub rechecks at once instead of waiting for the next
    // heartbeat.
    sessions->onForget([hub] { hub->recheck(); });
    if (impl->db->dialect() == Dialect::Postgres) {
        auto s = impl->db->listen(kChangeChannel, [hub, sessions](const std::string& payload) {
            // Parsing without exceptions yields a discarded value on bad input, which is ignored.
            // Each payload is either a session notice, which makes the gate forget that account,
            // or a change event.
            auto j = Json::parse(payload, nullptr, false);
            if (j.is_discarded() || !j.is_object()) return;
            if (auto account = sessionNoticeOf(j)) return sessions->forget(*account);
            hub->deliver(
                {j.value("table", ""), j.value("type", ""), j.value("record", Json::object())});
        });
        if (!s) return s.error();
    }
    // The options are moved in last, after dataDir has been filled in.
    impl->options = std::move(options);
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

http::Response Service::handle(const http::Request& request) {
    http::Response r;
    // Any exception becomes a 500 XX000. The CORS headers below are set on every response, errors
    // included.
    try {
        r = impl_->handle(request);
    } catch (const std::exception& e) {
        logFailure("backend request", e.what());
        r = errorResponse(Error{"XX000", "internal error", 500});
    }
    r.headers.set("Access-Control-Allow-Origin", "*");
    r.headers.set("Access-Control-Expose-Headers", "Content-Range, Content-Location");
    return r;
}

const Keys& Service::keys() const {
    return impl_->keys;
}
Database& Service::database() {
    return *impl_->db;
}
const Registry& Service::registry() const {
    return *impl_->registry;
}
void Service::shutdown() {
    // The destructor calls this too. stop() returns early once an earlier call has joined the
    // thread.
    if (impl_ && impl_->hub) impl_->hub->stop();
}

}  // namespace corvanta::backend
