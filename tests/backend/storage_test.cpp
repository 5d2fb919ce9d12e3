// Stored files: uploads, downloads, signed and public addresses, listing, removal, name checks
// and isolation by the object's workspace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvanta/backend/auth.h"
#include "corvanta/backend/storage_paths.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// The accepted names include a nested path and a name with multi-byte UTF-8; the refused ones
// cover empty names, absolute paths, dot segments, empty segments, backslashes, a trailing slash,
// control bytes and a byte that is not valid UTF-8.
TEST(StorageNames, RefusesTraversalAndOddNames) {
    for (const char* ok : {"a.pdf", "certificates/123-abc-file.pdf", "x/y/z.jpg", "r-\xc3\xa4.png"})
        EXPECT_TRUE(validObjectName(ok)) << ok;
    // The NUL case is built with an explicit length of 3, because a string built from a plain
    // literal would stop at the NUL and the test would check only "a".
    const std::vector<std::string> bads = {
        "",   "/etc/passwd",          "../x", "a/../b",           "a/./b", "a//b", "a\\b",
        "a/", std::string("a\0b", 3), "a\nb", std::string("\xff")};
    for (const auto& bad : bads) EXPECT_FALSE(validObjectName(bad)) << bad;
}

// Owns its World directly and sets it up with the engine parameter, so each test starts in a fresh
// world on the chosen engine.
class Storage : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_TRUE(world.setUp(GetParam())); }
    void TearDown() override { world.tearDown(); }

    // Every upload is labelled application/pdf; the caller's extra headers are sent before it.
    Reply upload(const std::string& as, const std::string& bucketPath, const std::string& bytes,
                 std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/pdf");
        return world.call("POST", "/storage/v1/object/" + bucketPath, as, bytes, headers);
    }
    // Sends no apikey and no Authorization, as a bare browser request would. If the send fails, it
    // returns a Reply with nothing filled in.
    Reply raw(const std::string& method, const std::string& path) {
        http::ClientRequest req;
        req.method = method;
        req.url = world.server.baseUrl() + path;
        Reply r;
        auto res = world.client.send(req);
        if (!res) return r;
        r.status = res->status;
        r.body = res->body;
        return r;
    }
    World world;
};

