#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvanta/backend/accounts.h"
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
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response jsonResponse(int status, const Json& body) {
    return http::Response::json(status, dumpJson(body));
}

http::Response errorResponse(const Error& e) {
    Json body = {{"code", e.code},
                 {"message", e.message},
                 {"details", e.details.empty() ? Json(nullptr) : Json(e.details)},
                 {"hint", e.hint.empty() ? Json(nullptr) : Json(e.hint)}};
    return jsonResponse(e.status, body);
}

// ---- change feed -------------------------------------------------------------------------

ChangeHub::ChangeHub(const Registry& registry, std::chrono::seconds heartbeat)
    : registry_(registry), heartbeat_(heartbeat) {
    thread_ = std::thread([this] { heartbeatLoop(); });
}
ChangeHub::~ChangeHub() {
    stop();
}

void ChangeHub::stop() {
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
    subs_.push_back(std::make_shared<Subscription>(std::move(s)));
}

void ChangeHub::heartbeatLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        cv_.wait_for(lock, heartbeat_);
        if (stopping_) break;
        std::vector<std::shared_ptr<Subscription>> alive;
        for (auto& s : subs_)
            if (!s->sink->closed() && s->sink->write(": heartbeat\n\n")) alive.push_back(s);
        subs_.swap(alive);
    }
}

void ChangeHub::deliver(const ChangeEvent& e) {
    const Table* t = registry_.find(e.table);
    if (!t) return;
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard lock(mutex_);
        subs = subs_;
    }
    for (auto& s : subs) {
        if (s->table != e.table || s->sink->closed()) continue;
        bool isInsert = e.type == "INSERT";
        if ((isInsert && !s->inserts) || (!isInsert && !s->updates)) continue;
        // The read rule of REST decides what a subscriber may see (row_rule.h).
        if (!rowVisible(*t, s->caller, e.record)) continue;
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
    if (db->dialect() != Dialect::Postgres) return {};
    for (const auto& e : events) {
        Json payload = {{"table", e.table}, {"type", e.type}, {"record", e.record}};
        std::string text = dumpJson(payload);
        if (text.size() > 7500) {
            // NOTIFY payloads are limited; subscribers then see the key columns only.
            const Table* t = registry->find(e.table);
            // The columns the row rule reads stay, so that delivery decides as it would on the
            // whole row.
            Json slim = Json::object();
            for (const auto& col : ruleColumns(*t)) slim[col] = e.record.value(col, Json());
            text = dumpJson({{"table", e.table}, {"type", e.type}, {"record", slim}});
        }
        auto r = c.query("SELECT pg_notify('corvanta_changes', $1::text)", {SqlValue::text(text)});
        if (!r) return r.error();
    }
    return {};
}

void Service::Impl::publishAfterCommit(const std::vector<ChangeEvent>& events) {
    if (db->dialect() == Dialect::Postgres) return;  // comes back through LISTEN
    for (const auto& e : events) hub->deliver(e);
}

