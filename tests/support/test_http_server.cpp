/*
 * Serves HTTP/1.1 on a loopback port the system picks, for tests. One thread blocks in accept, and
 * each accepted socket gets its own thread. That thread reads requests with Beast, turns each into
 * a TestRequest and hands it, with a ConnResponse, to the handler. ConnResponse writes either a
 * whole Beast response or a hand-built chunked stream straight to the socket, and records whether
 * an answer was completed and whether a write failed; those two flags decide the fallback 500 and
 * whether the connection loop goes on. Impl keeps every connection thread and socket under a mutex
 * so stop() can shut them down and join them; the destructor calls stop(), and later calls return
 * at once.
 */
#include "support/test_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <list>

namespace zanto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares byte by byte after tolower on unsigned char, so only single-byte letters fold; strings
// of different length never match.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Writes synchronously on a borrowed socket. done_ records that some answer was completed; broken_
// records that a write failed or the connection was dropped. Once broken_ is set, raw() writes
// nothing more.
class ConnResponse : public TestResponse {
 public:
  ConnResponse(tcp::socket& s, unsigned version, bool keepAlive)
      : sock_(s), version_(version), keepAlive_(keepAlive) {}

  // Beast builds the message: prepare_payload sets Content-Length from the body, and keep_alive
  // mirrors the request, so a client that asked to close gets Connection: close. The status line
  // uses the request's own version_.
  void send(int status, const HeaderList& headers, const std::string& body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), version_};
    for (const auto& [k, v] : headers) res.insert(k, v);
    res.body() = body;
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock_, res, ec);
    done_ = true;
    if (ec) broken_ = true;
  }

  // The head is built by hand, always as HTTP/1.1, so each chunk can go to the socket on its own.
  // Example: status 200 with no headers on a keep-alive request gives "HTTP/1.1 200
  // OK\r\nTransfer-Encoding: chunked\r\n\r\n".
  void begin(int status, const HeaderList& headers) override {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) head += "Connection: close\r\n";
    head += "\r\n";
    raw(head);
  }

  // An empty chunk would be framed as the terminating zero-length chunk, so it is skipped and only
  // the connection state is reported. Otherwise the size goes in hex: a 26-byte chunk is framed as
  // "1a\r\n", the data, then "\r\n".
  bool write(const std::string& chunk) override {
    if (chunk.empty()) return !broken_;
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", chunk.size());
    return raw(len + chunk + "\r\n");
  }

  // The zero-length chunk plus an empty trailer ends the body. done_ is set even when the write
  // failed, so the fallback 500 is not written after a stream.
  void end() override {
    raw("0\r\n\r\n");
    done_ = true;
  }

  void drop() override {
    // Shut down only: stop() may touch the socket from another thread, and the
    // descriptor is closed with the socket object once the server stops.
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    broken_ = true;
    done_ = true;
  }

  // Only a head with no body: the real answer must still follow on the same socket, and done_
  // stays false until it does.
  void interim(int status, const HeaderList& headers) override {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    raw(head + "\r\n");
  }

  bool finished() const { return done_; }
  bool broken() const { return broken_; }

 private:
  // asio::write returns only after every byte is written or an error occurs. After the first
  // error, all later writes are skipped and report false.
  bool raw(const std::string& data) {
    if (broken_) return false;
    beast::error_code ec;
    asio::write(sock_, asio::buffer(data), ec);
    if (ec) broken_ = true;
    return !broken_;
  }

  tcp::socket& sock_;
  unsigned version_;
  bool keepAlive_;
  bool done_ = false;
  bool broken_ = false;
};

}  // namespace

// Returns the first match in request order; an absent header and one sent with an empty value both
// give "".
std::string TestRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

// Without a '?', find gives npos and substr(0, npos) keeps the whole target.
std::string TestRequest::path() const { return target.substr(0, target.find('?')); }

// sockets keeps each connection's socket reachable by stop() and alive past its thread. conns and
// sockets only grow, always under mu, and are released with the Impl.
struct TestHttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  TestHandler handler;
  std::thread acceptThread;
  std::mutex mu;
  std::list<std::thread> conns;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};
};

TestHttpServer::TestHttpServer(TestHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose; the chosen port is read back after bind and listen.
  tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), 0};
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Makes a fresh socket for each connection. The loop ends on an accept error, or when stopping
  // is set, which is how the connection stop() makes to itself is left unserved.
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl_->ioc);
      beast::error_code ec;
      impl_->acceptor.accept(*sock, ec);
      if (ec || impl_->stopping) return;
      connections_++;
      std::lock_guard lk(impl_->mu);
      impl_->sockets.push_back(sock);
      // The thread holds its own shared_ptr to the socket. A new parser is made for each request
      // because a Beast parser takes one message, while buf carries bytes read past one request
      // into the next.
      impl_->conns.emplace_back([this, sock] {
        beast::flat_buffer buf;
        for (;;) {
          http::request_parser<http::string_body> parser;
          // A body over 64 MiB makes read fail, and the thread then ends without answering.
          parser.body_limit(64 * 1024 * 1024);
          beast::error_code rec;
          http::read(*sock, buf, parser, rec);
          if (rec) return;
          auto& req = parser.get();
          TestRequest tr;
          tr.method = std::string(req.method_string());
          tr.target = std::string(req.target());
          for (const auto& f : req) tr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
          tr.body = req.body();
          ConnResponse res(*sock, req.version(), req.keep_alive());
          impl_->handler(tr, res);
          // A handler that completed no answer still produces a response, so the client is not
          // left waiting for one.
          if (!res.finished()) res.send(500, {}, "test handler sent nothing");
          // Ends after a failed write, a drop, or a request that asked to close; otherwise the
          // next request is read on the same socket.
          if (res.broken() || !req.keep_alive()) return;
        }
      });
    }
  });
}

// exchange makes every call after the first, including the destructor's after an explicit stop(),
// return at once.
void TestHttpServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own.
  {
    tcp::socket poke(impl_->ioc);
    poke.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
  }
  // The accept thread owns the acceptor until it returned.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->acceptor.close(ec);
  std::lock_guard lk(impl_->mu);
  // Shutdown makes each connection thread's blocking read fail so that its loop returns. The
  // descriptors close when the Impl destroys the sockets.
  for (auto& s : impl_->sockets) {
    s->shutdown(tcp::socket::shutdown_both, ec);
  }
  // mu is held across the joins; connection threads never take it, and the accept thread has
  // already ended.
  for (auto& t : impl_->conns)
    if (t.joinable()) t.join();
}

TestHttpServer::~TestHttpServer() { stop(); }

}  // namespace zanto::testing
