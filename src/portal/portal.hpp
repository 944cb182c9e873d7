#pragma once
// The static file server over the embedded portal files (mounted under
// /portal/).

#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "portal/assets.hpp"

namespace zanto::portal {

// The Content-Security-Policy of the portal's pages: scripts, styles and
// images from the portal only, no inline script, no framing, and calls to
// this origin plus the origins of `identityURLs` (what the single sign-on
// code fetches: the issuer's discovery document and its token endpoint).
// A URL that is not plain http(s) is left out.
std::string contentSecurityPolicy(const std::vector<std::string>& identityURLs);

// Serves the tree: "" is index.html, a request naming index.html redirects to
// its directory, a directory without index.html gets a listing, a missing file
// 404. `path` is the request path with the mount prefix removed. Every answer
// carries `policy` as its Content-Security-Policy, and refuses framing,
// content sniffing and referrers.
boost::asio::awaitable<void> serveFile(http::Exchange& ex, std::string path,
                                       std::string_view policy);

// The content type of a file name by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace zanto::portal
