// The HTTP request reader (request line, headers, framing, chunked bodies,
// pipelining) through the server's own read path: the input is written to a
// live HttpServer on a loopback socket, the write side is closed, and the
// server must answer with HTTP and close the connection in good time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/exchange.hpp"
#include "http/server.hpp"
#include "support/fuzz.hpp"

namespace asio = boost::asio;
namespace http = zanto::http;

namespace {

// Longer than any answer to a closed request should take, shorter than the
// server's header deadline, so a server that waits on a closed peer shows up.
constexpr int kAnswerMillis = 8000;

struct Fixture {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  http::Router router;
  std::unique_ptr<http::HttpServer> server;
  std::thread thread;
  unsigned short port = 0;

  Fixture() {
    router.handle("POST /echo", [](http::Exchange& ex) -> asio::awaitable<void> {
      if (ex.bodyTooLarge()) {
        co_await http::sendPlainError(ex, 413, "too large");
        co_return;
      }
      ex.setHeader("X-Echo-Type", ex.header("Content-Type"));
      co_await ex.send(200, ex.body());
    });
    router.handle("GET /items/{id}", [](http::Exchange& ex) -> asio::awaitable<void> {
      co_await ex.send(200, ex.pathValue("id") + "?" + ex.rawQuery());
    });
    router.handle("POST /stream", [](http::Exchange& ex) -> asio::awaitable<void> {
      if (!co_await ex.beginStream(200)) co_return;
      std::string piece = "data: " + std::to_string(ex.body().size()) + "\n\n";
      if (!co_await ex.writeChunk(piece)) co_return;
      co_await ex.endStream();
    });
    server = std::make_unique<http::HttpServer>(ioc, router.asHandler());
    if (!server->listen("127.0.0.1:0")) zanto::fuzz::fail("listen");
    port = server->port();
    server->start();
    thread = std::thread([this] { ioc.run(); });
  }
};

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new Fixture();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) zanto::fuzz::fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fixture->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) zanto::fuzz::fail("connect");

  // The server may answer and close before reading everything: a failed
  // write is an answer, not a fault.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMillis);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) zanto::fuzz::fail("server kept a closed connection open", answer);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset after an error answer)
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // An HTTP/1.0 request is answered in its own version.
  if (!answer.empty())
    ZANTO_FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "), answer);
  return 0;
}
