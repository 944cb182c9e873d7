#pragma once
// A small blocking HTTP client (libcurl's easy interface) for the command
// line and for start-up: proxy variables from the environment and the
// system's CA store apply, redirects are followed (http and https only) and
// answers are read whole up to a limit. Also the reading of an OpenID
// provider's discovery document.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zanto::httpclient {

using Deadline = std::chrono::steady_clock::time_point;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange ends by then (Deadline::max(): no deadline).
  Deadline deadline = Deadline::max();
  // Limits of their own, 0 for none; the deadline still applies.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds timeout{0};
  std::size_t maxBody = 64u << 20;
  // Loopback addresses never go through a proxy, whatever NO_PROXY says.
  bool loopbackDirect = false;
};

struct Reply {
  long status = 0;
  std::string body;
};

// Why no reply came; callers word it for their users.
struct Fault {
  enum class Kind {
    Scheme,    // not an http or https URL
    Header,    // a header name or value that cannot be sent
    TooLarge,  // the body passed maxBody
    Deadline,  // the deadline passed
    Transport  // anything else: curl's message
  };
  Kind kind;
  std::string message;  // without the method and URL
};

// Any HTTP status is a reply.
std::expected<Reply, Fault> perform(const Request& request);

// ---- OpenID discovery --------------------------------------------------------

// <issuer without trailing "/">/.well-known/openid-configuration
std::string discoveryURL(std::string_view issuer);

// What the gateway reads of a discovery document; members that are not text
// read as empty.
struct OpenIDConfiguration {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string jwksURI;
};
// "decoding discovery document: …" when the body is not a JSON object.
Result<OpenIDConfiguration> parseDiscovery(std::string_view body);

}  // namespace zanto::httpclient
