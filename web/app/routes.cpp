/*
 * Decides what a request path shows for a given sign-in state. A shared route table holds three
 * sets of rows, outsider, signed-in and dealer, each with a guard, frame and optional permission.
 * resolve handles outsider paths first, then settles the sign-in gate, then tries the signed-in
 * rows and finally the dealer rows, handing the home entry to resolveHome. Each outcome is a
 * Resolution that either shows a page in a frame or replaces the address.
 */
#include "app/routes.h"

#include <memory>

#include "corvanta/http.h"

namespace corvanta::web {

// ---- sign-in state helpers -------------------------------------------------------------

Role roleFromText(std::string_view text) {
    // Only Admin also accepts lower case; all other role names must match exactly, and anything
    // else is Role::Other.
    if (text == "Admin" || text == "admin") return Role::Admin;
    if (text == "Staff") return Role::Staff;
    if (text == "Owner") return Role::Owner;
    if (text == "Client") return Role::Client;
    return Role::Other;
}

// Admins hold every permission and only staff are checked against the map, where a missing entry
// counts as granted and only an explicit false denies; owners, clients and others never pass.
bool SignedInUser::can(std::string_view permission) const {
    if (role == Role::Admin) return true;
    if (role != Role::Staff) return false;
    auto it = permissions.find(std::string(permission));
    return it == permissions.end() || it->second;
}

SignInProblem problemFromText(std::string_view text) {
    // An empty text means no problem; an unknown one becomes Other, which the sign-in gate shows
    // as the sign-in page.
    if (text.empty()) return SignInProblem::None;
    if (text == "user_not_registered") return SignInProblem::UserNotRegistered;
    if (text == "access_pending") return SignInProblem::AccessPending;
    if (text == "load_failed") return SignInProblem::LoadFailed;
    if (text == "mfa_required") return SignInProblem::MfaRequired;
    if (text == "mfa_enroll_required") return SignInProblem::MfaEnrollRequired;
    return SignInProblem::Other;
}

namespace {
class SignedOutProvider final : public SignInStateProvider {
  public:
    // Every session reads as signed out, and signing out always succeeds.
    SignInState state(Session&) override { return SignInState::signedOut(); }
    Status signOut(Session&) override { return {}; }
};
}  // namespace

std::shared_ptr<SignInStateProvider> signedOutProvider() {
    // One instance is created on first use and shared by every caller.
    static auto provider = std::make_shared<SignedOutProvider>();
    return provider;
}

// ---- matching --------------------------------------------------------------------------

bool matchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params) {
    // A trailing slash is ignored ("/stock/" is "/stock"), the root stays "/".
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Walks pattern and path one "/segment" at a time; both must run out together, so "/loan/:id"
    // does not match "/loan/4/contract". A ":name" segment binds any non-empty segment:
    // "/loan/:id/contract" on "/loan/42/contract" gives id=42. "/" matches "/" as one empty
    // segment on each side.
    std::map<std::string, std::string> found;
    size_t pi = 0, si = 0;
    while (pi < pattern.size() || si < path.size()) {
        if (pi >= pattern.size() || si >= path.size()) return false;
        if (pattern[pi] != '/' || path[si] != '/') return false;
        ++pi;
        ++si;
        size_t pe = pattern.find('/', pi);
        size_t se = path.find('/', si);
        if (pe == std::string_view::npos) pe = pattern.size();
        if (se == std::string_view::npos) se = path.size();
        auto pseg = pattern.substr(pi, pe - pi);
        auto sseg = path.substr(si, se - si);
        if (!pseg.empty() && pseg.front() == ':') {
            // A parameter never binds an empty segment, so "/loan//contract" fails against
            // "/loan/:id/contract".
            if (sseg.empty()) return false;
            found[std::string(pseg.substr(1))] = std::string(sseg);
        } else if (pseg != sseg) {
            return false;
        }
        pi = pe;
        si = se;
    }
    // params is written only on a full match; a failed match leaves the caller's map untouched.
    if (params) *params = std::move(found);
    return true;
}

