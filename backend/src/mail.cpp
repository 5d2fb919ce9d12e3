// The mail log and SMTP delivery through libcurl.
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "accounts_store.h"
#include "corvanta/backend/accounts.h"
#include "corvanta/backend/admin.h"
#include "corvanta/backend/migrate.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"

namespace corvanta::backend {
namespace {

// An unset variable yields an empty string, which callers treat as not configured.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Header values never carry line breaks (no header injection through a subject or address).
std::string oneLine(const std::string& s) {
    std::string out;
    // Each CR or LF becomes one space, so "a\r\nb" becomes "a  b".
    for (char ch : s) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
    return out;
}

// The address inside "Name <addr>" or the text itself.
std::string bareAddress(const std::string& s) {
    // Uses the first '<' and the last '>', so "Ann <a@x>" gives "a@x"; otherwise the whole text is
    // trimmed.
    auto lt = s.find('<'), gt = s.rfind('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt)
        return s.substr(lt + 1, gt - lt - 1);
    return trimText(s);
}

// A display name, quoted when it is plain ASCII, else an RFC 2047 encoded word (Q encoding).
std::string encodedWord(const std::string& name) {
    bool ascii = true;
    for (unsigned char ch : name)
        ascii = ascii && ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\';
    if (ascii) return "\"" + name + "\"";
    static const char* kHex = "0123456789ABCDEF";
    std::string out = "=?UTF-8?Q?";
    for (unsigned char ch : name) {
        // Only ASCII letters and digits pass through; every other byte becomes =XX, so "Zoë" gives
        // "=?UTF-8?Q?Zo=C3=AB?=".
        if (std::isalnum(ch)) {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '_';
        } else {
            out += '=';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out + "?=";
}

// Holds the whole message and how much of it libcurl has already read.
struct Upload {
    std::string data;
    size_t pos = 0;
};

size_t readPayload(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* u = static_cast<Upload*>(user);
    size_t room = size * nmemb;
    // Copies at most the buffer's room; once pos reaches the end it returns 0, which libcurl takes
    // as the end of the upload.
    size_t n = std::min(room, u->data.size() - u->pos);
    std::memcpy(ptr, u->data.data() + u->pos, n);
    u->pos += n;
    return n;
}

std::string rfc2822Date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// Dot-stuffing and CR LF line ends for the SMTP body.
std::string smtpBody(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    // getline splits on LF, and a trailing CR is removed, so LF and CRLF input both come out as
    // CRLF.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A leading dot is doubled so that a line holding only "." is not taken by the server as
        // the end of the data.
        if (!line.empty() && line[0] == '.') out += '.';
        out += line + "\r\n";
    }
    return out;
}

Status smtpSend(const std::string& relay, const MailMessage& m) {
    std::string from = env("CORVANTA_MAIL_FROM");
    if (from.empty()) from = "Corvanta <no-reply@" + std::string(CORVANTA_SERVICE_DOMAIN) + ">";
    std::string shownFrom = from;
    // fromName changes only the display name; the address always comes from the configured sender.
    if (!m.fromName.empty()) shownFrom = encodedWord(m.fromName) + " <" + bareAddress(from) + ">";
    Upload u;
    // Every header field taken from the message passes through oneLine, and each send gets a fresh
    // Message-ID.
    u.data = "Date: " + rfc2822Date() + "\r\nFrom: " + oneLine(shownFrom) +
             "\r\nTo: " + oneLine(m.to) + "\r\nSubject: " + oneLine(m.subject) +
             "\r\nMessage-ID: <" + newUuid() + "@" + CORVANTA_SERVICE_DOMAIN +
             ">\r\nMIME-Version: 1.0\r\n";
    // Text only gives one text/plain part; with HTML, a multipart/alternative holds the text part,
    // then the HTML part, closed by the boundary with a trailing "--".
    if (m.html.empty()) {
        u.data +=
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
            smtpBody(m.text);
    } else {
        // A fresh random boundary for each message keeps it from matching any line of the bodies.
        std::string boundary = "=_" + newUuid();
        u.data += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
        u.data += "--" + boundary +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                  smtpBody(m.text);
        u.data += "--" + boundary +
                  "\r\nContent-Type: text/html; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                  smtpBody(m.html);
        u.data += "--" + boundary + "--\r\n";
    }
    CURL* curl = curl_easy_init();
    if (!curl) return Error{"mail", "curl could not start", 500};
    // The envelope recipient is the bare address in angle brackets; the list is freed after the
    // transfer.
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + oneLine(bareAddress(m.to)) + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, relay.c_str());
    // libcurl accepts only smtp and smtps URLs for this transfer.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + oneLine(bareAddress(from)) + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readPayload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &u);
    // Upload mode makes libcurl pull the message through readPayload, so u must live until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Timeouts then do not rely on signals, which matters when this runs off the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    std::string user = env("CORVANTA_SMTP_USER"), password = env("CORVANTA_SMTP_PASSWORD");
    if (!user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        // Credentials only over TLS (smtps, or STARTTLS required).
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    // Any libcurl failure becomes a 502 carrying libcurl's own message.
    if (rc != CURLE_OK) return Error{"mail", curl_easy_strerror(rc), 502};
    return {};
}

// Runs of 6 to 10 digits (sign-in codes) replaced by dots.
std::string redactCodes(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > i) {
            size_t n = j - i;
            // Every run of 6 to 10 digits becomes the same six bullets, hiding its length; "Code
            // 12345678" gives "Code ••••••", while 5- or 11-digit runs stay.
            out += n >= 6 && n <= 10 ? std::string("\u2022\u2022\u2022\u2022\u2022\u2022")
                                     : text.substr(i, n);
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

// The row starts as 'queued' with a null tenant when tenantId is empty; the returned id is what
// deliverMail updates later.
Result<std::string> logMail(Connection& c, Dialect d, const MailMessage& m) {
    std::string id = newUuid();
    auto r = c.query(
        "INSERT INTO mail_log (id, tenant_id, to_address, subject, body_text, kind, "
        "status, created_ms) VALUES (" +
            param(d, 1, "uuid") + ", " + param(d, 2, "uuid") + ", $3, $4, $5, $6, 'queued', $7)",
        {SqlValue::text(id), m.tenantId.empty() ? SqlValue::null() : SqlValue::text(m.tenantId),
         SqlValue::text(m.to), SqlValue::text(m.subject), SqlValue::text(m.text),
         SqlValue::text(m.kind), SqlValue::integer(nowMs())});
    if (!r) return r.error();
    return id;
}

Status deliverMail(Database& db, const std::string& mailId, const MailMessage& m) {
    // With no relay configured, no send is tried and the row is only marked 'logged'.
    std::string relay = env("CORVANTA_SMTP_URL");
    std::string status = "logged";
    std::string error;
    if (!relay.empty()) {
        auto sent = smtpSend(relay, m);
        status = sent ? "sent" : "failed";
        if (!sent) error = sent.error().message;
    }
    auto lease = db.acquire();
    if (!lease) return lease.error();
    Dialect d = db.dialect();
    // sent_ms is set only on success, and error is null unless the send failed.
    auto r = lease->get().query(
        "UPDATE mail_log SET status = $1, error = $2, sent_ms = $3 WHERE id = " +
            param(d, 4, "uuid"),
        {SqlValue::text(status), error.empty() ? SqlValue::null() : SqlValue::text(error),
         status == "sent" ? SqlValue::integer(nowMs()) : SqlValue::null(), SqlValue::text(mailId)});
    if (!r) return r.error();
    // Only 'login-' kinds are redacted, and only after a successful send, so logged or failed rows
    // keep the code.
    if (status == "sent" && m.kind.rfind("login-", 0) == 0) {
        // Delivered: the log keeps the message without its sign-in code.
        auto redacted = lease->get().query(
            "UPDATE mail_log SET body_text = $1 WHERE id = " + param(d, 2, "uuid"),
            {SqlValue::text(redactCodes(m.text)), SqlValue::text(mailId)});
        if (!redacted) return redacted.error();
    }
    // The row is updated before the failure is returned, so the log records it even though the
    // caller gets an error.
    if (status == "failed") return Error{"mail", "delivery to the relay failed: " + error, 502};
    return {};
}

Result<std::string> latestMail(const AdminOptions& o, int limit) {
    auto db = openAdminDatabase(o);
    if (!db) return db.error();
    auto lease = (*db)->acquire();
    if (!lease) return lease.error();
    auto r = lease->get().query(
        "SELECT created_ms, to_address, subject, status, body_text FROM mail_log "
        "ORDER BY created_ms DESC LIMIT $1",
        {SqlValue::integer(limit > 0 ? limit : 5)});
    if (!r) return r.error();
    if (r->rows.empty()) return std::string("no messages\n");
    std::string out;
    // The rows arrive newest first; iterating in reverse prints them oldest first, so the newest
    // ends up last.
    for (auto it = r->rows.rbegin(); it != r->rows.rend(); ++it) {
        const auto& row = *it;
        // A null created_ms is read as 0.
        long long ms = std::stoll(row[0].value_or("0"));
        out += "--- " + formatIso8601(SystemTime(std::chrono::milliseconds(ms))) + " · " +
               row[3].value_or("") + "\nTo: " + row[1].value_or("") +
               "\nSubject: " + row[2].value_or("") + "\n\n" + row[4].value_or("") + "\n";
    }
    return out;
}

}  // namespace corvanta::backend
