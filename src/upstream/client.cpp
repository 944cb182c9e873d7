#include "upstream/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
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

constexpr char kCanceled[] = "context canceled";

// A request that could not be built; `transport` marks the failures that only
// show when sending (a scheme we do not speak, a header value the wire refuses).
struct BuildError {
  bool transport = false;
  std::string cause;
};

// Header values may not carry line breaks or other control bytes; curl would
// send them as they are and split the header.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string curlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::expected<RequestSpec, BuildError> buildRequest(const Multi& m, bool post, std::string url,
                                                    std::vector<Header> headers, std::string body) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected(BuildError{false, "out of memory"});
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(BuildError{false, "parse " + quote(url) + ": " + curl_url_strerror(rc)});
  }
  const std::string scheme = toLowerASCII(curlPart(u, CURLUPART_SCHEME));
  std::string host = curlPart(u, CURLUPART_HOST);
  const std::string port = curlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(BuildError{true, "unsupported protocol scheme " + quote(scheme)});
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  RequestSpec spec;
  spec.post = post;
  spec.url = std::move(url);
  spec.body = std::move(body);
  for (const auto& h : headers) {
    if (!validHeaderValue(h.value)) {
      return std::unexpected(BuildError{true, "invalid header field value for " + quote(h.name)});
    }
    spec.headerLines.push_back(h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  spec.headerLines.push_back("Expect:");
  spec.proxy = m.proxy().proxyFor(scheme, host, port.empty() ? 0 : std::stoi(port));
  return spec;
}

// `Post "https://…": cause`, naming the request a transport failure belongs to.
std::string requestError(std::string_view method, const std::string& url, std::string_view cause) {
  std::string s(method);
  s.append(" ").append(quote(url)).append(": ").append(cause);
  return s;
}

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// One chat-style call, prepared before the first suspension so the caller's
// arguments need not outlive it.
struct Call {
  std::shared_ptr<Multi> multi;
  std::string url;
  std::expected<RequestSpec, BuildError> spec;
};

bool hasHeader(const Headers& hs, std::string_view name) {
  for (const auto& h : hs)
    if (equalFoldASCII(h.name, name)) return true;
  return false;
}

// What a Messages upstream needs besides the key: a version, unless the
// client's own headers (passed on as sent) carry one.
void addMessagesHeaders(const Target& p, Headers& headers) {
  if (speaksMessages(p) && !hasHeader(headers, "anthropic-version"))
    headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
}

Call prepareCall(std::shared_ptr<Multi> m, const Target& p, std::string apiKey, std::string path,
                 std::string body, std::string requestID, Headers extra, bool stream) {
  Call c;
  c.multi = std::move(m);
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  c.url = ProviderBaseURL(p) + path;
  Headers headers = authHeaders(p, apiKey);
  headers.push_back({"Content-Type", "application/json"});
  headers.push_back({"Accept", "*/*"});
  if (!requestID.empty()) headers.push_back({"X-Request-ID", std::move(requestID)});
  for (auto& h : extra) headers.push_back(std::move(h));
  addMessagesHeaders(p, headers);
  c.spec = buildRequest(*c.multi, true, c.url, std::move(headers), std::move(body));
  if (c.spec) {
    c.spec->stream = stream;
    c.spec->limit = kForwardBodyLimit;
  }
  return c;
}

Error callFailure(const Call& c, std::string_view cause) {
  return Error{"upstream request failed: " + requestError("Post", c.url, cause)};
}

Error buildFailure(const Call& c) {
  if (c.spec.error().transport) return callFailure(c, c.spec.error().cause);
  return Error{"building upstream request: " + c.spec.error().cause};
}

asio::awaitable<Result<ForwardResult>> forwardCall(Call c) {
  if (!c.spec) co_return std::unexpected(buildFailure(c));
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return std::unexpected(callFailure(c, kCanceled));
  }
  auto t = std::make_shared<Transfer>(c.multi, std::move(*c.spec));
  Outcome o = co_await t->wait(Want::Done);
  if (!o.ok) {
    if (o.afterHeaders) co_return fail("reading upstream response: " + o.cause);
    co_return std::unexpected(callFailure(c, o.cause));
  }
  ForwardResult r{o.status, std::move(o.data), o.capped, filterHeaders(o.headers)};
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<StreamBody>>> streamCall(Call c) {
  if (!c.spec) co_return std::unexpected(buildFailure(c));
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return std::unexpected(callFailure(c, kCanceled));
  }
  auto t = std::make_shared<Transfer>(c.multi, std::move(*c.spec));
  Outcome o = co_await t->wait(Want::Headers);
  if (!o.ok) co_return std::unexpected(callFailure(c, o.cause));
  auto body = std::make_unique<StreamBody>(std::move(t));
  body->status = o.status;
  body->headers = filterHeaders(o.headers);
  co_return body;
}

