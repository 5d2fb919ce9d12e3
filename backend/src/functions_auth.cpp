// Procedures and server functions of sign-in: mfa_status, get_tenant_for_contract,
// request-login-link and send-email; and the demo workspace's portal accounts.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "corvanta/backend/accounts.h"
#include "corvanta/backend/admin.h"
#include "corvanta/backend/migrate.h"
#include "corvanta/http.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

// A function-local static, so the one limiter is shared by every request of the process. Its keys
// are "link|" plus the lowercased address.
RateLimiter& linkLimiter() {
    static RateLimiter l;
    return l;
}

http::Response reply(int status, const Json& body) {
    return http::Response::json(status, body.dump());
}

bool plausibleEmail(const std::string& e) {
    if (e.size() < 3 || e.size() > 254) return false;
    auto at = e.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= e.size() ||
        e.find('@', at + 1) != std::string::npos)
        return false;
    for (unsigned char ch : e)
        if (ch <= ' ' || ch == ',' || ch == ';' || ch == '<' || ch == '>' || ch == '"' ||
            ch == 0x7f)
            return false;
    return e.find('.', at) != std::string::npos;
}

// A page of the interface to return to: a plain absolute path of this origin.
std::string safeNext(const std::string& next) {
    // Only a path starting with a single '/' survives. "//host/x", "\path", an empty value or one
    // over 512 bytes all become "/", and "/orders?id=4" is kept.
    if (next.empty() || next.size() > 512 || next[0] != '/' || next.rfind("//", 0) == 0 ||
        next.find('\\') != std::string::npos)
        return "/";
    for (unsigned char ch : next)
        if (ch < 0x20 || ch == 0x7f) return "/";
    return next;
}

struct LinkRequest {
    std::string email, slug, next, purpose;
};

