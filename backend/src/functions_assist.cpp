// The assistant's server function `ai-assist`. The language model behind it is configured by
// the operator (CORVANTA_ASSIST_PROVIDER); until one is, every call answers 503 with the code
// "assistant_not_configured" so that the interface can say so plainly. The provider "rules" is
// built in: it reads plain English stock questions without a model (assist_rules.h).
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "assist_rules.h"
#include "corvanta/backend/procedures.h"

namespace corvanta::backend {
namespace {

http::Response reply(int status, const Json& body) {
    return http::Response::json(status, body.dump());
}

constexpr std::size_t kMaxQuery = 2000;
constexpr std::size_t kMaxList = 300;

// Checks the shape of a request; answers the problem, or "" when it is sound.
std::string requestProblem(const Json& body) {
    if (!body.is_object()) return "the body must be a JSON object";
    auto action = body.find("action");
    if (action == body.end() || !action->is_string()) return "action is required";
    if (*action != "search_instruments") return "unknown action";
    auto query = body.find("query");
    if (query == body.end() || !query->is_string() || query->get_ref<const std::string&>().empty())
        return "query is required";
    if (query->get_ref<const std::string&>().size() > kMaxQuery) return "query is too long";
    for (const char* list : {"makers", "cities"}) {
        auto it = body.find(list);
        if (it == body.end()) continue;
        if (!it->is_array() || it->size() > kMaxList) return std::string(list) + " must be a list";
        for (const auto& v : *it)
            if (!v.is_string()) return std::string(list) + " must hold texts";
    }
    return {};
}

http::Response aiAssist(FunctionContext& ctx, const http::Request&) {
    const Json& body = ctx.body;
    if (auto problem = requestProblem(body); !problem.empty())
        return reply(400, {{"error", problem}, {"code", "bad-request"}});
    const char* provider = std::getenv("CORVANTA_ASSIST_PROVIDER");
    if (!provider || !*provider)
        return reply(503, {{"error", "The assistant is not configured"},
                           {"code", "assistant_not_configured"}});
    // The built-in reader of plain English questions, for workspaces without a model.
    if (std::string_view(provider) == "rules") return reply(200, understandStockQuestion(body));
    // A configured provider whose connector this build does not carry.
    return reply(501, {{"error", "The configured assistant provider is not available"},
                       {"code", "assistant_provider_unavailable"}});
}

}  // namespace

void registerAssistFunctions(FunctionRegistry& r) {
    r.add({.name = "ai-assist",
           .who = Who::Staff,
           .needsApiKey = true,
           .maxBodyBytes = 256 * 1024,
           .rateLimitPerAddress = RateLimit{30, 0.5},
           .run = aiAssist});
}

}  // namespace corvanta::backend
