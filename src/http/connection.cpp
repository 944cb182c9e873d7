#include "http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory_resource>
#include <tuple>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "http/server.hpp"

namespace zanto::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string httpDate() {
  // Formatted once a second per thread, not once per answer.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = t;
  }
  return text;
}

// The answer's head is put together in fields whose memory comes from a
// buffer in the exchange's frame: no allocation per field.
using HeadFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;
using HeadMessage = bhttp::response<bhttp::empty_body, HeadFields>;

struct HeadArena {
  std::array<std::byte, 2048> bytes;
  std::pmr::monotonic_buffer_resource pool{bytes.data(), bytes.size()};
};

HeadMessage headMessage(HeadArena& arena, unsigned status, unsigned version) {
  HeadMessage res{std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena.pool))};
  res.result(status);
  res.version(version);
  return res;
}

template <class Buffers>
asio::awaitable<beast::error_code> writeBuffers(beast::tcp_stream& stream, Deadline& deadline,
                                                Buffers buffers, Duration stall) {
  // Written piece by piece so that the deadline measures progress: a large
  // answer to a slow but reading client is not cut, a stalled one is.
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    deadline.after(stall);
    auto [ec, n] = co_await stream.async_write_some(rest, tuple_awaitable);
    if (ec) {
      deadline.never();
      co_return ec;
    }
    rest.consume(n);
  }
  deadline.never();
  co_return beast::error_code{};
}

bool hasLineBreakOrNul(std::string_view s) {
  // One pass; find_first_of searches the three-byte set once per byte.
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

}  // namespace

struct Deadline::State {
  State(beast::tcp_stream& s, Duration t) : timer(s.get_executor()), stream(&s), tick(t) {}
  asio::steady_timer timer;
  beast::tcp_stream* stream;  // null once the connection is gone
  Duration tick;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point wake = Clock::time_point::max();  // max: not armed
};

namespace {

void arm(const std::shared_ptr<Deadline::State>& st, Clock::time_point when);

void fired(const std::shared_ptr<Deadline::State>& st, const beast::error_code& ec) {
  // Cancelled: re-armed (a newer wait is pending) or the connection ended.
  if (ec || !st->stream) return;
  st->wake = Clock::time_point::max();
  if (st->deadline == Clock::time_point::max()) return;  // armed again by the next phase
  auto now = Clock::now();
  if (now >= st->deadline) {
    st->deadline = Clock::time_point::max();
    beast::error_code ignored;
    st->stream->socket().close(ignored);
    return;
  }
  arm(st, std::min(st->deadline, now + st->tick));
}

void arm(const std::shared_ptr<Deadline::State>& st, Clock::time_point when) {
  st->wake = when;
  st->timer.expires_at(when);
  st->timer.async_wait([st](const beast::error_code& ec) { fired(st, ec); });
}

}  // namespace

Deadline::Deadline(beast::tcp_stream& stream, Duration tick)
    : st_(std::make_shared<State>(stream, std::max<Duration>(tick, std::chrono::milliseconds(1)))) {
}

Deadline::~Deadline() {
  st_->stream = nullptr;
  st_->timer.cancel();
}

void Deadline::at(Clock::time_point t) {
  st_->deadline = t;
  // A wake at or before the deadline finds it; only an earlier one re-arms.
  if (t < st_->wake) arm(st_, std::min(t, Clock::now() + st_->tick));
}

void Deadline::never() {
  st_->deadline = Clock::time_point::max();
}

asio::awaitable<beast::error_code> writeAll(beast::tcp_stream& stream, Deadline& deadline,
                                            std::string_view data, Duration stall) {
  co_return co_await writeBuffers(stream, deadline, asio::const_buffer(data.data(), data.size()),
                                  stall);
}

std::string statusLineReason(unsigned status) {
  auto text = statusText(status);
  if (text.empty()) return "status code " + std::to_string(status);
  return std::string(text);
}

bool splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery,
                 std::string& path) {
  if (hasPrefix(target, "http://") || hasPrefix(target, "https://")) {
    auto hostStart = target.find("://") + 3;
    auto slash = target.find('/', hostStart);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  rawPath = std::string(target.substr(0, q));
  rawQuery.clear();
  if (q != std::string_view::npos) rawQuery = std::string(target.substr(q + 1));
  if (rawPath.empty() || (rawPath[0] != '/' && rawPath != "*")) return false;
  if (!unescapePath(rawPath, path)) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

ExchangeImpl::ExchangeImpl(beast::tcp_stream& stream, Deadline& deadline, const Request& req,
                           bool keepAlive, bool tooLarge, Duration writeTimeout,
                           const std::atomic<bool>* stopping)
    : stream_(stream),
      deadline_(deadline),
      writeTimeout_(writeTimeout),
      stopping_(stopping),
      keepAlive_(keepAlive) {
  req_ = &req;
  method_ = std::string(req.method_string());
  bodyTooLarge_ = tooLarge;
}

void ExchangeImpl::setTarget(std::string path, std::string rawPath, std::string rawQuery) {
  path_ = std::move(path);
  rawPath_ = std::move(rawPath);
  rawQuery_ = std::move(rawQuery);
}

template <class Res>
void ExchangeImpl::copyHeaders(Res& res) {
  for (const auto& f : resHeaders_) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    // This is the one place fields reach the wire, whatever their source
    // (handlers, upstream answers): a line break would start a field or an
    // answer of the sender's choosing.
    if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
      log::warn("response header dropped: line break or NUL", {{"name", name}});
      continue;
    }
    res.insert(f.name_string(), f.value());
  }
  if (!resHeaders_.count(bhttp::field::date)) res.set(bhttp::field::date, httpDate());
}

