#pragma once
// The HTTP/1.1 listener: one coroutine per connection on the shared
// io_context, keep-alive, a 10 s limit for reading request headers, 120 s for
// an idle keep-alive connection, request bodies up to 32 MiB, no limit on how
// long an answer may stream. Shutdown stops accepting, closes idle
// connections and waits for active requests up to a grace period.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "http/exchange.hpp"

namespace zanto::http {

struct ServerLimits {
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  size_t maxHeaderBytes = 1 << 20;
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, Handler handler, ServerLimits limits = {});
  ~HttpServer();

  // Binds ":port" (all interfaces) or "host:port"; errors read like
  // "listen tcp :8088: bind: address already in use".
  Status listen(const std::string& addr);
  unsigned short port() const;
  // Starts accepting on the io_context.
  void start();
  // Stops accepting, closes idle connections, lets active requests finish
  // for at most `grace`; completes when every connection is gone or the
  // grace period ended.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace);
  size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Percent-decodes a URL path; false on a malformed escape.
bool unescapePath(std::string_view raw, std::string& out);
// The canonical path: "." and ".." resolved, duplicate slashes removed, a
// trailing slash kept.
std::string cleanPath(std::string_view p);

}  // namespace zanto::http
