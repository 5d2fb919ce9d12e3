/*
 * Tests the bridge that the interface calls by command name with JSON arguments, each reply
 * arriving through a callback as either JSON text or an error with a code and message. Fake
 * opener, window and process ports record what the bridge asks of the platform, so a test can
 * check both the reply and whether any side effect happened. The call helper expects the callback
 * to have run before invoke returns.
 */
#include "corvanta/shell/bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanta::shell {
namespace {

using nlohmann::json;

// Each request is recorded before the outcome is decided, so a failed open still shows up in
// calls.
class RecordingOpener : public Opener {
  public:
    Status openUrl(const std::string& url) override {
        calls.push_back("open " + url);
        if (failOpen) return Error{"open", "no handler for this address"};
        return {};
    }
    Status revealItem(const std::string& path) override {
        calls.push_back("reveal " + path);
        return {};
    }
    std::vector<std::string> calls;
    bool failOpen = false;
};

class FakeWindow : public WindowPort {
  public:
    // Reports a 1440 × 900 window at scale 2 on a single 3840 × 2160 monitor, which is also the
    // current one.
    WindowState state() const override {
        WindowState s;
        s.title = "Corvanta";
        s.innerWidth = s.outerWidth = 1440;
        s.innerHeight = s.outerHeight = 900;
        s.scaleFactor = 2.0;
        s.maximized = maximized;
        s.monitors.push_back({"HDMI-1", 0, 0, 3840, 2160, 2.0});
        s.currentMonitor = s.monitors.front();
        return s;
    }
    void toggleMaximize() override { maximized = !maximized; }
    // Calls done before returning, with an error when printError is set, and counts every attempt.
    void print(std::function<void(Status)> done) override {
        ++prints;
        if (printError)
            done(Error{"print", "printing is not available"});
        else
            done({});
    }
    bool maximized = false;
    int prints = 0;
    bool printError = false;
};

class FakeProcess : public ProcessPort {
  public:
    void exit(int code) override { exits.push_back(code); }
    void restart() override { ++restarts; }
    std::vector<int> exits;
    int restarts = 0;
};

class BridgeTest : public ::testing::Test {
  protected:
    // The reply is collected in an optional. If invoke returned without replying, the test fails
    // and an error is returned so the caller can go on.
    Result<std::string> call(const std::string& cmd, const std::string& args = "{}") {
        std::optional<Result<std::string>> out;
        bridge.invoke(cmd, args, [&](Result<std::string> r) { out.emplace(std::move(r)); });
        EXPECT_TRUE(out.has_value()) << cmd << " did not reply";
        return out ? std::move(*out) : Result<std::string>(Error{"none", "no reply"});
    }
    // Returns the error message, or "(allowed)" on success, so refusals and acceptances compare as
    // plain strings.
    std::string errorOf(const std::string& cmd, const std::string& args = "{}") {
        auto r = call(cmd, args);
        return r ? std::string("(allowed)") : r.error().message;
    }

