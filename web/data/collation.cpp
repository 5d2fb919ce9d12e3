/*
 * Builds ICU collators at primary strength with numeric ordering, caches one prototype per locale
 * string, and gives each Collation its own clone. Keys are ICU sort keys returned as byte strings.
 */
#include "data/collation.h"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <map>
#include <mutex>

namespace corvanta::data {
namespace {

// One configured collator per locale, cloned for each use (clones are cheap and not shared
// between threads).
std::unique_ptr<icu::Collator> makeCollator(std::string_view locale) {
    static std::mutex mutex;
    // std::less<> lets find() take the string_view without building a string. A locale that fails
    // falls back to root; if root fails too, null is cached and every key is empty.
    static std::map<std::string, std::unique_ptr<icu::Collator>, std::less<>> prototypes;
    std::lock_guard lock(mutex);
    auto it = prototypes.find(locale);
    if (it == prototypes.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::string name(locale);
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(
            name.empty() ? icu::Locale::getRoot() : icu::Locale(name.c_str()), status));
        if (U_FAILURE(status) || !c) {
            status = U_ZERO_ERROR;
            c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (c) {
            c->setStrength(icu::Collator::PRIMARY);
            c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        }
        it = prototypes.emplace(name, std::move(c)).first;
    }
    return it->second ? std::unique_ptr<icu::Collator>(it->second->clone()) : nullptr;
}

std::string sortKeyOf(icu::Collator* c, std::string_view text) {
    if (!c || text.empty()) return {};
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Starts with a 64-byte buffer. getSortKey returns the length it needs, so a longer key is
    // fetched a second time at exactly that size.
    std::string key(64, '\0');
    int32_t n =
        c->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    if (n > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(n));
        n = c->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), n);
    }
    // The returned length counts ICU's terminating zero: n = 10 keeps 9 bytes.
    key.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);  // drop the trailing zero byte
    return key;
}

}  // namespace

struct Collation::Impl {
    std::unique_ptr<icu::Collator> collator;
};

Collation::Collation(std::string_view locale) : impl_(std::make_unique<Impl>()) {
    impl_->collator = makeCollator(locale);
}
Collation::~Collation() = default;
Collation::Collation(Collation&&) noexcept = default;

std::string Collation::key(std::string_view text) const {
    return sortKeyOf(impl_->collator.get(), text);
}

// Builds a fresh Collation for every call, so each call takes the prototype lock and makes a
// clone.
std::string collationKey(std::string_view text, std::string_view locale) {
    return Collation(locale).key(text);
}

}  // namespace corvanta::data
