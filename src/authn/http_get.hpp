#pragma once
// Blocking HTTP GET for the identity provider's documents (discovery, JWKS).
// Used only off the I/O threads: at start and from the verifier, which the
// server runs on its blocking executor.

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace zanto::authn {

// GETs an http or https URL (redirects followed, still only http/https) and
// returns the body of a 200 answer. Proxy variables from the environment and
// the system's CA store apply; connecting is bounded by 10 s and the whole
// exchange by 30 s. A body larger than maxBody is an error.
Result<std::string> httpGet(const std::string& url, std::size_t maxBody);

}  // namespace zanto::authn
