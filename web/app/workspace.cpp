/*
 * Derives the workspace slug from typed input or from the request host, picks the current slug
 * from the host, then the stored value, then the development slug, and builds the preview and base
 * addresses from it. The helpers in the anonymous namespace do ASCII-only trimming and
 * lower-casing, and normaliseSlug and slugFromHost pass their input through them first.
 * currentSlug relies on slugFromHost returning nothing for hosts that name no workspace.
 */
#include "app/workspace.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace corvanta::web {
namespace {

// Returns a view into s, so the result must not outlive the string it came from; an empty or
// all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which would be undefined; only ASCII letters change in the C locale.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string normaliseSlug(std::string_view input, std::string_view serviceDomain) {
    std::string s = lower(trim(input));
    // At most one scheme is stripped, and only at the very start: rfind with position 0 tests for
    // a prefix.
    for (std::string_view scheme : {"https://", "http://"}) {
        if (s.rfind(scheme, 0) == 0) {
            s.erase(0, scheme.size());
            break;
        }
    }
    // Drops the path and everything after it, so "acme.example.com/login" becomes
    // "acme.example.com".
    if (auto slash = s.find('/'); slash != std::string::npos) s.erase(slash);
    std::string suffix = "." + lower(serviceDomain);
    if (!serviceDomain.empty() && endsWith(s, suffix)) s.erase(s.size() - suffix.size());
    std::string out;
    out.reserve(s.size());
    // Every other character is dropped, including dots left by another domain, so "a.b" becomes
    // "ab".
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
    }
    return out;
}

std::optional<std::string> slugFromHost(std::string_view host) {
    std::string h = lower(trim(host));
    // A bracketed IPv6 host is rejected here because the port cut below would split it at its
    // first colon.
    if (h.empty() || h.front() == '[') return std::nullopt;  // IPv6 literal
    if (auto colon = h.find(':'); colon != std::string::npos) h.erase(colon);
    // Without this, a fully qualified host's trailing dot would add an empty last label.
    if (!h.empty() && h.back() == '.') h.pop_back();
    std::vector<std::string_view> labels;
    std::string_view rest = h;
    // Splits on every dot. Consecutive dots give empty labels, and these count toward the label
    // total.
    while (true) {
        auto dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // At least three labels are needed: "acme.corvanta.app" qualifies, but "corvanta.app" and
    // "localhost" do not.
    if (labels.size() < 3) return std::nullopt;
    // An all-digit last label marks a dotted IPv4 address such as 10.0.0.1. all_of is also true
    // for an empty last label, so that case is rejected too.
    bool numeric = std::all_of(labels.back().begin(), labels.back().end(),
                               [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) return std::nullopt;  // an IPv4 address names no workspace
    if (labels.front().empty() || labels.front() == "www") return std::nullopt;
    return std::string(labels.front());
}

std::string currentSlug(std::string_view host, const std::optional<std::string>& stored,
                        std::string_view devSlug) {
    if (auto fromHost = slugFromHost(host)) return *fromHost;
    if (stored) {
        auto t = trim(*stored);
        // A stored value that is all blanks counts as absent, and the function falls through to
        // devSlug.
        if (!t.empty()) return std::string(t);
    }
    return std::string(devSlug);
}

std::string workspaceAddressPreview(std::string_view slug, std::string_view serviceDomain) {
    // An empty slug is replaced by a placeholder, so the preview never starts with a bare dot.
    std::string out = slug.empty() ? std::string("\xE2\x80\xA6") : std::string(slug);
    out += '.';
    out += serviceDomain;
    return out;
}

std::string publicBaseAddress(bool desktop, const std::optional<std::string>& storedSlug,
                              std::string_view serviceDomain, std::string_view pageOrigin) {
    // Browser builds return the page origin unchanged, whatever slug is stored.
    if (!desktop) return std::string(pageOrigin);
    if (storedSlug) {
        auto t = trim(*storedSlug);
        // The stored slug is trimmed here but not normalised, so it goes into the address exactly
        // as stored.
        if (!t.empty()) return "https://" + std::string(t) + "." + std::string(serviceDomain);
    }
    return "https://" + std::string(serviceDomain);
}

}  // namespace corvanta::web
