#include "http/server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <memory_resource>
#include <tuple>
#include <mutex>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "http/body_budget.hpp"
#include "http/connection.hpp"

namespace zanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::ExchangeImpl;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// The text of an exception that ended a coroutine, for the log.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Beast's field container throws when a name or value does not fit its
// 16-bit lengths, and the throw would leave the read operation and end the
// process. Such a field (header or chunked trailer) is refused as too large.
class RequestParser
    : public bhttp::parser<true, bhttp::string_body, std::pmr::polymorphic_allocator<char>> {
 public:
  explicit RequestParser(std::pmr::memory_resource* fields)
      : parser(std::piecewise_construct, std::make_tuple(),
               std::make_tuple(std::pmr::polymorphic_allocator<char>(fields))) {}

 private:
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() + 2 > 65535 || value.size() + 2 > 65535) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }
};

struct ConnState {
  std::atomic<bool> idle{false};
  bool alive = true;  // touched on the connection's strand only
  beast::tcp_stream* stream = nullptr;
  asio::any_io_executor ex;
  // Cancels whatever the connection's handler awaits (used on its strand).
  asio::cancellation_signal cancel;
};

// The client went away or a deadline passed: nothing to answer.
bool connectionEnded(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

std::string plainAnswer(unsigned status) {
  std::string line = std::to_string(status) + " " + detail::statusLineReason(status);
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         line;
}

// Accept errors after which the listening socket is no use any more.
bool fatalAcceptError(const beast::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::fault ||
         ec == asio::error::operation_aborted;
}

enum class BodyRead { Done, TooLarge, Ended, HeaderTooLarge, Malformed, OverBudget };

// A chunked body's share of the budget grows in steps as it arrives.
constexpr size_t kBodyStep = 64 << 10;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& c, Handler h, ServerLimits l)
      : ioc(c),
        acceptor(asio::make_strand(c)),
        drained(acceptor.get_executor()),
        handler(std::move(h)),
        limits(l),
        budget(l.bodyBudget, l.bodyBudgetPerOwner) {}

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  // Waited on by shutdown (on the acceptor's strand); cancelled there when
  // the last connection is gone.
  asio::steady_timer drained;
  Handler handler;
  Handler bodyCheck;
  BodyRefusal bodyRefusal;
  std::function<void(const std::string&)> onFatal;
  ServerLimits limits;
  BodyBudget budget;
  std::atomic<int64_t> lastBudgetLog{0};
  std::atomic<bool> stopping{false};
  std::atomic<size_t> refused{0};
  // Streamed answers being written, in per-thread slots.
  metrics::Gauge streams;
  // Where connections live (empty: on ioc); set before start.
  std::vector<asio::io_context*> workers;
  size_t nextWorker = 0;
  // Accept-loop state, on the acceptor's strand only.
  std::chrono::steady_clock::time_point lastRefusalLog{};
  size_t refusedSinceLog = 0;
  std::chrono::steady_clock::time_point lastAcceptErrorLog{};
  mutable std::mutex mu;
  std::list<std::shared_ptr<ConnState>> conns;

  size_t openCount() const {
    std::lock_guard lk(mu);
    return conns.size();
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(acceptor.get_executor(), acceptLoop(), [self](std::exception_ptr e) {
      if (!e) return;
      std::string what = describe(e);
      log::error("accept loop failed", {{"error", what}});
      if (self->onFatal) self->onFatal(what);
    });
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      asio::io_context& home = workers.empty() ? ioc : *workers[nextWorker++ % workers.size()];
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(home), tuple_awaitable);
      if (stopping) co_return;
      if (ec) {
        if (fatalAcceptError(ec)) throw boost::system::system_error(ec, "accept");
        // Out of descriptors and the like: back off briefly, keep serving.
        auto now = std::chrono::steady_clock::now();
        if (now - lastAcceptErrorLog >= std::chrono::seconds(1)) {
          lastAcceptErrorLog = now;
          log::warn("accept failed", {{"error", ec.message()}});
        }
        asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      if (openCount() >= limits.maxConnections) {
        refuse(sock);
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
      auto done = [self, st](std::exception_ptr e) {
        if (e) log::error("connection failed", {{"error", describe(e)}});
        self->forget(st);
      };
      asio::co_spawn(sock.get_executor(), session(std::move(sock), st),
                     asio::bind_cancellation_slot(st->cancel.slot(), std::move(done)));
    }
  }

  // Over the cap: closed at once, counted, logged at most once a second.
  template <class Socket>
  void refuse(Socket& sock) {
    ++refused;
    ++refusedSinceLog;
    beast::error_code ec;
    sock.close(ec);
    auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLog < std::chrono::seconds(1)) return;
    lastRefusalLog = now;
    log::warn("connections refused: too many open connections",
              {{"limit", std::to_string(limits.maxConnections)},
               {"refused", std::to_string(refusedSinceLog)},
               {"refused_total", std::to_string(refused.load())}});
    refusedSinceLog = 0;
  }

  void forget(const std::shared_ptr<ConnState>& st) {
    bool last;
    {
      std::lock_guard lk(mu);
      conns.remove(st);
      last = conns.empty();
    }
    if (last && stopping) {
      asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->drained.cancel(); });
    }
  }

  asio::awaitable<void> writeRaw(beast::tcp_stream& stream, detail::Deadline& deadline,
                                 std::string text) {
    co_await detail::writeAll(
        stream, deadline, text,
        std::min<detail::Duration>(limits.writeTimeout, std::chrono::seconds(10)));
  }

  // The shortest phase timeout: how often a connection's deadline timer looks.
  detail::Duration deadlineTick() const {
    return std::min(
        {limits.headerTimeout, limits.idleTimeout, limits.bodyIdleTimeout, limits.writeTimeout});
  }

  // Reads the rest of a request body within its deadlines; a chunked body
  // takes more of the budget as it grows.
  asio::awaitable<BodyRead> readBody(beast::tcp_stream& stream, detail::Deadline& deadline,
                                     beast::flat_buffer& buf, RequestParser& parser,
                                     BodyBudget::Share& share, BodyBudget::Verdict& verdict) {
    auto end = std::chrono::steady_clock::now() + limits.bodyTimeout;
    while (!parser.is_done()) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= detail::Duration::zero()) co_return BodyRead::Ended;
      deadline.after(std::min<detail::Duration>(limits.bodyIdleTimeout, left));
      auto [ec, n] = co_await bhttp::async_read_some(stream, buf, parser, tuple_awaitable);
      if (ec) deadline.never();
      if (!ec) {
        // A declared length was taken in full before the first byte.
        size_t size = parser.get().body().size();
        if (parser.chunked() && size + kBodyStep > share.held()) {
          verdict =
              share.grow(std::min(std::max(2 * share.held(), size + kBodyStep), kMaxBodyBytes));
          if (verdict != BodyBudget::Verdict::Granted) co_return BodyRead::OverBudget;
        }
        continue;
      }
      if (ec == bhttp::error::body_limit) co_return BodyRead::TooLarge;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        co_return BodyRead::HeaderTooLarge;
      if (connectionEnded(ec)) co_return BodyRead::Ended;
      // What the parser refuses (a bad chunk size, a missing CRLF) is the
      // client's error and gets an answer; anything else ends the connection.
      if (ec.category() == beast::error_code(bhttp::error::bad_chunk).category())
        co_return BodyRead::Malformed;
      co_return BodyRead::Ended;
    }
    deadline.never();
    co_return BodyRead::Done;
  }

  // Closes after an answer that left request bytes unread: the sending side
  // first, then whatever still arrives is read and dropped for a bounded
  // time, so the close does not reset the connection under the answer.
  asio::awaitable<void> drainAndClose(beast::tcp_stream& stream, detail::Deadline& timer) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto deadline = std::chrono::steady_clock::now() + limits.drainTimeout;
    std::vector<char> scratch(64 << 10);
    size_t left = limits.drainBytes;
    while (left > 0) {
      timer.at(deadline);
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
      if (rec) break;
      left -= std::min(left, n);
    }
    timer.never();
  }

  // Answers a body the budget has no room for, then the connection closes.
  asio::awaitable<void> refuseBody(ExchangeImpl& pre, BodyBudget::Verdict v) {
    bool ownerFull = v == BodyBudget::Verdict::OwnerFull;
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = lastBudgetLog.load();
    if (now - last >= std::chrono::nanoseconds(std::chrono::seconds(1)).count() &&
        lastBudgetLog.compare_exchange_strong(last, now)) {
      log::warn(
          "request body refused: body budget spent",
          {{"budget", ownerFull ? "caller" : "all"},
           {"held", std::to_string(budget.held())},
           {"limit", std::to_string(ownerFull ? limits.bodyBudgetPerOwner : limits.bodyBudget)}});
    }
    pre.setHeader("Retry-After", std::to_string(limits.bodyRetryAfter));
    if (bodyRefusal) {
      Handler h = [this, ownerFull](Exchange& ex) { return bodyRefusal(ex, ownerFull); };
      co_await runHandler(h, pre);
    }
    if (!pre.responded()) {
      pre.responseHeaders().clear();
      pre.setHeader("Retry-After", std::to_string(limits.bodyRetryAfter));
      co_await sendPlainError(pre, 503, "Service Unavailable");
    }
    co_await pre.endStream();
  }

  // Runs the handler; a fault is logged and reported as true.
  asio::awaitable<bool> runHandler(const Handler& h, ExchangeImpl& ex) {
    std::string what;
    try {
      co_await h(ex);
      co_return false;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    auto id = ex.header("X-Request-ID");
    if (!id.empty()) {
      log::error("request failed", {{"request_id", id}, {"method", ex.method()},
                                    {"path", ex.path()}, {"error", what}});
    } else {
      log::error("request failed", {{"method", ex.method()}, {"path", ex.path()}, {"error", what}});
    }
    co_return true;
  }

  asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<ConnState> st) {
    beast::tcp_stream stream(std::move(sock));
    detail::Deadline deadline(stream, deadlineTick());
    st->stream = &stream;
    struct Detach {
      ConnState* s;
      ~Detach() {
        s->alive = false;
        s->stream = nullptr;
      }
    } detach{st.get()};
    // Bounded, so that a chunked trailer cannot grow it without end; headers
    // are bounded by the parser's own limit below this.
    beast::flat_buffer buf(limits.maxHeaderBytes + (64 << 10));
    bool first = true;
    bool drain = false;  // unread input may follow the last answer
    for (;;) {
      if (!first && buf.size() == 0) {
        // Idle keep-alive: wait for the next request's first byte.
        st->idle = true;
        if (stopping) break;
        deadline.after(limits.idleTimeout);
        auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
        st->idle = false;
        deadline.never();
        if (ec) break;
        buf.commit(n);
      }
      first = false;
      deadline.after(limits.headerTimeout);
      // One block for the request's fields (more for large heads), given back
      // after the answer: an idle connection holds none.
      std::pmr::monotonic_buffer_resource fieldPool(512);
      RequestParser parser(&fieldPool);
      parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
      parser.body_limit(kMaxBodyBytes);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, tuple_awaitable);
      deadline.never();
      bool tooLarge = false;
      if (hec == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
        co_await writeRaw(stream, deadline, plainAnswer(431));
        drain = true;
        break;
      } else if (hec == bhttp::error::end_of_stream || hec == beast::error::timeout ||
                 hec == asio::error::connection_reset || hec == asio::error::eof ||
                 hec == asio::error::operation_aborted) {
        break;
      } else if (hec) {
        co_await writeRaw(stream, deadline, plainAnswer(400));
        drain = true;
        break;
      }
      Request& req = parser.get();
      // A body whose length cannot be told (a last coding other than
      // chunked) would be read as the next request: refused, and the
      // connection is not reused.
      bool badFraming = req.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked();
      bool noHost = req.version() >= 11 && req.count(bhttp::field::host) == 0;
      if (badFraming || noHost) {
        co_await writeRaw(stream, deadline, plainAnswer(400));
        drain = true;
        break;
      }
      if (req.target().size() > limits.maxTargetBytes) {
        co_await writeRaw(stream, deadline, plainAnswer(414));
        drain = true;
        break;
      }
      std::string path, rawPath, rawQuery;
      if (!detail::splitTarget(std::string_view(req.target().data(), req.target().size()), rawPath,
                               rawQuery, path)) {
        co_await writeRaw(stream, deadline, plainAnswer(400));
        drain = true;
        break;
      }
      // What the check before the body learned goes on with the request.
      RequestContext checked;
      if (!tooLarge && !parser.is_done()) {
        ExchangeImpl pre(stream, deadline, req, false, false, limits.writeTimeout, &stopping);
        pre.setTarget(path, rawPath, rawQuery);
        if (bodyCheck) {
          bool faulted = co_await runHandler(bodyCheck, pre);
          if (faulted && !pre.responded()) co_await pre.send(500, "Internal Server Error\n");
          if (pre.responded()) {
            co_await pre.endStream();
            drain = !pre.broken();
            break;
          }
        }
        // Held while the body is read; given back on every way out of here.
        BodyBudget::Share share(budget, pre.context().bodyOwner);
        auto length = parser.content_length();
        auto verdict = share.grow(length ? static_cast<size_t>(*length) : kBodyStep);
        BodyRead body = BodyRead::OverBudget;
        if (verdict == BodyBudget::Verdict::Granted) {
          if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            auto ec = co_await detail::writeAll(stream, deadline, "HTTP/1.1 100 Continue\r\n\r\n",
                                                limits.writeTimeout);
            if (ec) break;
          }
          body = co_await readBody(stream, deadline, buf, parser, share, verdict);
        }
        if (body == BodyRead::OverBudget) {
          co_await refuseBody(pre, verdict);
          drain = !pre.broken();
          break;
        }
        if (body == BodyRead::TooLarge) {
          tooLarge = true;
        } else if (body == BodyRead::HeaderTooLarge || body == BodyRead::Malformed) {
          co_await writeRaw(stream, deadline, plainAnswer(body == BodyRead::Malformed ? 400 : 431));
          drain = true;
          break;
        } else if (body == BodyRead::Ended) {
          break;
        }
        checked = std::move(pre.context());
      }
      if (tooLarge) req.body().clear();
      bool keepAlive = req.keep_alive() && !tooLarge && !stopping;
      ExchangeImpl ex(stream, deadline, req, keepAlive, tooLarge, limits.writeTimeout, &stopping);
      ex.countStreamsIn(&streams);
      ex.setTarget(std::move(path), std::move(rawPath), std::move(rawQuery));
      ex.context() = std::move(checked);
      if (co_await runHandler(handler, ex)) {
        // A handler fault answers 500 when nothing was sent yet; the
        // connection is not reused after it.
        ex.responseHeaders().clear();
        if (!ex.responded()) co_await ex.send(500, "Internal Server Error\n");
        drain = tooLarge && !ex.broken();
        break;
      }
      // A cut stream ends without its last chunk: the close tells the client.
      if (ex.aborted()) break;
      if (!ex.responded()) co_await ex.send(200, "");
      co_await ex.endStream();
      if (tooLarge) {
        drain = !ex.broken();
        break;
      }
      if (ex.broken() || !ex.keepAlive() || stopping) break;
    }
    if (drain) co_await drainAndClose(stream, deadline);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }

  // On the acceptor's strand, like every use of `drained`.
  asio::awaitable<bool> waitDrained(std::chrono::steady_clock::time_point until) {
    drained.expires_at(until);
    if (openCount() == 0) co_return true;
    co_await drained.async_wait(tuple_awaitable);
    co_return openCount() == 0;
  }

  asio::awaitable<void> shutdownOnStrand(std::chrono::steady_clock::duration grace) {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    auto deadline = std::chrono::steady_clock::now() + grace;
    {
      // Idle connections close now; busy ones close after their answer
      // (they see `stopping`).
      std::lock_guard lk(mu);
      for (auto& st : conns) {
        if (!st->idle) continue;
        asio::post(st->ex, [st] {
          if (st->alive && st->stream && st->idle) {
            beast::error_code ignored;
            st->stream->socket().cancel(ignored);
          }
        });
      }
    }
    if (co_await waitDrained(deadline)) co_return;
    // Past the grace period: cancel what is still running, so that handlers
    // end through their own error paths (a stream records its partial
    // usage), and give them a moment to do so.
    {
      std::lock_guard lk(mu);
      for (auto& st : conns) {
        asio::post(st->ex, [st] {
          if (!st->alive) return;
          st->cancel.emit(asio::cancellation_type::terminal);
          beast::error_code ignored;
          if (st->stream) st->stream->socket().close(ignored);
        });
      }
    }
    co_await waitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
};

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(ioc, std::move(handler), limits)) {}

