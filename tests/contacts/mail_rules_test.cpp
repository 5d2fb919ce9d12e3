// The e-mail composers' rules and the bulk sender with a fake mail function.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "contacts/bulk_mail.h"
#include "contacts/contact_mail_rules.h"
#include "contacts/email_images.h"

namespace corvanta::web::contacts {
namespace {

using nlohmann::json;

// The six rows cover each case the recipient rules handle: b repeats a's address in another case
// with blanks around it and has an empty category, d is a demo contact, e has an empty address,
// and c and f are a dealer and a prospect.
std::vector<json> addressBook() {
    return {
        {{"id", "a"}, {"name", "Anna Berg"}, {"email", "anna@berg.example"}},
        {{"id", "b"}, {"name", "Ben Berg"}, {"email", " ANNA@berg.example "}, {"category", ""}},
        {{"id", "c"},
         {"name", "Carl Dorn"},
         {"email", "carl@dorn.example"},
         {"category", "Dealer"}},
        {{"id", "d"}, {"name", "Demo"}, {"email", "demo@x.example"}, {"isDemo", true}},
        {{"id", "e"}, {"name", "No Mail"}, {"email", ""}},
        {{"id", "f"},
         {"name", "Fay Gruen"},
         {"email", "fay@gruen.example"},
         {"category", "Prospect"}},
    };
}

// Keeps the list's order, so comparing against an expected vector checks the order as well as
// which contacts are present.
std::vector<std::string> ids(const std::vector<BulkRecipient>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
}

TEST(BulkRecipients, GroupsCountsAndOneMessagePerAddress) {
    auto rows = addressBook();
    // Recipients come out in address-book order, and the demo and address-less rows are left out.
    auto list = bulkRecipients(rows);
    // Demo contacts and contacts without an e-mail are never mailed.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c", "f"}));
    // The clients' group takes the contact without a category too.
    auto clients = groupSelection(list, "Client");
    // a has no category key and b has an empty one, and both land in the clients' group.
    EXPECT_EQ(clients, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(groupSelection(list, "Dealer"), std::vector<std::string>{"c"});
    // Two contacts with the same address (any case, blanks) get one message.
    EXPECT_EQ(distinctEmailCount(list, clients), 1u);
    std::vector<std::string> everyone = {"a", "b", "c", "f"};
    // Four contacts share three addresses, because a's and b's match once trimmed and lower-cased.
    EXPECT_EQ(distinctEmailCount(list, everyone), 3u);
    // The first contact for each address is kept, so b is dropped because a comes before it, while
    // c and f keep their places.
    EXPECT_EQ(ids(sendingOrder(list, everyone)), (std::vector<std::string>{"a", "c", "f"}));

    // The result holds indexes into list, not ids, so it is read back through list[found[0]].
    auto found = filterRecipients(list, "gruen");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(list[found[0]].id, "f");
    // A query of blanks only keeps every recipient, the same as no query.
    EXPECT_EQ(filterRecipients(list, " ").size(), list.size());
}

TEST(BulkText, PlaceholdersFilledPerRecipient) {
    struct Case {
        std::string text, filled;
    } cases[] = {
        {"Dear {{firstName}},", "Dear Anna,"},
        {"{{ NAME }} <{{email}}>", "Anna Maria Berg <anna@berg.example>"},
        {"{{ firstname}}{{unknown}}", "Anna{{unknown}}"},
        {"{{name", "{{name"},
    };
    // firstName is the first word of the full name, and placeholder names match in any case with
    // blanks inside the braces. An unknown or unclosed placeholder stays exactly as typed.
    for (const auto& c : cases)
        EXPECT_EQ(fillPlaceholders(c.text, "Anna Maria Berg", "anna@berg.example"), c.filled);
}

TEST(BulkText, BodyBecomesEscapedParagraphsBetweenTheWorkspaceNames) {
    // CRLF and LF inside a paragraph become <br />, and a run of empty or blank-only lines gives a
    // single paragraph break. <, > and & are escaped in the text and in the workspace name.
    std::string html = bulkBodyHtml("Hello <you>,\r\nsee below.\n\n\n  \nBye & thanks", "Berg & Co",
                                    std::vector<std::string>{"https://x.example/a.jpg"});
    EXPECT_NE(html.find("<h2>Berg &amp; Co</h2>"), std::string::npos);
    EXPECT_NE(html.find("<p>Hello &lt;you&gt;,<br />see below.</p><p>Bye &amp; thanks</p>"),
              std::string::npos);
    EXPECT_NE(html.find("<img src=\"https://x.example/a.jpg\""), std::string::npos);
    // The text comes before the images, and the workspace name appears again after them, which is
    // why rfind is used for the second occurrence.
    EXPECT_LT(html.find("Bye"), html.find("<img"));
    EXPECT_LT(html.find("<img"), html.rfind("Berg &amp; Co"));
}

TEST(MailApp, HtmlBodyBecomesPlainTextInTheAddress) {
    // <br> and paragraph ends become newlines, entities are decoded and other tags are dropped.
    EXPECT_EQ(htmlToPlain("<p>One<br>two</p><p>Three&nbsp;&amp; <b>four</b></p>"),
              "One\ntwo\nThree & four");
    std::string href = mailtoHref(" a@b.example ", "Hi there", "<p>x&nbsp;y</p>");
    // The address is trimmed and its @ is percent-encoded as %40. Blanks become %20, not +, and
    // the body is the plain-text form of the HTML, so &nbsp; ends up as an encoded space.
    EXPECT_EQ(href, "mailto:a%40b.example?subject=Hi%20there&body=x%20y");
}

TEST(MailHeaders, LineBreaksAreNotHeaderSafe) {
    EXPECT_TRUE(isHeaderSafe("News for you"));
    // Any CR or LF fails the check, including a single trailing LF as in the next case.
    EXPECT_FALSE(isHeaderSafe("News\r\nBcc: all@x.example"));
    EXPECT_FALSE(isHeaderSafe("a@b.example\n"));
}

// Records each call to the fake mail function, so the test can check what every recipient actually
// received.
struct Sent {
    std::string to, subject, html;
};

TEST(BulkSending, AFailureIsRecordedAndTheRestStillGo) {
    std::vector<BulkRecipient> list = {{"1", "Anna Berg", "anna@x.example", "Client"},
                                       {"2", "Bad Box", "bad@x.example", "Client"},
                                       {"3", "Carl", "carl@x.example", "Dealer"}};
    std::vector<Sent> sent;
    SendMail send = [&](const std::string& to, const std::string& subject,
                        const std::string& html) {
        // Only the middle recipient fails, with status 502; every other address is recorded as
        // sent.
        if (to == "bad@x.example") return Status(Error{"mail", "mailbox unavailable", 502});
        sent.push_back({to, subject, html});
        return Status{};
    };
    std::vector<std::size_t> paused;
    // Records the index passed before each message; returning true lets the run continue.
    PauseBefore pause = [&](std::size_t i) {
        paused.push_back(i);
        return true;
    };
    BulkProgress progress;
    // The first field becomes the subject and the second the body, each filled per recipient, as
    // the assertions on "Hello Anna" and "For Anna Berg" show.
    BulkMailing m{"Hello {{firstName}}", "For {{name}}", "Berg Violins", {}};
    auto r = sendBulk(m, list, send, pause, progress);
    EXPECT_EQ(r.sent, 2u);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].name, "Bad Box");
    ASSERT_EQ(sent.size(), 2u);
    // One message per recipient, each with its own name and no other address.
    EXPECT_EQ(sent[0].subject, "Hello Anna");
    EXPECT_NE(sent[0].html.find("For Anna Berg"), std::string::npos);
    EXPECT_EQ(sent[0].html.find("carl@"), std::string::npos);
    EXPECT_EQ(sent[1].subject, "Hello Carl");
    // The pause runs before the second and third messages but not before the first, so the indexes
    // are 1 and 2.
    EXPECT_EQ(paused, (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(progress.finished);
    // done counts all three attempts, the failed one included.
    EXPECT_EQ(progress.done.load(), 3u);
}

TEST(BulkSending, AFailureThatWouldFailEveryMessageStopsAndMarksTheRest) {
    std::vector<BulkRecipient> list = {{"1", "A", "a@x.example", "Client"},
                                       {"2", "B", "b@x.example", "Client"},
                                       {"3", "C", "c@x.example", "Client"},
                                       {"4", "D", "d@x.example", "Client"}};
    int calls = 0;
    SendMail send = [&](const std::string&, const std::string&, const std::string&) {
        ++calls;
        // The second call fails with 429, and the run is expected to stop there instead of trying
        // the rest.
        return calls == 2 ? Status(Error{"rate-limited", "Too many requests", 429}) : Status{};
    };
    BulkProgress progress;
    auto r = sendBulk(
        {"s", "b", "", {}}, list, send, [](std::size_t) { return true; }, progress);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.sent, 1u);
    EXPECT_TRUE(r.stopped);
    // Three failures means B, which failed, plus C and D, which were never attempted; each carries
    // B's 429 error.
    ASSERT_EQ(r.failures.size(), 3u);
    for (const auto& f : r.failures) EXPECT_EQ(f.error.status, 429);
    EXPECT_EQ(r.failures.back().name, "D");

    // A window that goes away stops the run between messages.
    calls = 0;
    BulkProgress second;
    r = sendBulk(
        {"s", "b", "", {}}, list,
        [&](auto&, auto&, auto&) {
            ++calls;
            return Status{};
        },
        [](std::size_t i) { return i < 2; }, second);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.failures.size(), 2u);
    EXPECT_TRUE(second.finished);
}

}  // namespace
}  // namespace corvanta::web::contacts

