// The problem report's form reading and the order of its backend calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/problem_report.h"

namespace corvanta::web {
namespace {

// Screenshot bytes shared by the tests: 16 bytes built from two 8-byte pieces, with explicit
// lengths so the embedded zero bytes are kept instead of ending the string early. The tests expect
// readDraft to keep these bytes as the screenshot.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR", 8);

// Builds a multipart/form-data body from (name, filename, data) triples. Each part opens with "--"
// plus the boundary, a part with a non-empty filename also gets a filename and an image/png
// Content-Type, a blank line separates headers from data, and the body closes with "--boundary--".
// Example: boundary "b" and {"message","","x"} give "--b\r\nContent-Disposition: form-data;
// name=\"message\"\r\n\r\nx\r\n--b--\r\n".
std::string form(const std::string& boundary,
                 const std::vector<std::tuple<std::string, std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, filename, data] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: image/png";
        body += "\r\n\r\n" + data + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

TEST(ProblemReportForm, ReadsFieldsAndTheScreenshotBytes) {
    // The file's bytes may hold CR LF and dashes; only CR LF + delimiter ends a part.
    std::string bytes = kPng + "\r\n--not-the-boundary\r\n" + std::string("\0\xff", 2);
    std::string boundary = "----WebKitFormBoundaryA1b2C3";
    // The message keeps its surrounding spaces and an inner CR LF here, so the later trimming
    // check sees exactly what the parser passed through.
    auto parts = parseMultipart("multipart/form-data; boundary=" + boundary,
                                form(boundary, {{"kind", "", "idea"},
                                                {"message", "", "  The list is slow\r\nvery  "},
                                                {"route", "", "/stock"},
                                                {"screenshot", "shot.png", bytes}}));
    // describe() prints the parse error if the assertion fails.
    ASSERT_TRUE(parts) << parts.error().describe();
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ((*parts)[3].filename, "shot.png");
    EXPECT_EQ((*parts)[3].contentType, "image/png");
    // Comparing every byte, including the embedded "\r\n--not-the-boundary\r\n" and the trailing
    // zero byte, shows that a part ends only at CR LF followed by the real delimiter.
    EXPECT_EQ((*parts)[3].data, bytes);

    auto reading = readDraft(*parts);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->draft.kind, "idea");
    // readDraft trims only leading and trailing whitespace, so the inner CR LF stays.
    EXPECT_EQ(reading->draft.message, "The list is slow\r\nvery");
    EXPECT_EQ(reading->draft.route, "/stock");
    EXPECT_EQ(reading->draft.image, bytes);
    EXPECT_EQ(reading->draft.imageType, "image/png");
    EXPECT_FALSE(reading->imageDropped);

    // A quoted boundary parameter, here with a space inside, is unquoted before the parts are
    // matched.
    auto quoted = parseMultipart("multipart/form-data; boundary=\"b c\"",
                                 form("b c", {{"message", "", "x"}}));
    ASSERT_TRUE(quoted);
    EXPECT_EQ((*quoted)[0].data, "x");

