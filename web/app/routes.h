// The route table: which page an address shows to whom. Pure logic, no HTML.
//
// Every address the interface knows is a row of one table (routes.cpp) naming a page id.
// Pages register a handler under that id (see pages.h); a page id without a handler shows
// the not-found page. Guards never render anything themselves: they answer with another
// page id or with an address that replaces the current one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sign_in_state.h"

namespace corvanta::web {

// Page ids of the frame's own pages.
namespace page {
inline constexpr const char* notFound = "not-found";
inline constexpr const char* signIn = "sign-in";
inline constexpr const char* wait = "wait";
inline constexpr const char* accessRestricted = "access-restricted";
inline constexpr const char* pending = "pending";
inline constexpr const char* noInstruments = "no-instruments";
inline constexpr const char* loadFailed = "load-failed";
inline constexpr const char* mfaChallenge = "mfa-challenge";
inline constexpr const char* mfaEnroll = "mfa-enroll";
inline constexpr const char* permissionDenied = "permission-denied";
inline constexpr const char* dashboard = "dashboard";
}  // namespace page

// How a page is framed.
enum class Frame {
    Outsider,  // token pages for outsiders: standard light look, no application layout
    Status,    // full-screen frame pages (sign-in problems, wait, not found outside the app)
    Portal,    // owner and client portal pages (standard look)
    Dealer,    // inside the application layout with navigation
    Plain,     // signed-in pages outside the dealer layout (profile, document viewer)
};

// Admin: a dealer page for the workspace's admins; staff get the permission notice.
enum class Guard { None, SecondFactor, Dealer, Admin, ClientPortal, ClientContracts, OwnerPortal };

enum class RouteSet { Outsider, SignedIn, Dealer };

struct RouteEntry {
    RouteSet set;
    std::string pattern;  // "/instrument/:id"
    std::string pageId;
    Guard guard = Guard::None;
    Frame frame = Frame::Dealer;
    std::string permission;        // required permission, "" for none
    bool tenantRefresher = false;  // remount when the tenant's settings change
};

// Everything the home route reads besides the sign-in state.
struct HomeInputs {
    std::optional<std::string> postLoginRedirect;  // per-tab corvo.postLoginRedirect
    std::optional<std::string> pendingImportUrl;   // a valid, unexpired pending import
};

struct Resolution {
    enum class Kind { Page, Replace };
    Kind kind = Kind::Page;
    std::string pageId;                         // Kind::Page
    std::string location;                       // Kind::Replace: address that replaces this one
    std::map<std::string, std::string> params;  // ":id" and friends
    Frame frame = Frame::Status;
    bool tenantRefresher = false;
    std::string pattern;  // the matched row, "" for the catch-all
    // Side effects the caller applies: the home route read these stores.
    bool consumedPostLoginRedirect = false;
    bool consumedPendingImport = false;

    static Resolution show(std::string id, Frame f) {
        Resolution r;
        r.pageId = std::move(id);
        r.frame = f;
        return r;
    }
    static Resolution replace(std::string to) {
        Resolution r;
        r.kind = Kind::Replace;
        r.location = std::move(to);
        return r;
    }
};

// What stands in for a page or an action behind `guard` (and `permission`, "" for none) for
// this sign-in state: nullopt when it may be shown or run, else the status page or the address
// that takes its place. Guards other than None and SecondFactor need a settled sign-in first
// (wait, sign-in and sign-in problem pages). Routes and guarded actions both ask this.
std::optional<Resolution> guardRefusal(Guard guard, const SignInState& state,
                                       std::string_view permission = {});

// Matches "/a/:x/b" against a path; fills params. Empty segments never match a parameter.
bool matchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params);

// True for paths only the outsider set answers (/public/, /m/, /s/).
bool isOutsiderPath(std::string_view path);

class RouteTable {
  public:
    // The full table of the application.
    static const RouteTable& standard();

    explicit RouteTable(std::vector<RouteEntry> entries) : entries_(std::move(entries)) {}

    // Decides what `path` shows for `state`. `path` is the decoded path without query.
    Resolution resolve(std::string_view path, const SignInState& state,
                       const HomeInputs& home = {}) const;

    const std::vector<RouteEntry>& entries() const { return entries_; }

  private:
    std::optional<Resolution> match(RouteSet set, std::string_view path) const;
    std::vector<RouteEntry> entries_;
};

}  // namespace corvanta::web
