#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>
#include <list>
#include <mutex>

#include "common/strings.hpp"

namespace zanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool unescapePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    auto seg = rest.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) out = "/";
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

struct ConnState {
  std::atomic<bool> idle{false};
  bool alive = true;  // touched on the connection's strand only
  beast::tcp_stream* stream = nullptr;
  asio::any_io_executor ex;
  // Cancels whatever the connection's handler awaits (used on its strand).
  asio::cancellation_signal cancel;
};

class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(beast::tcp_stream& stream, const Request& req, bool keepAlive, bool tooLarge)
      : stream_(stream), keepAlive_(keepAlive) {
    req_ = &req;
    method_ = std::string(req.method_string());
    bodyTooLarge_ = tooLarge;
  }

  bool setTarget(std::string_view target) {
    if (hasPrefix(target, "http://") || hasPrefix(target, "https://")) {
      auto hostStart = target.find("://") + 3;
      auto slash = target.find('/', hostStart);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    rawPath_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) rawQuery_ = std::string(target.substr(q + 1));
    if (rawPath_.empty() || (rawPath_[0] != '/' && rawPath_ != "*")) return false;
    return unescapePath(rawPath_, path_);
  }

  void setPath(std::string p, std::string raw) {
    path_ = std::move(p);
    rawPath_ = std::move(raw);
  }

  asio::awaitable<void> send(unsigned status, std::string body) override {
    if (responded_) co_return;
    responded_ = true;
    status_ = status;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), req_->version()};
    copyHeaders(res);
    if (!resHeaders_.count(bhttp::field::content_type) && !body.empty() && status != 204 &&
        status != 304) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.keep_alive(keepAlive_);
    bool noBody = method_ == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
    if (status != 204 && status != 304) res.content_length(body.size());
    // Status line, fields and body go out as one buffer: one write call, and
    // none of the serializer's per-field buffer work for small answers.
    std::string out;
    out.reserve(256 + (noBody ? 0 : body.size()));
    out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(status)).push_back(' ');
    out.append(res.reason().data(), res.reason().size()).append("\r\n");
    for (const auto& f : res) {
      out.append(f.name_string().data(), f.name_string().size()).append(": ");
      out.append(f.value().data(), f.value().size()).append("\r\n");
    }
    out.append("\r\n");
    if (!noBody) out.append(body);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), tuple_awaitable);
    if (ec) broken_ = true;
  }

  asio::awaitable<bool> beginStream(unsigned status) override {
    if (responded_) co_return !broken_;
    responded_ = true;
    streaming_ = true;
    status_ = status;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), req_->version()};
    copyHeaders(res);
    res.keep_alive(keepAlive_ && req_->version() >= 11);
    if (req_->version() >= 11) {
      res.chunked(true);
    } else {
      res.keep_alive(false);
      keepAlive_ = false;
    }
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
    if (ec) broken_ = true;
    co_return !broken_;
  }

  asio::awaitable<bool> writeChunk(std::string_view data) override {
    if (broken_) co_return false;
    if (data.empty() || method_ == "HEAD") co_return true;
    beast::error_code ec;
    if (req_->version() >= 11) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          stream_, bhttp::make_chunk(asio::buffer(data.data(), data.size())), tuple_awaitable);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), tuple_awaitable);
    }
    if (ec) broken_ = true;
    co_return !broken_;
  }

  asio::awaitable<void> endStream() override {
    if (!streaming_ || ended_) co_return;
    ended_ = true;
    if (broken_ || req_->version() < 11 || method_ == "HEAD") co_return;
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), tuple_awaitable);
    if (ec) broken_ = true;
  }

  bool broken() const { return broken_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  template <class Res>
  void copyHeaders(Res& res) {
    for (const auto& f : resHeaders_) res.insert(f.name_string(), f.value());
    if (!resHeaders_.count(bhttp::field::date)) res.set(bhttp::field::date, httpDate());
  }

  beast::tcp_stream& stream_;
  bool keepAlive_;
  bool streaming_ = false;
  bool ended_ = false;
  bool broken_ = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& c, Handler h, ServerLimits l)
      : ioc(c), acceptor(asio::make_strand(c)), handler(std::move(h)), limits(l) {}

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  Handler handler;
  ServerLimits limits;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::list<std::shared_ptr<ConnState>> conns;

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), tuple_awaitable);
      if (stopping) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Out of descriptors and the like: back off briefly, keep serving.
        asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto st = std::make_shared<ConnState>();
      st->ex = sock.get_executor();
      {
        std::lock_guard lk(mu);
        conns.push_back(st);
      }
      asio::co_spawn(sock.get_executor(), session(std::move(sock), st),
                     asio::bind_cancellation_slot(
                         st->cancel.slot(), [self, st](std::exception_ptr) { self->forget(st); }));
    }
  }

  void forget(const std::shared_ptr<ConnState>& st) {
    std::lock_guard lk(mu);
    conns.remove(st);
  }

  asio::awaitable<void> writeRaw(beast::tcp_stream& stream, std::string text) {
    stream.expires_after(std::chrono::seconds(10));
    co_await asio::async_write(stream, asio::buffer(text), tuple_awaitable);
  }

  asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<ConnState> st) {
    beast::tcp_stream stream(std::move(sock));
    st->stream = &stream;
    struct Detach {
      ConnState* s;
      ~Detach() {
        s->alive = false;
        s->stream = nullptr;
      }
    } detach{st.get()};
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      if (!first && buf.size() == 0) {
        // Idle keep-alive: wait for the next request's first byte.
        st->idle = true;
        if (stopping) break;
        stream.expires_after(limits.idleTimeout);
        auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
        st->idle = false;
        if (ec) break;
        buf.commit(n);
      }
      first = false;
      stream.expires_after(limits.headerTimeout);
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
      parser.body_limit(kMaxBodyBytes);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, tuple_awaitable);
      bool tooLarge = false;
      if (hec == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (hec == bhttp::error::header_limit) {
        co_await writeRaw(stream,
                          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
        break;
      } else if (hec == bhttp::error::end_of_stream || hec == beast::error::timeout ||
                 hec == asio::error::connection_reset || hec == asio::error::eof ||
                 hec == asio::error::operation_aborted) {
        break;
      } else if (hec) {
        co_await writeRaw(stream,
                          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
        break;
      }
      stream.expires_never();
      if (!tooLarge && !parser.is_done()) {
        auto expect = parser.get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          co_await writeRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
          stream.expires_never();
        }
        auto [bec, bn] = co_await bhttp::async_read(stream, buf, parser, tuple_awaitable);
        if (bec == bhttp::error::body_limit) {
          tooLarge = true;
        } else if (bec) {
          break;
        }
      }
      Request& req = parser.get();
      if (tooLarge) req.body().clear();
      bool keepAlive = req.keep_alive() && !tooLarge && !stopping;
      ExchangeImpl ex(stream, req, keepAlive, tooLarge);
      if (!ex.setTarget(std::string_view(req.target().data(), req.target().size()))) {
        co_await writeRaw(stream,
                          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
        break;
      }
      bool faulted = false;
      try {
        co_await handler(ex);
      } catch (const std::exception&) {
        faulted = true;
      }
      if (faulted) {
        // A handler fault answers 500 when nothing was sent yet; the
        // connection is not reused after it.
        ex.responseHeaders().clear();
        if (!ex.responded()) co_await ex.send(500, "Internal Server Error\n");
        break;
      }
      if (!ex.responded()) co_await ex.send(200, "");
      co_await ex.endStream();
      if (ex.broken() || !ex.keepAlive() || stopping) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }
};

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(ioc, std::move(handler), limits)) {}

