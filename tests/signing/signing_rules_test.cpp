// The signing links' plain rules: well-formed tokens and links, our own pages only, the
// offered languages and mail subjects that stay on one line.
#include "signing/signing_rules.h"

#include <gtest/gtest.h>

namespace corvanta::web::signing {
namespace {

// 64 lower-case characters, the shape of a valid token.
const std::string kToken(64, 'a');

// A link is the origin without its trailing slash, then "/s/", the kind and the token. The helper
// gives no link for an unknown kind, a 63-character or upper-case token, an origin with a path or
// query, or one with no scheme.
TEST(SigningRules, LinksAreBuiltOnlyForKnownKindsWellFormedTokensAndPlainOrigins) {
    struct Case {
        const char* origin;
        const char* kind;
        std::string token;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"https://shop.corvanta.app/", "consign", kToken,
         "https://shop.corvanta.app/s/consign/" + kToken},
        {"http://127.0.0.1:8080", "loan", kToken, "http://127.0.0.1:8080/s/loan/" + kToken},
        {"https://shop.corvanta.app", "repair", kToken, std::nullopt},
        {"https://shop.corvanta.app", "consign", kToken.substr(1), std::nullopt},
        {"https://shop.corvanta.app", "consign", std::string(64, 'A'), std::nullopt},
        {"https://shop.corvanta.app/path", "consign", kToken, std::nullopt},
        {"shop.corvanta.app", "consign", kToken, std::nullopt},
        {"https://evil.example?x=", "consign", kToken, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signingLink(c.origin, c.kind, c.token), c.link) << c.origin << " " << c.kind;
}

// Only a relative path under the kind's own signing page, with a non-empty last segment, is
// followed. Absolute and protocol-relative URLs, the wrong page, a missing id, a query and a ".."
// segment are all refused.
TEST(SigningRules, OnlyOurOwnSigningPagesAreFollowed) {
    EXPECT_TRUE(
        ownSigningPath("/public/sign-consignment/3f1c2e9a-0000-4000-8000-000000000001", "consign"));
    for (const char* url : {"https://evil.example/public/sign-consignment/1", "//evil.example/x",
                            "/public/sign/1", "/public/sign-consignment/",
                            "/public/sign-consignment/1?x", "/public/sign-consignment/../stock"})
        EXPECT_FALSE(ownSigningPath(url, "consign")) << url;
}

// "pl" is appended after the five contract languages, but "xx", absent from the catalogue, adds
// nothing. pageLanguage takes its first argument if offered, then its second, then its third:
// ("fr","pl","de") gives fr, ("","pl","de") gives pl, and ("xx","xx","de") gives de.
TEST(SigningRules, PagesOfferTheContractLanguagesAndTheVisitorsOwn) {
    EXPECT_EQ(pageLanguages("en"), (std::vector<std::string>{"en", "de", "it", "fr", "es"}));
    EXPECT_EQ(pageLanguages("pl").back(), "pl");
    EXPECT_EQ(pageLanguages("xx").size(), 5u) << "not in the catalogue";
    EXPECT_EQ(pageLanguage("fr", "pl", "de"), "fr");
    EXPECT_EQ(pageLanguage("", "pl", "de"), "pl");
    EXPECT_EQ(pageLanguage("xx", "xx", "de"), "de");
}

// CR/LF in the dealer and the number must not reach either subject. The German texts carry the
// link and the fourteen days. An unknown language like "ja" falls back to the English subject.
TEST(SigningRules, MailSubjectsStayOnOneLine) {
    MailInput in{.language = "de",
                 .dealer = "Geigenbau\r\nBcc: someone@else.example",
                 .number = "K-1\n",
                 .name = "Olga",
                 .link = "https://shop.corvanta.app/s/consign/" + kToken};
    for (const Mail& m : {requestMail(in), signedCopyMail(in)}) {
        EXPECT_EQ(m.subject.find_first_of("\r\n"), std::string::npos) << m.subject;
        EXPECT_NE(m.subject.find("Kommissionsvertrag"), std::string::npos) << m.subject;
    }
    EXPECT_NE(requestMail(in).text.find(in.link), std::string::npos);
    EXPECT_NE(requestMail(in).text.find("14 Tage"), std::string::npos);
    in.language = "ja";
    EXPECT_EQ(requestMail(in).subject.rfind("Please sign your consignment agreement", 0), 0u);
}

}  // namespace
}  // namespace corvanta::web::signing