namespace corvanta::web::contacts {
namespace {

// A mailing shows only images the program stored in its own workspace's folder, each once and
// in the order they were added; addresses elsewhere (another workspace, folder, bucket or
// host, a deeper path) are dropped.
TEST(EmailImages, AMailingShowsOnlyItsWorkspacesStoredImages) {
    auto publicUrl = [](const std::string& bucket, const std::string& path) {
        // Builds public addresses on the same base as the posted ones, so the function can compare
        // each posted address with the one it would make for its own workspace folder.
        return "http://127.0.0.1:9/storage/v1/object/public/" + bucket + "/" + path;
    };
    const std::string base = "http://127.0.0.1:9/storage/v1/object/public/";
    const std::string a = base + "instruments/t1/email-images/1-abc-a.jpg";
    const std::string b = base + "instruments/t1/email-images/2-def-b.png";
    // Only a and b belong to t1's email-images folder. b appears twice and comes first, so the
    // result is b then a.
    std::vector<std::string> posted = {
        b,
        base + "instruments/t2/email-images/1-abc-a.jpg",
        base + "instruments/t1/images/1-abc-a.jpg",
        base + "documents/t1/email-images/1-abc-a.jpg",
        "https://elsewhere.example/storage/v1/object/public/instruments/t1/email-images/x.jpg",
        base + "instruments/t1/email-images/sub/x.jpg",
        base + "instruments/t1/email-images/",
        "javascript:alert(1)",
        a,
        b,
    };
    EXPECT_EQ(mailingImageUrls(posted, "t1", publicUrl), (std::vector<std::string>{b, a}));
    // With an empty workspace id no address qualifies.
    EXPECT_TRUE(mailingImageUrls(posted, "", publicUrl).empty());
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i)
        many.push_back(base + "instruments/t1/email-images/" + std::to_string(i) + "-r-x.jpg");
    // Thirty valid addresses are cut down to kEmailImagesPerMailing.
    EXPECT_EQ(mailingImageUrls(many, "t1", publicUrl).size(), kEmailImagesPerMailing);
}

TEST(EmailImages, StoredNameCarriesTheStoredType) {
    struct Case {
        const char* name;
        const char* type;
        const char* path;
    } cases[] = {
        {"Bogen.GIF", "image/jpeg", "t1/email-images/5-r-Bogen.jpg"},
        {"image.png", "image/png", "t1/email-images/5-r-image.png"},
        {"C:\\Fotos\\Geige alt.webp", "image/webp", "t1/email-images/5-r-Geige_alt.webp"},
        {"", "image/jpeg", "t1/email-images/5-r-image.jpg"},
        {".hidden", "image/png", "t1/email-images/5-r-.hidden.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(emailImagePath("t1", c.name, c.type, 5, "r"), c.path) << c.name;
}

}  // namespace
}  // namespace corvanta::web::contacts