    // Each of these Content-Type values is refused: not multipart, no boundary parameter, and an
    // empty boundary.
    for (const char* bad :
         {"application/json", "multipart/form-data", "multipart/form-data; boundary="}) {
        EXPECT_FALSE(parseMultipart(bad, form("b", {{"message", "", "x"}}))) << bad;
    }
    // A body whose only part never reaches a closing delimiter is refused rather than read to its
    // end.
    EXPECT_FALSE(parseMultipart("multipart/form-data; boundary=b", "--b\r\nno end"));
}

TEST(ProblemReportForm, LimitsAndKinds) {
    // draftOf hands readDraft four ready parts, each given as name, filename, content type and
    // data. Kind is "problem" and route "/x" unless a case overrides them.
    auto draftOf = [](std::string message, std::string image = {}, std::string kind = "problem",
                      std::string route = "/x") {
        return readDraft({{"kind", "", "", kind},
                          {"message", "", "", message},
                          {"route", "", "", route},
                          {"screenshot", "a.png", "image/png", image}});
    };
    // A message of only spaces and a newline counts as empty once trimmed.
    EXPECT_EQ(draftOf(" \n ").error().code, "empty-message");
    // 5001 one-byte characters are one over the 5000-character limit.
    EXPECT_EQ(draftOf(std::string(5001, 'a')).error().code, "message-too-long");
    // 5000 characters (not bytes) are fine.
    EXPECT_TRUE(draftOf(std::string(2500, 'a') + [] {
        std::string s;
        // Each two-byte sequence is one UTF-8 character: 2500 + 2500 = 5000 characters but 2500 +
        // 5000 = 7500 bytes, so a limit that counted bytes would refuse this message.
        for (int i = 0; i < 2500; ++i) s += "\xc3\xa4";
        return s;
    }()));
    // An unknown kind falls back to "problem", while "question" below is kept as given.
    EXPECT_EQ(draftOf("x", {}, "rant")->draft.kind, "problem");
    EXPECT_EQ(draftOf("x", {}, "question")->draft.kind, "question");
    // A route that is a full address on another host is replaced by "/".
    EXPECT_EQ(draftOf("x", {}, "idea", "https://evil.example/")->draft.route, "/");

    // Not an image, or too large: sent without it.
    auto text = draftOf("x", "<svg onload=alert(1)>");
    EXPECT_TRUE(text->imageDropped);
    EXPECT_TRUE(text->draft.image.empty());
    // kPng followed by kReportMaxImage more bytes is larger than kReportMaxImage, so the image is
    // dropped even though it starts like one.
    auto huge = draftOf("x", kPng + std::string(kReportMaxImage, 'a'));
    EXPECT_TRUE(huge->imageDropped);
    // imageType judges by the leading bytes. The webp sample needs its explicit length of 16
    // because it holds zero bytes.
    EXPECT_EQ(*imageType("\xFF\xD8\xFF\xE0"), "image/jpeg");
    EXPECT_EQ(*imageType(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
}

// Fake backend: log records each call in order, row and body keep the last inserted row and notify
// body for inspection, and each *Fails flag makes its step return an error.
struct Calls {
    std::vector<std::string> log;
    nlohmann::json row, body;
    bool uploadFails = false, insertFails = false, notifyFails = false;

    // The lambdas capture this, so the Calls object must outlive every use of the returned ports.
    ReportPorts ports() {
        ReportPorts p;
        // A fixed id makes the screenshot path predictable in the assertions.
        p.newUuid = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
        p.upload = [this](const std::string& path, const std::string& bytes,
                          const std::string& type) -> Status {
            log.push_back("upload " + path + " " + type + " " + std::to_string(bytes.size()));
            // Each failure returns an Error with a code, a message and an HTTP status. The tests
            // look only at which step failed and, for insert, at the code.
            if (uploadFails) return Error("Duplicate", "The resource already exists", 409);
            return {};
        };
        p.insert = [this](const Json& r) -> Result<std::string> {
            log.push_back("insert");
            row = r;
            if (insertFails) return Error("42501", "new row violates row-level security", 403);
            // "rep-1" is the id that notify must receive as report_id.
            return std::string("rep-1");
        };
        p.notify = [this](const Json& b) -> Status {
            log.push_back("notify");
            body = b;
            if (notifyFails) return Error("", "No address for reports is set", 503);
            return {};
        };
        return p;
    }
};

// A complete draft with the screenshot bytes attached, so sendReport goes through the upload step.
ReportDraft draftWithImage() {
    ReportDraft d;
    d.kind = "problem";
    d.message = "Prices vanish";
    d.route = "/stock/7";
    d.userAgent = "Chromium";
    d.image = kPng;
    d.imageType = "image/png";
    return d;
}

// The checks below use the first value as the account folder, the second as reporter_email, the
// fourth as tenant_id, the fifth as tenant_name and the last as app_version. Reporter{} later
// stands for nobody signed in.
Reporter anna() {
    return {"aaaaaaaa-0000-4000-8000-000000000001",
            "anna@alpha.example",
            "Anna",
            "tenant-1",
            "alpha",
            "1.3.0.4"};
}

TEST(ProblemReportSend, UploadsInsertsThenNotifies) {
    Calls calls;
    auto ports = calls.ports();
    auto out = sendReport(draftWithImage(), anna(), ports);
    EXPECT_TRUE(out.saved);
    EXPECT_FALSE(out.imageFailed);
    EXPECT_FALSE(out.mailFailed);
    // The expected path is the reporter's account id as the folder, then the generated id with a
    // ".jpg" ending.
    std::string path =
        "aaaaaaaa-0000-4000-8000-000000000001/11111111-2222-4333-8444-555555555555.jpg";
    // Exactly three calls in this order: upload, insert, notify. The order shows that the insert
    // waits for the upload result.
    ASSERT_EQ(calls.log.size(), 3u);
    EXPECT_EQ(calls.log[0], "upload " + path + " image/png " + std::to_string(kPng.size()));
    EXPECT_EQ(calls.row["screenshot_path"], path);
    EXPECT_EQ(calls.row["reporter_email"], "anna@alpha.example");
    EXPECT_EQ(calls.row["tenant_id"], "tenant-1");
    EXPECT_EQ(calls.row["app_version"], "1.3.0.4");
    // notify gets the id that insert returned, so it has to run after the insert.
    EXPECT_EQ(calls.body["report_id"], "rep-1");
    EXPECT_EQ(calls.body["tenant_name"], "alpha");
    EXPECT_EQ(calls.body["screenshot_path"], path);
}

TEST(ProblemReportSend, FailuresOfEachStep) {
    {  // the image fails: the report goes without it
        Calls calls;
        calls.uploadFails = true;
        auto ports = calls.ports();
        auto out = sendReport(draftWithImage(), anna(), ports);
        EXPECT_TRUE(out.saved);
        EXPECT_TRUE(out.imageFailed);
        // With the upload failed, the row carries a null screenshot_path instead of a path to a
        // file that was never stored.
        EXPECT_TRUE(calls.row["screenshot_path"].is_null());
    }
    {  // the insert fails: nothing else happens, the caller keeps the dialog open
        Calls calls;
        calls.insertFails = true;
        auto ports = calls.ports();
        auto out = sendReport(draftWithImage(), anna(), ports);
        EXPECT_FALSE(out.saved);
        ASSERT_TRUE(out.insertError);
        EXPECT_EQ(out.insertError->code, "42501");
        // The log ends at insert, so notify was never called after the failed insert.
        EXPECT_EQ(calls.log.back(), "insert");
    }
    {  // the mail fails: saved all the same
        Calls calls;
        calls.notifyFails = true;
        auto ports = calls.ports();
        auto out = sendReport(draftWithImage(), anna(), ports);
        EXPECT_TRUE(out.saved);
        EXPECT_TRUE(out.mailFailed);
    }
    {  // nobody signed in: no account folder, no identity, no function call
        Calls calls;
        auto ports = calls.ports();
        // An empty Reporter: the path loses its folder part, the row has no email, and notify is
        // skipped yet reported as mailFailed.
        auto out = sendReport(draftWithImage(), Reporter{}, ports);
        EXPECT_TRUE(out.saved);
        EXPECT_TRUE(out.mailFailed);
        EXPECT_EQ(calls.row["screenshot_path"], "11111111-2222-4333-8444-555555555555.jpg");
        EXPECT_TRUE(calls.row["reporter_email"].is_null());
        EXPECT_EQ(calls.log.back(), "insert");
    }
}

}  // namespace
}  // namespace corvanta::web