// Covers a first write, a refused second write, an explicit overwrite, refusals to another
// workspace and to anon and Client callers, listing, and batch removal with its size limit.
TEST_P(Storage, UploadDownloadOverwriteAndIsolation) {
    std::string meta = "x-metadata: {\"tenant_id\":\"" + world.tenantA + "\"}";
    auto up = upload("staffA", "documents/certificates/1-a-cert.pdf", "%PDF-1 first", {meta});
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(up.json()["Key"], "documents/certificates/1-a-cert.pdf");

    // The same name without x-upsert is refused with 409, and the download below still returns the
    // first bytes.
    auto again = upload("staffA", "documents/certificates/1-a-cert.pdf", "%PDF-1 second", {meta});
    EXPECT_EQ(again.status, 409) << again.body;
    auto down =
        world.call("GET", "/storage/v1/object/documents/certificates/1-a-cert.pdf", "adminA");
    ASSERT_EQ(down.status, 200);
    EXPECT_EQ(down.body, "%PDF-1 first");
    EXPECT_EQ(down.header("content-type"), "application/pdf");
    // With x-upsert the same name is replaced; the authenticated read then returns the second
    // bytes.
    auto over = upload("staffA", "documents/certificates/1-a-cert.pdf", "%PDF-1 second",
                       {meta, "x-upsert: true"});
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(
        world
            .call("GET", "/storage/v1/object/authenticated/documents/certificates/1-a-cert.pdf",
                  "adminA")
            .body,
        "%PDF-1 second");

    // Another workspace can neither read, list, sign, overwrite nor remove it.
    EXPECT_EQ(world.call("GET", "/storage/v1/object/documents/certificates/1-a-cert.pdf", "adminB")
                  .status,
              404);
    // Signing another workspace's object answers 404, as for a missing one, rather than 403.
    EXPECT_EQ(world
                  .call("POST", "/storage/v1/object/sign/documents/certificates/1-a-cert.pdf",
                        "adminB", R"({"expiresIn":60})")
                  .status,
              404);
    // Listing shows adminB nothing: the result is an empty array, not an error.
    auto listB = world.call("POST", "/storage/v1/object/list/documents", "adminB",
                            R"({"prefix":"certificates"})");
    EXPECT_EQ(listB.json(), Json::array());
    auto overB =
        upload("adminB", "documents/certificates/1-a-cert.pdf", "evil", {"x-upsert: true"});
    EXPECT_EQ(overB.status, 403) << overB.body;
    // A new name whose metadata claims workspace A is refused, so a caller cannot put an object
    // into a workspace it is not part of.
    auto plantB = upload("adminB", "documents/certificates/2-b.pdf", "x",
                         {"x-metadata: {\"tenant_id\":\"" + world.tenantA + "\"}"});
    EXPECT_EQ(plantB.status, 403) << plantB.body;
    // The removal result is empty, and adminA can still read the object afterwards.
    auto rmB = world.call("DELETE", "/storage/v1/object/documents", "adminB",
                          R"({"prefixes":["certificates/1-a-cert.pdf"]})");
    EXPECT_EQ(rmB.json(), Json::array());
    EXPECT_EQ(world.call("GET", "/storage/v1/object/documents/certificates/1-a-cert.pdf", "adminA")
                  .status,
              200);
    // Anonymous callers and Client members neither.
    EXPECT_EQ(
        world.call("GET", "/storage/v1/object/documents/certificates/1-a-cert.pdf", "anon").status,
        404);
    EXPECT_EQ(world.call("GET", "/storage/v1/object/documents/certificates/1-a-cert.pdf", "clientA")
                  .status,
              404);
    // The documents bucket is not served through the public route, even to a request without
    // credentials.
    EXPECT_EQ(raw("GET", "/storage/v1/object/public/documents/certificates/1-a-cert.pdf").status,
              404);

    // Listing: direct children, folders once.
    upload("staffA", "documents/certificates/3-c.pdf", "c", {meta});
    // A nested object, which the listing below must show only once, as the folder sub.
    upload("staffA", "documents/certificates/sub/4-d.pdf", "d", {meta});
    auto list = world.call("POST", "/storage/v1/object/list/documents", "adminA",
                           R"({"prefix":"certificates/"})");
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::string> names;
    for (auto& e : list.json()) names.push_back(e["name"]);
    // Only direct children of certificates/ appear: 4-d.pdf is shown as sub, and 1-a-cert.pdf and
    // 3-c.pdf as files.
    EXPECT_EQ(names, (std::vector<std::string>{"1-a-cert.pdf", "3-c.pdf", "sub"}));

    // Batch removal.
    auto rm = world.call("DELETE", "/storage/v1/object/documents", "adminA",
                         R"({"prefixes":["certificates/3-c.pdf","certificates/none.pdf"]})");
    // Of the two prefixes only 3-c.pdf existed, so the result holds one entry.
    ASSERT_EQ(rm.status, 200);
    EXPECT_EQ(rm.json().size(), 1u);
    EXPECT_EQ(
        world.call("GET", "/storage/v1/object/documents/certificates/3-c.pdf", "adminA").status,
        404);
    // A batch of 101 names is refused as a whole with 400.
    Json many = Json::array();
    for (int i = 0; i < 101; ++i) many.push_back("x" + std::to_string(i));
    EXPECT_EQ(world
                  .call("DELETE", "/storage/v1/object/documents", "adminA",
                        Json({{"prefixes", many}}).dump())
                  .status,
              400);
}

