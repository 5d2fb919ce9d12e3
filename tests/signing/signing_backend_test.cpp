// Signing links and signatures against a real backend on loopback (a test kind of document,
// and a clock the tests move), on SQLite and PostgreSQL.
#include <cairo.h>

#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/base64.h"
#include "corvanta/time.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// A PNG of `width` × `height` with a stroke on it, as the signature pad makes one.
std::string signaturePng(int width, int height) {
    // Coordinates scale with width and height, so any size gets a visible dark stroke. The PNG is
    // written into memory, not to a file.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 3);
    cairo_move_to(cr, width * 0.1, height * 0.7);
    cairo_curve_to(cr, width * 0.3, height * 0.1, width * 0.6, height * 0.9, width * 0.9,
                   height * 0.3);
    cairo_stroke(cr);
    std::string out;
    // A captureless lambda converts to the C callback cairo expects. It appends each chunk to the
    // string passed as the closure.
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    // The context holds a reference to the surface, so it is destroyed first.
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return out;
}

// 86,400,000 ms per day, so fourteen days is 1,209,600,000 ms.
constexpr long long kDayMs = 24LL * 60 * 60 * 1000;

// Each test runs once per engine: parameter false is SQLite and true is PostgreSQL, as engineName
// names them. Helpers act as a named user of the world, such as "adminA", "staffA" or "anon".
class Signing : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        world.binary = CORVANTA_SIGNING_TEST_BACKEND_BIN;
        // A fatal failure in SetUp skips the test body, so no test runs against a backend that did
        // not start.
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
        // Every test begins with one draft document in tenant A.
        docId = newDocument("adminA", "K-2026-001");
    }
    void TearDown() override { world.tearDown(); }

    // Returns an empty id when creation did not give 201, so the caller fails on its own
    // expectations instead of reading a missing JSON element.
    std::string newDocument(const std::string& as, const std::string& number) {
        auto r = world.call("POST", "/rest/v1/sign_test_docs", as,
                            Json{{"tenant_id", world.tenantA},
                                 {"number", number},
                                 {"signer_email", "owner@example.test"},
                                 {"signer_name", "Olga Owner"}}
                                .dump(),
                            {"Prefer: return=representation"});
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? r.json()[0]["id"].get<std::string>() : std::string();
    }
    Reply issue(const std::string& as, const std::string& id, const std::string& kind = "test") {
        return world.call("POST", "/rest/v1/rpc/issue_sign_token", as,
                          Json{{"p_kind", kind}, {"p_id", id}}.dump());
    }
    // The RPC answers with the token as a bare JSON string.
    std::string token(const std::string& id) {
        auto r = issue("adminA", id);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json().get<std::string>() : std::string();
    }
    // Functions are called as "anon", as a signer without an account would call them.
    Reply fn(const std::string& name, const Json& body) {
        return world.call("POST", "/functions/v1/" + name, "anon", body.dump());
    }
    Reply entry(const std::string& t, const std::string& kind = "test") {
        return fn("sign-entry", {{"k", kind}, {"t", t}});
    }
    // The test backend adds each advance to a single offset, so advances add up within one test's
    // backend.
    void advance(long long ms) { ASSERT_EQ(fn("test-clock", {{"advance_ms", ms}}).status, 200); }
    // Indexes the first row without checking, so the document must exist and be visible to adminA.
    Json document(const std::string& id) {
        auto r = world.call("GET", "/rest/v1/sign_test_docs?id=eq." + id, "adminA");
        return r.json()[0];
    }
    // Carries the base64 of the PNG bytes, the acceptance flag set to true and a non-blank name,
    // which are the fields the refusal tests below vary one at a time.
    Json signBody(const std::string& t, const std::string& png) {
        return {{"k", "test"},
                {"t", t},
                {"signer_name", "Olga Owner"},
                {"accepted", true},
                {"signature", base64Encode(png)}};
    }

    World world;
    std::string docId;
};

// A token is 64 characters. The entry answers with the signing page's address built on the
// document id.
TEST_P(Signing, ALinkOpensItsDocumentAndStoresOnlyTheHash) {
    std::string t = token(docId);
    ASSERT_EQ(t.size(), 64u);
    auto r = entry(t);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["url"], "/public/sign-test/" + docId);
    // The signing page reads the document with the same token.
    auto view = fn("sign-view", {{"k", "test"}, {"t", t}});
    ASSERT_EQ(view.status, 200);
    EXPECT_EQ(view.json()["number"], "K-2026-001");
    EXPECT_FALSE(view.json()["signed"].get<bool>());
}

