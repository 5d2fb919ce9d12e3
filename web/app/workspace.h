// Which dealer organisation (workspace) the interface serves, and the addresses built from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::web {

// A slug typed by a user: trimmed, lower-cased, without a leading web scheme, without
// everything from the first slash, without ".<serviceDomain>", then only a-z, 0-9 and "-".
// An empty result means "no slug".
std::string normaliseSlug(std::string_view input, std::string_view serviceDomain);

// The workspace named by a host name ("acme.corvanta.app" → "acme"): three or more labels,
// the first not "www". A port is ignored; IP addresses and "localhost" name none.
std::optional<std::string> slugFromHost(std::string_view host);

// The current slug: host, else the stored workspace (trimmed), else the development slug.
std::string currentSlug(std::string_view host, const std::optional<std::string>& stored,
                        std::string_view devSlug);

// Address shown under the workspace input: the slug (or "…") followed by ".<serviceDomain>".
std::string workspaceAddressPreview(std::string_view slug, std::string_view serviceDomain);

// Base address for links the interface hands out. Desktop: https://<slug>.<domain> from the
// stored workspace, or the apex https://<domain> without one. Browser: the page's own origin.
std::string publicBaseAddress(bool desktop, const std::optional<std::string>& storedSlug,
                              std::string_view serviceDomain, std::string_view pageOrigin);

}  // namespace corvanta::web
