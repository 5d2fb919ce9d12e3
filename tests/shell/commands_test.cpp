#include "corvanta/shell/commands.h"

#include <gtest/gtest.h>

namespace corvanta::shell {
namespace {

// Matching is exact and case-sensitive. "PRINT_PAGE", an empty name, bare prefixes such as
// "plugin:" or "plugin:window", and unlisted commands of other plugins are all refused.
TEST(CommandPolicy, TableOfCommands) {
    struct Case {
        const char* name;
        CommandKind kind;
    };
    // On windows only reading state and toggling maximize are allowed. Updater check and download
    // are NotOffered, while uninstall is refused.
    const Case cases[] = {
        {"print_page", CommandKind::PrintPage},
        {"passkey_available", CommandKind::PasskeyAvailable},
        {"passkey_create", CommandKind::PasskeyCreate},
        {"passkey_get", CommandKind::PasskeyGet},
        {"plugin:opener|open_url", CommandKind::OpenUrl},
        {"plugin:opener|reveal_item_in_dir", CommandKind::RevealItem},
        {"plugin:opener|open_path", CommandKind::Refused},
        {"plugin:process|exit", CommandKind::ProcessExit},
        {"plugin:process|restart", CommandKind::ProcessRestart},
        {"plugin:window|inner_size", CommandKind::WindowQuery},
        {"plugin:window|outer_position", CommandKind::WindowQuery},
        {"plugin:window|is_maximized", CommandKind::WindowQuery},
        {"plugin:window|title", CommandKind::WindowQuery},
        {"plugin:window|theme", CommandKind::WindowQuery},
        {"plugin:window|available_monitors", CommandKind::WindowQuery},
        {"plugin:window|internal_toggle_maximize", CommandKind::ToggleMaximize},
        // Moving, resizing, closing or creating a window is never allowed.
        {"plugin:window|set_size", CommandKind::Refused},
        {"plugin:window|set_position", CommandKind::Refused},
        {"plugin:window|set_min_size", CommandKind::Refused},
        {"plugin:window|close", CommandKind::Refused},
        {"plugin:window|destroy", CommandKind::Refused},
        {"plugin:window|create", CommandKind::Refused},
        {"plugin:window|maximize", CommandKind::Refused},
        {"plugin:window|set_fullscreen", CommandKind::Refused},
        {"plugin:window|start_dragging", CommandKind::Refused},
        {"plugin:window|hide", CommandKind::Refused},
        {"plugin:webview|create_webview_window", CommandKind::Refused},
        {"plugin:webview|set_webview_size", CommandKind::Refused},
        {"plugin:webview|webview_close", CommandKind::Refused},
        {"plugin:app|version", CommandKind::AppInfo},
        {"plugin:app|name", CommandKind::AppInfo},
        {"plugin:event|listen", CommandKind::Event},
        {"plugin:event|emit_to", CommandKind::Event},
        {"plugin:updater|check", CommandKind::NotOffered},
        {"plugin:updater|download_and_install", CommandKind::NotOffered},
        {"plugin:updater|uninstall", CommandKind::Refused},
        {"plugin:fs|read_file", CommandKind::Refused},
        {"plugin:shell|execute", CommandKind::Refused},
        {"plugin:process|kill", CommandKind::Refused},
        {"set_appearance", CommandKind::Refused},
        {"push_register", CommandKind::Refused},
        {"haptic", CommandKind::Refused},
        {"", CommandKind::Refused},
        {"plugin:", CommandKind::Refused},
        {"plugin:window", CommandKind::Refused},
        {"PRINT_PAGE", CommandKind::Refused},
    };
    // Every refusal must carry a reason that starts with "refused: ".
    for (const auto& c : cases) {
        CommandDecision d = classifyCommand(c.name);
        EXPECT_EQ(d.kind, c.kind) << c.name;
        if (d.kind == CommandKind::Refused) {
            EXPECT_EQ(d.reason.rfind("refused: ", 0), 0u) << c.name << ": " << d.reason;
        }
    }
}

// Schemes match in any case. mailto and tel pass, http and https need a host, and webcal passes
// only for the calendar feed path under the backend's domain.
TEST(CommandPolicy, OpenUrlTable) {
    const std::string backend = "https://abcd.corvanta-base.co";
    struct Case {
        const char* url;
        bool allowed;
    };
    // For webcal, abcd.corvanta-base.co reduces to corvanta-base.co, so any host under it, or the
    // domain itself, passes. Refused are a host that only ends in that text, one with labels after
    // it, and one with user info before or after it. The path must be /functions/v1/calendar-feed,
    // with a query allowed; dot segments, raw or percent-encoded, are refused.
    const Case cases[] = {
        {"mailto:owner@example.com", true},
        {"MAILTO:owner@example.com?subject=Consignment%20contract", true},
        {"tel:+41441234567", true},
        {"https://www.example.com/violin", true},
        {"http://example.com", true},
        {"HTTPS://Example.com/a?b#c", true},
        {"webcal://abcd.corvanta-base.co/functions/v1/calendar-feed?token=x", true},
        {"webcal://other.corvanta-base.co/functions/v1/calendar-feed", true},
        {"webcal://corvanta-base.co/functions/v1/calendar-feed", true},
        {"webcal://evil.com/functions/v1/calendar-feed", false},
        {"webcal://corvanta-base.co.evil.com/functions/v1/calendar-feed", false},
        {"webcal://evilcorvanta-base.co/functions/v1/calendar-feed", false},
        {"webcal://abcd.corvanta-base.co@evil.com/functions/v1/calendar-feed", false},
        {"webcal://user@abcd.corvanta-base.co/functions/v1/calendar-feed", false},
        {"webcal://abcd.corvanta-base.co/functions/v1/other", false},
        {"webcal://abcd.corvanta-base.co/functions/v1/calendar-feed/../../rest/v1/x", false},
        {"webcal://abcd.corvanta-base.co/functions/v1/calendar-feed/%2e%2e/x", false},
        {"file:///etc/passwd", false},
        {"FILE:///home/user/.ssh/id_rsa", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<script>1</script>", false},
        {"ftp://example.com/x", false},
        {"smb://server/share", false},
        {"app://corvanta/stock", false},
        {"https://", false},
        {"https:example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n", false},
        {"mailto://x", false},
        {"", false},
        {"example.com", false},
    };
    // Only the verdict is compared, not the reason given.
    for (const auto& c : cases) {
        EXPECT_EQ(checkOpenUrl(c.url, backend).ok(), c.allowed) << c.url;
    }
}

// With an IP-address backend, the same address passes, and a host with an extra label in front is
// refused.
TEST(CommandPolicy, WebcalOnIpBackendOnlyThatHost) {
    EXPECT_TRUE(checkOpenUrl("webcal://127.0.0.1:54321/functions/v1/calendar-feed?t=1",
                             "http://127.0.0.1:54321")
                    .ok());
    EXPECT_FALSE(
        checkOpenUrl("webcal://x.127.0.0.1/functions/v1/calendar-feed", "http://127.0.0.1:54321")
            .ok());
    // abc.example.co loses its first label and example.co stays as it is. The IPv6 brackets are
    // removed, and text that is not an address gives an empty string.
    EXPECT_EQ(backendHostingDomain("https://abc.example.co/rest"), "example.co");
    EXPECT_EQ(backendHostingDomain("https://example.co"), "example.co");
    EXPECT_EQ(backendHostingDomain("http://[::1]:54321"), "::1");
    EXPECT_EQ(backendHostingDomain("not a url"), "");
}

}  // namespace
}  // namespace corvanta::shell
