#include "upstream/proxy_env.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/strings.hpp"

namespace zanto::upstream {

namespace {

using IP = std::array<unsigned char, 16>;  // IPv4 held as ::ffff:a.b.c.d

std::optional<IP> parseIP(std::string_view s) {
  std::string text(s);
  IP ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr IP kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoop;
}

bool inPrefix(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// "a.b.c.d/n" or "x::y/n".
bool parseCIDR(std::string_view s, IP& net, int& bits) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return false;
  const std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  const int maxBits = s.find(':') == std::string_view::npos ? 32 : 128;
  if (n > maxBits) return false;
  net = *ip;
  bits = n + (maxBits == 32 ? 96 : 0);
  return true;
}

// "host:port" and "[v6]:port" split apart; false when there is no port.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s[0] == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    return true;
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;  // bare IPv6: no port
  port = s.substr(colon + 1);
  return true;
}

std::string proxyURL(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty()) return {};
  if (s.find("://") != std::string_view::npos) return std::string(s);
  return "http://" + std::string(s);
}

std::string envFirst(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

}  // namespace

ProxyConfig::ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : http_(proxyURL(httpProxy)), https_(proxyURL(httpsProxy)), noProxy_(std::move(noProxy)) {}

ProxyConfig ProxyConfig::FromEnvironment() {
  std::string http = envFirst("HTTP_PROXY", "http_proxy");
  if (const char* cgi = std::getenv("REQUEST_METHOD"); cgi && *cgi) http.clear();
  return ProxyConfig(std::move(http), envFirst("HTTPS_PROXY", "https_proxy"),
                     envFirst("NO_PROXY", "no_proxy"));
}

std::string ProxyConfig::proxyFor(std::string_view scheme, std::string_view hostIn,
                                  int port) const {
  const std::string lowerScheme = toLowerASCII(scheme);
  const std::string& proxy =
      lowerScheme == "https" ? https_ : (lowerScheme == "http" ? http_ : std::string());
  if (proxy.empty()) return {};

  const std::string host = toLowerASCII(trimSpace(hostIn));
  if (host == "localhost") return {};
  const std::optional<IP> ip = parseIP(host);
  if (ip && isLoopback(*ip)) return {};
  const std::string portText = std::to_string(port);

  std::string_view rest = noProxy_;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string entry = toLowerASCII(trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {};

    IP net;
    int bits = 0;
    if (parseCIDR(entry, net, bits)) {
      if (ip && inPrefix(*ip, net, bits)) return {};
      continue;
    }
    std::string_view phost = entry, pport;
    if (splitHostPort(entry, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = entry;
      pport = {};
    }
    if (auto pip = parseIP(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == portText)) return {};
      continue;
    }
    // "foo.com" matches foo.com and its subdomains; ".foo.com" and "*.foo.com"
    // only the subdomains.
    std::string suffix(phost);
    if (hasPrefix(suffix, "*.")) suffix.erase(0, 1);
    const bool matchHost = suffix[0] != '.';
    if (matchHost) suffix.insert(0, ".");
    const bool hit = hasSuffix(host, suffix) || (matchHost && host == suffix.substr(1));
    if (hit && (pport.empty() || pport == portText)) return {};
  }
  return proxy;
}

}  // namespace zanto::upstream
