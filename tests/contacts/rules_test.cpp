// The address book's rules: numbers, order, labels, facets, search and tabs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "contacts/contact_index.h"
#include "contacts/contact_rules.h"
#include "contacts/enquiry_contact.h"

namespace corvanta::web::contacts {
namespace {

using nlohmann::json;

// Collects the display names in row order, giving a readable form of orderContacts' result.
std::vector<std::string> names(const std::vector<json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value("name", ""));
    return out;
}

TEST(ContactNumbers, NextIsTheHighestNumericPlusOnePaddedToTwoDigits) {
    struct Case {
        std::vector<std::string> existing;
        std::string next;
    } cases[] = {
        {{"01", "7", "Berg"}, "08"},
        {{}, "01"},
        {{"99"}, "100"},
        {{"009", "3"}, "10"},
        {{"12a", "-4", ""}, "01"},  // not made of digits: ignored
        {{" 5 "}, "06"},
    };
    for (const auto& c : cases) EXPECT_EQ(nextContactNumber(c.existing), c.next);
}

TEST(ContactOrder, ByNumberRowsWithoutOneLastTiesKeepOrderDemoRowsAfter) {
    // "2" and "02" are equal numbers and keep their input order, and "10" sorts after them by
    // value. Rows without a numeric number follow in input order, and the demo row goes last
    // despite its "01".
    std::vector<json> rows = {
        {{"name", "ten"}, {"contactNo", "10"}},
        {{"name", "demo"}, {"contactNo", "01"}, {"isDemo", true}},
        {{"name", "letters"}, {"contactNo", "AB"}},
        {{"name", "two"}, {"contactNo", "2"}},
        {{"name", "none"}},
        {{"name", "two again"}, {"contactNo", "02"}},
    };
    EXPECT_EQ(names(orderContacts(rows)),
              (std::vector<std::string>{"two", "two again", "ten", "letters", "none", "demo"}));
}

TEST(ContactLabels, NormalisedAsTyped) {
    struct Case {
        std::string typed, label;
    } cases[] = {
        {"  Cello ,  teacher\t\n", "Cello teacher"},
        {",,,", ""},
        {std::string(31, 'x'), std::string(30, 'x')},
        // Cut at 30 code points, then trimmed again: the blank at the cut goes.
        {std::string(29, 'a') + " b", std::string(29, 'a')},
        {"Zürich    Ökonomie", "Zürich Ökonomie"},
    };
    for (const auto& c : cases) EXPECT_EQ(normaliseLabel(c.typed), c.label) << c.typed;
}

TEST(ContactLabels, AnEntryAddsEachNewLabelOnceAndReportsWhatItRefused) {
    // "Teacher" and "teacher" are one label, and the first form typed is kept.
    auto e = addLabels({}, "Teacher, teacher , Cello");
    EXPECT_EQ(e.labels, (std::vector<std::string>{"Teacher", "Cello"}));
    EXPECT_EQ(e.outcome, LabelOutcome::Added);

    e = addLabels({"Teacher"}, "TEACHER");
    EXPECT_EQ(e.labels, (std::vector<std::string>{"Teacher"}));
    EXPECT_EQ(e.outcome, LabelOutcome::Duplicate);

    e = addLabels({"Teacher"}, " , ");
    EXPECT_EQ(e.outcome, LabelOutcome::Empty);

    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("L" + std::to_string(i));
    e = addLabels(twelve, "Thirteenth");
    EXPECT_EQ(e.labels, twelve);
    EXPECT_EQ(e.outcome, LabelOutcome::Limit);

    // The eleventh and twelfth go in, the thirteenth is refused.
    e = addLabels(std::vector<std::string>(twelve.begin(), twelve.begin() + 10), "a, b, c");
    EXPECT_EQ(e.labels.size(), kMaxLabels);
    EXPECT_EQ(e.labels.back(), "b");
    EXPECT_EQ(e.outcome, LabelOutcome::Limit);
}

TEST(ContactLabels, CleanListKeepsFirstFormsAndTwelveAtMost) {
    // "cello" repeats "Cello" and " " is empty, so both are dropped, and "Viola," loses its comma.
    // Twenty more labels are cut so twelve remain in all.
    std::vector<std::string> typed = {"Cello", "cello", " ", "Viola,"};
    for (int i = 0; i < 20; ++i) typed.push_back("x" + std::to_string(i));
    auto clean = cleanLabels(typed);
    EXPECT_EQ(clean.size(), kMaxLabels);
    EXPECT_EQ(clean[0], "Cello");
    EXPECT_EQ(clean[1], "Viola");
}

TEST(ContactLabels, FacetsCountCaseInsensitivelyOrderedByCountThenTextThenSelectedUnknowns) {
    std::vector<json> rows = {
        {{"tags", {"cello", "Teacher"}}},
        {{"tags", {"Cello", "amateur"}}},
        {{"tags", {"Ärzte", "zebra"}}},
        {{"tags", json::array()}},
        {{"name", "no tags"}},
    };
    // "cello" and "Cello" count together as 2 under the first form seen. The selected "ZEBRA"
    // matches "zebra", so only "Missing" is appended, with a count of 0. Rows with no labels add
    // nothing.
    auto facets = ContactIndex(rows, "de").facets(std::vector<std::string>{"Missing", "ZEBRA"});
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& f : facets) got.emplace_back(f.label, f.count);
    // "Ärzte" sorts with A in German, before "Teacher" and "zebra".
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{{"cello", 2},
                                                                     {"amateur", 1},
                                                                     {"Ärzte", 1},
                                                                     {"Teacher", 1},
                                                                     {"zebra", 1},
                                                                     {"Missing", 0}}));
}

