#include "portal/portal.hpp"

#include <algorithm>
#include <set>

#include "common/strings.hpp"
#include "http/server.hpp"

namespace zanto::portal {
namespace {

const Asset* findFile(std::string_view path) {
  auto all = assets();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it != all.end() && it->path == path) return &*it;
  return nullptr;
}

bool isDir(std::string_view dir) {
  if (dir.empty()) return true;
  std::string prefix = std::string(dir) + "/";
  auto all = assets();
  auto it = std::lower_bound(all.begin(), all.end(), std::string_view(prefix),
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != all.end() && hasPrefix(it->path, prefix);
}

// Directory listing: the entries directly below `dir`, sorted.
std::string listing(std::string_view dir) {
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  std::set<std::string> names;
  for (const auto& a : assets()) {
    if (!hasPrefix(a.path, prefix)) continue;
    auto rest = a.path.substr(prefix.size());
    auto slash = rest.find('/');
    names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) out += "<a href=\"" + n + "\">" + htmlEscape(n) + "</a>\n";
  out += "</pre>\n";
  return out;
}

boost::asio::awaitable<void> localRedirect(http::Exchange& ex, std::string target) {
  if (!ex.rawQuery().empty()) target += "?" + ex.rawQuery();
  ex.setHeader("Location", target);
  co_await ex.send(301, "");
}

// "scheme://host[:port]" of an http(s) URL, lower-cased; empty for anything
// else, including text that could end a source list or the header.
std::string originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string scheme = toLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "";
  for (char c : authority) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return "";
  }
  return scheme + "://" + toLowerASCII(authority);
}

}  // namespace

std::string contentSecurityPolicy(const std::vector<std::string>& identityURLs) {
  std::string connect = "'self'";
  std::set<std::string> seen;
  for (const auto& u : identityURLs) {
    auto o = originOf(u);
    if (!o.empty() && seen.insert(o).second) connect += " " + o;
  }
  // Sign-in and sign-out leave the page by top-level navigation, which no
  // directive here limits; forms are never sent anywhere.
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src " +
         connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string_view contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : toLowerASCII(name.substr(dot));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".avif") return "image/avif";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".xml") return "text/xml; charset=utf-8";
  return "application/octet-stream";
}

boost::asio::awaitable<void> serveFile(http::Exchange& ex, std::string rawName,
                                       std::string_view policy) {
  ex.setHeader("Content-Security-Policy", policy);
  ex.setHeader("X-Frame-Options", "DENY");
  ex.setHeader("X-Content-Type-Options", "nosniff");
  ex.setHeader("Referrer-Policy", "no-referrer");
  std::string url = std::string(rawName);
  if (url.empty() || url[0] != '/') url = "/" + url;
  if (hasSuffix(url, "/index.html")) {
    co_await localRedirect(ex, "./");
    co_return;
  }
  std::string clean = http::cleanPath(url);
  std::string rel = clean.substr(1);
  if (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (const Asset* f = findFile(rel)) {
    if (url.back() == '/') {
      auto base = rel.substr(rel.rfind('/') + 1);
      co_await localRedirect(ex, "../" + base);
      co_return;
    }
    ex.setHeader("Content-Type", contentTypeFor(f->path));
    ex.setHeader("Accept-Ranges", "bytes");
    co_await ex.send(200, std::string(f->data));
    co_return;
  }
  if (!isDir(rel)) {
    co_await http::sendPlainError(ex, 404, "404 page not found");
    co_return;
  }
  if (url.back() != '/') {
    auto base = rel.substr(rel.rfind('/') + 1);
    co_await localRedirect(ex, base + "/");
    co_return;
  }
  std::string index = rel.empty() ? "index.html" : rel + "/index.html";
  if (const Asset* f = findFile(index)) {
    ex.setHeader("Content-Type", contentTypeFor(f->path));
    ex.setHeader("Accept-Ranges", "bytes");
    co_await ex.send(200, std::string(f->data));
    co_return;
  }
  ex.setHeader("Content-Type", "text/html; charset=utf-8");
  co_await ex.send(200, listing(rel));
}

}  // namespace zanto::portal