bool isOutsiderPath(std::string_view path) {
    // Prefix tests at position 0; "/public" without the trailing slash is not an outsider path.
    return path.rfind("/public/", 0) == 0 || path.rfind("/m/", 0) == 0 || path.rfind("/s/", 0) == 0;
}

// ---- the table -------------------------------------------------------------------------

namespace {

std::vector<RouteEntry> standardEntries() {
    using S = RouteSet;
    using G = Guard;
    using F = Frame;
    std::vector<RouteEntry> e;
    // Outsider pages (set A). The same rows serve navigation inside the application.
    auto outsider = [&](std::string pattern, std::string id, bool secondFactor, bool refresher) {
        e.push_back({S::Outsider, pattern, id, secondFactor ? G::SecondFactor : G::None,
                     F::Outsider, "", false});
        e.push_back(
            {S::SignedIn, std::move(pattern), std::move(id), G::None, F::Outsider, "", refresher});
    };
    outsider("/public/instrument/:id", "public-instrument", false, false);
    outsider("/public/approval/:id", "public-approval", true, true);
    outsider("/public/sign/:id", "public-sign", true, true);
    outsider("/public/sign-consignment/:id", "public-sign-consignment", true, true);
    outsider("/public/chat/:token", "public-chat", false, false);
    outsider("/public/owner/:token", "owner-report", false, false);
    outsider("/public/repair/:token", "repair-status", false, false);
    outsider("/public/handover/:token", "handover-confirmation", false, false);
    outsider("/s/:kind/:token", "short-link", false, false);
    outsider("/m/instrument/:id", "label-instrument", true, false);
    // /view/:id gets an outsider row here and a separate signed-in row in the plain frame below,
    // not the pair the helper makes.
    e.push_back({S::Outsider, "/view/:id", "document-viewer", G::None, F::Outsider, "", false});

    // Signed in, outside the dealer layout.
    auto portal = [&](std::string pattern, std::string id, Guard g) {
        // Portal rows live in the signed-in set, so resolve tries them before any dealer row; each
        // carries its own role guard and the refresher flag.
        e.push_back({S::SignedIn, std::move(pattern), std::move(id), g, F::Portal, "", true});
    };
    portal("/my-collection", "client-collection", G::ClientPortal);
    portal("/my-collection/:id", "client-instrument", G::ClientPortal);
    portal("/my-contracts", "client-contracts", G::ClientContracts);
    portal("/my-instruments", "owner-instruments", G::OwnerPortal);
    portal("/owner/instrument/:id", "owner-instrument", G::OwnerPortal);
    e.push_back({S::SignedIn, "/profile", "profile", G::None, F::Plain, "", false});
    e.push_back({S::SignedIn, "/view/:id", "document-viewer", G::None, F::Plain, "", false});

    // Dealer pages, all under the dealer guard.
    auto dealer = [&](std::string pattern, std::string id, std::string permission = "") {
        // Dealer rows share the dealer guard; a non-empty permission is checked by guardRefusal
        // after the guard passes.
        e.push_back({S::Dealer, std::move(pattern), std::move(id), G::Dealer, F::Dealer,
                     std::move(permission), false});
    };
    // Both "/" and "/dashboard" carry the dashboard id, which resolve hands to resolveHome instead
    // of the dealer guard.
    dealer("/", page::dashboard);
    dealer("/dashboard", page::dashboard);
    dealer("/showroom", "showroom");
    dealer("/showroom/instrument/:id", "showroom-instrument");
    dealer("/stock", "inventory");
    dealer("/stock/count", "stock-count");
    dealer("/instrument/:id", "instrument");
    dealer("/external/instrument/:id", "external-instrument");
    dealer("/approvals", "approvals");
    dealer("/contacts", "contacts");
    dealer("/sync", "sync");
    dealer("/contacts/:id", "contact");
    dealer("/news", "news");
    dealer("/travel-guide", "travel-guide");
    dealer("/instrument/:id/travel", "instrument-travel");
    dealer("/zeltomarket", "zeltomarket");
    dealer("/consign", "consign");
    dealer("/consignment/:id", "consignment");
    dealer("/consignment-preview", "consignment-preview");
    dealer("/new-consignment", "new-consignment", "contracts_create");
    dealer("/sales", "sales");
    dealer("/sales/new", "sale-new", "contracts_create");
    dealer("/sale/:id", "sale");
    dealer("/reservations", "reservations");
    dealer("/loan-calendar", "loan-calendar");
    dealer("/loan/:id", "loan");
    dealer("/loan/:id/contract", "loan-contract");
    dealer("/handovers", "handovers");
    dealer("/handover/start/:loanId", "handover-start");
    dealer("/handover/:id", "handover");
    dealer("/new-approval", "new-approval", "contracts_create");
    dealer("/approval-preview", "approval-preview");
    dealer("/inbox", "inbox");
    dealer("/inbox/:kind/:id", "inbox-item");
    dealer("/market-inquiries", "market-inquiries");
    dealer("/settings", "settings");
    dealer("/settings/offline", "settings-offline");
    // These two use the admin guard, which refuses staff even though staff pass the dealer guard.
    e.push_back(
        {S::Dealer, "/settings/contracts", "settings-contracts", G::Admin, F::Dealer, "", false});
    e.push_back(
        {S::Dealer, "/settings/invoices", "settings-invoices", G::Admin, F::Dealer, "", false});
    dealer("/settings/encryption", "settings-encryption");
    dealer("/archive", "archive");
    dealer("/workshop", "workshop");
    dealer("/trash", "trash");
    dealer("/analytics", "analytics");
    return e;
}

bool hasInvited(const SignedInUser& u) {
    return !u.invitedInstrumentIds.empty();
}

// Pages behind a role guard need a settled sign-in: what stands in while there is none.
std::optional<Resolution> signInGate(const SignInState& state) {
    using Phase = SignInState::Phase;
    // Loading shows the wait page; a settled sign-in with a user lets the caller go on.
    if (state.phase == Phase::Loading) return Resolution::show(page::wait, Frame::Status);
    if (state.phase == Phase::SignedIn && state.user) return std::nullopt;
    // Only the Problem phase maps to a specific page; signed out, an unknown problem or a
    // signed-in state without a user all end on the sign-in page.
    switch (state.phase == Phase::Problem ? state.problem : SignInProblem::None) {
        case SignInProblem::UserNotRegistered:
            return Resolution::show(page::accessRestricted, Frame::Status);
        case SignInProblem::AccessPending:
            return Resolution::show(page::pending, Frame::Status);
        case SignInProblem::LoadFailed:
            return Resolution::show(page::loadFailed, Frame::Status);
        case SignInProblem::MfaRequired:
            return Resolution::show(page::mfaChallenge, Frame::Status);
        case SignInProblem::MfaEnrollRequired:
            return Resolution::show(page::mfaEnroll, Frame::Status);
        default:
            return Resolution::show(page::signIn, Frame::Status);
    }
}

// What a guard makes of a matched page. nullopt: show the page.
std::optional<Resolution> applyGuard(Guard guard, const SignInState& state) {
    // With no user, role checks read a default-constructed user instead of dereferencing null.
    static const SignedInUser nobody;
    const SignedInUser& u = state.user ? *state.user : nobody;
    switch (guard) {
        case Guard::None:
            return std::nullopt;
        // Stops only on the two second-factor problems; every other state, signed out included,
        // passes.
        case Guard::SecondFactor:
            if (state.phase == SignInState::Phase::Problem) {
                if (state.problem == SignInProblem::MfaRequired)
                    return Resolution::show(page::mfaChallenge, Frame::Status);
                if (state.problem == SignInProblem::MfaEnrollRequired)
                    return Resolution::show(page::mfaEnroll, Frame::Status);
            }
            return std::nullopt;
        case Guard::Dealer:
            // Staff and admins pass; owners go to their instruments, clients to their collection
            // when invited to any instrument or to a status page otherwise, other roles to the
            // pending page.
            switch (u.role) {
                case Role::Admin:
                case Role::Staff:
                    return std::nullopt;
                case Role::Owner:
                    return Resolution::replace("/my-instruments");
                case Role::Client:
                    if (hasInvited(u)) return Resolution::replace("/my-collection");
                    return Resolution::show(page::noInstruments, Frame::Status);
                case Role::Other:
                    return Resolution::show(page::pending, Frame::Status);
            }
            // Reached only for a role value outside the enumerators, which then falls out to
            // showing the page.
            break;
        case Guard::ClientPortal:
            // Staff and admins are sent to the dashboard and owners to their instruments; clients
            // and Other pass.
            if (u.role == Role::Admin || u.role == Role::Staff)
                return Resolution::replace("/dashboard");
            if (u.role == Role::Owner) return Resolution::replace("/my-instruments");
            return std::nullopt;
        case Guard::ClientContracts:
            if (u.role == Role::Admin || u.role == Role::Staff)
                return Resolution::replace("/dashboard");
            return std::nullopt;
        case Guard::Admin:
            // Staff get permission-denied inside the dealer frame; every other role is judged as
            // by the dealer guard, so only admins reach the page.
            if (u.role == Role::Staff)
                return Resolution::show(page::permissionDenied, Frame::Dealer);
            return applyGuard(Guard::Dealer, state);
        case Guard::OwnerPortal:
            // Staff and admins go to the dashboard and clients to their collection; owners and
            // Other pass.
            if (u.role == Role::Admin || u.role == Role::Staff)
                return Resolution::replace("/dashboard");
            if (u.role == Role::Client) return Resolution::replace("/my-collection");
            return std::nullopt;
    }
    return std::nullopt;
}

// Home (`/` and `/dashboard`): a stored post-sign-in address, then by role.
Resolution resolveHome(const SignInState& state, const HomeInputs& home) {
    // Needs a user: resolve reaches this only after signInGate let a signed-in user through.
    const SignedInUser& u = *state.user;
    bool consumedRedirect = false;
    // A stored address counts as consumed whether or not it is followed; only addresses under /m/
    // or /instrument/ are followed, any other is dropped and the role decides.
    if (home.postLoginRedirect) {
        consumedRedirect = true;
        const std::string& to = *home.postLoginRedirect;
        if (to.rfind("/m/", 0) == 0 || to.rfind("/instrument/", 0) == 0) {
            auto r = Resolution::replace(to);
            r.consumedPostLoginRedirect = true;
            return r;
        }
    }
    Resolution r;
    switch (u.role) {
        case Role::Client:
            r = hasInvited(u) ? Resolution::replace("/my-collection")
                              : Resolution::show(page::noInstruments, Frame::Status);
            break;
        case Role::Owner:
            r = Resolution::replace("/my-instruments");
            break;
        case Role::Admin:
        case Role::Staff:
            // Staff or admins with a pending import go to "/stock?import=" plus the
            // percent-encoded URL, and the import is marked consumed.
            if (home.pendingImportUrl) {
                r = Resolution::replace("/stock?import=" +
                                        http::percentEncode(*home.pendingImportUrl));
                r.consumedPendingImport = true;
            } else {
                r = Resolution::show(page::dashboard, Frame::Dealer);
            }
            break;
        case Role::Other:
            r = Resolution::show(page::pending, Frame::Status);
            break;
    }
    // Set on every role branch, so an address that was read but not followed is still reported as
    // consumed.
    r.consumedPostLoginRedirect = consumedRedirect;
    return r;
}

}  // namespace

