// GETs for small documents over the upstream client's multi handles. Redirects
// are followed here rather than by curl, so that every hop goes through the
// proxy choice and the scheme check again.

#include "upstream/fetch.hpp"

#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/strings.hpp"
#include "upstream/multi.hpp"

namespace zanto::upstream {

namespace asio = boost::asio;
using detail::Multi;
using detail::Outcome;
using detail::RequestSpec;
using detail::Transfer;
using detail::Want;

namespace {

struct Hop {
  std::string url;  // normalised by curl
  std::string proxy;
};

// Parses url (relative to base when base is set) and picks its proxy; an error
// text when it is no http or https URL.
std::expected<Hop, std::string> resolve(const Multi& m, const std::string& base,
                                        const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected(std::string("out of memory"));
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return std::unexpected("invalid URL " + quote(base));
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags); rc != CURLUE_OK)
    return std::unexpected("parse " + quote(url) + ": " + curl_url_strerror(rc));
  auto part = [&](CURLUPart p, unsigned f = 0) {
    char* out = nullptr;
    std::string s;
    if (curl_url_get(u.get(), p, &out, f) == CURLUE_OK && out) s = out;
    curl_free(out);
    return s;
  };
  const std::string scheme = toLowerASCII(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return std::unexpected(std::string("only http and https URLs are supported"));
  std::string host = part(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  Hop t;
  t.url = part(CURLUPART_URL);
  t.proxy = m.proxy().proxyFor(scheme, host, port.empty() ? 0 : std::atoi(port.c_str()));
  return t;
}

// name in lower case.
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (toLowerASCII(h.name) == name) return h.value;
  return {};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::awaitable<Result<std::string>> getCall(std::shared_ptr<Multi> m, FetchOptions options,
                                             std::string url, std::size_t maxBody) {
  auto failure = [&](std::string_view cause) {
    return fail("GET " + url + ": " + std::string(cause));
  };
  auto first = resolve(*m, "", url);
  if (!first) co_return fail("GET " + quote(url) + ": " + first.error());
  Hop target = std::move(*first);

  // One deadline for the whole exchange; on expiry the running hop is aborted.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(options.totalTimeout);
  const std::string timedOut =
      "timed out after " + std::to_string(options.totalTimeout.count()) + "ms";

  for (int hop = 0;; ++hop) {
    if (deadline.expiry() <= asio::steady_timer::clock_type::now()) co_return failure(timedOut);
    RequestSpec spec;
    spec.post = false;
    spec.url = target.url;
    spec.headerLines = {"Accept: application/json", "User-Agent: zanto-ai"};
    spec.limit = maxBody + 1;  // one byte more tells a cut-off body from a full one
    spec.proxy = target.proxy;
    auto t = std::make_shared<Transfer>(m, std::move(spec));
    deadline.async_wait([t, timedOut](boost::system::error_code ec) {
      if (!ec) t->cancel(timedOut);
    });
    Outcome o = co_await t->wait(Want::Done);
    deadline.cancel();  // only the pending wait; the expiry stays for the next hop
    if (!o.ok) co_return failure(o.cause);
    if (isRedirect(o.status)) {
      const std::string location = headerValue(o.headers, "location");
      if (!location.empty()) {
        if (hop >= options.maxRedirects)
          co_return failure("stopped after " + std::to_string(options.maxRedirects) + " redirects");
        auto next = resolve(*m, target.url, location);
        if (!next) co_return failure("redirect to " + quote(location) + ": " + next.error());
        target = std::move(*next);
        continue;
      }
    }
    if (o.data.size() > maxBody)
      co_return failure("response body exceeds " + std::to_string(maxBody) + " bytes");
    if (o.status != 200) {
      std::string m2 = "HTTP " + std::to_string(o.status);
      std::string snippet(trimSpace(std::string_view(o.data).substr(0, 200)));
      if (!snippet.empty()) m2 += ": " + quote(snippet);
      co_return failure(m2);
    }
    co_return std::move(o.data);
  }
}

}  // namespace

Fetcher::Fetcher(asio::io_context& ioc, FetchOptions options) : options_(options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ClientOptions co;
  co.dialTimeout = options_.connectTimeout;
  co.tlsHandshakeTimeout = options_.connectTimeout;
  // The overall deadline is what bounds the answer; this only must not beat it.
  co.responseHeaderTimeout = options_.totalTimeout + std::chrono::seconds(1);
  co.maxIdleConns = 4;
  multi_ = std::make_shared<Multi>(ioc, co, ProxyConfig::FromEnvironment());
}

Fetcher::~Fetcher() {
  multi_->shutdown();
}

asio::awaitable<Result<std::string>> Fetcher::Get(std::string url, std::size_t maxBody) const {
  return getCall(multi_, options_, std::move(url), maxBody);
}

}  // namespace zanto::upstream
