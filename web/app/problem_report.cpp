/*
 * Turns the report dialog's multipart body into a checked draft and sends it through
 * caller-supplied callbacks. parseMultipart splits the body into parts, readDraft picks kind,
 * message, route and screenshot out of them, and sendReport uploads the screenshot, inserts the
 * row and asks for the mail, in that order. Nothing here keeps state or does I/O itself; every
 * backend effect goes through ReportPorts.
 */
#include "app/problem_report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace corvanta::web {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The value of `name=` in a header's parameters ("form-data; name=\"x\"; filename=\"y\"").
std::optional<std::string> headerParam(std::string_view header, std::string_view name) {
    // Scanning starts after the first ';', so the leading token such as "form-data" is never read
    // as a parameter.
    size_t pos = 0;
    while (pos < header.size()) {
        size_t semi = header.find(';', pos);
        if (semi == std::string_view::npos) return std::nullopt;
        pos = semi + 1;
        std::string_view rest = trim(header.substr(pos));
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) continue;
        // Names compare case-insensitively against `name`, which callers pass in lower case; the
        // whole key must match, so a lookup of "name" skips "filename=".
        if (lower(trim(rest.substr(0, eq))) != name) continue;
        std::string_view value = rest.substr(eq + 1);
        // Inside quotes a backslash makes the next byte literal ("a\"b" gives a"b); an opening
        // quote with no closing one yields no value at all.
        if (!value.empty() && value.front() == '"') {
            std::string out;
            for (size_t i = 1; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) {
                    out += value[++i];
                } else if (value[i] == '"') {
                    return out;
                } else {
                    out += value[i];
                }
            }
            return std::nullopt;
        }
        size_t end = value.find(';');
        return std::string(trim(value.substr(0, end)));
    }
    return std::nullopt;
}

Error badForm(std::string message) {
    return Error("bad-form", std::move(message), 400);
}

// Counts bytes that are not UTF-8 continuation bytes, i.e. code points: "é" is two bytes but
// counts once, so the 5000 limit is in characters.
size_t utf8Length(std::string_view s) {
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// At most `max` bytes, never ending inside a character.
std::string clip(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    // When the cut lands on a continuation byte it moves back to that character's first byte,
    // dropping the character whole: "aé" (3 bytes) clipped to 2 gives "a".
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end));
}

}  // namespace

Result<std::vector<MultipartPart>> parseMultipart(std::string_view contentType,
                                                  std::string_view body) {
    // Only the media type before the first ';' is compared, case-insensitively; the boundary must
    // then be 1 to 200 bytes long.
    std::string type = lower(trim(contentType.substr(0, contentType.find(';'))));
    if (type != "multipart/form-data") return badForm("not multipart/form-data");
    auto boundary = headerParam(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) return badForm("no boundary");
    std::string delimiter = "--" + *boundary;
    std::vector<MultipartPart> parts;
    size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return badForm("no parts");
    pos += delimiter.size();
    while (true) {
        // "--" right after a delimiter closes the body: the parts gathered so far are returned,
        // possibly none, and any epilogue is ignored.
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return badForm("malformed delimiter");
        pos += 2;
        size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string_view::npos) return badForm("unterminated part headers");
        MultipartPart part;
        std::string_view headers = body.substr(pos, headersEnd - pos);
        size_t line = 0;
        // Splits the header block on CRLF, the last line ending at npos; lines without a colon are
        // skipped and a repeated header overwrites the earlier one.
        while (line <= headers.size()) {
            size_t end = headers.find("\r\n", line);
            std::string_view h = headers.substr(
                line, end == std::string_view::npos ? std::string_view::npos : end - line);
            size_t colon = h.find(':');
            if (colon != std::string_view::npos) {
                std::string name = lower(trim(h.substr(0, colon)));
                std::string_view value = trim(h.substr(colon + 1));
                if (name == "content-disposition") {
                    part.name = headerParam(value, "name").value_or("");
                    part.filename = headerParam(value, "filename").value_or("");
                } else if (name == "content-type") {
                    part.contentType = std::string(value);
                }
            }
            if (end == std::string_view::npos) break;
            line = end + 2;
        }
        size_t dataStart = headersEnd + 4;
        // The CRLF before the next delimiter belongs to the delimiter, so the data ends two bytes
        // before "--boundary"; the bytes are copied unchanged, so binary screenshots survive.
        size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string_view::npos) return badForm("unterminated part");
        part.data = std::string(body.substr(dataStart, next - dataStart));
        parts.push_back(std::move(part));
        pos = next + 2 + delimiter.size();
    }
}