HttpServer::~HttpServer() = default;

Status HttpServer::listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string portText = colon == std::string::npos ? addr : addr.substr(colon + 1);
  long long port = 0;
  if (!parseInt64(portText, 10, port, nullptr) || port < 0 || port > 65535) {
    return fail("listen tcp " + addr + ": address " + addr + ": invalid port");
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) return fail("listen tcp " + addr + ": " + ec.message());
    ep = tcp::endpoint(a, static_cast<unsigned short>(port));
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("listen tcp " + addr + ": socket: " + ec.message());
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return fail("listen tcp " + addr + ": bind: " + toLowerASCII(ec.message()));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + addr + ": listen: " + toLowerASCII(ec.message()));
  return ok();
}

unsigned short HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(), asio::detached);
}

size_t HttpServer::openConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

asio::awaitable<void> HttpServer::shutdown(std::chrono::steady_clock::duration grace) {
  auto impl = impl_;
  impl->stopping = true;
  asio::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lk(impl->mu);
      if (impl->conns.empty()) break;
      // Idle connections close now; busy ones close after their answer.
      for (auto& st : impl->conns) {
        if (!st->idle) continue;
        asio::post(st->ex, [st] {
          if (st->alive && st->stream && st->idle) {
            beast::error_code ec;
            st->stream->socket().cancel(ec);
          }
        });
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(tuple_awaitable);
  }
  // Past the grace period: cancel what is still running, so that handlers end
  // through their own error paths (a stream records its partial usage), and
  // give them a moment to do so.
  {
    std::lock_guard lk(impl->mu);
    for (auto& st : impl->conns) {
      asio::post(st->ex, [st] {
        if (!st->alive) return;
        st->cancel.emit(asio::cancellation_type::terminal);
        beast::error_code ec;
        if (st->stream) st->stream->socket().close(ec);
      });
    }
  }
  auto cutoff = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (openConnections() > 0 && std::chrono::steady_clock::now() < cutoff) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(tuple_awaitable);
  }
}

}  // namespace zanto::http
