#pragma once
// Plain GETs of small documents (an identity provider's signing keys) on the
// same curl-on-Asio machinery as the upstream client, so no thread blocks on
// them.
//
// Threading: Get may be called from any thread; it resumes on the caller's
// executor and honours the awaiting coroutine's cancellation.
//
// Lifetime: a Fetcher must be destroyed before its io_context. Its operations
// do not refer to the Fetcher itself: one still running when the Fetcher goes
// fails with "upstream client closed".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace boost::asio {
class io_context;
}

namespace zanto::upstream {

namespace detail {
class Multi;
}

struct FetchOptions {
  // Name resolution, connecting and the TLS handshake together.
  std::chrono::milliseconds connectTimeout{10000};
  // The whole exchange, redirects included.
  std::chrono::milliseconds totalTimeout{30000};
  int maxRedirects = 10;
};

class Fetcher {
 public:
  explicit Fetcher(boost::asio::io_context& ioc, FetchOptions options = {});
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // GETs an http or https URL (redirects followed, still only http/https) and
  // returns the body of a 200 answer. Proxy variables from the environment
  // apply. A body larger than maxBody is an error. Errors read
  // "GET <url>: <cause>".
  boost::asio::awaitable<Result<std::string>> Get(std::string url, std::size_t maxBody) const;

 private:
  std::shared_ptr<detail::Multi> multi_;
  FetchOptions options_;
};

}  // namespace zanto::upstream