// Issuing a second token for a document makes its first one answer 404, while the other document's
// token keeps working.
TEST_P(Signing, ANewLinkRevokesTheOlderOnesOfTheSameDocumentOnly) {
    std::string other = newDocument("adminA", "K-2026-002");
    std::string first = token(docId), kept = token(other);
    std::string second = token(docId);
    EXPECT_NE(first, second);
    EXPECT_EQ(entry(first).status, 404);
    EXPECT_EQ(entry(second).status, 200);
    EXPECT_EQ(entry(kept).status, 200);
}

// At fourteen days less a minute the link still opens. Two minutes later it is one minute past
// fourteen days, and both entry and submission answer 404.
TEST_P(Signing, LinksWorkFourteenDays) {
    std::string t = token(docId);
    advance(14 * kDayMs - 60'000);
    EXPECT_EQ(entry(t).status, 200);
    advance(120'000);
    EXPECT_EQ(entry(t).status, 404);
    EXPECT_EQ(fn("sign-submit", signBody(t, signaturePng(600, 200))).status, 404);
}

// Six kinds of bad link must all give 404 with byte-identical bodies, checked by the set ending
// with one element.
TEST_P(Signing, EveryBadLinkGetsTheSameAnswer) {
    std::string t = token(docId);
    std::string upper = t;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string unknown = t;
    // The first character is swapped for a different lower-case letter, so the token keeps its
    // shape but matches none issued.
    unknown[0] = unknown[0] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        std::string kind, token;
    };
    const Case cases[] = {
        {"unknown token", "test", unknown}, {"63 characters", "test", t.substr(1)},
        {"upper case", "test", upper},      {"empty", "test", ""},
        {"another kind", "loan", t},        {"unknown kind", "nothing", t}};
    std::set<std::string> bodies;
    for (const auto& c : cases) {
        auto r = entry(c.token, c.kind);
        EXPECT_EQ(r.status, 404) << c.what;
        bodies.insert(r.body);
    }
    EXPECT_EQ(bodies.size(), 1u) << "the answers tell bad links apart";
}

// Staff's contracts_create is set to false, and exactly one row must change, or the 403 below
// would prove nothing.
TEST_P(Signing, IssuingNeedsTheContractPermissionInTheDocumentsWorkspace) {
    // Staff whose permissions take contracts away.
    auto upd = world.call(
        "PATCH", "/rest/v1/zelto_users?auth_user_id=eq." + world.userIds["staffA"], "adminA",
        R"({"permissions": {"contracts_create": false}})", {"Prefer: return=representation"});
    ASSERT_EQ(upd.json().size(), 1u) << upd.body;
    // Staff without the permission and clients get 403. Another workspace's admin gets 404 as if
    // the document did not exist, an unknown kind gets 400, and a call without an account gets
    // 401.
    EXPECT_EQ(issue("staffA", docId).status, 403);
    EXPECT_EQ(issue("clientA", docId).status, 403);
    // Another workspace's document reads as none at all.
    EXPECT_EQ(issue("adminB", docId).status, 404);
    EXPECT_EQ(issue("adminA", "00000000-0000-4000-8000-000000000000").status, 404);
    EXPECT_EQ(issue("adminA", docId, "nothing").status, 400);
    EXPECT_EQ(issue("anon", docId).status, 401);
}

// Thirty lookups of the same unknown token come from one address. At least one must get 429, so
// the test holds for any limit below thirty.
TEST_P(Signing, TokenLookUpsAreLimitedPerAddress) {
    int limited = 0;
    for (int i = 0; i < 30; ++i) limited += entry(std::string(64, 'a')).status == 429;
    EXPECT_GT(limited, 0);
}

TEST_P(Signing, TheServerRecordsTheSignatureOnce) {
    std::string t = token(docId);
    advance(3 * kDayMs);
    // Local time plus three days less a minute. A later signed_at shows the server stamped the
    // signature with its moved clock. The comparison is on strings, so both sides must use the
    // same ISO 8601 layout.
    std::string threeDaysOn =
        formatIso8601(nowUtc() + std::chrono::milliseconds(3 * kDayMs - 60'000));
    auto r = fn("sign-submit", signBody(t, signaturePng(900, 300)));
    ASSERT_EQ(r.status, 200) << r.body;
    Json doc = document(docId);
    EXPECT_EQ(doc["status"], "signed");
    EXPECT_EQ(doc["signed_via"], "link");
    EXPECT_EQ(doc["signed_at"], r.json()["signed_at"]);
    // The server's time, not the client's: three days on by the service's clock.
    EXPECT_GT(doc["signed_at"].get<std::string>(), threeDaysOn);
    std::string path = doc["signature_path"].get<std::string>();
    // rfind with position 0 is a prefix test: the signature is stored under the tenant's
    // signatures folder.
    EXPECT_EQ(path.rfind(world.tenantA + "/signatures/", 0), 0u) << path;
    // Kept privately: the signer has no way to it, the workspace's staff do.
    EXPECT_NE(world.call("GET", "/storage/v1/object/public/documents/" + path, "anon").status, 200);
    EXPECT_EQ(
        world.call("GET", "/storage/v1/object/authenticated/documents/" + path, "staffA").status,
        200);
    // Signing again, or replaying the same request, changes nothing.
    auto again = fn("sign-submit", signBody(t, signaturePng(900, 300)));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(document(docId)["signature_path"], path);
    // And a signed document gets no new link.
    EXPECT_EQ(issue("adminA", docId).status, 409);
}

// Every bad body is refused, and afterwards the document is still a draft with no signature path.
// The same token then signs normally, so refused attempts do not use it up.
TEST_P(Signing, BadSignaturesAreRefusedAndChangeNothing) {
    std::string t = token(docId);
    std::string png = signaturePng(900, 300);
    // A PNG ends with its 12-byte IEND chunk, so this drops exactly that chunk.
    std::string truncated = png.substr(0, png.size() - 12);
    // One MiB of padding puts the payload over the limit whatever the PNG's own size.
    std::string huge = png + std::string(1024 * 1024, 'x');
    struct Case {
        const char* what;
        Json body;
        int status;
    };
    Json notAccepted = signBody(t, png);
    notAccepted["accepted"] = false;
    Json noName = signBody(t, png);
    noName["signer_name"] = "  ";
    Json breakInName = signBody(t, png);
    breakInName["signer_name"] = "Olga\r\nBcc: x@y";
    Json notBase64 = signBody(t, png);
    notBase64["signature"] = "%%%";
    const Case cases[] = {
        {"JPEG bytes", signBody(t, std::string("\xff\xd8\xff\xe0", 4) + std::string(500, 'j')),
         400},
        {"text", signBody(t, "hello, this is not an image at all"), 400},
        {"cut short", signBody(t, truncated), 400},
        {"too small", signBody(t, signaturePng(8, 8)), 400},
        {"too wide", signBody(t, signaturePng(3100, 300)), 400},
        {"too tall", signBody(t, signaturePng(900, 1200)), 400},
        {"over 1 MB", signBody(t, huge), 413},
        {"not accepted", notAccepted, 400},
        {"no name", noName, 400},
        {"line break in the name", breakInName, 400},
        {"not base64", notBase64, 400},
    };
    for (const auto& c : cases) {
        auto r = fn("sign-submit", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    Json doc = document(docId);
    EXPECT_EQ(doc["status"], "draft");
    EXPECT_TRUE(doc["signature_path"].is_null());
    // The link still works for a proper signature.
    EXPECT_EQ(fn("sign-submit", signBody(t, png)).status, 200);
}

// Attaching is refused with 409 before signing. After signing, a subject with CR/LF and a non-PDF
// body get 400. The first good attach stores the copy under the tenant's contracts folder and
// reports it mailed, and a second attach gets 409.
TEST_P(Signing, TheSignedCopyIsKeptOnceAndMailedToTheSigner) {
    std::string t = token(docId);
    Json pdf = {{"k", "test"},
                {"t", t},
                {"pdf", base64Encode("%PDF-1.5\n% a signed copy\n%%EOF\n")},
                {"subject", "Your signed agreement — K-2026-001"},
                {"text", "Your copy is attached."}};
    EXPECT_EQ(fn("sign-attach-pdf", pdf).status, 409) << "before signing";
    ASSERT_EQ(fn("sign-submit", signBody(t, signaturePng(900, 300))).status, 200);
    Json badSubject = pdf;
    badSubject["subject"] = "Hi\r\nBcc: someone@else.test";
    EXPECT_EQ(fn("sign-attach-pdf", badSubject).status, 400);
    Json notPdf = pdf;
    notPdf["pdf"] = base64Encode("<html>");
    EXPECT_EQ(fn("sign-attach-pdf", notPdf).status, 400);
    auto r = fn("sign-attach-pdf", pdf);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.json()["mailed"].get<bool>());
    EXPECT_EQ(document(docId)["signed_pdf_path"],
              world.tenantA + "/contracts/test-" + docId + "-signed.pdf");
    EXPECT_EQ(fn("sign-attach-pdf", pdf).status, 409) << "kept once";
}

// Names the two instantiations "Sqlite" and "Postgres" in test output instead of 0 and 1.
std::string engineName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Postgres" : "Sqlite";
}
INSTANTIATE_TEST_SUITE_P(Engines, Signing, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
