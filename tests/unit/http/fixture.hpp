#pragma once
// An in-process HttpServer on a loopback port with its own io_context
// thread, and a raw client socket for wire-level cases.

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/server.hpp"

namespace zanto::http::testing {

class LocalServer {
 public:
  LocalServer(Handler handler, ServerLimits limits = {},
              std::function<void(HttpServer&)> setup = {})
      : server_(ioc_, std::move(handler), limits) {
    if (setup) setup(server_);
    if (!server_.listen("127.0.0.1:0")) throw std::runtime_error("listen");
    server_.start();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LocalServer() {
    if (!stopped_) shutdown(std::chrono::seconds(5));
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  // Runs the graceful shutdown to its end.
  void shutdown(std::chrono::steady_clock::duration grace) {
    stopped_ = true;
    boost::asio::co_spawn(ioc_, server_.shutdown(grace), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ioc_;
  // The loop keeps running when nothing is left to do (an accept loop that
  // failed), so the shutdown posted at the end still runs.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  HttpServer server_;
  std::thread thread_;
  bool stopped_ = false;
};

// One client connection driven byte by byte.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when the peer stopped taking bytes (reset or closed).
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads what arrives until `needle` is in the received text; false on
  // close or when nothing arrives for `quietMs`.
  bool readUntil(const std::string& needle, int quietMs = 5000) {
    while (data_.find(needle) == std::string::npos) {
      if (!readSome(quietMs)) return false;
    }
    return true;
  }
  // Reads until the server closes; false when it stays open for `quietMs`
  // without sending anything.
  bool readToClose(int quietMs = 5000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  const std::string& received() const { return data_; }

 private:
  bool readSome(int quietMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, quietMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string data_;
};

inline bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace zanto::http::testing
