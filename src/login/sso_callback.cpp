// The loopback listener of the single sign-on login: one Asio thread, one
// answer per connection.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "login/sso_internal.hpp"

namespace zanto::login {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(10);

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// Connection bookkeeping shared with the connections, which may outlive a
// shutdown that gave up waiting for them.
struct Shared {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;  // requests being answered; idle connections do not hold shutdown
  CallbackHandler handler;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, std::shared_ptr<Shared> shared)
      : sock_(std::move(s)),
        timer_(sock_.get_executor()),
        shared_(std::move(shared)),
        buf_(kMaxRequestHead) {}
  ~Conn() {
    if (!busy_) return;
    std::lock_guard lk(shared_->mu);
    if (--shared_->active == 0) shared_->idle.notify_all();
  }

  void run() {
    auto self = shared_from_this();
    timer_.expires_after(kReadTimeout);
    timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->close();
    });
    asio::async_read_until(sock_, buf_, "\r\n\r\n", [self](boost::system::error_code ec, size_t n) {
      if (ec) {
        self->close();
        return;
      }
      self->answer(n);
    });
  }

  void close() {
    boost::system::error_code ignored;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  void answer(size_t headLen) {
    {
      std::lock_guard lk(shared_->mu);
      shared_->active++;
      busy_ = true;
    }
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + headLen);
    CallbackReply reply{400, "text/plain; charset=utf-8", "bad request\n"};
    // "METHOD SP target SP version"
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    size_t eol = head.find("\r\n");
    if (sp1 != std::string::npos && sp2 != std::string::npos && sp2 < eol) {
      std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = target.find('?');
      std::string path = target.substr(0, q);
      std::string query = q == std::string::npos ? "" : target.substr(q + 1);
      if (size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
      CallbackHandler h;
      {
        std::lock_guard lk(shared_->mu);
        h = shared_->handler;
      }
      if (h) reply = h(path, query);
    }
    out_ = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out_ += "Content-Type: " + reply.contentType + "\r\n";
    out_ += "X-Content-Type-Options: nosniff\r\n";
    out_ += "Cache-Control: no-store\r\n";
    out_ += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out_ += "Connection: close\r\n\r\n";
    out_ += reply.body;
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(out_),
                      [self](boost::system::error_code, size_t) { self->close(); });
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  asio::streambuf buf_;
  std::string out_;
  bool busy_ = false;
};

class AsioCallbackServer final : public CallbackServer {
 public:
  AsioCallbackServer() : acceptor_(io_), retry_(io_), shared_(std::make_shared<Shared>()) {}
  ~AsioCallbackServer() override { shutdown(std::chrono::seconds(2)); }

  Status bind() {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp 127.0.0.1:0: " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return ok();
  }

  int port() const override { return port_; }

  void start(CallbackHandler handler) override {
    {
      std::lock_guard lk(shared_->mu);
      shared_->handler = std::move(handler);
    }
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  void shutdown(std::chrono::milliseconds grace) override {
    if (done_) return;
    done_ = true;
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
    });
    {
      std::unique_lock lk(shared_->mu);
      shared_->idle.wait_for(lk, grace, [this] { return shared_->active == 0; });
    }
    io_.stop();
    thread_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) {
        // Closed by shutdown; anything else (out of descriptors) is retried.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](boost::system::error_code e) {
          if (!e) accept();
        });
        return;
      }
      std::make_shared<Conn>(std::move(s), shared_)->run();
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int port_ = 0;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<CallbackServer>> CallbackServer::listen() {
  auto s = std::make_unique<AsioCallbackServer>();
  if (auto st = s->bind(); !st) return std::unexpected(st.error());
  return std::unique_ptr<CallbackServer>(std::move(s));
}

}  // namespace zanto::login
