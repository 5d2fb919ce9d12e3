/*
 * Looks up interface texts by key in a chosen language, falling back to English and then to the
 * key itself, and picks plural forms with ICU plural rules. A Catalogue holds the English map and
 * a loader for the other languages. messages() runs that loader once per language and shares one
 * pending future among callers who ask at the same time; a successful map is kept for the
 * catalogue's lifetime, while a failed one is forgotten so a later call loads again. t, tp,
 * pluralSimple and tPlural all read through messages() and fill placeholders afterwards. The free
 * functions forward to builtIn(), which reads the embedded JSON files.
 */
#include "i18n/catalogue.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "corvanta/embedded.h"
#include "corvanta/log.h"

// Declared only here; the bundle it returns supplies the en.json and <code>.json files that
// builtIn() reads.
const corvanta::embedded::Bundle& corvantaI18nMessages();

namespace corvanta::i18n {

namespace {

// languages() returns this list in this order, and the last field is true for exactly the first
// eight entries.
const std::vector<Language> kLanguages = {
    {"en", "English", "English", "Hello", true},
    {"de", "Deutsch", "German", "Hallo", true},
    {"es", "Español", "Spanish", "Hola", true},
    {"fr", "Français", "French", "Bonjour", true},
    {"it", "Italiano", "Italian", "Ciao", true},
    {"ko", "한국어", "Korean", "안녕하세요", true},
    {"zh", "中文", "Chinese", "你好", true},
    {"ja", "日本語", "Japanese", "こんにちは", true},
    {"nl", "Nederlands", "Dutch", "Hallo", false},
    {"pl", "Polski", "Polish", "Dzień dobry", false},
    {"cs", "Čeština", "Czech", "Dobrý den", false},
    {"hu", "Magyar", "Hungarian", "Jó napot", false},
    {"ro", "Română", "Romanian", "Bună ziua", false},
    {"pt", "Português", "Portuguese", "Olá", false},
    {"sv", "Svenska", "Swedish", "Hej", false},
    {"fi", "Suomi", "Finnish", "Hei", false},
    {"ru", "Русский", "Russian", "Здравствуйте", false},
};

// Lowercases byte by byte, which is enough for language subtags because they are ASCII.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Plural rules per language, made once. Portuguese follows Portugal's rules.
const icu::PluralRules* rulesFor(std::string_view lang) {
    // The lock covers both the lookup and the creation, so each language's rules are built at most
    // once even when several threads ask together. Map nodes are never replaced, so the raw
    // pointers handed out stay valid.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(lang); it != cache.end()) return it->second.get();
    // Only Portuguese gets a region; every other code reaches ICU as a bare language code.
    std::string localeId = lang == "pt" ? "pt_PT" : std::string(lang);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(
        icu::PluralRules::forLocale(icu::Locale(localeId.c_str()), status));
    // A failed build is cached as null, so that language is never tried again and pluralCategory
    // falls back to its own rule.
    if (U_FAILURE(status)) rules.reset();
    auto* raw = rules.get();
    cache.emplace(std::string(lang), std::move(rules));
    return raw;
}

// Scanning continues after each inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` would never advance, hence the early return. Example:
// ("{n}/{n}", "{n}", "3") gives "3/3".
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// The pointer aims into the map, so callers hold the map's shared_ptr for as long as they use it.
const std::string* find(const Messages& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// ("items", "few") gives "items_few", the form the catalogue files use for plural keys.
std::string withSuffix(std::string_view key, std::string_view suffix) {
    std::string out(key);
    out += '_';
    out += suffix;
    return out;
}

// {n} is filled before the named values, so a named value called "n" never replaces the count in
// tp and tPlural.
std::string fillCount(std::string text, double count, const Values& named) {
    text = replaceAll(std::move(text), "{n}", formatCount(count));
    return fill(std::move(text), named);
}

}  // namespace

const std::vector<Language>& languages() {
    return kLanguages;
}

bool isSupported(std::string_view code) {
    return std::any_of(kLanguages.begin(), kLanguages.end(),
                       [&](const Language& l) { return l.code == code; });
}

std::string chooseLanguage(std::optional<std::string_view> stored,
                           const std::vector<std::string>& preferred) {
    // The stored code must match a supported code exactly. Preferred tags are cut at the first "-"
    // or "_" and lowercased, so "de-CH" and "DE_ch" both give "de".
    if (stored && isSupported(*stored)) return std::string(*stored);
    for (const auto& tag : preferred) {
        // With no separator, find_first_of returns npos and substr keeps the whole tag.
        std::string primary = lower(tag.substr(0, tag.find_first_of("-_")));
        if (isSupported(primary)) return primary;
    }
    return "en";
}

// ICU answers with keywords such as "one" or "few". Without rules for the language, or with an
// empty answer, exactly 1 gives "one" and every other count gives "other".
std::string pluralCategory(std::string_view lang, double count) {
    if (const auto* rules = rulesFor(lang)) {
        std::string out;
        rules->select(count).toUTF8String(out);
        if (!out.empty()) return out;
    }
    return count == 1 ? "one" : "other";
}

// Whole numbers below 1e15 in magnitude print as integers ("3", not "3.000000"), and that bound
// keeps the cast to long long exact. NaN and the infinities get fixed words. Any other value uses
// to_chars's shortest round-trip form, so 2.5 gives "2.5".
std::string formatCount(double count) {
    if (std::isfinite(count) && std::floor(count) == count && std::fabs(count) < 1e15) {
        return std::to_string(static_cast<long long>(count));
    }
    if (std::isnan(count)) return "NaN";
    if (std::isinf(count)) return count > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, count);
    return std::string(buf, res.ptr);
}

// Names are applied in the map's alphabetical order, each across the whole text. A {name} without
// a value is left as written.
std::string fill(std::string text, const Values& named) {
    for (const auto& [name, value] : named) {
        text = replaceAll(std::move(text), "{" + name + "}", value);
    }
    return text;
}

std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    if (auto pos = text.find(from); pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// A placeholder is "{", then a letter or underscore, then letters, digits or underscores, then
// "}". Texts such as "{1}" or "{ a}" are skipped. The set drops duplicates and sorts, so "{total}
// of {n} {n}" gives {"n", "total"}.
std::vector<std::string> placeholders(std::string_view text) {
    std::set<std::string> names;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') continue;
        size_t j = i + 1;
        if (j >= text.size() ||
            !(std::isalpha(static_cast<unsigned char>(text[j])) || text[j] == '_'))
            continue;
        while (j < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
            ++j;
        if (j < text.size() && text[j] == '}') names.emplace(text.substr(i + 1, j - i - 1));
    }
    return {names.begin(), names.end()};
}

// With exceptions turned off (the third argument), bad JSON gives a discarded value instead of
// throwing. The first entry that is not a string fails the whole file, so a partial catalogue is
// never returned.
Result<Messages> parseMessages(std::string_view json) {
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return Error("bad-catalogue", "catalogue is not a JSON object", 500);
    }
    Messages out;
    out.reserve(doc.size());
    for (auto& [key, value] : doc.items()) {
        if (!value.is_string()) {
            return Error("bad-catalogue", "catalogue entry " + key + " is not text", 500);
        }
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

struct Catalogue::Impl {
    // Held by shared_ptr so messages() can hand out English with the same ownership as a loaded
    // language.
    std::shared_ptr<const Messages> english;
    Loader loader;
    // Guards only `loads`; the loader itself runs outside the lock.
    mutable std::mutex mutex;
    // A finished load stays; a load in progress is shared by every caller.
    mutable std::map<std::string, std::shared_future<std::shared_ptr<const Messages>>, std::less<>>
        loads;
};

Catalogue::Catalogue(Messages english, Loader loader) : impl_(std::make_unique<Impl>()) {
    impl_->english = std::make_shared<const Messages>(std::move(english));
    impl_->loader = std::move(loader);
}

Catalogue::~Catalogue() = default;

const Messages& Catalogue::english() const {
    return *impl_->english;
}

std::shared_ptr<const Messages> Catalogue::messages(std::string_view lang) const {
    // English, unsupported codes and a catalogue without a loader return at once, without taking
    // the lock or touching the cache.
    if (lang == "en" || !isSupported(lang) || !impl_->loader) return impl_->english;
    // Only the caller that registers this promise's future runs the loader; every other caller
    // waits on the shared future.
    std::promise<std::shared_ptr<const Messages>> promise;
    {
        std::unique_lock lock(impl_->mutex);
        // Another caller has finished or started this language. The future is copied and waited on
        // outside the lock, so a slow load does not block other languages. A null result means the
        // load failed, and English is used instead.
        if (auto it = impl_->loads.find(lang); it != impl_->loads.end()) {
            auto pending = it->second;
            lock.unlock();
            auto loaded = pending.get();
            return loaded ? loaded : impl_->english;
        }
        impl_->loads.emplace(std::string(lang), promise.get_future().share());
    }
    // Preset to an error so that a loader that throws still ends as a failed Result.
    Result<Messages> result = Error("bad-catalogue", "loader failed", 500);
    try {
        result = impl_->loader(lang);
    } catch (const std::exception& e) {
        result = Error("bad-catalogue", e.what(), 500);
    }
    // The entry is erased before the promise is set, so the next call tries the load again while
    // callers already waiting get null. find cannot miss here, because only the caller that
    // inserted the entry erases it.
    if (!result) {
        logFailure("translations",
                   "could not load " + std::string(lang) + ": " + result.error().describe());
        {
            std::lock_guard lock(impl_->mutex);
            impl_->loads.erase(impl_->loads.find(lang));
        }
        promise.set_value(nullptr);  // waiting callers fall back to English as well
        return impl_->english;
    }
    // The entry stays in `loads` holding this map, so later calls return it without loading again.
    auto loaded = std::make_shared<const Messages>(std::move(result).value());
    promise.set_value(loaded);
    return loaded;
}

std::string Catalogue::t(std::string_view lang, std::string_view key) const {
    std::string k(key);
    // `m` lives through the if-statement, so the pointer into its map stays valid while the text
    // is copied. Example: t("de", "no.such.key") returns "no.such.key" when neither German nor
    // English has it.
    if (auto m = messages(lang); const auto* text = find(*m, k)) return *text;
    if (const auto* text = find(english(), k)) return *text;
    return k;
}

std::string Catalogue::tp(std::string_view lang, std::string_view key, double count,
                          const Values& named) const {
    // Example: lang "pl" with count 5 looks up "items_many" in Polish, then "items_other" in
    // Polish, then English "items_other" (English rules give "other"). If all of these are
    // missing, the literal "items_other" is filled and returned.
    const std::string other = withSuffix(key, "other");
    auto m = messages(lang);
    const std::string* text = find(*m, withSuffix(key, pluralCategory(lang, count)));
    if (!text) text = find(*m, other);
    if (!text) text = find(english(), withSuffix(key, pluralCategory("en", count)));
    if (!text) text = find(english(), other);
    return fillCount(text ? *text : other, count, named);
}

std::string Catalogue::pluralSimple(std::string_view lang, std::string_view key, double count,
                                    const Values& named) const {
    // Plural rules are ignored here: only exactly 1 takes _one, so 0 and 1.5 take _other. A key
    // missing everywhere comes back from t as the suffixed key itself.
    std::string text = t(lang, withSuffix(key, count == 1 ? "one" : "other"));
    Values all = named;
    // emplace does not overwrite, so a caller's own "n" value takes precedence over the formatted
    // count.
    all.emplace("n", formatCount(count));
    return fill(std::move(text), all);
}

// t returns the key itself when the language and English both lack it, and comparing with `exact`
// detects that case. The _other lookup then falls back through the language, English and the key
// in the same way.
std::string Catalogue::tPlural(std::string_view lang, std::string_view key, double count,
                               const Values& named) const {
    const std::string exact = withSuffix(key, pluralCategory(lang, count));
    std::string text = t(lang, exact);
    if (text == exact) text = t(lang, withSuffix(key, "other"));
    return fillCount(std::move(text), count, named);
}

// The function-local static is built once, and its initialization is thread-safe. The store is
// static too, because the loader lambda reads it after this initializer returns. A missing or
// unreadable en.json leaves English empty, so t then returns bare keys.
Catalogue& Catalogue::builtIn() {
    static Catalogue catalogue = [] {
        static const embedded::Store store(corvantaI18nMessages());
        Messages english;
        if (auto file = store.read("en.json")) {
            auto parsed = parseMessages(*file);
            if (parsed)
                english = std::move(parsed).value();
            else
                logFailure("translations", "could not load en: " + parsed.error().describe());
        }
        return Catalogue(std::move(english), [](std::string_view lang) -> Result<Messages> {
            auto file = store.read(std::string(lang) + ".json");
            if (!file) return Error("not-found", "no catalogue file", 404);
            return parseMessages(*file);
        });
    }();
    return catalogue;
}

// The first call to any of these forwards reads en.json through builtIn().
std::string t(std::string_view lang, std::string_view key) {
    return Catalogue::builtIn().t(lang, key);
}
std::string tp(std::string_view lang, std::string_view key, double count, const Values& named) {
    return Catalogue::builtIn().tp(lang, key, count, named);
}
std::string pluralSimple(std::string_view lang, std::string_view key, double count,
                         const Values& named) {
    return Catalogue::builtIn().pluralSimple(lang, key, count, named);
}
std::string tPlural(std::string_view lang, std::string_view key, double count,
                    const Values& named) {
    return Catalogue::builtIn().tPlural(lang, key, count, named);
}

}  // namespace corvanta::i18n
