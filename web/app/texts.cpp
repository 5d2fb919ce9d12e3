/*
 * Keeps the language and regional style of the request being answered on each thread. A
 * RequestLocale points the thread's current pointer at its own Locale and restores the previous
 * one when destroyed, so scopes nest. Every lookup and formatting call reads the language through
 * lang(), which gives English when no scope is active. The two setters change only the innermost
 * active scope and do nothing outside one.
 */
#include "app/texts.h"

#include <memory>

#include "i18n/catalogue.h"
#include "i18n/formats.h"

namespace corvanta::web {
namespace {

struct Locale {
    std::string lang = "en";
    std::optional<i18n::Regional> regional;
};
// Points at the Locale of the innermost live RequestLocale on this thread, or null outside every
// one.
thread_local Locale* current = nullptr;

const std::string& lang() {
    static const std::string english = "en";
    return current ? current->lang : english;
}

}  // namespace

// Held behind a unique_ptr so that current can point at the Locale for the whole life of the
// RequestLocale.
struct RequestLocale::Saved {
    Locale locale;
    Locale* previous = nullptr;
};

// An unsupported language becomes "en". The outer pointer is saved so the destructor can restore
// it, which requires scopes on a thread to end in reverse order of creation.
RequestLocale::RequestLocale(std::string language) : saved_(std::make_unique<Saved>()) {
    saved_->locale.lang = i18n::isSupported(language) ? std::move(language) : "en";
    saved_->previous = current;
    current = &saved_->locale;
}

RequestLocale::~RequestLocale() {
    current = saved_->previous;
}

void setRequestLanguage(std::string language) {
    if (current) current->lang = i18n::isSupported(language) ? std::move(language) : "en";
}

void setRequestRegional(std::optional<i18n::Regional> regional) {
    if (current) current->regional = std::move(regional);
}

std::string currentLanguage() {
    return lang();
}

const i18n::Regional* currentRegional() {
    return current && current->regional ? &*current->regional : nullptr;
}

std::string t(std::string_view key) {
    return i18n::t(lang(), key);
}

std::string tp(std::string_view key, double count,
               std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    i18n::Values named;
    for (const auto& [k, v] : values) named.emplace(std::string(k), std::string(v));
    return i18n::tp(lang(), key, count, named);
}

std::string fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    for (const auto& [name, value] : values) {
        std::string placeholder = "{" + std::string(name) + "}";
        // The search resumes after the inserted value, so a value is never scanned for its own
        // placeholder: fill("{a}", {{"a","{a}"}}) gives "{a}". A later pair does see placeholders
        // brought in by earlier values: "{a}" with {{"a","{b}"},{"b","x"}} gives "x".
        for (size_t pos = text.find(placeholder); pos != std::string::npos;
             pos = text.find(placeholder, pos + value.size())) {
            text.replace(pos, placeholder.size(), value);
        }
    }
    return text;
}

std::string formatDay(std::string_view day) {
    return i18n::formatDate(lang(), currentRegional(), day);
}

std::string formatAmount(std::optional<double> amount, std::string_view currency) {
    return i18n::formatMoney(lang(), currentRegional(), amount, currency);
}

}  // namespace corvanta::web
