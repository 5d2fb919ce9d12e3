/*
 * Tests SavedViews, which keeps named filter states of one view kind on the device through
 * LocalKeys and writes them into account metadata under the kind's key prefix. Device keeps local
 * keys in a plain map, and FakeAccount holds metadata in memory, can be made unreachable, and
 * records every key it is asked to write. The tests save and delete while the account is
 * unreachable, then refresh or flush and count the writes. Further tests check name rules, reading
 * views out of metadata, user changes, and state comparison.
 */
#include "data/saved_views.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace data = corvanta::data;
using nlohmann::json;

namespace {

// A two-field state: `q` text (default "") and `tab` ("all" unless one of a few).
data::ViewKind testKind() {
    // The first string is the metadata key prefix (the tests read "stock_view_" + id). The cleaner
    // keeps q only when it is a string and tab only when it is "open" or "closed", so
    // {"tab":"bogus","q":"x"} becomes {"q":"x","tab":"all"}.
    return {"stock_view_", "corvo.stockViews.", "corvo-saved-views",
            [](const json& s) {
                json out = {{"q", ""}, {"tab", "all"}};
                if (s.is_object()) {
                    if (s.contains("q") && s["q"].is_string()) out["q"] = s["q"];
                    if (s.contains("tab") && (s["tab"] == "open" || s["tab"] == "closed"))
                        out["tab"] = s["tab"];
                }
                return out;
            },
            [] {
                return json{{"q", ""}, {"tab", "all"}};
            }};
}

struct Device {
    // std::less<> lets find look up a string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> values;
    data::LocalKeys keys() {
        return {[this](std::string_view k) -> std::optional<std::string> {
                    auto it = values.find(k);
                    return it == values.end() ? std::nullopt : std::optional(it->second);
                },
                [this](std::string_view k, std::string_view v) { values[std::string(k)] = v; }};
    }
};

// The account: metadata that can refuse writes, and a record of every key written.
struct FakeAccount : data::AccountMetadata {
    json metadata = json::object();
    bool reachable = true;
    std::vector<std::string> writes;
    std::string userId = "u1";

    // Keys with a null value are erased and others are set. Each key is recorded in writes, and
    // the whole metadata is returned.
    corvanta::Result<json> update(const json& keys) override {
        // While unreachable it fails with a network error before recording anything.
        if (!reachable) return corvanta::Error{"network", "offline", 0};
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            writes.push_back(it.key());
            if (it.value().is_null())
                metadata.erase(it.key());
            else
                metadata[it.key()] = it.value();
        }
        return metadata;
    }
    corvanta::Result<Account> current() override {
        if (!reachable) return corvanta::Error{"network", "offline", 0};
        // The account carries the user id and the metadata serialised as JSON text.
        return Account{userId, metadata.dump()};
    }
};

// Static, so the numbers keep rising across every test that passes it to save.
std::uint32_t counter() {
    static std::uint32_t n = 0;
    return n++;
}

std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v["name"]);
    return out;
}

}  // namespace

// Two views are saved with the account unreachable. Scratch is deleted before any flush succeeds,
// so only the kept view is ever written.
TEST(SavedViews, OfflineAddAndDeleteReachTheAccountOnce) {
    Device device;
    FakeAccount account;
    account.reachable = false;
    data::SavedViews views(testKind(), device.keys(), "u1");

    // Outer spaces are trimmed and the run of inner spaces collapses to one.
    auto kept = views.save("  Open   cellos ", {{"q", "cello"}, {"tab", "open"}}, 1000, counter);
    auto dropped = views.save("Scratch", {{"q", "x"}}, 2000, counter);
    ASSERT_EQ(kept.outcome, data::SaveOutcome::Saved);
    EXPECT_EQ(kept.name, "Open cellos");
    EXPECT_EQ(names(views.list()), (std::vector<std::string>{"Open cellos", "Scratch"}));
    // flush reports false while unreachable, and the views stay pending.
    EXPECT_FALSE(views.flush(account));
    EXPECT_TRUE(views.remove(dropped.id));
    EXPECT_TRUE(views.pending());

    account.reachable = true;
    ASSERT_TRUE(views.refresh(account));
    EXPECT_FALSE(views.pending());
    // Exactly one key is written; the removed Scratch never produces a write, not even a null.
    EXPECT_EQ(account.writes, std::vector<std::string>{"stock_view_" + kept.id});
    json stored = account.metadata["stock_view_" + kept.id];
    EXPECT_EQ(stored["n"], "Open cellos");
    EXPECT_EQ(stored["f"], (json{{"q", "cello"}, {"tab", "open"}}));
    // The stored record holds "n" the name, "f" the cleaned state and "t" the time passed to save.
    EXPECT_EQ(stored["t"], 1000);
    // A later flush writes nothing again.
    ASSERT_TRUE(views.flush(account));
    EXPECT_EQ(account.writes.size(), 1u);

    // Deleting a written view writes its key with null, once.
    account.reachable = false;
    // Removing a view that was already written is queued while offline; the next flush writes its
    // key as null, which erases it.
    EXPECT_TRUE(views.remove(kept.id));
    EXPECT_TRUE(views.list().empty());
    account.reachable = true;
    ASSERT_TRUE(views.flush(account));
    EXPECT_EQ(account.writes.size(), 2u);
    EXPECT_FALSE(account.metadata.contains("stock_view_" + kept.id));
}