std::optional<Resolution> guardRefusal(Guard guard, const SignInState& state,
                                       std::string_view permission) {
    // The sign-in gate applies only to role guards; pages with no guard or the second-factor guard
    // open for signed-out visitors.
    if (guard != Guard::None && guard != Guard::SecondFactor) {
        if (auto gate = signInGate(state)) return gate;
    }
    if (auto g = applyGuard(guard, state)) return g;
    // A permission needs a user whose can() grants it; without a user it is always denied.
    if (!permission.empty() && !(state.user && state.user->can(permission)))
        return Resolution::show(page::permissionDenied, Frame::Dealer);
    return std::nullopt;
}

const RouteTable& RouteTable::standard() {
    // Built once on first use; the const table is shared by every caller.
    static const RouteTable table(standardEntries());
    return table;
}

std::optional<Resolution> RouteTable::match(RouteSet set, std::string_view path) const {
    // Rows are tried in table order and the first match in the set wins; the result carries the
    // bound params, refresher flag and pattern, which callers use to find the row again.
    for (const auto& e : entries_) {
        if (e.set != set) continue;
        std::map<std::string, std::string> params;
        if (!matchPattern(e.pattern, path, &params)) continue;
        Resolution r = Resolution::show(e.pageId, e.frame);
        r.params = std::move(params);
        r.tenantRefresher = e.tenantRefresher;
        r.pattern = e.pattern;
        return r;
    }
    return std::nullopt;
}