asio::awaitable<Result<std::vector<UpstreamModel>>> modelsCall(std::shared_ptr<Multi> m,
                                                               Target target, std::string apiKey) {
  Result<std::string> url = ModelsListURL(target);
  if (!url) co_return std::unexpected(url.error());
  if (apiKey.empty()) co_return fail("api key is required");
  Headers headers = authHeaders(target, apiKey);
  headers.push_back({"Accept", "application/json"});
  headers.push_back({"Content-Type", "application/json"});
  addMessagesHeaders(target, headers);
  auto spec = buildRequest(*m, false, *url, std::move(headers), {});
  auto transportFailure = [&](std::string_view cause) {
    return fail("request to " + *url + " failed: " + requestError("Get", *url, cause));
  };
  if (!spec) {
    if (spec.error().transport) co_return transportFailure(spec.error().cause);
    co_return fail(spec.error().cause);
  }
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return transportFailure(kCanceled);
  spec->limit = kModelsBodyLimit;
  auto t = std::make_shared<Transfer>(m, std::move(*spec));
  Outcome o = co_await t->wait(Want::Done);
  if (!o.ok) {
    if (o.afterHeaders) co_return fail("reading " + *url + " response: " + o.cause);
    co_return transportFailure(o.cause);
  }
  co_return parseUpstreamModels(*url, o.status, o.data, WireOf(target.Kind));
}

}  // namespace

// ---------------------------------------------------------------- StreamBody

StreamBody::StreamBody(std::shared_ptr<detail::Transfer> t) : transfer_(std::move(t)) {}

StreamBody::~StreamBody() {
  if (transfer_) transfer_->cancel("stream closed");
}

asio::awaitable<Result<std::string>> StreamBody::Read() {
  auto t = transfer_;  // the body may be destroyed by the caller while we wait
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    t->cancel(kCanceled);
    co_return fail(std::string("reading upstream response: ") + kCanceled);
  }
  Outcome o = co_await t->wait(Want::Piece);
  if (!o.ok) co_return fail("reading upstream response: " + o.cause);
  co_return std::move(o.data);
}

// ---------------------------------------------------------------- Client

namespace {

// Transfers one multi handle carries before another is opened beside it on
// the same context. To reuse a connection curl walks every connection it
// holds to the origin, busy ones included: with thousands of streams open on
// one handle, each new call paid for that walk.
constexpr int kShardTransfers = 128;
constexpr std::size_t kMaxShards = 64;
// Idle connections kept by each handle opened for such a burst; the first
// keeps maxIdleConns.
constexpr int kShardIdleConns = 8;

thread_local int boundContext = -1;

// The handles of one context: the first, and those opened when it was busy.
struct Lane {
  asio::io_context* ioc = nullptr;
  std::mutex mu;
  std::vector<std::shared_ptr<Multi>> shards;
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  ProxyConfig proxy;
  std::vector<std::unique_ptr<Lane>> lanes;
  mutable std::atomic<std::size_t> next{0};
  bool byThread = false;

  void addLane(asio::io_context& ioc) {
    auto lane = std::make_unique<Lane>();
    lane->ioc = &ioc;
    lane->shards.push_back(std::make_shared<Multi>(ioc, options, proxy));
    lanes.push_back(std::move(lane));
  }
};

namespace {

void curlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Client::Client(asio::io_context& ioc, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  curlOnce();
  impl_->options = options;
  impl_->proxy = ProxyConfig::FromEnvironment();
  const int n = options.strands < 1 ? 1 : options.strands;
  for (int i = 0; i < n; ++i) impl_->addLane(ioc);
}

Client::Client(const std::vector<asio::io_context*>& contexts, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  curlOnce();
  impl_->options = options;
  impl_->proxy = ProxyConfig::FromEnvironment();
  for (auto* ioc : contexts) impl_->addLane(*ioc);
  impl_->byThread = true;
}

void Client::bindThread(int i) {
  boundContext = i;
}

Client::~Client() {
  for (auto& lane : impl_->lanes) {
    std::lock_guard lock(lane->mu);
    for (auto& m : lane->shards) m->shutdown();
  }
}

std::shared_ptr<Multi> Client::pick() const {
  const auto& lanes = impl_->lanes;
  std::size_t i = 0;
  if (impl_->byThread && boundContext >= 0 &&
      static_cast<std::size_t>(boundContext) < lanes.size()) {
    i = static_cast<std::size_t>(boundContext);
  } else {
    i = impl_->next.fetch_add(1, std::memory_order_relaxed) % lanes.size();
  }
  Lane& lane = *lanes[i];
  std::lock_guard lock(lane.mu);
  // The first handle with room, so that idle connections gather on few.
  const std::shared_ptr<Multi>* least = nullptr;
  for (const auto& m : lane.shards) {
    const int load = m->load();
    if (load < kShardTransfers) return m;
    if (!least || load < (*least)->load()) least = &m;
  }
  if (lane.shards.size() < kMaxShards) {
    ClientOptions o = impl_->options;
    o.maxIdleConns = std::min(o.maxIdleConns, kShardIdleConns);
    lane.shards.push_back(std::make_shared<Multi>(*lane.ioc, o, impl_->proxy));
    return lane.shards.back();
  }
  return *least;
}

asio::awaitable<Result<ForwardResult>> Client::Forward(const Target& target, std::string apiKey,
                                                       std::string path, std::string body,
                                                       std::string requestID, Headers extra) const {
  return forwardCall(prepareCall(pick(), target, std::move(apiKey), std::move(path),
                                 std::move(body), std::move(requestID), std::move(extra), false));
}

asio::awaitable<Result<std::unique_ptr<StreamBody>>> Client::Stream(
    const Target& target, std::string apiKey, std::string path, std::string body,
    std::string requestID, Headers extra) const {
  return streamCall(prepareCall(pick(), target, std::move(apiKey), std::move(path), std::move(body),
                                std::move(requestID), std::move(extra), true));
}

asio::awaitable<Result<std::vector<UpstreamModel>>> Client::ListUpstreamModels(
    std::string apiKey, const Target& target) const {
  return modelsCall(pick(), target, std::string(trimSpace(apiKey)));
}

}  // namespace zanto::upstream