// Recognises the format from the leading bytes alone, never from the part's Content-Type; WebP
// needs "RIFF" at offset 0 and "WEBP" at offset 8, and `starts` checks the length first.
std::optional<std::string> imageType(std::string_view b) {
    auto starts = [&](std::string_view magic, size_t at = 0) {
        return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
    };
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    return std::nullopt;
}

// The name is always the uuid plus ".jpg"; a signed-in user's files go under a folder named by the
// user id.
std::string screenshotPath(std::string_view userId, std::string_view uuid) {
    std::string file = std::string(uuid) + ".jpg";
    return userId.empty() ? file : std::string(userId) + "/" + file;
}

std::string reportKind(std::string_view kind) {
    if (kind == "idea" || kind == "question") return std::string(kind);
    return "problem";
}

Result<DraftReading> readDraft(const std::vector<MultipartPart>& parts) {
    DraftReading out;
    // Parts are read in order, so a repeated field keeps its last value; other names are ignored,
    // and an empty screenshot part is neither kept nor counted as dropped.
    for (const auto& p : parts) {
        if (p.name == "kind") {
            out.draft.kind = reportKind(p.data);
        } else if (p.name == "message") {
            out.draft.message = p.data;
        } else if (p.name == "route") {
            out.draft.route = p.data;
        } else if (p.name == "screenshot" && !p.data.empty()) {
            auto type = imageType(p.data);
            // An unrecognised or oversized image is dropped, not refused: the report still goes
            // out and imageDropped lets the caller say so.
            if (!type || p.data.size() > kReportMaxImage) {
                out.imageDropped = true;
            } else {
                out.draft.image = p.data;
                out.draft.imageType = *type;
            }
        }
    }
    std::string_view message = trim(out.draft.message);
    if (message.empty()) return Error("empty-message", "the report has no text", 400);
    if (utf8Length(message) > kReportMaxMessage)
        return Error("message-too-long", "the report's text is longer than 5000 characters", 400);
    out.draft.message = std::string(message);
    const std::string& route = out.draft.route;
    // A route that is empty, lacks the leading '/' or exceeds 500 bytes becomes "/" instead of
    // failing the report.
    if (route.empty() || route.front() != '/' || route.size() > 500) out.draft.route.assign(1, '/');
    return out;
}

ReportOutcome sendReport(const ReportDraft& draft, const Reporter& reporter, ReportPorts& ports) {
    ReportOutcome out;
    // Uploads first so the row can carry the path; a failed upload only sets imageFailed and the
    // row is stored without one.
    if (!draft.image.empty()) {
        std::string path = screenshotPath(reporter.userId, ports.newUuid());
        if (auto up = ports.upload(path, draft.image, draft.imageType); up) {
            out.screenshotPath = path;
        } else {
            out.imageFailed = true;
        }
    }
    auto orNull = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    Json row = {
        {"screenshot_path", orNull(out.screenshotPath)},
        {"reporter_email", orNull(reporter.email)},
        {"reporter_name", orNull(reporter.name)},
        {"tenant_id", orNull(reporter.tenantId)},
        {"kind", draft.kind},
        {"message", draft.message},
        {"route", draft.route},
        {"app_version", reporter.appVersion},
        {"user_agent", clip(draft.userAgent, 500)},
    };
    auto id = ports.insert(row);
    // With no stored row nothing is mailed: saved stays false and the caller gets insertError.
    if (!id) {
        out.insertError = id.error();
        return out;
    }
    out.saved = true;
    out.reportId = *id;
    if (reporter.userId.empty()) {
        // The function needs a signed-in caller: nobody is told by mail.
        out.mailFailed = true;
        return out;
    }
    Json body = {
        {"report_id", out.reportId},
        {"kind", draft.kind},
        {"message", draft.message},
        {"route", draft.route},
        {"app_version", reporter.appVersion},
        {"user_agent", clip(draft.userAgent, 500)},
        {"reporter_name", reporter.name},
        {"tenant_name", reporter.tenantSlug},
        {"screenshot_path", orNull(out.screenshotPath)},
    };
    // A notify failure only sets mailFailed; the report is already stored and saved stays true.
    if (!ports.notify(body)) out.mailFailed = true;
    return out;
}

}  // namespace corvanta::web
