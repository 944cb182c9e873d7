#pragma once
// The static file server over the embedded portal files (mounted under
// /portal/).

#include <string_view>

#include "http/exchange.hpp"
#include "portal/assets.hpp"

namespace zanto::portal {

// Serves the tree: "" is index.html, a request naming index.html redirects to
// its directory, a directory without index.html gets a listing, a missing file
// 404. `path` is the request path with the mount prefix removed.
boost::asio::awaitable<void> serveFile(http::Exchange& ex, std::string path);

// The content type of a file name by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace zanto::portal
