#pragma once
// Blocking HTTP GET for the identity provider's documents (discovery, JWKS).
// Used only while building the verifier, before the server serves; key-set
// refreshes later go through the verifier's asynchronous fetch.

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
