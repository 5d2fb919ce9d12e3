/*
 * Tests the command-line Config parser, host and port parsing, and the per-user data directory.
 * Config::parse takes a list or argc and argv and returns a result checked with ok() and read
 * through ->; lookups fall back from a flag to an environment variable to a default. The
 * environment tests set and restore process variables, so they change global state while running.
 */
#include "corvanta/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvanta {
namespace {

TEST(Config, ReadsFlagsInBothFormsAndKeepsPositionals) {
    // Values come as --key value or --key=value; --name= gives an empty value, a flag followed by
    // another flag is bare, and after -- everything is positional.
    auto c = Config::parse({"serve", "--listen", "127.0.0.1:0", "--data=/tmp/x", "--verbose",
                            "--data", "/tmp/y", "--dev", "--name=", "extra", "--", "--not-a-flag"});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->get("listen"), "127.0.0.1:0");
    EXPECT_EQ(c->get("data"), "/tmp/y");  // the last one wins
    EXPECT_EQ(c->get("name"), "");
    EXPECT_TRUE(c->flag("verbose"));
    EXPECT_TRUE(c->flag("dev"));  // followed by another flag: bare
    EXPECT_FALSE(c->flag("missing"));
    EXPECT_FALSE(c->has("missing"));
    EXPECT_EQ(c->positionals(), (std::vector<std::string>{"serve", "extra", "--not-a-flag"}));
}

TEST(Config, FallsBackToTheEnvironmentThenTheDefault) {
    setenv("CORVANTA_TEST_SETTING", "from-env", 1);
    const char* argv[] = {"prog", "--given", "flag-value", "--on=yes", "--off=0"};
    auto c = Config::parse(5, argv);
    ASSERT_TRUE(c.ok());
    // The second argument names an environment variable consulted only when the flag is absent;
    // with three arguments and the variable unset, the middle one comes back.
    EXPECT_EQ(c->get("given", "CORVANTA_TEST_SETTING"), "flag-value");
    EXPECT_EQ(c->get("other", "CORVANTA_TEST_SETTING"), "from-env");
    EXPECT_EQ(c->get("other"), std::nullopt);
    EXPECT_EQ(c->get("other", "fallback", "CORVANTA_TEST_UNSET_SETTING"), "fallback");
    // A flag's value decides it: yes reads true, 0 reads false.
    EXPECT_TRUE(c->flag("on"));
    EXPECT_FALSE(c->flag("off"));
    unsetenv("CORVANTA_TEST_SETTING");
    // An empty flag name fails the whole parse.
    EXPECT_FALSE(Config::parse({"--=x"}).ok());
}

TEST(Config, ParsesHostAndPort) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: rejected
        unsigned short port;
    };
    // A port is required, 0 to 65535, digits only; IPv6 hosts need brackets and brackets take only
    // IPv6; a host with a space is refused.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"localhost:65535", "localhost", 65535},
        {"[::1]:0", "::1", 0},
        {"[::]:443", "::", 443},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":8080", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"[::1:80", nullptr, 0},
        {"[::1]80", nullptr, 0},
        {"[127.0.0.1]:80", nullptr, 0},
        {"bad host:80", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto hp = parseHostPort(c.text);
        if (!c.host) {
            EXPECT_FALSE(hp.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(hp.ok()) << c.text;
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
    }
}

TEST(Config, UserDataDirFollowsXdg) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // getenv's result is copied because setenv below may overwrite the string it points to.
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(userDataDir(), "/srv/data/corvanta");
    // A relative XDG_DATA_HOME is ignored and the home fallback .local/share/corvanta is used.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_NE(userDataDir().find("/.local/share/corvanta"), std::string::npos);
    // The old value is restored or removed so later tests see the original environment.
    if (old) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace corvanta
