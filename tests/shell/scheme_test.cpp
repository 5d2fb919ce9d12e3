/*
 * Checks the app-scheme bridge in both directions. schemeRequest turns a method, an app-scheme
 * address, headers and a body into a parsed request. prepareSchemeResponse fills in defaults on an
 * outgoing response. entryAddress maps the entry file to the scheme's root address.
 */
#include "corvanta/shell/scheme.h"

#include <gtest/gtest.h>

namespace corvanta::shell {
namespace {

// The fragment is dropped from target, the query keeps its percent escapes and the method is
// upper-cased. Looking up "content-type" finds the header given as "Content-Type", so lookup
// ignores case.
TEST(AppScheme, RequestsFromAddresses) {
    auto r = schemeRequest(
        "post", "app://corvanta/stock/items?x=1&y=%20#top",
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"HX-Request", "true"}},
        "name=Geige");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/stock/items?x=1&y=%20");
    EXPECT_EQ(r->path, "/stock/items");
    EXPECT_EQ(r->query, "x=1&y=%20");
    EXPECT_EQ(r->headers.getOr("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r->body, "name=Geige");
    EXPECT_EQ(r->remoteAddress, "");

    // An address with no path becomes "/", and the path, unlike the query, is percent-decoded.
    auto root = schemeRequest("GET", "app://corvanta", {}, "");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->path, "/");
    auto encoded = schemeRequest("GET", "app://corvanta/Bogen%20Nr.%201", {}, "");
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(encoded->path, "/Bogen Nr. 1");

    // Another scheme and a malformed escape such as "%zz" both yield a failed result.
    EXPECT_FALSE(schemeRequest("GET", "https://corvanta/stock", {}, "").ok());
    EXPECT_FALSE(schemeRequest("GET", "app://corvanta/%zz", {}, "").ok());
}

// The policy is added to the HTML response but never over one it already has. A body with no type
// gets application/octet-stream and no policy, and its own Cache-Control survives, while the HTML
// one gets no-store.
TEST(AppScheme, ResponsesGetTypePolicyAndNoCaching) {
    http::Response html = http::Response::html(200, "<p>x</p>");
    prepareSchemeResponse(html, "default-src 'self'");
    EXPECT_EQ(html.headers.getOr("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(html.headers.getOr("Cache-Control"), "no-store");

    http::Response own = http::Response::html(200, "<p>x</p>");
    own.headers.set("Content-Security-Policy", "script-src 'none'");
    prepareSchemeResponse(own, "default-src 'self'");
    EXPECT_EQ(own.headers.getOr("Content-Security-Policy"), "script-src 'none'");

    http::Response bytes;
    bytes.body = "x";
    bytes.headers.set("Cache-Control", "max-age=3600");
    prepareSchemeResponse(bytes, "default-src 'self'");
    EXPECT_EQ(bytes.headers.getOr("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(bytes.headers.has("Content-Security-Policy"));
    EXPECT_EQ(bytes.headers.getOr("Cache-Control"), "max-age=3600");

    EXPECT_EQ(entryAddress("index.html"), "app://corvanta/");
}

}  // namespace
}  // namespace corvanta::shell