http::Response Service::Impl::changes(const http::Request& req) {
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
    auto apikey = req.headers.get("apikey");
    if (!apikey) apikey = req.queryParam("apikey");
    if (!apikey) return Error{"no_api_key", "No API key found in request", 401};
    if (!constantTimeEqual(*apikey, keys.publishableKey))
        return Error{"invalid_api_key", "Invalid API key", 401};
    std::optional<std::string> token;
    if (auto auth = req.headers.get("Authorization")) {
        if (auth->size() > 7 && (auth->rfind("Bearer ", 0) == 0 || auth->rfind("bearer ", 0) == 0))
            token = auth->substr(7);
        else
            return Error{"PGRST301", "Authorization is not a bearer token", 401};
    } else if (auto q = req.queryParam("access_token")) {
        token = *q;
    }
    if (!token || *token == keys.publishableKey) return caller;
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto claims = verifyJwt(*token, keys.jwtSecret, now);
    if (!claims) return claims.error();
    std::string role = claims->value("role", "authenticated");
    if (role == "anon") return caller;
    if (role != "authenticated") return Error{"PGRST301", "JWT role is not accepted", 401};
    auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string() || !isUuid(sub->get<std::string>()))
        return Error{"PGRST301", "JWT has no valid subject", 401};
    caller.anonymous = false;
    caller.userId = sub->get<std::string>();
    for (auto& ch : caller.userId)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    caller.email = claims->value("email", "");
    caller.aal = claims->value("aal", "aal1");
    caller.sessionId = claims->value("session_id", "");
    auto nowTick = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(membershipMutex);
        auto it = membershipCache.find(caller.userId);
        if (it != membershipCache.end() && nowTick - it->second.at < membershipTtl) {
            caller.memberships = it->second.memberships;
            return caller;
        }
    }
    std::optional<Lease> own;
    if (!c) {
        auto lease = db->acquire();
        if (!lease) return lease.error();
        own.emplace(std::move(*lease));
        c = &own->get();
    }
    auto r = c->query(db->dialect() == Dialect::Sqlite
                          ? "SELECT id, tenant_id, role FROM zelto_users WHERE auth_user_id = $1 "
                            "AND active IS TRUE"
                          : "SELECT id, tenant_id, role FROM zelto_users WHERE auth_user_id = "
                            "$1::uuid AND active IS TRUE",
                      {SqlValue::text(caller.userId)});
    if (!r) return r.error();
    for (auto& row : r->rows)
        caller.memberships.push_back(
            {row[1].value_or(""), row[0].value_or(""), normaliseRole(row[2].value_or(""))});
    std::lock_guard lock(membershipMutex);
    if (membershipCache.size() > 10000) membershipCache.clear();
    membershipCache[caller.userId] = {caller.memberships, nowTick};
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
    Json args = Json::object();
    if (req.method == "POST") {
        if (req.body.size() > options.maxJsonBodyBytes)
            return errorResponse(Error{"PGRST413", "Payload too large", 413});
        if (!req.body.empty()) {
            if (!validUtf8(req.body))
                return errorResponse(Error{"PGRST102", "Empty or invalid json", 400});
            args = Json::parse(req.body, nullptr, false);
            if (args.is_discarded() || !args.is_object())
                return errorResponse(Error{"PGRST102", "Empty or invalid json", 400});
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
    for (auto it = args.begin(); it != args.end(); ++it)
        argList += (argList.empty() ? "" : ", ") + it.key();
    if (!p) return notFound(argList);
    if ((req.method == "GET" || req.method == "HEAD") && !p->readOnly)
        return errorResponse(
            Error{"PGRST101", "function " + name + " must be called with POST", 405});
    for (auto it = args.begin(); it != args.end(); ++it)
        if (std::find(p->params.begin(), p->params.end(), it.key()) == p->params.end())
            return notFound(argList);
    for (const auto& r : p->required)
        if (!args.contains(r)) return notFound(argList);
    for (const auto& a : p->params)
        if (!args.contains(a)) args[a] = nullptr;
    if (p->who == Who::Nobody || (!caller.satisfiesWithoutTenant(p->who) && caller.anonymous))
        return errorResponse(
            Error{"42501", "permission denied for function " + name, caller.anonymous ? 401 : 403});
    if (p->who != Who::Anyone && p->who != Who::Authenticated && caller.tenantsFor(p->who).empty())
        return errorResponse(Error{"42501", "permission denied for function " + name, 403});
    if (p->rateLimitPerAddress &&
        !limiter.allow("rpc:" + name + "|" + caller.clientAddress, *p->rateLimitPerAddress))
        return errorResponse(Error{"PT429", "too many requests", 429});
    auto lease = db->acquire();
    if (!lease) return errorResponse(lease.error());
    ProcedureContext ctx{lease->get(), db->dialect(), caller, *registry};
    auto result = inTransaction(lease->get(), !p->readOnly, [&] { return p->run(ctx, args); });
    if (!result) return errorResponse(result.error());
    Json out = std::move(*result);
    if (wantsObject(req)) {
        if (out.is_array()) {
            if (out.size() != 1) return errorResponse(notSingle(out.size()));
            out = out[0];
        }
    }
    auto resp = jsonResponse(200, out);
    if (req.method == "HEAD") resp.body.clear();
    return resp;
}

http::Response Service::Impl::function(const http::Request& req, const std::string& name) {
    const ServerFunction* f = functions->find(name);
    if (!f) return jsonResponse(404, {{"error", "not_found"}, {"message", "Function not found"}});
    Caller caller;
    caller.clientAddress = req.remoteAddress;
    if (f->needsApiKey || req.headers.has("Authorization")) {
        auto c = resolveCaller(req, nullptr);
        if (!c) {
            if (f->needsApiKey || c.error().status != 401 || c.error().code.rfind("PGRST", 0) == 0)
                return jsonResponse(401, {{"error", "Unauthorized"},
                                          {"code", c.error().code},
                                          {"message", c.error().message}});
        } else {
            caller = std::move(*c);
        }
    }
    if (f->who == Who::Nobody || (caller.anonymous && !caller.satisfiesWithoutTenant(f->who)))
        return jsonResponse(401, {{"error", "Not authenticated"}});
    if (f->rateLimitPerAddress &&
        !limiter.allow("fn:" + name + "|" + caller.clientAddress, *f->rateLimitPerAddress))
        return jsonResponse(429, {{"error", "too many requests"}, {"code", "PT429"}});
    FunctionContext ctx{caller, *db, *registry};
    return f->run(ctx, req);
}

// ---- routing -------------------------------------------------------------------------------

http::Response Service::Impl::handle(const http::Request& req) {
    const std::string& path = req.path;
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
    if (path == "/" || path == "/health" || path == "/auth/v1/health" || path == "/rest/v1/") {
        if (path != "/health") {
            auto c = resolveCaller(req, nullptr);
            if (!c) return errorResponse(c.error());
        }
        return jsonResponse(200, {{"status", "ok"}, {"version", CORVANTA_VERSION}});
    }
    if (path.rfind("/rest/v1/", 0) == 0) {
        std::string rest = path.substr(9);
        Result<Caller> caller = resolveCaller(req, nullptr);
        if (!caller) return errorResponse(caller.error());
        if (rest.rfind("rpc/", 0) == 0) return rpc(req, *caller, rest.substr(4));
        return this->rest(req, *caller, rest);
    }
    if (path.rfind("/auth/v1/", 0) == 0) return accountEndpoint(*db, keys, req, path.substr(9));
    if (path.rfind("/storage/v1/", 0) == 0) return storage(req, path.substr(12));
    if (path.rfind("/functions/v1/", 0) == 0) return function(req, path.substr(14));
    if (path == "/realtime/v1/changes") return changes(req);
    return errorResponse(Error{"not_found", "No such endpoint", 404});
}

// ---- service -------------------------------------------------------------------------------

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() {
    shutdown();
}

Result<std::unique_ptr<Service>> Service::open(ServiceOptions options) {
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
    impl->hub = std::make_unique<ChangeHub>(*impl->registry, options.heartbeat);
    if (impl->db->dialect() == Dialect::Postgres) {
        ChangeHub* hub = impl->hub.get();
        auto s = impl->db->listen("corvanta_changes", [hub](const std::string& payload) {
            auto j = Json::parse(payload, nullptr, false);
            if (j.is_discarded() || !j.is_object()) return;
            hub->deliver(
                {j.value("table", ""), j.value("type", ""), j.value("record", Json::object())});
        });
        if (!s) return s.error();
    }
    impl->options = std::move(options);
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

http::Response Service::handle(const http::Request& request) {
    http::Response r;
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
    if (impl_ && impl_->hub) impl_->hub->stop();
}

}  // namespace corvanta::backend