template <class Res>
std::string ExchangeImpl::head(Res& res, unsigned status, size_t bodySize) {
  std::string out;
  out.reserve(512 + bodySize);
  out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status)).push_back(' ');
  out.append(statusLineReason(status)).append("\r\n");
  for (const auto& f : res) {
    out.append(f.name_string().data(), f.name_string().size()).append(": ");
    out.append(f.value().data(), f.value().size()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

asio::awaitable<void> ExchangeImpl::send(unsigned status, std::string body) {
  if (responded_) co_return;
  responded_ = true;
  status_ = status;
  HeadArena arena;
  auto res = headMessage(arena, status, req_->version());
  copyHeaders(res);
  if (stopping_ && *stopping_) keepAlive_ = false;
  if (!res.count(bhttp::field::content_type) && !body.empty() && status != 204 && status != 304) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  res.keep_alive(keepAlive_);
  bool noBody =
      method_ == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (status != 204 && status != 304) res.content_length(body.size());
  // Status line, fields and body go out as one buffer: one write call, and
  // none of the serializer's per-field buffer work for small answers.
  std::string out = head(res, status, noBody ? 0 : body.size());
  if (!noBody) out.append(body);
  auto ec = co_await writeAll(stream_, deadline_, out, writeTimeout_);
  if (ec) broken_ = true;
}

asio::awaitable<bool> ExchangeImpl::beginStream(unsigned status) {
  if (responded_) co_return !broken_;
  responded_ = true;
  streaming_ = true;
  status_ = status;
  if (openStreams_) {
    openStreams_->add(1);
    counted_ = true;
  }
  HeadArena arena;
  auto res = headMessage(arena, status, req_->version());
  copyHeaders(res);
  if (stopping_ && *stopping_) keepAlive_ = false;
  if (req_->version() >= 11) {
    res.keep_alive(keepAlive_);
    res.chunked(true);
    // HTTP/1.1 implies it, but clients and proxies in between look for it on
    // long-lived answers.
    if (keepAlive_) res.set(bhttp::field::connection, "keep-alive");
  } else {
    res.keep_alive(false);
    keepAlive_ = false;
  }
  std::string out = head(res, status, 0);
  auto ec = co_await writeAll(stream_, deadline_, out, writeTimeout_);
  if (ec) broken_ = true;
  co_return !broken_;
}

asio::awaitable<bool> ExchangeImpl::writeChunk(std::string_view data) {
  if (broken_) co_return false;
  if (data.empty() || method_ == "HEAD") co_return true;
  beast::error_code ec;
  if (req_->version() >= 11) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    chunkHead_.assign(size, static_cast<size_t>(n));
    std::array<asio::const_buffer, 3> parts{asio::buffer(chunkHead_),
                                            asio::const_buffer(data.data(), data.size()),
                                            asio::const_buffer("\r\n", 2)};
    ec = co_await writeBuffers(stream_, deadline_, parts, writeTimeout_);
  } else {
    ec = co_await writeAll(stream_, deadline_, data, writeTimeout_);
  }
  if (ec) broken_ = true;
  co_return !broken_;
}

asio::awaitable<void> ExchangeImpl::endStream() {
  if (!streaming_ || ended_) co_return;
  ended_ = true;
  uncountStream();
  if (broken_ || req_->version() < 11 || method_ == "HEAD") co_return;
  auto ec = co_await writeAll(stream_, deadline_, "0\r\n\r\n", writeTimeout_);
  if (ec) broken_ = true;
}

asio::awaitable<void> ExchangeImpl::clientGone() {
  auto& sock = stream_.socket();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (!sock.is_open()) co_return;
    auto [ec] = co_await sock.async_wait(asio::socket_base::wait_read, tuple_awaitable);
    // Cancelled by the caller, or the socket closed (write deadline,
    // shutdown): either way there is nothing more to watch.
    if (ec || !sock.is_open()) co_return;
    char byte;
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;  // orderly close
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;  // reset
    }
    // The client pipelined its next request: the socket stays readable, so
    // look for its close behind those bytes now and then instead.
    for (;;) {
      pollfd p{sock.native_handle(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) co_return;
      pause.expires_after(std::chrono::milliseconds(250));
      auto [tec] = co_await pause.async_wait(tuple_awaitable);
      if (tec || !sock.is_open()) co_return;
    }
  }
}

}  // namespace zanto::http::detail
