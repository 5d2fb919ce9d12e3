/*
 * Tests the interface catalogue: plural categories by language, the language table and the choice
 * of language, placeholder filling, and Catalogue lookups with their fallbacks. Lookups fall back
 * from a language to English, and from a plural category to the family's _other text. A Catalogue
 * is built from English messages plus a loader called per language. The tests check that each
 * language loads once even under concurrent lookups, and that a failed load is retried. The last
 * tests run on the built-in catalogue, comparing every shipped language with English in keys and
 * placeholders.
 */
#include "i18n/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace corvanta;
using namespace corvanta::i18n;

namespace {

struct PluralRow {
    const char* lang;
    double count;
    const char* category;
};

// Fractions matter: 1.5 is "other" in English, "many" in Czech and "one" in French. Polish puts 22
// in "few" but 12 in "many", Russian puts 21 in "one" but 11 in "many", and Romanian puts 101 in
// "few" but 20 in "other".
TEST(PluralCategory, FollowsEachLanguagesRules) {
    const PluralRow rows[] = {
        {"en", 1, "one"},
        {"en", 0, "other"},
        {"en", 2, "other"},
        {"en", 1.5, "other"},
        {"de", 1, "one"},
        {"de", 7, "other"},
        {"ja", 1, "other"},
        {"zh", 1, "other"},
        {"ko", 1, "other"},
        // Czech: 2–4 few, fractions many, 0 and 5+ other
        {"cs", 1, "one"},
        {"cs", 3, "few"},
        {"cs", 5, "other"},
        {"cs", 1.5, "many"},
        {"pl", 1, "one"},
        {"pl", 3, "few"},
        {"pl", 5, "many"},
        {"pl", 22, "few"},
        {"pl", 12, "many"},
        {"pl", 1.5, "other"},
        {"ru", 1, "one"},
        {"ru", 21, "one"},
        {"ru", 3, "few"},
        {"ru", 5, "many"},
        {"ru", 11, "many"},
        {"ru", 1.5, "other"},
        {"ro", 1, "one"},
        {"ro", 2, "few"},
        {"ro", 19, "few"},
        {"ro", 20, "other"},
        {"ro", 101, "few"},
        // Portuguese follows Portugal: 0 and 1.5 are "other" (Brazil would say "one")
        {"pt", 1, "one"},
        {"pt", 0, "other"},
        {"pt", 1.5, "other"},
        {"fr", 0, "one"},
        {"fr", 1.5, "one"},
        {"fr", 2, "other"},
        {"hu", 1, "one"},
        {"fi", 1, "one"},
        {"sv", 2, "other"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pluralCategory(r.lang, r.count), r.category) << r.lang << " " << r.count;
    }
}

TEST(Languages, TableAndChoice) {
    const auto& langs = languages();
    // The table holds 17 entries in a fixed order, which the index checks rely on: Polish at 9,
    // Russian at 16.
    ASSERT_EQ(langs.size(), 17u);
    std::vector<std::string> main;
    for (const auto& l : langs) {
        if (l.mainGroup) main.emplace_back(l.code);
    }
    EXPECT_EQ(main, (std::vector<std::string>{"en", "de", "es", "fr", "it", "ko", "zh", "ja"}));
    EXPECT_EQ(langs[9].shown, "Polski");
    EXPECT_EQ(langs[9].greeting, "Dzień dobry");
    EXPECT_EQ(langs[16].english, "Russian");

    struct Row {
        std::optional<std::string_view> stored;
        std::vector<std::string> preferred;
        const char* chosen;
    };
    // A stored code wins only when it matches a supported code exactly. Otherwise the first
    // preferred tag whose primary subtag is supported decides. Per the cases, that subtag ends at
    // "-" or "_" and ignores case ("PT-br" gives pt). Without a match the result is en.
    const Row rows[] = {
        {"fr", {"de-DE"}, "fr"},
        {"xx", {"de-DE", "en"}, "de"},             // unsupported stored code is ignored
        {"FR", {}, "en"},                          // stored codes are exact
        {std::nullopt, {"nb-NO", "PT-br"}, "pt"},  // first supported primary subtag
        {std::nullopt, {"zh_Hant_TW"}, "zh"},
        {std::nullopt, {"nb", "da"}, "en"},
        {std::nullopt, {}, "en"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(chooseLanguage(r.stored, r.preferred), r.chosen);
    }
}

TEST(Placeholders, FillAndList) {
    // fill replaces every occurrence of a known name and leaves unknown ones in place, while
    // replaceFirst stops after one. placeholders returns sorted unique names: {{label}} still
    // yields label, but "{ x}" and "{}" yield nothing. formatCount prints whole numbers without
    // decimals and 0.1 as "0.1".
    EXPECT_EQ(fill("{n} of {total}, {n}", {{"total", "9"}, {"n", "2"}}), "2 of 9, 2");
    EXPECT_EQ(fill("Dear {name}, {unknown}", {{"name", "Anna"}}), "Dear Anna, {unknown}");
    EXPECT_EQ(replaceFirst("{slug} and {slug}", "{slug}", "demo"), "demo and {slug}");
    EXPECT_EQ(placeholders("Step {n} of {total} — {n} {{label}} { x} {}"),
              (std::vector<std::string>{"label", "n", "total"}));
    EXPECT_EQ(formatCount(3), "3");
    EXPECT_EQ(formatCount(-2), "-2");
    EXPECT_EQ(formatCount(1.5), "1.5");
    EXPECT_EQ(formatCount(0.1), "0.1");
}

// A catalogue built from maps shows the fallback rules.
class CatalogueFallback : public ::testing::Test {
  protected:
    // Two full English families, a plain key and one family with only its _other text.
    static Messages english() {
        return {
            {"greeting", "Hello"},
            {"only_en", "English only"},
            {"sync_waiting_one", "1 change waiting"},
            {"sync_waiting_other", "{n} changes waiting"},
            {"files_one", "{n} file in {where}"},
            {"files_other", "{n} files in {where}"},
            {"handover_title", "Handover record"},
            {"only_other_other", "{n} things"},
        };
    }
    // Czech has full families but no files_few, Japanese only sync_waiting_other, and Swedish only
    // greeting. Any other code fails with an error, so its lookups fall back to English.
    Catalogue catalogue{english(), [](std::string_view lang) -> Result<Messages> {
                            if (lang == "cs")
                                return Messages{
                                    {"greeting", "Dobrý den"},
                                    {"sync_waiting_one", "Čeká 1 změna"},
                                    {"sync_waiting_few", "Čekají {n} změny"},
                                    {"sync_waiting_many", "Čeká {n} změny"},
                                    {"sync_waiting_other", "Čeká {n} změn"},
                                    {"files_one", "{n} soubor v {where}"},
                                    {"files_other", "{n} souborů v {where}"},
                                };
                            if (lang == "ja")
                                return Messages{{"sync_waiting_other", "{n} 件の変更が待機中"}};
                            if (lang == "sv") return Messages{{"greeting", "Hej"}};
                            return Error("not-found", "no catalogue", 404);
                        }};
};

// t falls back from the language to English and then to the key itself. tp first takes the key of
// the language's own plural category, then the language's _other text, then English with English
// rules (as for Swedish 1), and last the literal key_other. Placeholders without a value, such as
// {where}, stay in the text.
TEST_F(CatalogueFallback, LookupAndPlurals) {
    struct Row {
        const char* lang;
        const char* key;
        double count;  // < 0: plain t
        const char* expected;
    };
    const Row rows[] = {
        {"cs", "greeting", -1, "Dobrý den"},
        {"cs", "only_en", -1, "English only"},
        {"cs", "missing_everywhere", -1, "missing_everywhere"},
        {"sv", "handover_title", -1, "Handover record"},  // no handover family in Swedish
        {"xx", "greeting", -1, "Hello"},                  // unknown code: English
        {"cs", "sync_waiting", 1, "Čeká 1 změna"},
        {"cs", "sync_waiting", 3, "Čekají 3 změny"},
        {"cs", "sync_waiting", 5, "Čeká 5 změn"},
        {"cs", "sync_waiting", 1.5, "Čeká 1.5 změny"},
        {"cs", "files", 3, "3 souborů v {where}"},        // no _few: the Czech _other
        {"cs", "only_other", 3, "3 things"},              // nothing in Czech: English
        {"ja", "sync_waiting", 1, "1 件の変更が待機中"},  // no _one in Japanese
        {"sv", "sync_waiting", 1, "1 change waiting"},    // English with English rules
        {"sv", "sync_waiting", 4, "4 changes waiting"},
        {"en", "only_other", 1, "1 things"},
        {"de", "nothing", 2, "nothing_other"},  // missing everywhere: key_other itself
    };
    for (const auto& r : rows) {
        const std::string got =
            r.count < 0 ? catalogue.t(r.lang, r.key) : catalogue.tp(r.lang, r.key, r.count);
        EXPECT_EQ(got, r.expected) << r.lang << " " << r.key << " " << r.count;
    }
    // Named values are filled alongside the count.
    EXPECT_EQ(catalogue.tp("cs", "files", 1, {{"where", "Praze"}}), "1 soubor v Praze");
}

TEST_F(CatalogueFallback, SimplePluralAndPluralThroughT) {
    // simple: _one only for exactly 1, named placeholders without a value stay
    EXPECT_EQ(catalogue.pluralSimple("cs", "sync_waiting", 3), "Čeká 3 změn");
    EXPECT_EQ(catalogue.pluralSimple("cs", "files", 1), "1 soubor v {where}");
    EXPECT_EQ(catalogue.pluralSimple("en", "files", 2, {{"where", "Bern"}}), "2 files in Bern");
    // through t: the category's key, else key_other (each via the t fallbacks)
    EXPECT_EQ(catalogue.tPlural("cs", "sync_waiting", 4), "Čekají 4 změny");
    EXPECT_EQ(catalogue.tPlural("cs", "files", 4, {{"where", "Brně"}}), "4 souborů v Brně");
    EXPECT_EQ(catalogue.tPlural("sv", "sync_waiting", 1), "1 change waiting");
    EXPECT_EQ(catalogue.tPlural("ja", "only_other", 1), "1 things");
    EXPECT_EQ(catalogue.tPlural("de", "nothing", 1), "nothing_other");
}

// The loader counts its calls. The failed Finnish attempt answers in English and is not kept, so
// the next lookup loads again: 2 calls. Eight threads then look up Hungarian 50 times each, and
// the yield widens the window for races, yet the count must rise by one only.
TEST(CatalogueLoading, OnceSharedAndRetriedAfterFailure) {
    std::atomic<int> calls{0};
    std::atomic<bool> fail{true};
    Catalogue catalogue({{"k", "en"}}, [&](std::string_view lang) -> Result<Messages> {
        ++calls;
        if (lang == "fi" && fail) return Error("network", "chunk failed", 503);
        std::this_thread::yield();
        return Messages{{"k", std::string(lang)}};
    });
    // a failed load yields English for that attempt only
    EXPECT_EQ(catalogue.t("fi", "k"), "en");
    fail = false;
    EXPECT_EQ(catalogue.t("fi", "k"), "fi");
    EXPECT_EQ(calls, 2);

    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) EXPECT_EQ(catalogue.t("hu", "k"), "hu");
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls, 3);  // hu loaded exactly once
    // English is served from the constructor's messages themselves, not from the loader.
    EXPECT_EQ(catalogue.messages("en").get(), &catalogue.english());
}

