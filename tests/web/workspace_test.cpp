/*
 * Checks the workspace helpers against fixed inputs. normaliseSlug reduces typed names and
 * addresses to a slug. slugFromHost reads a slug from a request host. currentSlug chooses between
 * the host, a stored value and a development fallback. The address helpers build the preview text
 * and the public base address. Each expectation is also a worked example of these rules.
 */
#include <gtest/gtest.h>

#include "app/workspace.h"

namespace corvanta::web {
namespace {

TEST(SlugNormalisation, Table) {
    struct Case {
        const char* input;
        const char* slug;
    };
    const Case cases[] = {
        {"acme", "acme"},
        {"  Acme-Strings  ", "acme-strings"},
        {"ACME", "acme"},
        {"https://acme.corvanta.app/stock?x=1", "acme"},
        {"http://Acme.Corvanta.App", "acme"},
        {"acme.corvanta.app", "acme"},
        {"acme.corvanta.app/", "acme"},
        {"acme/stock", "acme"},
        {"https://www.example.com/acme", "wwwexamplecom"},  // only the service domain is cut
        {"violins_4_u!", "violins4u"},
        {"Geigenbau Müller", "geigenbaumller"},
        {"\t\n", ""},
        {"", ""},
        {"!!! ...", ""},
        {"https://", ""},
        {"/acme", ""},
        {"acme.corvanta.app.evil.io", "acmecorvantaappevilio"},
        {"ftp://acme", "ftp"},  // only web schemes are dropped; the rest ends at the slash
    };
    for (const auto& c : cases) {
        // The input is streamed into the failure message, so a failing row names its own case.
        EXPECT_EQ(normaliseSlug(c.input, "corvanta.app"), c.slug) << "input: " << c.input;
    }
}

// Only a host with three labels whose first label is not www yields a slug, lowercased and without
// the port. Two-label hosts, localhost, IPv4 and bracketed IPv6 hosts give none.
TEST(SlugFromHost, ThreeLabelsNotWww) {
    EXPECT_EQ(slugFromHost("acme.corvanta.app"), "acme");
    EXPECT_EQ(slugFromHost("ACME.corvanta.app:8443"), "acme");
    EXPECT_EQ(slugFromHost("www.corvanta.app"), std::nullopt);
    EXPECT_EQ(slugFromHost("corvanta.app"), std::nullopt);
    EXPECT_EQ(slugFromHost("localhost:5173"), std::nullopt);
    EXPECT_EQ(slugFromHost("127.0.0.1:8080"), std::nullopt);
    EXPECT_EQ(slugFromHost("[::1]:8080"), std::nullopt);
    EXPECT_EQ(slugFromHost(""), std::nullopt);
}

// The host wins over a stored value. A stored value is trimmed, and a blank or absent one falls
// back to the third argument.
TEST(CurrentSlug, HostThenStoredThenDevelopment) {
    EXPECT_EQ(currentSlug("acme.corvanta.app", std::string("other"), "demo"), "acme");
    EXPECT_EQ(currentSlug("127.0.0.1:1", std::string("  other "), "demo"), "other");
    EXPECT_EQ(currentSlug("127.0.0.1:1", std::string("   "), "demo"), "demo");
    EXPECT_EQ(currentSlug("localhost", std::nullopt, "demo"), "demo");
}

// With the flag set, the public base is https with the slug and service domain, or the bare domain
// when there is no slug. With the flag clear, the last argument is returned unchanged.
TEST(WorkspaceAddress, PreviewAndPublicBase) {
    EXPECT_EQ(workspaceAddressPreview("acme", "corvanta.app"), "acme.corvanta.app");
    EXPECT_EQ(workspaceAddressPreview("", "corvanta.app"), "\xE2\x80\xA6.corvanta.app");
    EXPECT_EQ(publicBaseAddress(true, std::string("acme"), "corvanta.app", "app://x"),
              "https://acme.corvanta.app");
    EXPECT_EQ(publicBaseAddress(true, std::nullopt, "corvanta.app", "app://x"),
              "https://corvanta.app");
    EXPECT_EQ(
        publicBaseAddress(false, std::string("acme"), "corvanta.app", "http://127.0.0.1:4000"),
        "http://127.0.0.1:4000");
}

}  // namespace
}  // namespace corvanta::web
