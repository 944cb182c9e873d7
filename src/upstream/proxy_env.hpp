#pragma once
// Which proxy an upstream request goes through, from HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (either case), decided here rather than by libcurl so the rules are
// the usual ones: upper-case names count, loopback and "localhost" are never
// proxied, and NO_PROXY takes domains (with or without a leading "." or "*."),
// IPs, CIDR ranges and ports.

#include <string>
#include <string_view>

namespace zanto::upstream {

class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  // Read once from the process environment. Under CGI (REQUEST_METHOD set) the
  // HTTP_PROXY value may come from a request header and is ignored.
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request, or empty for a direct connection. host is
  // without brackets; port is the effective port.
  std::string proxyFor(std::string_view scheme, std::string_view host, int port) const;

 private:
  std::string http_;
  std::string https_;
  std::string noProxy_;
};

}  // namespace zanto::upstream