HttpServer::~HttpServer() = default;

void HttpServer::setWorkers(std::vector<asio::io_context*> workers) {
  impl_->workers = std::move(workers);
}

void HttpServer::setBodyCheck(Handler check) { impl_->bodyCheck = std::move(check); }

void HttpServer::setBodyRefusal(BodyRefusal refuse) { impl_->bodyRefusal = std::move(refuse); }

void HttpServer::setFatalHandler(std::function<void(const std::string&)> onFatal) {
  impl_->onFatal = std::move(onFatal);
}

Status HttpServer::listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string portText = colon == std::string::npos ? addr : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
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
    if (ec) {
      // A host name: its first address.
      tcp::resolver resolver(impl_->ioc);
      auto found = resolver.resolve(host, portText, ec);
      if (ec || found.empty()) {
        return fail("listen tcp " + addr + ": lookup " + host + ": " +
                    (ec ? ec.message() : std::string("no such host")));
      }
      ep = found.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<unsigned short>(port));
    }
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

void HttpServer::start() { impl_->start(); }

size_t HttpServer::openConnections() const { return impl_->openCount(); }
size_t HttpServer::openStreams() const {
  return static_cast<size_t>(std::max<int64_t>(0, impl_->streams.value()));
}

size_t HttpServer::refusedConnections() const { return impl_->refused.load(); }

size_t HttpServer::bodyBytesHeld() const { return impl_->budget.held(); }

asio::awaitable<void> HttpServer::shutdown(std::chrono::steady_clock::duration grace) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->acceptor.get_executor(), impl->shutdownOnStrand(grace),
                          asio::use_awaitable);
}

}  // namespace zanto::http