TEST(ContactLabels, SuggestionsLeaveOutLabelsOnTheContactAndStopAtEight) {
    std::vector<LabelFacet> facets;
    for (int i = 0; i < 12; ++i) facets.push_back({"Cello " + std::to_string(i), 3});
    facets.push_back({"Viola", 2});
    // Matching is case-insensitive: "cello 0" is already on the contact and is left out, and "CEL"
    // matches the "Cello" labels. The result stops at kLabelSuggestions, with "Cello 1" first.
    auto s = labelSuggestions(facets, std::vector<std::string>{"cello 0"}, "CEL");
    ASSERT_EQ(s.size(), kLabelSuggestions);
    EXPECT_EQ(s.front(), "Cello 1");
    // With no current labels, "vio" finds only Viola.
    EXPECT_EQ(labelSuggestions(facets, {}, "vio"), std::vector<std::string>{"Viola"});
}

TEST(ContactFilters, SearchTabsAndLabelsCombine) {
    std::vector<json> rows = {
        {{"name", "Anna Berg"},
         {"address", "Bahnhofstrasse 1\n8001 Zürich"},
         {"tags", {"Cello"}},
         {"contactNo", "01"}},
        {{"name", "Carl Dorn"}, {"category", "Dealer"}, {"email", "carl@dorn.example"}},
        {{"name", "Eva Frei"}, {"category", ""}, {"tags", {"cello", "Teacher"}}},
        {{"name", "Gil Hahn"}, {"category", "Prospect"}, {"phone", "+41 44 123"}},
    };
    ContactIndex index(rows, "en");
    auto shown = [&](ContactFilters f) {
        std::vector<std::string> out;
        for (auto i : index.filter(f)) out.push_back(rows[i]["name"]);
        return out;
    };
    using V = std::vector<std::string>;
    // Every search word must match some field. "zurich" finds "Zürich" in the address, so accents
    // are ignored, and "cel" matches the label Cello. Adding "viola", which matches nothing,
    // leaves no result.
    EXPECT_EQ(shown({.category = "all", .labels = {}, .search = "zurich cel"}), V{"Anna Berg"});
    EXPECT_EQ(shown({.category = "all", .labels = {}, .search = "zurich viola"}), V{});
    // Search also covers the e-mail in any case, both words of the phone number, and the contact
    // number.
    EXPECT_EQ(shown({.category = "all", .labels = {}, .search = "DORN.example"}), V{"Carl Dorn"});
    EXPECT_EQ(shown({.category = "all", .labels = {}, .search = "44 123"}), V{"Gil Hahn"});
    EXPECT_EQ(shown({.category = "all", .labels = {}, .search = "01"}), V{"Anna Berg"});
    // A missing or empty category is a client.
    EXPECT_EQ(shown({.category = "Client", .labels = {}, .search = ""}),
              (V{"Anna Berg", "Eva Frei"}));
    EXPECT_EQ(shown({.category = "Client", .labels = {"CELLO", "teacher"}, .search = ""}),
              V{"Eva Frei"});
    EXPECT_EQ(shown({.category = "Dealer", .labels = {"Cello"}, .search = ""}), V{});

    auto counts = index.counts({.category = "Dealer", .labels = {}, .search = ""});
    // The Dealer tab is selected, yet all four contacts are counted under all.
    EXPECT_EQ(counts.all, 4u);
    EXPECT_EQ(counts.client, 2u);
    EXPECT_EQ(counts.dealer, 1u);
    EXPECT_EQ(counts.prospect, 1u);
    // Tab counts follow the labels and the search, not the tab.
    counts = index.counts({.category = "Dealer", .labels = {"cello"}, .search = ""});
    EXPECT_EQ(counts.all, 2u);
    EXPECT_EQ(counts.dealer, 0u);
}