// Validates, rate-limits by address, and then in one transaction finds the workspace by slug and
// an active member by email. It finds or creates the account, issues a code and logs the mail.
// Delivery happens only after the transaction has succeeded.
http::Response requestLoginLink(FunctionContext& ctx, const http::Request& req) {
    if (req.method != "POST") return reply(405, {{"error", "Method not allowed"}});
    const Json& body = ctx.body;
    if (!body.is_object())
        return reply(400, {{"error", "Invalid request"}, {"code", "validation_failed"}});
    LinkRequest r;
    auto text = [&](const char* k) {
        auto it = body.find(k);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Trimmed and lowercased, so the limiter key and the member lookup match however the address
    // was typed.
    r.email = lowerText(trimText(text("email")));
    r.slug = lowerText(trimText(text("slug")));
    r.next = safeNext(text("next"));
    // A missing or empty purpose means "login"; any value other than login, setup or invite is
    // refused below.
    r.purpose = text("purpose").empty() ? "login" : text("purpose");
    if (!plausibleEmail(r.email))
        return reply(400, {{"error", "Invalid email"}, {"code", "validation_failed"}});
    if (r.purpose != "login" && r.purpose != "setup" && r.purpose != "invite")
        return reply(400, {{"error", "Invalid purpose"}, {"code", "validation_failed"}});
    if (r.slug.empty() || r.slug.size() > 63)
        return reply(400, {{"error", "Invalid workspace"}, {"code", "validation_failed"}});
    // The limit is checked before any database work, so addresses that belong to no member use up
    // their quota too, and the reply does not reveal membership.
    if (!linkLimiter().allow("link|" + r.email, signInLimits().linkPerEmail))
        return reply(429, {{"error", "Too many requests"}, {"code", "over_email_send_rate_limit"}});

    Database& db = ctx.database;
    Dialect d = db.dialect();
    auto lease = db.acquire();
    if (!lease) {
        logFailure("request-login-link", lease.error());
        return reply(500, {{"error", "Internal error"}});
    }
    Connection& c = lease->get();
    std::optional<MailMessage> mail;
    std::string mailId;
    auto done = inTransaction(c, true, [&]() -> Status {
        auto tenant =
            c.query("SELECT id, name FROM tenants WHERE slug = $1", {SqlValue::text(r.slug)});
        if (!tenant) return tenant.error();
        // An unknown slug ends the transaction successfully with no mail, which leads to the same
        // 200 as a real send.
        if (tenant->rows.empty()) return {};
        std::string tenantId = tenant->rows[0][0].value_or(""),
                    name = tenant->rows[0][1].value_or(r.slug);
        // The first placeholder comes from param() for the dialect, while the address is bound as
        // $2. Only active members match, compared by lowercased email.
        auto member = c.query("SELECT id, auth_user_id FROM zelto_users WHERE tenant_id = " +
                                  param(d, 1, "uuid") + " AND lower(email) = $2 AND active IS TRUE",
                              {SqlValue::text(tenantId), SqlValue::text(r.email)});
        if (!member) return member.error();
        // No active member with this address: as with an unknown slug, no code is issued and no
        // mail is built.
        if (member->rows.empty()) return {};
        auto account = findAccountByEmail(c, d, r.email);
        if (!account) return account.error();
        std::string userId;
        // A member without a sign-in account gets one created here, so their first link also works
        // for setting up a password.
        if (*account)
            userId = (*account)->id;
        else {
            auto made = createAccount(c, d, r.email);
            if (!made) return made.error();
            userId = made->id;
        }
        auto code = issueCode(c, d, userId, r.purpose, 8, signInLimits().codeLifetimeMs);
        if (!code) return code.error();
        // The link carries the email and the checked next path, percent-encoded; "&purpose=" is
        // appended only for setup or invite.
        std::string link = webOrigin(r.slug) +
                           "/?signin=code&email=" + http::percentEncode(r.email) +
                           "&next=" + http::percentEncode(r.next) +
                           (r.purpose == "login" ? "" : "&purpose=" + r.purpose);
        MailMessage m;
        m.tenantId = tenantId;
        m.to = r.email;
        m.kind = "login-" + r.purpose;
        // Integer division truncates, so a lifetime of 90000 ms is stated as 1 minute.
        long long minutes = signInLimits().codeLifetimeMs / 60000;
        if (r.purpose == "login") {
            m.subject = "Your sign-in code for " + name;
            m.text = "Your sign-in code for " + name + ":\n\n    " + *code +
                     "\n\nEnter it on the sign-in page, or open this link and enter it there:\n" +
                     link + "\n\nThe code is valid for " + std::to_string(minutes) +
                     " minutes and works once. If you did not ask for it, you can ignore this "
                     "message.\n";
        } else {
            m.subject = "Set up your password for " + name;
            m.text = "Your set-up code for " + name + ":\n\n    " + *code +
                     "\n\nOpen this link, enter the code and choose your password:\n" + link +
                     "\n\nThe code is valid for " + std::to_string(minutes) +
                     " minutes and works once. If you did not ask for it, you can ignore this "
                     "message.\n";
        }
        auto id = logMail(c, d, m);
        if (!id) return id.error();
        mailId = *id;
        // Set only after every step above has succeeded, so a failed step never leaves a mail to
        // deliver.
        mail = std::move(m);
        return {};
    });
    // A failure inside the transaction answers 500 before delivery, so no mail goes out for work
    // that did not complete.
    if (!done) {
        logFailure("request-login-link", done.error());
        return reply(500, {{"error", "Internal error"}});
    }
    // A delivery failure is only logged; the caller still gets 200.
    if (mail) {
        auto sent = deliverMail(db, mailId, *mail);
        if (!sent) logFailure("login mail", sent.error());
    }
    // The same answer whether or not the address belongs to a member.
    return reply(200, {{"ok", true}});
}

// Sends one message in the caller's workspace: it checks header fields and body, picks the
// workspace, and logs the mail in a transaction to obtain its id. It then delivers and answers 502
// with that id if delivery fails.
http::Response sendEmail(FunctionContext& ctx, const http::Request& req) {
    if (req.method != "POST") return reply(405, {{"error", "Method not allowed"}});
    const Json& body = ctx.body;
    if (!body.is_object()) return reply(400, {{"error", "Invalid request"}});
    auto text = [&](const char* k) {
        auto it = body.find(k);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    MailMessage m;
    m.to = trimText(text("to"));
    m.subject = text("subject");
    m.html = text("html");
    // "text" takes precedence; "body" is read only when "text" is missing or empty.
    m.text = text("text").empty() ? text("body") : text("text");
    m.fromName = trimText(text("from_name"));
    m.kind = "send-email";
    // Header values never carry a line break: an attempt to add headers is refused, not
    // repaired.
    auto oneLine = [](const std::string& v) {
        return v.find_first_of("\r\n") == std::string::npos;
    };
    // The untrimmed "to" is checked, because trimming could remove a trailing line break before it
    // was seen.
    if (!oneLine(text("to")) || !oneLine(m.subject) || !oneLine(m.fromName))
        return reply(400, {{"error", "Header values may not contain line breaks"}});
    // Lowercased only for the check; the stored recipient keeps its case.
    if (!plausibleEmail(lowerText(m.to))) return reply(400, {{"error", "Invalid email"}});
    // A subject must have 1 to 998 characters, and the message needs a text or an HTML body.
    if (m.subject.empty() || m.subject.size() > 998)
        return reply(400, {{"error", "Invalid subject"}});
    if (m.fromName.size() > 200) return reply(400, {{"error", "Invalid sender name"}});
    if (m.text.empty() && m.html.empty()) return reply(400, {{"error", "Empty message"}});
    auto tenants = ctx.caller.tenantsFor(Who::Staff);
    // A given tenant_id must appear exactly, without case folding, among the caller's staff
    // workspaces. Without one, the first of them is used, and a caller with none is refused.
    std::string wanted = text("tenant_id");
    if (!wanted.empty()) {
        if (std::find(tenants.begin(), tenants.end(), wanted) == tenants.end())
            return reply(403, {{"error", "Not a member of that workspace"}});
        m.tenantId = wanted;
    } else if (!tenants.empty()) {
        m.tenantId = tenants.front();
    } else {
        return reply(403, {{"error", "Only members of a workspace send mail"}});
    }
    Database& db = ctx.database;
    auto lease = db.acquire();
    if (!lease) return reply(500, {{"error", "Internal error"}});
    // The mail record is written in its own transaction before delivery, so a failed send can
    // still be answered with its id.
    auto id = inTransaction(lease->get(), true, [&]() -> Result<std::string> {
        return logMail(lease->get(), db.dialect(), m);
    });
    if (!id) {
        logFailure("send-email", id.error());
        return reply(500, {{"error", "Internal error"}});
    }
    auto sent = deliverMail(db, *id, m);
    if (!sent) {
        logFailure("send-email", sent.error());
        return reply(502, {{"error", "Mail could not be delivered"}, {"id", *id}});
    }
    return reply(200, {{"ok", true}, {"id", *id}});
}

}  // namespace

void registerAccountProcedures(ProcedureRegistry& r) {
    // The second-factor status of the caller: no factors can be enrolled yet, so `enrolled`
    // is false; `required` follows the workspaces' rule (mfa_required_from in the past).
    r.add({.name = "mfa_status",
           .params = {},
           .required = {},
           .who = Who::Authenticated,
           .readOnly = true,
           .rateLimitPerAddress = std::nullopt,
           .run = [](ProcedureContext& ctx, const Json&) -> Result<Json> {
               // Keeps the earliest mfa_required_from across all the caller's memberships,
               // comparing the stored strings.
               std::optional<std::string> from;
               for (const auto& m : ctx.caller.memberships) {
                   auto rows =
                       ctx.rows("tenants",
                                "SELECT \"mfa_required_from\" FROM \"tenants\" WHERE \"id\" = " +
                                    param(ctx.dialect, 1, "uuid"),
                                {SqlValue::text(m.tenantId)});
                   if (!rows) return rows.error();
                   for (const auto& row : *rows) {
                       auto v = row.find("mfa_required_from");
                       if (v != row.end() && v->is_string() &&
                           (!from || v->get<std::string>() < *from))
                           from = v->get<std::string>();
                   }
               }
               bool required = false;
               // Required only when that earliest value parses and is not in the future; a value
               // that does not parse counts as not required.
               if (from)
                   if (auto t = parseIso8601(*from)) required = *t <= nowUtc();
               bool enrolled = false;
               // `ok` is true when no factor is required or the caller is already at aal2; an
               // empty level is reported as "aal1".
               return Json{{"enrolled", enrolled},
                           {"ok", !required || ctx.caller.aal == "aal2"},
                           {"required", required},
                           {"required_from", from ? Json(*from) : Json(nullptr)},
                           {"aal", ctx.caller.aal.empty() ? "aal1" : ctx.caller.aal}};
           }});

    // The workspace record a member needs for documents (company details, regional style,
    // contract settings), for members that cannot read the tenants table itself.
    r.add({.name = "get_tenant_for_contract",
           .params = {"p_slug"},
           .required = {"p_slug"},
           .who = Who::Authenticated,
           .readOnly = true,
           .rateLimitPerAddress = std::nullopt,
           .run = [](ProcedureContext& ctx, const Json& args) -> Result<Json> {
               // A slug that is not a string gives an empty list, not an error.
               if (!args["p_slug"].is_string()) return Json::array();
               auto rows = ctx.rows(
                   "tenants",
                   "SELECT \"id\", \"slug\", \"name\", \"company_street\", \"company_postcode\", "
                   "\"company_city\", \"company_country\", \"company_region\", \"company_phone\", "
                   "\"vat_id\", \"tax_no\", \"logo_url\", \"logo_position\", \"regional\", "
                   "\"contract_defaults\", \"contract_texts\", \"invoice_defaults\", "
                   "\"bank_account_name\", "
                   "\"bank_name\", \"bank_iban\", \"bank_bic\" FROM \"tenants\" WHERE \"slug\" = "
                   "$1 LIMIT 1",
                   {SqlValue::text(args["p_slug"].get<std::string>())});
               if (!rows) return rows.error();
               Json out = Json::array();
               // A workspace the caller is not a member of is dropped, so the answer looks the
               // same as for an unknown slug.
               for (const auto& row : *rows)
                   if (ctx.caller.hasTenant(Who::Member, row.value("id", ""))) out.push_back(row);
               return out;
           }});
}

void registerAccountFunctions(FunctionRegistry& r) {
    r.add({.name = "request-login-link",
           .who = Who::Anyone,
           .needsApiKey = true,
           .maxBodyBytes = 16 * 1024,
           .rateLimitPerAddress = RateLimit{10, 1.0 / 30},
           .run = requestLoginLink});
    r.add({.name = "send-email",
           .who = Who::Staff,
           .needsApiKey = true,
           .maxBodyBytes = 512 * 1024,
           .rateLimitPerAddress = RateLimit{60, 1},
           .run = sendEmail});
}

// Creates the demo workspace's owner and client accounts, skipping any that already exist, and
// returns a report of what was created. Both share one password, taken from CORVANTA_DEMO_PASSWORD
// or generated.
Result<std::string> seedDemoPortalAccounts(const AdminOptions& o) {
    std::string password;
    bool generated = false;
    if (const char* env = std::getenv("CORVANTA_DEMO_PASSWORD"); env && *env)
        password = env;
    else {
        password = randomToken(12);
        generated = true;
    }
    std::string out;
    struct Seat {
        const char* email;
        const char* role;
        const char* name;
    };
    for (Seat s : {Seat{"owner@demo.example", "Owner", "Demo Owner"},
                   Seat{"client@demo.example", "Client", "Demo Client"}}) {
        // Existing accounts keep their password.
        auto db = openAdminDatabase(o);
        if (!db) return db.error();
        bool exists = false;
        {
            auto lease = (*db)->acquire();
            if (!lease) return lease.error();
            auto r = findAccountByEmail(lease->get(), (*db)->dialect(), s.email);
            if (!r) return r.error();
            exists = r->has_value();
        }
        db->reset();
        // An existing account is left untouched, including its password.
        if (exists) continue;
        auto id = createUser(o, "demo", s.email, s.role, password, s.name);
        if (!id) return id.error();
        out += std::string("account: ") + s.email + " (" + s.role + ")\n";
    }
    // When no account was created, the report is empty and a generated password is never shown.
    if (!out.empty())
        out += generated ? "password of these accounts: " + password + "  (shown once)\n"
                         : "password of these accounts: from CORVANTA_DEMO_PASSWORD\n";
    return out;
}

}  // namespace corvanta::backend
