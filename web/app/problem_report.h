// Problem reports: what the "Report a problem" dialog sends and in which order, without HTML
// or I/O (the page in problem_report_page.cpp supplies the backend calls).
//
//   parseMultipart(contentType, body)  the parts of a multipart/form-data body
//   imageType(bytes)                   "image/jpeg", "image/png", "image/gif", "image/webp" by the
//                                      file's first bytes, else nullopt
//   screenshotPath(userId, uuid)       "<userId>/<uuid>.jpg", or "<uuid>.jpg" for nobody signed in
//   readDraft(fields)                  kind (problem/idea/question, default problem), message
//                                      (trimmed must not be empty; at most 5000 characters),
//                                      route, optional screenshot (an image of at most 10 MiB)
//   sendReport(draft, reporter, ports) upload the screenshot (a failure drops it and is
//                                      reported), insert the row and read back its id (a failure
//                                      stops), then ask report-problem to tell the operators
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web {

inline constexpr std::string_view kReportBucket = "report-screenshots";
inline constexpr size_t kReportMaxMessage = 5000;
inline constexpr size_t kReportMaxImage = 10u * 1024 * 1024;

struct MultipartPart {
    std::string name;
    std::string filename;  // "" for plain fields
    std::string contentType;
    std::string data;
};
Result<std::vector<MultipartPart>> parseMultipart(std::string_view contentType,
                                                  std::string_view body);

std::optional<std::string> imageType(std::string_view bytes);
std::string screenshotPath(std::string_view userId, std::string_view uuid);
std::string reportKind(std::string_view kind);  // one of the three; anything else → "problem"

struct ReportDraft {
    std::string kind = "problem";
    std::string message;
    std::string route;
    std::string userAgent;
    std::string image;      // bytes as the user picked them; empty = none
    std::string imageType;  // from the bytes
};
// Reads the dialog's fields; error codes "empty-message", "message-too-long" (the screenshot
// is dropped, not refused, when it is no image or too large: `imageDropped`).
struct DraftReading {
    ReportDraft draft;
    bool imageDropped = false;
};
Result<DraftReading> readDraft(const std::vector<MultipartPart>& parts);

struct Reporter {
    std::string userId;  // account id; "" when nobody is signed in
    std::string email;
    std::string name;
    std::string tenantId;
    std::string tenantSlug;
    std::string appVersion;
};

struct ReportPorts {
    std::function<Status(const std::string& path, const std::string& bytes,
                         const std::string& contentType)>
        upload;
    std::function<Result<std::string>(const Json& row)> insert;  // answers the new row's id
    std::function<Status(const Json& body)> notify;              // report-problem
    std::function<std::string()> newUuid;
};

struct ReportOutcome {
    bool saved = false;
    std::optional<Error> insertError;  // the row could not be stored: keep the dialog open
    bool imageFailed = false;          // sent without the screenshot
    bool mailFailed = false;           // stored, but the operators were not told
    std::string reportId;
    std::string screenshotPath;
};
ReportOutcome sendReport(const ReportDraft& draft, const Reporter& reporter, ReportPorts& ports);

}  // namespace corvanta::web

namespace corvanta::web {
class Pages;
// GET/POST /_app/report-problem (problem_report_page.cpp).
void installProblemReportPages(Pages& pages);
}  // namespace corvanta::web