Resolution RouteTable::resolve(std::string_view path, const SignInState& state,
                               const HomeInputs& home) const {
    using Phase = SignInState::Phase;
    // A. Outsider paths: only this set, whatever the sign-in state.
    if (isOutsiderPath(path)) {
        // Signed in without a problem, the same pages open as navigation inside the
        // application (tenant-settings refresher instead of the second-factor gate).
        if (state.phase == Phase::SignedIn && state.user) {
            // A signed-in visitor gets the guard-free signed-in copy of the outsider row, so no
            // second-factor prompt.
            if (auto inside = match(RouteSet::SignedIn, path)) return *inside;
        }
        auto m = match(RouteSet::Outsider, path);
        if (!m) return Resolution::show(page::notFound, Frame::Outsider);
        // The guard is looked up by pattern; the first outsider row with that pattern is the one
        // match returned, since match also stops at the first.
        for (const auto& e : entries_) {
            if (e.set == RouteSet::Outsider && e.pattern == m->pattern) {
                if (auto g = guardRefusal(e.guard, state)) return *g;
                break;
            }
        }
        return *m;
    }
    // B. Loading, C. signed out or a problem.
    if (auto gate = signInGate(state)) return *gate;
    // D. Signed in.
    if (matchPattern("/requests", path, nullptr)) return Resolution::replace("/inbox");
    // Signed-in rows are tried before dealer rows, so portal pages and the in-app copies of
    // outsider pages are never judged by the dealer guard.
    if (auto m = match(RouteSet::SignedIn, path)) {
        for (const auto& e : entries_) {
            if (e.set == RouteSet::SignedIn && e.pattern == m->pattern) {
                if (auto g = guardRefusal(e.guard, state)) return *g;
                break;
            }
        }
        return *m;
    }
    if (auto m = match(RouteSet::Dealer, path)) {
        // Home skips the dealer guard because resolveHome routes each role itself; only a
        // dashboard result takes the matched pattern ("/" or "/dashboard").
        if (m->pageId == page::dashboard) {
            Resolution home0 = resolveHome(state, home);
            if (home0.kind == Resolution::Kind::Page && home0.pageId == page::dashboard) {
                home0.pattern = m->pattern;
            }
            return home0;
        }
        std::string_view permission;
        // The defaults never survive: m came from this table's dealer rows, so the loop always
        // finds its row.
        Guard guard = Guard::Dealer;
        for (const auto& e : entries_) {
            if (e.set == RouteSet::Dealer && e.pattern == m->pattern) {
                permission = e.permission;
                guard = e.guard;
                break;
            }
        }
        if (auto g = guardRefusal(guard, state, permission)) {
            // Only a permission-denied page keeps the requested pattern; redirects and status
            // pages do not.
            if (g->pageId == page::permissionDenied) g->pattern = m->pattern;
            return *g;
        }
        return *m;
    }
    // A path matching no row shows not-found in the plain frame; unknown outsider paths got the
    // outsider frame above.
    return Resolution::show(page::notFound, Frame::Plain);
}

}  // namespace corvanta::web
