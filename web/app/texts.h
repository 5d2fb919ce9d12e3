// Catalogue lookup used by the interface: t(key) gives the text of a key in the language of
// the request being answered, with {name}-style placeholders filled by `fill`.
//
// The runtime sets the language (and the workspace's regional style) for the duration of each
// request with a RequestLocale; code that runs outside a request reads English and no style.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta::i18n {
struct Regional;
}

namespace corvanta::web {

// The text of `key` in the current language, else English, else the key itself.
std::string t(std::string_view key);
// Plural text of `key` for `count` in the current language ({n} and named values filled).
std::string tp(std::string_view key, double count,
               std::initializer_list<std::pair<std::string_view, std::string_view>> values = {});

// Replaces "{name}" placeholders with the given values (values are taken literally).
std::string fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The language of the request being answered ("en" outside a request).
std::string currentLanguage();
// The workspace's regional style for this request, or nullptr.
const i18n::Regional* currentRegional();

// Dates ("yyyy-MM-dd" as stored) and amounts in the current language and regional style.
std::string formatDay(std::string_view day);
std::string formatAmount(std::optional<double> amount, std::string_view currency);

// Changes the current request's language or regional style (nothing outside a request).
void setRequestLanguage(std::string lang);
void setRequestRegional(std::optional<i18n::Regional> regional);

// Sets the current language (and no regional style) on this thread until destroyed.
class RequestLocale {
  public:
    explicit RequestLocale(std::string lang);
    ~RequestLocale();
    RequestLocale(const RequestLocale&) = delete;
    RequestLocale& operator=(const RequestLocale&) = delete;

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace corvanta::web