TEST(ContactTexts, InitialsPhoneLinksFirstLinesAndAddresses) {
    // Initials are taken from the first two words and upper-cased, accented letters included. An
    // empty name gives an empty result.
    EXPECT_EQ(initials("anna maria Berg"), "AM");
    EXPECT_EQ(initials("  élise "), "É");
    EXPECT_EQ(initials(""), "");
    // Only a leading + and the digits are kept; brackets, dashes and blanks go. Text with no
    // digits gives no link.
    EXPECT_EQ(telHref("+41 (0)44 123-45 67"), "tel:+410441234567");
    EXPECT_EQ(telHref("n/a"), "");
    // The first line is trimmed and ends at the CRLF.
    EXPECT_EQ(firstLine("  Main St 1 \r\nTown"), "Main St 1");

    struct Case {
        std::string email;
        bool ok;
    } cases[] = {
        {" anna@berg.example ", true}, {"anna@berg.de", true},
        {"anna@berg.d", false},        {"anna@berg", false},
        {"@berg.de", false},           {"a@b@berg.de", false},
        {"an na@berg.de", false},      {"anna@berg.de\r\nBcc: x@y.de", false},
        {"anna@.de", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isEmailAddress(c.email), c.ok) << c.email;
}

TEST(ContactFilters, SavedViewStatesReadBackCleaned) {
    ContactFilters f{.category = "Dealer", .labels = {"Cello", "Teacher"}, .search = "zurich"};
    // Category, labels and search survive a round trip through JSON unchanged.
    auto back = filtersFromJson(filtersToJson(f));
    EXPECT_EQ(back.category, "Dealer");
    EXPECT_EQ(back.labels, (std::vector<std::string>{"Cello", "Teacher"}));
    EXPECT_EQ(back.search, "zurich");

    struct Case {
        json state;
        std::string category, search;
        std::vector<std::string> labels;
    } cases[] = {
        {json(), "all", "", {}},
        {json::array(), "all", "", {}},
        {{{"filter", "Collector"}, {"search", 12}}, "all", "", {}},
        {{{"filter", "Prospect"}, {"labels", {" Cello, ", "", 7, "  "}}},
         "Prospect",
         "",
         {"Cello"}},
        {{{"search", std::string(201, 'a')}}, "all", "", {}},
        {{{"search", std::string(200, 'a')}}, "all", std::string(200, 'a'), {}},
    };
    for (const auto& c : cases) {
        auto r = filtersFromJson(c.state);
        EXPECT_EQ(r.category, c.category) << c.state.dump();
        EXPECT_EQ(r.search, c.search) << c.state.dump();
        EXPECT_EQ(r.labels, c.labels) << c.state.dump();
    }
}

TEST(EnquiryContact, PlanPatternAndName) {
    // One row is deleted, one is still pending, and only "live" counts; its address differs in
    // blanks and case.
    const std::vector<json> candidates = {
        {{"id", "gone"}, {"email", "anna@berg.example"}, {"deletedAt", "2026-01-01T00:00:00Z"}},
        {{"id", "queued"}, {"email", "anna@berg.example"}, {"_pending", true}},
        {{"id", "live"}, {"email", " ANNA@Berg.example "}},
    };
    const std::vector<std::string> house = {"Owner@Shop.example", "staff@shop.example"};
    struct Case {
        const char* email;
        size_t candidates;  // how many of the rows above are offered
        EnquiryPlan plan;
        const char* match;
    } cases[] = {
        {"not an address", 3, EnquiryPlan::Skip, ""},
        {"anna@berg", 3, EnquiryPlan::Skip, ""},
        {"anna@berg.example", 3, EnquiryPlan::Contact, "live"},
        // A deleted contact or one still waiting in the outbox does not count.
        {"anna@berg.example", 2, EnquiryPlan::Create, ""},
        {" owner@shop.EXAMPLE", 3, EnquiryPlan::House, ""},
        {"new@client.example", 3, EnquiryPlan::Create, ""},
    };
    for (const auto& c : cases) {
        const json* match = nullptr;
        auto plan =
            planEnquiryContact(c.email, std::span(candidates).first(c.candidates), house, &match);
        EXPECT_EQ(plan, c.plan) << c.email << " with " << c.candidates;
        EXPECT_EQ(match ? match->value("id", "") : "", c.match) << c.email;
    }

    EXPECT_EQ(emailLikePattern(" a_b%c\\d*e@x.io "), "a\\_b\\%c\\\\d_e@x.io");
    // Whitespace inside the name collapses to one blank. A name of blanks only falls back to the
    // trimmed address.
    EXPECT_EQ(enquiryContactName("  Anna \n\t Berg ", "a@b.io"), "Anna Berg");
    EXPECT_EQ(enquiryContactName(" \n ", " a@b.io "), "a@b.io");
    // 150 + 1 + 150 characters are cut to 200, which keeps 150 + 1 + 49.
    EXPECT_EQ(enquiryContactName(std::string(150, 'a') + " " + std::string(150, 'b'), "a@b.io"),
              std::string(150, 'a') + " " + std::string(49, 'b'));
}

}  // namespace
}  // namespace corvanta::web::contacts