// A signed address works only for its own object and only without changes; the batch form returns
// null for a missing path; the instruments bucket is public but refuses SVG; avatars may be
// written only into the caller's own folder.
TEST_P(Storage, SignedAndPublicAddresses) {
    std::string meta = "x-metadata: {\"tenant_id\":\"" + world.tenantA + "\"}";
    ASSERT_EQ(upload("staffA", "documents/contracts/c1.pdf", "contract", {meta}).status, 200);
    auto sign =
        world.call("POST", "/storage/v1/object/sign/documents/contracts/c1.pdf", "adminA", "{}");
    ASSERT_EQ(sign.status, 200) << sign.body;
    std::string url = sign.json()["signedURL"];
    // Takes everything after "token=", which is 6 characters long, as the token.
    std::string token = url.substr(url.find("token=") + 6);
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);  // three segments with exp inside
    // signedURL is relative to /storage/v1, so it is prefixed before the bare request is sent.
    EXPECT_EQ(raw("GET", "/storage/v1" + url).body, "contract");
    std::string tampered = url;
    // Changes the third-to-last character to A, or to B if it was already A, so the token always
    // changes; the server answers 400.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(raw("GET", "/storage/v1" + tampered).status, 400);
    // A token for one object does not open another.
    ASSERT_EQ(upload("staffA", "documents/contracts/c2.pdf", "other", {meta}).status, 200);
    // A valid token for c1.pdf presented on c2.pdf's path is refused with 400.
    EXPECT_EQ(
        raw("GET", "/storage/v1/object/sign/documents/contracts/c2.pdf?token=" + token).status,
        400);
    // expiresIn 604800 is seven days in seconds. The entries come back in the order of paths, and
    // the missing contracts/nope.pdf gets a null signedURL.
    auto batch =
        world.call("POST", "/storage/v1/object/sign/documents", "adminA",
                   R"({"expiresIn":604800,"paths":["contracts/c1.pdf","contracts/nope.pdf"]})");
    ASSERT_EQ(batch.status, 200);
    EXPECT_TRUE(batch.json()[0]["signedURL"].is_string());
    EXPECT_TRUE(batch.json()[1]["signedURL"].is_null());

    std::string img = "instruments/" + world.tenantA + "/images/1-x-front.jpg";
    auto upImg = world.call("POST", "/storage/v1/object/" + img, "staffA", "\xff\xd8jpeg",
                            {"Content-Type: image/jpeg"});
    ASSERT_EQ(upImg.status, 200) << upImg.body;
    // The public route, with no credentials, returns the stored image bytes unchanged.
    auto pub = raw("GET", "/storage/v1/object/public/" + img);
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(pub.body, "\xff\xd8jpeg");
    auto svg =
        world.call("POST", "/storage/v1/object/instruments/" + world.tenantA + "/images/x.svg",
                   "staffA", "<svg/>", {"Content-Type: image/svg+xml"});
    // An SVG upload into the images folder is refused with 415.
    EXPECT_EQ(svg.status, 415);
    // Avatars: only into the caller's own folder.
    std::string own = "avatars/" + world.userIds["clientA"] + "/avatar.png";
    // clientA creates its avatar, then replaces it with x-upsert; staffA is refused with 403 on
    // the same path even with x-upsert.
    EXPECT_EQ(world
                  .call("POST", "/storage/v1/object/" + own, "clientA", "png",
                        {"Content-Type: image/png"})
                  .status,
              200);
    EXPECT_EQ(world
                  .call("POST", "/storage/v1/object/" + own, "clientA", "png2",
                        {"Content-Type: image/png", "x-upsert: true"})
                  .status,
              200);
    EXPECT_EQ(world
                  .call("POST", "/storage/v1/object/" + own, "staffA", "x",
                        {"Content-Type: image/png", "x-upsert: true"})
                  .status,
              403);
}

