// Problem reports from users to the service's operators: the `problem_reports` table (anyone
// may add a report about themselves; nobody reads them through the REST interface) and the
// `report-problem` function that mails the operators about a stored report.
#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "corvanta/backend/accounts.h"
#include "corvanta/backend/procedures.h"
#include "corvanta/backend/schema.h"
#include "corvanta/backend/storage_paths.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"

namespace corvanta::backend {
namespace {

// Upper bound on the raw message, measured with size() and so in bytes; it is checked against the
// untrimmed text, while the one-character lower bound is checked on the trimmed text.
constexpr size_t kMaxMessage = 5000;
// The same bound applies to each of the five short fields in checkReport's loop; a missing or
// non-string field counts as length zero and always passes.
constexpr size_t kMaxShort = 500;  // route, app version, user agent, names

// One limiter shared by every insert into problem_reports for the life of the process; the
// function-local static is built on first use.
RateLimiter& reportLimiter() {
    static RateLimiter l;
    return l;
}

// A missing key and a non-string value (number, null, object) both give an empty string, so every
// check below treats them exactly like an empty field.
std::string text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Exact comparison, so "Problem" or " idea" are refused.
bool validKind(const std::string& kind) {
    return kind == "problem" || kind == "idea" || kind == "question";
}

// "<uuid>.jpg", optionally below the reporter's own account folder (the bucket's folder rule).
bool validScreenshotPath(const std::string& path, const Caller& caller) {
    // A path without a slash is taken as the bare file name; with one, the whole path must first
    // pass the bucket's write-path rule, and then only the text after the first slash is checked
    // as the file name, e.g. "dir/x.jpg" gives "x.jpg".
    std::string file = path;
    auto slash = path.find('/');
    if (slash != std::string::npos) {
        if (!checkWritePath(*findBucket("report-screenshots"), path, caller)) return false;
        file = path.substr(slash + 1);
    }
    // A 36-character UUID plus ".jpg" gives exactly 40 characters; ".JPG" or ".jpeg" fail. The
    // size test comes first, so substr(36) never runs on a shorter string.
    return file.size() == 40 && file.substr(36) == ".jpg" && isUuid(file.substr(0, 36));
}

// SQLSTATE 42501 with HTTP 403; the leading word ("report_locked", "report_identity", …) lets a
// client tell the kinds of refusal apart.
Status refuse(const std::string& word, const std::string& what) {
    return Error{"42501", word + ": " + what, 403};
}

// The row rule of problem_reports: a report speaks only for its sender.
Status checkReport(const Caller& caller, WriteKind kind, const Json& row) {
    // Updates and deletes are refused before the limiter is reached, so only inserts are counted.
    if (kind != WriteKind::Insert) return refuse("report_locked", "reports are not changed");
    // Anonymous callers are limited per client address and signed-in callers per user id; the
    // prefixes keep an address and a user id with the same text in separate buckets.
    std::string key = caller.anonymous ? "addr|" + caller.clientAddress : "user|" + caller.userId;
    // The limiter is consulted before any field is checked, so a row that later fails validation
    // has still passed through it.
    if (!reportLimiter().allow(key, RateLimit{10, 1.0 / 60}))
        return Error{"PT429", "too many requests", 429};
    if (!validKind(text(row, "kind")))
        return Error{"23514", "kind must be problem, idea or question", 400};
    // Trimming only decides emptiness: a message of spaces alone is refused, yet the length limit
    // applies to the untrimmed text.
    std::string message = trimText(text(row, "message"));
    if (message.empty() || text(row, "message").size() > kMaxMessage)
        return Error{"23514", "message must be 1 to 5000 characters", 400};
    for (const char* k : {"route", "app_version", "user_agent", "reporter_name", "reporter_email"})
        if (text(row, k).size() > kMaxShort)
            return Error{"22001", std::string("value too long for ") + k, 400};
    std::string email = text(row, "reporter_email");
    std::string tenant = text(row, "tenant_id");
    if (caller.anonymous) {
        if (!email.empty() || !tenant.empty())
            return refuse("report_identity", "sign in to report as a member");
    } else {
        // Case-insensitive comparison; an empty email is allowed, but reportProblem later mails
        // only reports whose stored email matches the caller's, so such a report can never be
        // mailed.
        if (!email.empty() && lowerText(email) != lowerText(caller.email))
            return refuse("report_identity", "reporter_email is not the caller's address");
        // The tenant id is lower-cased before the membership check, so an upper-case UUID of the
        // caller's own workspace is accepted.
        if (!tenant.empty() && !caller.hasTenant(Who::Member, lowerText(tenant)))
            return refuse("report_identity", "tenant_id is not a workspace of the caller");
    }
    // reportProblem treats any non-empty notified_at as "already mailed", so a preset value would
    // block the mail; only absent or null passes.
    if (row.contains("notified_at") && !row["notified_at"].is_null())
        return refuse("report_locked", "notified_at is set by the service");
    std::string shot = text(row, "screenshot_path");
    // An empty path means no screenshot and skips the check.
    if (!shot.empty() && !validScreenshotPath(shot, caller))
        return refuse("report_screenshot", "screenshot_path must name the caller's own upload");
    return {};
}

http::Response reply(int status, const Json& body) {
    return http::Response::json(status, body.dump());
}

// An unset variable gives an empty string, which reportProblem treats as "no address configured".
std::string setting(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Turns CR, LF and tab into spaces so that a stored field cannot start a new line in the mail's
// subject or labelled lines, then cuts to max bytes and appends an ellipsis; e.g. "a\nb" stays "a
// b".
std::string oneLine(std::string s, size_t max) {
    for (auto& ch : s)
        if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
    if (s.size() > max) s = s.substr(0, max) + "…";
    return s;
}

// POST /functions/v1/report-problem {report_id, …}: mails the operators (CORVANTA_REPORT_MAIL_TO)
// about a report the caller stored. The mail is built from the stored row, not from the call.
http::Response reportProblem(FunctionContext& ctx, const http::Request& req) {
    if (req.method != "POST") return reply(405, {{"error", "Method not allowed"}});
    const Json& body = ctx.body;
    if (!body.is_object()) return reply(400, {{"error", "Invalid request"}});
    // Lower-cased before the UUID test, so an upper-case id is accepted and queried in one form.
    std::string reportId = lowerText(text(body, "report_id"));
    if (!isUuid(reportId)) return reply(400, {{"error", "report_id is required"}});

    Database& db = ctx.database;
    Dialect d = db.dialect();
    auto lease = db.acquire();
    if (!lease) {
        logFailure("report-problem", lease.error());
        return reply(500, {{"error", "Internal error"}});
    }
    Connection& c = lease->get();
    // Read once per call, outside the transaction; an empty or whitespace-only value means no mail
    // is built.
    std::string to = trimText(setting("CORVANTA_REPORT_MAIL_TO"));
    std::optional<MailMessage> mail;
    std::string mailId;
    // Carries the outcome out of the lambda: returning success with a refusal set still ends the
    // transaction normally, with nothing written.
    int refusal = 0;
    // The read, the mail log and the notified_at mark share one transaction, so the logged mail
    // and the mark commit together or not at all.
    auto done = inTransaction(c, true, [&]() -> Status {
        auto r = c.query(
            "SELECT kind, message, route, app_version, user_agent, reporter_name, reporter_email, "
            "tenant_id, screenshot_path, created_at, notified_at FROM problem_reports WHERE id = " +
                param(d, 1, "uuid"),
            {SqlValue::text(reportId)});
        if (!r) return r.error();
        if (r->rows.empty()) {
            refusal = 404;
            return {};
        }
        const auto& row = r->rows[0];
        // Indexes follow the SELECT list: 0 kind, 1 message, 2 route, 3 app_version, 4 user_agent,
        // 5 reporter_name, 6 reporter_email, 7 tenant_id, 8 screenshot_path, 9 created_at, 10
        // notified_at; null becomes "".
        auto col = [&](size_t i) { return row[i].value_or(""); };
        // Only the sender may ask for the mail, and only once.
        if (lowerText(col(6)) != lowerText(ctx.caller.email) || ctx.caller.email.empty()) {
            refusal = 404;
            return {};
        }
        if (!col(10).empty()) {
            refusal = 409;
            return {};
        }
        // With no address, nothing is logged or marked, so the report can still be mailed once the
        // address is set; mail stays empty and the reply is 503.
        if (to.empty()) return {};
        std::string tenantName;
        // A tenant id with no matching row leaves the name empty, shown as "-".
        if (!col(7).empty()) {
            auto t = c.query("SELECT slug FROM tenants WHERE id = " + param(d, 1, "uuid"),
                             {SqlValue::text(col(7))});
            if (!t) return t.error();
            if (!t->rows.empty()) tenantName = t->rows[0][0].value_or("");
        }
        MailMessage m;
        m.tenantId = col(7);
        m.to = to;
        m.kind = "problem-report";
        // Subject holds the kind and the first 60 bytes of the trimmed message, flattened to one
        // line.
        m.subject = "[Corvanta] " + col(0) + " report: " + oneLine(trimText(col(1)), 60);
        // Every field is flattened by oneLine except the message, which follows a blank line
        // unchanged.
        m.text = "Kind: " + col(0) + "\nReport: " + reportId + "\nFrom: " + oneLine(col(5), 200) +
                 " <" + oneLine(col(6), 200) +
                 ">\nWorkspace: " + (tenantName.empty() ? "-" : tenantName) +
                 "\nPage: " + oneLine(col(2), 500) + "\nVersion: " + oneLine(col(3), 100) +
                 "\nDevice: " + oneLine(col(4), 500) +
                 "\nScreenshot: " + (col(8).empty() ? "-" : "report-screenshots/" + col(8)) +
                 "\nSent: " + col(9) + "\n\n" + col(1) + "\n";
        // The logged mail's id is later given to deliverMail.
        auto id = logMail(c, d, m);
        if (!id) return id.error();
        // Marked inside the transaction, so any later call gets 409, even when delivery after the
        // commit fails with 502.
        auto marked =
            c.query("UPDATE problem_reports SET notified_at = $1 WHERE id = " + param(d, 2, "uuid"),
                    {SqlValue::text(formatIso8601(nowUtc())), SqlValue::text(reportId)});
        if (!marked) return marked.error();
        // Set only after every step succeeded, so a present mail means the log and the mark were
        // both written.
        mailId = *id;
        mail = std::move(m);
        return {};
    });
    // Order of answers: database failure, then refusal, then missing address, then delivery.
    if (!done) {
        logFailure("report-problem", done.error());
        return reply(500, {{"error", "Internal error"}});
    }
    if (refusal == 404) return reply(404, {{"error", "Report not found"}});
    if (refusal == 409) return reply(409, {{"error", "The operators were already told"}});
    if (!mail) return reply(503, {{"ok", false}, {"error", "No address for reports is set"}});
    // Delivery runs after the transaction has ended, outside it.
    auto sent = deliverMail(db, mailId, *mail);
    if (!sent) {
        logFailure("report mail", sent.error());
        return reply(502, {{"ok", false}, {"error", "Mail could not be delivered"}});
    }
    return reply(200, {{"ok", true}});
}

}  // namespace

// checkReport runs on writes to this table and refuses everything but inserts.
void registerSupportTables(Registry& r) {
    using T = ColumnType;
    // clang-format off
    // Reports sent through the interface's "Report a problem" dialog. They belong to no
    // workspace's data (tenant_id only says where the sender was); the operators read them
    // in the database, nobody through /rest/v1. The time a report was sent is the server's.
    r.add(TableBuilder("problem_reports")
              .uuidKey()
              .col("kind", T::Text).notNull()
              .col("message", T::Text).notNull()
              .col("route", T::Text)
              .col("app_version", T::Text)
              .col("user_agent", T::Text)
              .col("reporter_name", T::Text)
              .col("reporter_email", T::Text)
              .col("tenant_id", T::Uuid)
              .col("screenshot_path", T::Text)
              .col("notified_at", T::Timestamp)
              .createdAt()
              .stamped("created_at", Stamp::Now)
              .index("problem_reports_created_at_idx", {"created_at"})
              .access(Who::Nobody, Who::Anyone, Who::Nobody, Who::Nobody)
              .check(checkReport)
              .build());
    // clang-format on
}

void registerSupportFunctions(FunctionRegistry& r) {
    // Besides the table's own limiter, calls to the function have a separate per-address limit
    // with the same RateLimit figures; the body is capped at 64 KiB.
    r.add({.name = "report-problem",
           .who = Who::Authenticated,
           .needsApiKey = true,
           .maxBodyBytes = 64 * 1024,
           .rateLimitPerAddress = RateLimit{10, 1.0 / 60},
           .run = reportProblem});
}

}  // namespace corvanta::backend