// ---- the shipped catalogues --------------------------------------------------------------

// Plural texts may spell the count out ("1 change") or use {n}: in some languages one
// category covers several counts (Russian 1 and 21, French 0 and 1).
std::vector<std::string> withoutCount(const std::string& key, std::vector<std::string> names) {
    // For any key ending in a plural suffix, "n" is dropped from the placeholder names before
    // comparison.
    for (std::string_view suffix : {"_zero", "_one", "_two", "_few", "_many", "_other"}) {
        if (key.ends_with(suffix)) {
            std::erase(names, "n");
            break;
        }
    }
    return names;
}

// "x_few" → "x_other" (also _many, _two, _zero); other keys give "".
std::string otherOfPluralForm(const std::string& key) {
    // The length check makes a key that is only the suffix give "" rather than a bare "_other".
    for (std::string_view suffix : {"_few", "_many", "_two", "_zero"}) {
        if (key.size() > suffix.size() && key.ends_with(suffix))
            return key.substr(0, key.size() - suffix.size()) + "_other";
    }
    return {};
}

// Each other language must have its own messages (not the English object) with more than 100
// entries. Every key must exist in English or match its family's _other text, share its
// placeholders (ignoring n for plural forms) and be non-empty.
TEST(BuiltInCatalogue, EveryLanguageLoadsAndMatchesEnglish) {
    auto& catalogue = Catalogue::builtIn();
    const Messages& en = catalogue.english();
    ASSERT_GT(en.size(), 1000u);
    for (const auto& lang : languages()) {
        if (lang.code == "en") continue;
        auto m = catalogue.messages(lang.code);
        ASSERT_NE(m.get(), &en) << lang.code << " has no catalogue of its own";
        EXPECT_GT(m->size(), 100u) << lang.code;
        for (const auto& [key, text] : *m) {
            auto it = en.find(key);
            // plural forms English does not have compare with the family's _other text
            if (it == en.end()) it = en.find(otherOfPluralForm(key));
            if (it == en.end()) {
                ADD_FAILURE() << lang.code << ": key not in English: " << key;
                continue;
            }
            EXPECT_EQ(withoutCount(key, placeholders(text)),
                      withoutCount(key, placeholders(it->second)))
                << lang.code << ": placeholders of " << key << " differ: " << text;
            EXPECT_FALSE(text.empty()) << lang.code << ": " << key;
        }
    }
}