// Each path is percent-encoded so that it reaches the server unchanged; uploads must get 400,
// while downloads may get 400 or 404.
TEST_P(Storage, BadNamesAreRefused) {
    for (const char* path :
         {"documents/%2e%2e/%2e%2e/etc/passwd", "documents/a/%2E%2E/b", "documents//etc/passwd",
          "documents/a%5Cb", "documents/a%00b", "documents/a/%2E/b"}) {
        auto r = world.call("POST", std::string("/storage/v1/object/") + path, "staffA", "x");
        EXPECT_EQ(r.status, 400) << path << " " << r.body;
        auto g = world.call("GET", std::string("/storage/v1/object/") + path, "staffA");
        EXPECT_TRUE(g.status == 400 || g.status == 404) << path;
    }
    // An unknown bucket is 404, not 400.
    EXPECT_EQ(world.call("POST", "/storage/v1/object/nobucket/x", "staffA", "x").status, 404);
    auto list =
        world.call("POST", "/storage/v1/object/list/documents", "staffA", R"({"prefix":"../"})");
    // A listing prefix that climbs out with "../" is refused with 400.
    EXPECT_EQ(list.status, 400);
}

// A 40×20 PNG.
const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAACgAAAAUCAIAAABwJOjsAAAFcElEQVR4nA3NEduqMQCA4ZeiUTSKRtEoGkWjaBSNolE06n"
    "pgFL0UjaLRR6NoFI2iUTTqV5xz/"
    "4F7WRY2C2JhuyAXdgtqYb+gFw4LZuG4YBdOC27hvOAXLgth4boQF24LaeG+sC48FvLCc6Es/"
    "C3UhddCW3gv9IXPwlj4LsyF38KyCDYCIdgKpGAnUIK9QAsOAiM4CqzgJHCCs8ALLoIguAqi4CZIgrtgFTwEWfAUFMGfoAp"
    "egiZ4C7rgIxiCr2AKfuJ/LNlIhGQrkZKdREn2Ei05SIzkKLGSk8RJzhIvuUiC5CqJkpskSe6SVfKQZMlTUiR/"
    "kip5SZrkLemSj2RIvpIp+cn/"
    "sWKjEIqtQip2CqXYK7TioDCKo8IqTgqnOCu84qIIiqsiKm6KpLgrVsVDkRVPRVH8KaripWiKt6IrPoqh+Cqm4qf+"
    "x5qNRmi2GqnZaZRmr9Gag8ZojhqrOWmc5qzxmosmaK6aqLlpkuauWTUPTdY8NUXzp6mal6Zp3pqu+WiG5quZmp/"
    "+Hxs2BmHYGqRhZ1CGvUEbDgZjOBqs4WRwhrPBGy6GYLgaouFmSIa7YTU8DNnwNBTDn6EaXoZmeBu64WMYhq9hGn7mf2zZW"
    "IRla5GWnUVZ9hZtOViM5WixlpPFWc4Wb7lYguVqiZabJVnultXysGTL01Isf5ZqeVma5W3plo9lWL6WafnZ/"
    "7Fj4xCOrUM6dg7l2Du04+AwjqPDOk4O5zg7vOPiCI6rIzpujuS4O1bHw5EdT0dx/Dmq4+VojrejOz6O4fg6puPn/"
    "seejUd4th7p2XmUZ+/RnoPHeI4e6zl5nOfs8Z6LJ3iunui5eZLn7lk9D0/2PD3F8+epnpened6e7vl4hufrmZ6f/"
    "x8HNgER2AZkYBdQgX1ABw4BEzgGbOAUcIFzwAcugRC4BmLgFkiBe2ANPAI58AyUwF+gBl6BFngHeuATGIFvYAZ+"
    "4X8c2UREZBuRkV1ERfYRHTlETOQYsZFTxEXOER+5RELkGomRWyRF7pE18ojkyDNSIn+RGnlFWuQd6ZFPZES+"
    "kRn5xf9xYpMQiW1CJnYJldgndOKQMIljwiZOCZc4J3zikgiJayImbomUuCfWxCORE89ESfwlauKVaIl3oic+iZH4Jmbil/"
    "7HK5sVsbJdkSu7FbWyX9ErhxWzclyxK6cVt3Je8SuXlbByXYkrt5W0cl9ZVx4reeW5Ulb+"
    "VurKa6WtvFf6ymdlrHxX5spv/"
    "R9nNhmR2WZkZpdRmX1GZw4ZkzlmbOaUcZlzxmcumZC5ZmLmlkmZe2bNPDI588yUzF+mZl6ZlnlneuaTGZlvZmZ++"
    "X9c2BREYVuQhV1BFfYFXTgUTOFYsIVTwRXOBV+4FELhWoiFWyEV7oW18CjkwrNQCn+FWngVWuFd6IVPYRS+"
    "hVn4lf9xZVMRlW1FVnYVVdlXdOVQMZVjxVZOFVc5V3zlUgmVayVWbpVUuVfWyqOSK89KqfxVauVVaZV3pVc+lVH5VmblV/"
    "/HjU1DNLYN2dg1VGPf0I1DwzSODds4NVzj3PCNSyM0ro3YuDVS495YG49GbjwbpfHXqI1XozXejd74NEbj25iNX/"
    "sfdzYd0dl2ZGfXUZ19R3cOHdM5dmzn1HGdc8d3Lp3QuXZi59ZJnXtn7Tw6ufPslM5fp3ZendZ5d3rn0xmdb2d2fv1/"
    "PNgMxGA7kIPdQA32Az04DMzgOLCD08ANzgM/uAzC4DqIg9sgDe6DdfAY5MFzUAZ/gzp4DdrgPeiDz2AMvoM5+I3/"
    "8WQzEZPtRE52EzXZT/TkMDGT48ROThM3OU/85DIJk+skTm6TNLlP1sljkifPSZn8TerkNWmT96RPPpMx+U7m5Df5B/"
    "cYYh0XsBHwAAAAAElFTkSuQmCC";

