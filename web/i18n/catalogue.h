// The message catalogue: every text the interface shows is looked up by key.
//
//   languages()                 the 17 interface languages (code, shown name, English name,
//                               greeting; the first eight form the picker's main group)
//   isSupported(code)           one of those codes?
//   chooseLanguage(stored, preferred)
//                               start-up choice: the stored `corvo.lang` when supported, else
//                               the first preferred language whose primary subtag is supported,
//                               else "en"
//   pluralCategory(lang, n)     "zero", "one", "two", "few", "many" or "other" from the
//                               language's plural rules (Portuguese as spoken in Portugal)
//   t(lang, key)                the language's text, else English, else the key itself
//   tp(lang, key, n, named)     plural text: key_<category>, else key_other in the language,
//                               else the same in English with English rules, else the text of
//                               key_other; every {n} becomes n, then each named placeholder
//   pluralSimple(lang, key, n, named)
//                               key_one when n is exactly 1, else key_other (through t); named
//                               placeholders with a value (and {n}) are filled, others stay
//   tPlural(lang, key, n, named)
//                               t of key_<category>; when that is missing everywhere, key_other
//   fill(text, named)           replaces every {name} that has a value
//   replaceFirst(text, from, to) replaces the first occurrence (callers of t use this)
//
// English is compiled in and always present; each other language is read from the embedded
// messages/<code>.json on first use and kept for the life of the process (thread-safe; a failed
// load yields English for that call only). A `Catalogue` can also be built from plain maps,
// which is how tests exercise the fallback rules.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta/error.h"

namespace corvanta::i18n {

struct Language {
    std::string_view code;      // "de"
    std::string_view shown;     // "Deutsch" (the picker's label)
    std::string_view english;   // "German"
    std::string_view greeting;  // "Hallo"
    bool mainGroup;             // first eight
};

const std::vector<Language>& languages();
bool isSupported(std::string_view code);
// `preferred` is the system's list of preferred languages ("de-CH", "en-GB", …), best first.
std::string chooseLanguage(std::optional<std::string_view> stored,
                           const std::vector<std::string>& preferred);

std::string pluralCategory(std::string_view lang, double count);

// Named placeholder values: {"name", "Anna"} fills {name}.
using Values = std::map<std::string, std::string, std::less<>>;
// One flat key → text map.
using Messages = std::unordered_map<std::string, std::string>;

// A count as inserted for {n}: whole numbers without decimals, others in shortest form.
std::string formatCount(double count);
std::string fill(std::string text, const Values& named);
std::string replaceFirst(std::string text, std::string_view from, std::string_view to);
// The placeholder names of a text ("{n} of {total}" → {"n", "total"}).
std::vector<std::string> placeholders(std::string_view text);
// Parses a catalogue file (a JSON object of strings).
Result<Messages> parseMessages(std::string_view json);

class Catalogue {
  public:
    // Reads one non-English language's map; called at most once per success.
    using Loader = std::function<Result<Messages>(std::string_view lang)>;

    Catalogue(Messages english, Loader loader);
    ~Catalogue();
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // The built-in catalogue (embedded message files).
    static Catalogue& builtIn();

    // The map for `lang` (English for "en", unknown codes and failed loads).
    std::shared_ptr<const Messages> messages(std::string_view lang) const;
    const Messages& english() const;

    std::string t(std::string_view lang, std::string_view key) const;
    std::string tp(std::string_view lang, std::string_view key, double count,
                   const Values& named = {}) const;
    std::string pluralSimple(std::string_view lang, std::string_view key, double count,
                             const Values& named = {}) const;
    std::string tPlural(std::string_view lang, std::string_view key, double count,
                        const Values& named = {}) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same lookups on the built-in catalogue.
std::string t(std::string_view lang, std::string_view key);
std::string tp(std::string_view lang, std::string_view key, double count, const Values& named = {});
std::string pluralSimple(std::string_view lang, std::string_view key, double count,
                         const Values& named = {});
std::string tPlural(std::string_view lang, std::string_view key, double count,
                    const Values& named = {});

}  // namespace corvanta::i18n