TEST(BuiltInCatalogue, PluralFamiliesHaveOther) {
    // Keys that merely end in such a word.
    const std::set<std::string> kWordKeys = {
        "login_error_too_many", "login_link_too_many", "mfa_too_many",    "ownrep_title_many",
        "ownrep_title_one",     "ownrep_intro_many",   "ownrep_intro_one"};
    // Every _one/_few/_many key has its _other sibling, in English and each translation.
    for (const auto& lang : languages()) {
        auto m = Catalogue::builtIn().messages(lang.code);
        for (const auto& [key, text] : *m) {
            for (std::string_view suffix : {"_one", "_few", "_many"}) {
                if (key.size() <= suffix.size() || !key.ends_with(suffix)) continue;
                const std::string stem = key.substr(0, key.size() - suffix.size());
                if (kWordKeys.count(key)) continue;
                // The _other sibling may come from the translation or from English, since lookups
                // fall back to English.
                EXPECT_TRUE(m->count(stem + "_other") ||
                            Catalogue::builtIn().english().count(stem + "_other"))
                    << lang.code << ": " << key << " without " << stem << "_other";
            }
        }
    }
}

TEST(BuiltInCatalogue, FirstPagesAreTranslated) {
    // The frame, sign-in and status pages never show English inside another language.
    const char* keys[] = {"desk_ws_title",   "notfound_title", "load_failed_title",
                          "perm_none_title", "login_title",    "nav_stock",
                          "hk_title",        "toast_error",    "mail_err_network",
                          "ui_mob_sign_out", "action_back",    "ui_report_title"};
    for (const auto& lang : languages()) {
        if (lang.code == "en") continue;
        auto m = Catalogue::builtIn().messages(lang.code);
        for (const char* key : keys) {
            // The check is on the language's own messages, so an English fallback would not
            // satisfy it.
            EXPECT_TRUE(m->count(key)) << lang.code << " lacks " << key;
        }
    }
    // The free t, tp and replaceFirst functions are checked against the shipped texts.
    EXPECT_EQ(t("de", "desk_ws_continue"), "Weiter");
    EXPECT_EQ(t("en", "desk_ws_title"), "Which workspace is this?");
    EXPECT_EQ(replaceFirst(t("en", "desk_ws_unknown"), "{slug}", "acme"),
              "No workspace called acme.");
    EXPECT_EQ(tp("en", "sync_login_waiting", 1),
              "1 change from this Mac is waiting for your sign-in.");
}

}  // namespace