TEST_P(Storage, RendersResizedImages) {
    // kPng uses standard base64, so it is switched to the URL alphabet ('+' to '-', '/' to '_')
    // and its trailing '=' padding is removed before base64UrlDecode.
    std::string png = *base64UrlDecode([] {
        std::string s = kPng;
        for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!s.empty() && s.back() == '=') s.pop_back();
        return s;
    }());
    std::string img = "instruments/" + world.tenantA + "/images/2-y-side.png";
    ASSERT_EQ(
        world.call("POST", "/storage/v1/object/" + img, "staffA", png, {"Content-Type: image/png"})
            .status,
        200);
    // Fitting a 40×20 source inside a 10×10 box with contain scales it by 10/40 = 0.25, which
    // gives 10×5.
    auto r = raw("GET", "/storage/v1/render/image/public/" + img +
                            "?width=10&height=10&resize=contain&quality=70");
    ASSERT_EQ(r.status, 200) << r.body;
    // Width and height lie at offsets 16 and 20, so more than 24 bytes are needed to read both.
    ASSERT_GT(r.body.size(), 24u);
    // In the PNG signature, bytes 1 to 3 spell "PNG".
    ASSERT_EQ(r.body.substr(1, 3), "PNG");
    // Reads a big-endian 32-bit value. In the PNG header chunk, the width starts at byte 16 (8
    // signature bytes plus 4 length and 4 type bytes) and the height at byte 20.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(r.body[at]) << 24) |
               (static_cast<unsigned char>(r.body[at + 1]) << 16) |
               (static_cast<unsigned char>(r.body[at + 2]) << 8) |
               static_cast<unsigned char>(r.body[at + 3]);
    };
    EXPECT_EQ(be32(16), 10u);  // width
    EXPECT_EQ(be32(20), 5u);   // height: aspect kept
    // The documents bucket is not public, so rendering from it through the public route answers
    // 404.
    EXPECT_EQ(raw("GET", "/storage/v1/render/image/public/documents/x.png?width=10").status, 404);
}

// Each Storage test runs on both engines, false and true, under the names engineName gives.
INSTANTIATE_TEST_SUITE_P(Engines, Storage, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