// A blank name is Ignored, and a name equal after trimming and ignoring case is a Duplicate. Names
// over 40 characters are cut to 40. After twelve stored views the next save returns Limit.
TEST(SavedViews, SaveRules) {
    Device device;
    data::SavedViews views(testKind(), device.keys(), "u1");
    EXPECT_EQ(views.save("   ", {}, 1, counter).outcome, data::SaveOutcome::Ignored);
    ASSERT_EQ(views.save("Cellos", {{"q", "c"}}, 1, counter).outcome, data::SaveOutcome::Saved);
    EXPECT_EQ(views.save(" CELLOS ", {{"q", "d"}}, 2, counter).outcome,
              data::SaveOutcome::Duplicate);
    auto longName = views.save(std::string(45, 'n'), {}, 3, counter);
    EXPECT_EQ(longName.name, std::string(40, 'n'));
    for (int i = 2; i < 12; ++i)
        ASSERT_EQ(views.save("View " + std::to_string(i), {}, 10 + i, counter).outcome,
                  data::SaveOutcome::Saved);
    EXPECT_EQ(views.save("Thirteenth", {}, 99, counter).outcome, data::SaveOutcome::Limit);
}

// Only keys with the kind's prefix and an object value with a non-empty name of at most 40
// characters survive. Key c repeats "First" ignoring case and is dropped. A missing or invalid "f"
// falls back to the cleaner's defaults, and "id" is the key without its prefix.
TEST(SavedViews, ReadingTheAccountCleansAndOrders) {
    auto kind = testKind();
    json metadata = {
        {"stock_view_b", {{"n", "Second"}, {"f", {{"tab", "closed"}}}, {"t", 20}}},
        {"stock_view_a", {{"n", "First"}, {"f", {{"tab", "bogus"}, {"q", "x"}}}, {"t", 10}}},
        {"stock_view_c", {{"n", "first"}, {"t", 30}}},  // repeats a name
        {"stock_view_d", {{"n", std::string(41, 'x')}, {"t", 5}}},
        {"stock_view_e", nullptr},
        {"stock_view_f", {{"n", ""}, {"t", 1}}},
        {"contact_view_g", {{"n", "Other kind"}, {"t", 1}}},
        {"language", "de"},
    };
    json list = data::viewsFromMetadata(kind, metadata);
    ASSERT_EQ(names(list), (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(list[0]["state"], (json{{"q", "x"}, {"tab", "all"}}));
    EXPECT_EQ(list[0]["id"], "a");
    // metadataKey keeps only the letters and digits of the id: "lx-9_z!" gives "lx9z".
    EXPECT_EQ(data::metadataKey(kind, "lx-9_z!"), "stock_view_lx9z");
}

// The first refresh adopts the account list. Once the account reports u2, refresh still succeeds
// but leaves u1's list in place.
TEST(SavedViews, RefreshTakesTheAccountListOnlyForTheSameUser) {
    Device device;
    FakeAccount account;
    account.metadata = {{"stock_view_k", {{"n", "From elsewhere"}, {"t", 5}}}};
    data::SavedViews views(testKind(), device.keys(), "u1");
    ASSERT_TRUE(views.refresh(account));
    EXPECT_EQ(names(views.list()), std::vector<std::string>{"From elsewhere"});
    account.userId = "u2";
    account.metadata = json::object();
    ASSERT_TRUE(views.refresh(account));
    EXPECT_EQ(views.list().size(), 1u);
}

// Strings compare ignoring case, also inside arrays, but array order and boolean values must
// match.
TEST(SavedViews, StatesCompareCaseInsensitively) {
    EXPECT_TRUE(data::sameState(json{{"q", "Amati"}, {"l", {"A", "b"}}},
                                json{{"q", "amati"}, {"l", {"a", "B"}}}));
    EXPECT_FALSE(data::sameState(json{{"l", {"a", "b"}}}, json{{"l", {"b", "a"}}}));
    EXPECT_FALSE(data::sameState(json{{"f", true}}, json{{"f", false}}));
}
