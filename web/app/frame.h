// The dealer frame around the pages: the language each window speaks (device choice, the
// system's languages, the account's stored choice), the workspace's regional style for dates
// and amounts, and the navigation (bars, menus, preferences, shortcuts) with its actions.
//
// The runtime calls it at three points of every request: enter() before anything renders,
// follow() once the sign-in state is known, and dealerView() for pages in the dealer layout.
#pragma once

#include <memory>
#include <string>

#include "app/sign_in_state.h"
#include "app/storage.h"
#include "app/texts.h"
#include "corvanta/http.h"
#include "corvanta/json.h"

namespace corvanta::web {

struct AppSettings;
class Pages;
class Session;

namespace key {
inline constexpr const char* lang = "corvo.lang";
inline constexpr const char* regionalPrefix = "corvo.regional.";
}  // namespace key

class FrameRuntime {
  public:
    FrameRuntime(const AppSettings& settings, KeyValueStore& device);
    ~FrameRuntime();

    // The session's language for this request (a full page load chooses again from the device
    // and the preferred languages; htmx requests keep the window's language).
    std::string enter(const http::Request& request, Session& session);
    // Follows the signed-in account (its language and navigation preferences) when the account
    // of the session changed, and sets the request's language and the workspace's regional style.
    void follow(Session& session, const SignInState& state, SignInStateProvider& signIn,
                const std::string& slug);
    // The view of the dealer layout for `request` (merged into the document's view).
    Json dealerView(const http::Request& request, Session& session, const SignInState& state,
                    SignInStateProvider& signIn, const std::string& slug);

    // The frame's actions (/_app/lang, /_app/nav/…, /_app/frame/refresh).
    void install(Pages& pages);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvanta::web