    // The fakes are declared before bridge, so they are built before the bridge that is given
    // them.
    RecordingOpener opener;
    FakeWindow window;
    FakeProcess process;
    // This backend address decides which webcal links the opener policy lets through.
    Bridge bridge{BridgeSettings{"https://abcd.corvanta-base.co"}, opener, window, process};
};

// print_page replies with JSON null on success and passes the window's error message through; both
// attempts reach the window.
TEST_F(BridgeTest, OwnCommands) {
    EXPECT_EQ(*call("passkey_available"), "false");
    EXPECT_EQ(errorOf("passkey_create", R"({"req":{"challenge":"x"}})"), "unsupported");
    EXPECT_EQ(errorOf("passkey_get", R"({"req":{}})"), "unsupported");
    // Only a missing req object is a bad request here.
    EXPECT_EQ(errorOf("passkey_get", "{}"), "bad-request: req");
    EXPECT_EQ(*call("print_page"), "null");
    window.printError = true;
    EXPECT_EQ(errorOf("print_page"), "printing is not available");
    EXPECT_EQ(window.prints, 2);
}

// Requests are checked field by field in their order, the first broken rule answering; a sound
// request still answers "unsupported", since this platform offers no passkeys with PRF.
TEST_F(BridgeTest, PasskeyRequestsAreCheckedBeforeTheyAreRefused) {
    // bytes(n) is a JSON array of n bytes, each 7; the sound requests use 32-byte challenges and
    // salts.
    auto bytes = [](std::size_t n) { return json(std::vector<int>(n, 7)); };
    json create = {{"rpId", "corvanta.app"},
                   {"challenge", bytes(32)},
                   {"userId", bytes(32)},
                   {"userName", "anna@shop.example (shop)"},
                   {"salt", bytes(32)}};
    json get = {{"rpId", "corvanta.app"},
                {"challenge", bytes(32)},
                {"credentialId", bytes(16)},
                {"salt", bytes(32)}};
    json getBadSalt = get;
    getBadSalt["salt"] = bytes(1);
    struct Case {
        const char* command;
        json req;
        const char* field;
        json value;
        const char* answer;
    };
    // In these cases a challenge of 15 or 65 bytes is refused, as is any element above 255. So are
    // an empty user id, an empty or 257-character name, a 1025-byte credential id and a salt of
    // other than 32 bytes. An rpId in different case or as a subdomain is not refused.
    const Case cases[] = {
        {"passkey_create", create, nullptr, nullptr, "unsupported"},
        {"passkey_get", get, nullptr, nullptr, "unsupported"},
        {"passkey_get", get, "rpId", "Corvanta.app", "unsupported"},
        {"passkey_get", get, "rpId", "shop.corvanta.app", "unsupported"},
        {"passkey_create", create, "challenge", bytes(15), "bad-request: challenge"},
        {"passkey_create", create, "challenge", bytes(65), "bad-request: challenge"},
        {"passkey_get", get, "challenge", json::array({1, 2, 300}), "bad-request: challenge"},
        {"passkey_create", create, "userId", bytes(0), "bad-request: user"},
        {"passkey_create", create, "userName", "", "bad-request: name"},
        {"passkey_create", create, "userName", std::string(257, 'a'), "bad-request: name"},
        {"passkey_get", get, "credentialId", bytes(1025), "bad-request: credential"},
        {"passkey_get", get, "salt", bytes(31), "bad-request: salt"},
        {"passkey_create", create, "salt", bytes(33), "bad-request: salt"},
        // The first broken rule answers: a bad challenge before a bad salt.
        {"passkey_get", getBadSalt, "challenge", bytes(2), "bad-request: challenge"},
    };
    for (const auto& c : cases) {
        json req = c.req;
        // A null field leaves the sound request as it is.
        if (c.field) req[c.field] = c.value;
        EXPECT_EQ(errorOf(c.command, json{{"req", req}}.dump()), c.answer)
            << c.command << " " << (c.field ? c.field : "(sound)");
    }
}

// Allowed addresses reach the opener and reply null. Refused ones never call it, which the calls
// list checks at the end.
TEST_F(BridgeTest, OpenerGoesThroughThePolicy) {
    EXPECT_EQ(*call("plugin:opener|open_url", R"({"url":"mailto:owner@example.com"})"), "null");
    EXPECT_EQ(*call("plugin:opener|open_url", R"({"url":"tel:+41441234567"})"), "null");
    EXPECT_EQ(*call("plugin:opener|open_url", R"({"url":"https://example.com/"})"), "null");
    EXPECT_TRUE(call("plugin:opener|open_url",
                     R"({"url":"webcal://abcd.corvanta-base.co/functions/v1/calendar-feed?t=1"})"));
    EXPECT_FALSE(call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"));
    EXPECT_FALSE(call("plugin:opener|open_url",
                      R"({"url":"webcal://evil.example/functions/v1/calendar-feed"})"));
    // An extra "with" argument refuses an address that is otherwise allowed.
    EXPECT_FALSE(
        call("plugin:opener|open_url", R"({"url":"https://example.com/","with":"firefox"})"));
    EXPECT_EQ(errorOf("plugin:opener|open_url", "{}"), "bad-request: url");
    // Arguments that are not JSON give a different error from a missing url.
    EXPECT_EQ(errorOf("plugin:opener|open_url", "not json"), "bad-request: args");
    EXPECT_EQ(
        opener.calls,
        (std::vector<std::string>{
            "open mailto:owner@example.com", "open tel:+41441234567", "open https://example.com/",
            "open webcal://abcd.corvanta-base.co/functions/v1/calendar-feed?t=1"}));

    // The interface falls back to a new browsing context when the opener fails.
    opener.failOpen = true;
    // When the opener fails, its own message is returned unchanged.
    EXPECT_EQ(errorOf("plugin:opener|open_url", R"({"url":"https://example.com/"})"),
              "no handler for this address");
}

TEST_F(BridgeTest, RevealNeedsAnAbsolutePath) {
    // Either a single path or a paths array is accepted. The relative path is refused before the
    // opener is called, which leaves two calls.
    EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", R"({"path":"/home/u/Downloads/a.pdf"})"));
    EXPECT_TRUE(
        call("plugin:opener|reveal_item_in_dir", R"({"paths":["/home/u/Downloads/b.pdf"]})"));
    EXPECT_EQ(errorOf("plugin:opener|reveal_item_in_dir", R"({"path":"a.pdf"})"),
              "bad-request: path");
    EXPECT_EQ(opener.calls.size(), 2u);
    // open_path is refused even for an absolute path.
    EXPECT_FALSE(call("plugin:opener|open_path", R"({"path":"/bin/sh"})"));
}

TEST_F(BridgeTest, WindowIsReadOnlyExceptTheMaximizeToggle) {
    // Sizes are physical pixels: 1440 × 900 at scale 2 gives 2880 × 1800.
    EXPECT_EQ(json::parse(*call("plugin:window|inner_size")),
              (json{{"width", 2880}, {"height", 1800}}));
    EXPECT_EQ(*call("plugin:window|title"), "\"Corvanta\"");
    EXPECT_EQ(*call("plugin:window|is_maximized"), "false");
    // The scale factor comes back as the JSON number text "2.0".
    EXPECT_EQ(*call("plugin:window|scale_factor"), "2.0");
    EXPECT_EQ(json::parse(*call("plugin:window|current_monitor"))["name"], "HDMI-1");
    EXPECT_TRUE(call("plugin:window|internal_toggle_maximize"));
    EXPECT_EQ(*call("plugin:window|is_maximized"), "true");

    // Each command that would change or create a window is refused with code "refused" and a
    // message naming it. None of them touches the maximize flag, which stays as the toggle left
    // it.
    for (const char* cmd :
         {"plugin:window|set_size", "plugin:window|set_position", "plugin:window|close",
          "plugin:window|create", "plugin:webview|create_webview_window"}) {
        auto r = call(cmd, R"({"value":{"width":10,"height":10}})");
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_EQ(r.error().code, "refused");
        EXPECT_NE(r.error().message.find(cmd), std::string::npos) << r.error().message;
    }
    EXPECT_TRUE(window.maximized);
}

TEST_F(BridgeTest, ProcessAppInfoEventsAndTheRest) {
    EXPECT_TRUE(call("plugin:process|exit", R"({"code":3})"));
    // A code that is not a number is refused before exit is called, so only 3 is recorded.
    EXPECT_EQ(errorOf("plugin:process|exit", R"({"code":"x"})"), "bad-request: code");
    EXPECT_TRUE(call("plugin:process|restart"));
    EXPECT_EQ(process.exits, std::vector<int>{3});
    EXPECT_EQ(process.restarts, 1);

    // The version is the build's CORVANTA_VERSION, quoted as JSON text.
    EXPECT_EQ(*call("plugin:app|version"), "\"" CORVANTA_VERSION "\"");
    EXPECT_EQ(*call("plugin:app|name"), "\"Corvanta\"");
    // Each listen returns the next listener id, starting at 1.
    EXPECT_EQ(*call("plugin:event|listen", R"({"event":"x"})"), "1");
    EXPECT_EQ(*call("plugin:event|listen", R"({"event":"y"})"), "2");

    // The updater gets its own "not-offered" code instead of a refusal.
    auto updater = call("plugin:updater|check");
    ASSERT_FALSE(updater.ok());
    EXPECT_EQ(updater.error().code, "not-offered");
    // Refusals read differently: a plugin command off the list is "not allowed", and an unknown
    // name is "not a command of this program".
    EXPECT_EQ(errorOf("plugin:fs|read_file", R"({"path":"/etc/passwd"})"),
              "refused: plugin:fs|read_file is not allowed");
    EXPECT_EQ(errorOf("set_appearance"),
              "refused: set_appearance is not a command of this program");
}

}  // namespace
}  // namespace corvanta::shell
