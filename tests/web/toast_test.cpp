// Toasts as pages report them and as the runtime sends them (the corvo-toast event).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/error_text.h"
#include "app/pages.h"
#include "app/toast.h"

namespace corvanta::web {
namespace {

// Builds the event detail, checks that every byte is below 0x80 because the text travels in a
// header, and parses it as JSON so tests can read fields; offline is passed through unchanged.
nlohmann::json detail(const std::vector<Toast>& toasts, bool offline = false) {
    std::string text = toastEventDetail(toasts, offline);
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << "header text must be ASCII";
    return nlohmann::json::parse(text);
}

TEST(Toast, EventCarriesKindsActionsAndDurations) {
    // The first title holds an en dash, yet the header text must be ASCII, so the JSON has to
    // escape it and parsing gives it back intact.
    auto sent = detail({
        Toast::success("Gespeichert \u2013 V-102"),
        Toast::success("Deleted").withUndo("Undo", "/_app/stock/restore", {{"id", "42"}}),
        Toast::info("Copied").lasting(3000),
        Toast::error("Error", "Stock number is taken")
            .withAction("Open", "/_app/stock/open", {}, "GET")
            .swapInto("#row-42"),
    });
    const auto& list = sent["toasts"];
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["title"], "Gespeichert \u2013 V-102");
    EXPECT_EQ(list[0]["success"], true);
    EXPECT_EQ(list[0]["variant"], "default");
    EXPECT_FALSE(list[0].contains("action"));

    // withUndo makes an action with undo set to true and method POST, and carries its values map
    // along.
    const auto& undo = list[1]["action"];
    EXPECT_EQ(undo["label"], "Undo");
    EXPECT_EQ(undo["undo"], true);
    EXPECT_EQ(undo["method"], "POST");
    EXPECT_EQ(undo["path"], "/_app/stock/restore");
    EXPECT_EQ(undo["values"]["id"], "42");

    // The info toast keeps its 3000 duration and has success false, as only the success toasts
    // here report true.
    EXPECT_EQ(list[2]["duration"], 3000);
    EXPECT_EQ(list[2]["success"], false);

    // An error toast uses the destructive variant; withAction's "GET" sets the method, swapInto
    // sets the target, and a plain action has undo false.
    EXPECT_EQ(list[3]["variant"], "destructive");
    EXPECT_EQ(list[3]["action"]["method"], "GET");
    EXPECT_EQ(list[3]["action"]["target"], "#row-42");
    EXPECT_EQ(list[3]["action"]["undo"], false);
}

TEST(Toast, RawTextsNeverLeaveTheServer) {
    // A raw error description is replaced by the generic text, and the raw text is kept only as
    // the message of a "Report a problem" action.
    auto sent = detail({Toast::error("Could not save",
                                     "duplicate key value violates unique "
                                     "constraint \"instruments_stock_no_key\"")});
    const auto& t = sent["toasts"][0];
    EXPECT_EQ(t["description"], "Something went wrong. Please try again in a moment.");
    EXPECT_EQ(t["action"]["label"], "Report a problem");
    EXPECT_EQ(t["action"]["report"], true);
    EXPECT_EQ(t["action"]["message"],
              "duplicate key value violates unique constraint \"instruments_stock_no_key\"");

    // With offline set, a fetch failure reads "Needs a connection".
    auto offline = detail({Toast::error("Error", "TypeError: Failed to fetch")}, true);
    EXPECT_EQ(offline["toasts"][0]["description"], "Needs a connection");
    // A failure the server code already put in the user's words reads the same way.
    const Error lost{"network", "Couldn't connect to server"};
    // The same network Error reads "Needs a connection" when offline and its own connection text
    // otherwise.
    EXPECT_EQ(detail({Toast::failure(lost, "test")}, true)["toasts"][0]["description"],
              "Needs a connection");
    EXPECT_EQ(detail({Toast::failure(lost, "test")}, false)["toasts"][0]["description"],
              "No connection to the server. Please try again.");

    // An action leads only to this program's own addresses.
    for (const char* path : {"//evil.example/x", "https://evil.example/", "/\\evil.example"}) {
        auto foreign = detail({Toast::info("Moved").withAction("Open", path)});
        EXPECT_FALSE(foreign["toasts"][0].contains("action")) << path;
    }
}

// A network error becomes an Error toast titled "Error" with no action, while any other error gets
// the generic text and a report action whose message is "code: message", e.g. "23505: duplicate
// key value".
TEST(Toast, FailureShowsTheUsersTextOfAnError) {
    Toast net = Toast::failure(Error("network", "Couldn't connect to server", 0), "test");
    EXPECT_EQ(net.kind, ToastKind::Error);
    EXPECT_EQ(net.title, "Error");
    EXPECT_EQ(net.description, "No connection to the server. Please try again.");
    EXPECT_FALSE(net.action);

    Toast generic = Toast::failure(Error("23505", "duplicate key value", 409), "test");
    EXPECT_EQ(generic.description, "Something went wrong. Please try again in a moment.");
    ASSERT_TRUE(generic.action);
    EXPECT_TRUE(generic.action->reportProblem);
    EXPECT_EQ(generic.action->reportMessage, "23505: duplicate key value");

    // Text from readableError is shown as written; outcome gives a 204 fragment carrying only that
    // toast.
    PageResult only = PageResult::outcome(Toast::failure(readableError("Nope"), "test"));
    EXPECT_EQ(only.status, 204);
    EXPECT_TRUE(only.fragment);
    ASSERT_EQ(only.toasts.size(), 1u);
    EXPECT_EQ(only.toasts[0].description, "Nope");
}

// An empty header gives an object with only corvo-toast, comma-separated names become keys, and an
// existing JSON object keeps its values.
TEST(Toast, TriggerHeaderKeepsOtherEvents) {
    std::string d = R"({"toasts":[]})";
    auto fromEmpty = nlohmann::json::parse(mergeToastTrigger("", d));
    EXPECT_EQ(fromEmpty, nlohmann::json::parse(R"({"corvo-toast":{"toasts":[]}})"));
    auto fromNames = nlohmann::json::parse(mergeToastTrigger("saved, refresh-list", d));
    EXPECT_TRUE(fromNames.contains("saved"));
    EXPECT_TRUE(fromNames.contains("refresh-list"));
    EXPECT_TRUE(fromNames.contains("corvo-toast"));
    auto fromJson = nlohmann::json::parse(mergeToastTrigger(R"({"saved":{"id":3}})", d));
    EXPECT_EQ(fromJson["saved"]["id"], 3);
    EXPECT_EQ(fromJson["corvo-toast"]["toasts"].size(), 0u);
}

TEST(Toast, TriggeredEventsAreRaisedOnTheBody) {
    // Each event gets target "body", a plain string value moves into a "value" field, and an empty
    // header gives {}.
    const std::pair<const char*, const char*> cases[] = {
        {"saved", R"({"saved":{"target":"body"}})"},
        {"saved, refresh-list", R"({"saved":{"target":"body"},"refresh-list":{"target":"body"}})"},
        {R"({"saved":{"id":3}})", R"({"saved":{"id":3,"target":"body"}})"},
        {R"({"saved":"yes"})", R"({"saved":{"value":"yes","target":"body"}})"},
        {"", "{}"},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(nlohmann::json::parse(triggerOnBody(header)), nlohmann::json::parse(expected))
            << header;
}

}  // namespace
}  // namespace corvanta::web
