/*
 * Tests the shell's startup pieces, which all derive from a backend URL and a domain.
 * buildShellConfig produces the product config, whose window list mainWindowConfig searches for
 * "main". contentSecurityPolicy builds the policy from the same pair. buildOnLargeStack runs a
 * builder on a thread with a large stack and turns a thrown exception into a failed result.
 * parseShellOptions reads the command-line flags.
 */
#include "corvanta/shell/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace corvanta::shell {
namespace {

TEST(Startup, ConfigurationOfTheMainWindow) {
    ShellConfig config = buildShellConfig({"https://abcd.corvanta-base.co", "corvanta.app"});
    EXPECT_EQ(config.productName, "Corvanta");
    EXPECT_EQ(config.version, "1.3.4");
    EXPECT_EQ(config.identifier, CORVANTA_APP_ID);
    auto main = mainWindowConfig(config);
    ASSERT_TRUE(main.ok());
    EXPECT_EQ(main->label, "main");
    EXPECT_EQ(main->title, "Corvanta");
    EXPECT_EQ(main->width, 1440);
    EXPECT_EQ(main->height, 900);
    EXPECT_EQ(main->minWidth, 1024);
    EXPECT_EQ(main->minHeight, 700);
    EXPECT_FALSE(main->fullscreen);

    // With the window list emptied, the lookup fails with a fixed message instead of returning a
    // default window.
    config.windows.clear();
    auto none = mainWindowConfig(config);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "main window config");
}

TEST(Startup, ContentSecurityPolicy) {
    std::string csp = contentSecurityPolicy({"https://abcd.corvanta-base.co/", "corvanta.app"});
    EXPECT_NE(csp.find("connect-src 'self' data: blob: https://abcd.corvanta-base.co "
                       "wss://abcd.corvanta-base.co https://www.corvanta.app"),
              std::string::npos)
        << csp;
    EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("frame-src 'self' blob: https://abcd.corvanta-base.co;"), std::string::npos);
    // A plain http backend pairs with ws rather than wss, and the port is kept in both.
    std::string local = contentSecurityPolicy({"http://127.0.0.1:54321", "corvanta.app"});
    EXPECT_NE(local.find("http://127.0.0.1:54321 ws://127.0.0.1:54321"), std::string::npos)
        << local;
}

// The lambda reads the stack size of the thread it runs on with pthread_getattr_np, so the check
// fails if the builder runs on a thread smaller than 8 MiB (8 × 1024 × 1024 bytes).
TEST(Startup, BuiltOnA8MiBStack) {
    size_t stack = 0;
    auto config = buildOnLargeStack([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return buildShellConfig({"http://127.0.0.1:54321", "corvanta.app"});
    });
    ASSERT_TRUE(config.ok());
    EXPECT_GE(stack, 8u * 1024u * 1024u);
    EXPECT_EQ(config->windows.size(), 1u);

    // The failed result's message carries both a fixed prefix and the exception's own text.
    auto failed =
        buildOnLargeStack([]() -> ShellConfig { throw std::runtime_error("table broken"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("generated application context failed"),
              std::string::npos);
    EXPECT_NE(failed.error().message.find("table broken"), std::string::npos);
}

TEST(Startup, Flags) {
    // With no flags at all, the backend URL and data directory still get non-empty defaults.
    auto defaults = parseShellOptions({});
    ASSERT_TRUE(defaults.ok());
    EXPECT_FALSE(defaults->backendUrl.empty());
    EXPECT_FALSE(defaults->dataDir.empty());

    auto given =
        parseShellOptions({"--backend", "https://abcd.corvanta-base.co", "--apikey", "pk-1",
                           "--data", "/tmp/d", "--workspace", "geigenbau", "--assets", "/src/web"});
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given->backendUrl, "https://abcd.corvanta-base.co");
    EXPECT_EQ(given->apikey, "pk-1");
    EXPECT_EQ(given->dataDir, "/tmp/d");
    EXPECT_EQ(given->workspace, "geigenbau");
    EXPECT_EQ(given->assetsDir, "/src/web");

    // A file: backend URL and a bare positional argument are both refused.
    EXPECT_FALSE(parseShellOptions({"--backend", "file:///etc"}).ok());
    EXPECT_FALSE(parseShellOptions({"stray"}).ok());
}

}  // namespace
}  // namespace corvanta::shell
