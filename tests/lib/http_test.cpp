// HTTP values: headers, percent coding, request targets and query parameters.
#include "corvanta/http.h"

#include <gtest/gtest.h>

namespace corvanta::http {
namespace {

// Two add calls spelled differently keep both values under one name, in insertion order. set
// replaces every value of a name, and get returns the first one.
TEST(Headers, AreCaseInsensitiveAndKeepSeveralValuesInOrder) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.set("Content-Type", "text/plain");
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    // all() answers count and equal_range case-insensitively, as the differing spellings show.
    EXPECT_EQ(h.all().count("Set-Cookie"), 2u);
    auto [first, last] = h.all().equal_range("set-cookie");
    EXPECT_EQ(first->second, "a=1");
    EXPECT_EQ(std::next(first)->second, "b=2");
    h.set("content-type", "application/json");  // replaces
    EXPECT_EQ(h.all().count("Content-Type"), 1u);
    EXPECT_EQ(h.getOr("CONTENT-TYPE"), "application/json");
    h.remove("SET-cookie");
    EXPECT_FALSE(h.has("Set-Cookie"));
    EXPECT_EQ(h.getOr("X-Missing", "none"), "none");
}

TEST(PercentCoding, DecodesStrictlyAndEncodesAllButUnreserved) {
    EXPECT_EQ(percentDecode("a%20b%2Fc"), "a b/c");
    // By default + stays +; passing true decodes it as a space, as for query strings and form
    // bodies.
    EXPECT_EQ(percentDecode("a+b"), "a+b");
    EXPECT_EQ(percentDecode("a+b", true), "a b");
    EXPECT_EQ(percentDecode("%e2%82%ac"), "\xe2\x82\xac");
    // Every % must be followed by two hex digits. A truncated or non-hex escape fails the whole
    // decode with nullopt rather than passing the text through.
    for (const char* bad : {"%", "%2", "%zz", "abc%g0", "%%"}) {
        EXPECT_EQ(percentDecode(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(percentEncode("a b/c~d_e.f-g"), "a%20b%2Fc~d_e.f-g");
    EXPECT_EQ(percentEncode("\xe2\x82\xac&="), "%E2%82%AC%26%3D");
    const std::string tricky = "x=1&y=ä ö+%";
    // Encoding then decoding gives back the original, including %, + and non-ASCII bytes.
    EXPECT_EQ(percentDecode(percentEncode(tricky)), tricky);
}

// One encoder serves paths, query names and query values: only the unreserved characters stay.
TEST(PercentCoding, EncodesEveryReservedOrNonAsciiByte) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    // Each case is checked both ways. Decoding in form mode restores the original only because +
    // is always encoded as %2B.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"+", "%2B"},  // never a space once decoded as query text
        {"/?#[]@", "%2F%3F%23%5B%5D%40"},
        {"!$&'()*,;=", "%21%24%26%27%28%29%2A%2C%3B%3D"},
        {"%41", "%2541"},  // an escape that is already there is encoded again
        {"tenant_id=eq.7", "tenant_id%3Deq.7"},
        {"ilike.Anna\\_B%", "ilike.Anna%5C_B%25"},
        {"Nicol\xC3\xB2", "Nicol%C3%B2"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x7F\xFF", "%7F%FF"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(percentEncode(k.text), k.encoded) << k.text;
        EXPECT_EQ(percentDecode(k.encoded, true), k.text) << k.text;
    }
}

TEST(Request, SplitsTargetsAndReadsQueryParameters) {
    Request r;
    // The target holds an encoded space in the path, a parameter without "=", a bad escape, an
    // empty pair between && and a repeated id.
    r.target = "/rest/v1/instruments%20x?id=eq.1&name=Dom+Nicol%C3%B2&flag&bad=%zz&&id=eq.2";
    ASSERT_TRUE(splitTarget(r));
    EXPECT_EQ(r.path, "/rest/v1/instruments x");
    EXPECT_EQ(r.query, "id=eq.1&name=Dom+Nicol%C3%B2&flag&bad=%zz&&id=eq.2");
    const auto params = r.queryParams();
    // Five pairs: id, name, flag, bad and id again; the empty segment between && is skipped.
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[1], (std::pair<std::string, std::string>{"name", "Dom Nicol\xc3\xb2"}));
    EXPECT_EQ(params[2], (std::pair<std::string, std::string>{"flag", ""}));
    // A value whose escape fails to decode is kept raw rather than dropping the pair.
    EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"bad", "%zz"}));  // kept as is
    EXPECT_EQ(r.queryParam("id"), "eq.1");                                      // the first one
    EXPECT_EQ(r.queryParam("none"), std::nullopt);
    // A posted form decodes the same way, from the body.
    r.body = "maker=Dom+Nicol%C3%B2&year=1720";
    EXPECT_EQ(r.formParam("maker"), "Dom Nicol\xc3\xb2");
    EXPECT_EQ(r.formParams().size(), 2u);
    EXPECT_EQ(r.formParam("id"), std::nullopt);

    // Rejected targets: empty, the asterisk form, an absolute URL, one not starting with "/", a
    // truncated escape, and an escape that decodes to a NUL byte.
    for (const char* bad : {"", "*", "http://example.com/", "relative", "/a%2", "/nul%00byte"}) {
        Request b;
        b.target = bad;
        EXPECT_FALSE(splitTarget(b)) << bad;
    }
}

TEST(Response, HelpersSetTheContentType) {
    EXPECT_EQ(Response::json(201, "{}").headers.get("Content-Type"),
              "application/json; charset=utf-8");
    EXPECT_EQ(Response::html(200, "<p>").headers.get("Content-Type"), "text/html; charset=utf-8");
    const auto t = Response::text(404, "nope");
    EXPECT_EQ(t.status, 404);
    EXPECT_EQ(t.body, "nope");
    EXPECT_EQ(reasonPhrase(404), "Not Found");
    EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
    // A 2xx code with no phrase of its own falls back to the phrase for its class.
    EXPECT_EQ(reasonPhrase(299), "Success");
}

}  // namespace
TEST(AttachmentDisposition, NamesTheFileForOldAndNewClients) {
    std::string name = "Vertrag_Łucja_\"A\"/x.pdf";
    std::string header = attachmentDisposition(name);
    // In the plain filename, the non-ASCII letter (two UTF-8 bytes), each quote and the slash each
    // become a single "_", so the name cannot break out of the quotes or name a path.
    EXPECT_EQ(header.rfind("attachment; filename=\"Vertrag__ucja__A__x.pdf\"; ", 0), 0u) << header;
    auto star = header.find("filename*=UTF-8''");
    ASSERT_NE(star, std::string::npos);
    // 17 is the length of "filename*=UTF-8''"; what follows is the exact original name,
    // percent-encoded.
    auto decoded = percentDecode(header.substr(star + 17));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, name);
}

}  // namespace corvanta::http
